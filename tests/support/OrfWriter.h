// Synthetic Olympus raw files for tests and benchmarks: a small TIFF builder, encoders for the three raw
// layouts (each the exact inverse of the reader's decoder), sample generators, and a writer that lays out
// ORF/ORI files the way the cameras do (IFD0 with the raw strip, the EXIF directory with the maker note).
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

// ------------------------------------------------------------------------------------------------------
// TIFF building blocks (also for hand-made broken files).

class TiffBuilder {
 public:
  struct Entry {
    uint16_t tag = 0;
    uint16_t type = 0;
    uint32_t count = 0;
    std::vector<uint8_t> data;  // value bytes in the file's byte order; up to 4 go into the entry itself
  };

  explicit TiffBuilder(bool bigEndian) : mBigEndian(bigEndian) {}

  bool bigEndian() const { return mBigEndian; }
  std::vector<uint8_t>& bytes() { return mBytes; }
  const std::vector<uint8_t>& bytes() const { return mBytes; }
  uint32_t size() const { return static_cast<uint32_t>(mBytes.size()); }

  void Align(uint32_t multiple);
  uint32_t Append(const void* data, size_t length);  // returns the offset of the appended bytes
  uint32_t Append(const std::vector<uint8_t>& data) { return Append(data.data(), data.size()); }
  void Append16(uint16_t value);
  void Append32(uint32_t value);
  void Patch16(uint32_t offset, uint16_t value);
  void Patch32(uint32_t offset, uint32_t value);

  // Value encoders in this file's byte order.
  std::vector<uint8_t> Encode16(const std::vector<uint16_t>& values) const;
  std::vector<uint8_t> Encode32(const std::vector<uint32_t>& values) const;

  Entry Byte(uint16_t tag, const std::vector<uint8_t>& values) const { return {tag, 1, Count(values), values}; }
  Entry Ascii(uint16_t tag, const std::string& text) const;  // text plus its NUL
  Entry Short(uint16_t tag, const std::vector<uint16_t>& values) const {
    return {tag, 3, Count(values), Encode16(values)};
  }
  Entry Long(uint16_t tag, const std::vector<uint32_t>& values) const {
    return {tag, 4, Count(values), Encode32(values)};
  }
  Entry Rational(uint16_t tag, uint32_t numerator, uint32_t denominator) const {
    return {tag, 5, 1, Encode32({numerator, denominator})};
  }
  Entry Undefined(uint16_t tag, const std::vector<uint8_t>& values) const { return {tag, 7, Count(values), values}; }
  // An entry whose value field holds exactly `field` (an offset or an inline value) with any type and count,
  // for entries whose data lies elsewhere or is meant to be wrong.
  Entry Raw(uint16_t tag, uint16_t type, uint32_t count, uint32_t field) const {
    return {tag, type, count, Encode32({field})};
  }

  // Writes a directory: entry count, entries (in the order given), next-directory offset, then the values
  // that do not fit into their entries. Returns the directory's offset. EntryOffset() then tells where
  // an entry of it lies (its value field is 8 bytes further), for patching.
  uint32_t WriteIfd(const std::vector<Entry>& entries, uint32_t next = 0);
  uint32_t EntryOffset(uint32_t ifd, uint16_t tag) const;
  uint32_t NextFieldOffset(uint32_t ifd) const;

 private:
  template <typename T>
  static uint32_t Count(const std::vector<T>& v) { return static_cast<uint32_t>(v.size()); }

  bool mBigEndian;
  std::vector<uint8_t> mBytes;
  std::map<uint32_t, std::vector<uint16_t>> mIfdTags;  // tags of each directory written, in order
};

// ------------------------------------------------------------------------------------------------------
// Colour-filter patterns.

enum class CfaLayout { kRGGB, kBGGR, kGRBG, kGBRG };

// Colour (0 red, 1 green, 2 blue) of photosite (row, col).
int CfaColour(CfaLayout layout, uint32_t row, uint32_t col);
// The reader's pattern code (0x94949494, 0x16161616, 0x61616161, 0x49494949).
uint32_t CfaCode(CfaLayout layout);
const char* CfaName(CfaLayout layout);

// ------------------------------------------------------------------------------------------------------
// Raw strip encoders: width x height 12-bit samples, row after row.

// The camera's lossless compression, with its 7 header bytes. Throws std::invalid_argument for a sample
// above 4095.
std::vector<uint8_t> EncodeCompressedStrip(const uint16_t* samples, uint32_t width, uint32_t height);
// 12-bit values MSB-first in little-endian 32-bit words, the last word zero-padded. The file's byte count
// for it is width x height x 12 / 8 (rounded down), which can end inside the last word.
std::vector<uint8_t> EncodePacked32Strip(const uint16_t* samples, uint32_t width, uint32_t height);
// 12-bit pairs in 3-byte groups, a zero byte after every ten values of a row; an odd width is padded to even.
std::vector<uint8_t> EncodePacked3ByteStrip(const uint16_t* samples, uint32_t width, uint32_t height);

// ------------------------------------------------------------------------------------------------------
// Sample content.

// A smooth 12-bit scene (gradients, a few edges, per-channel levels) with seeded noise between black and
// white; compresses like a real photograph.
std::vector<uint16_t> MakeSceneSamples(uint32_t width, uint32_t height, uint32_t seed, uint16_t black = 256,
                                       uint16_t white = 4000, int noise = 12);
// Uniform seeded noise over 0..4095 (does not compress: use it with the packed layouts).
std::vector<uint16_t> MakeNoiseSamples(uint32_t width, uint32_t height, uint32_t seed);
// An 8-bit RGB image (3 bytes per pixel) mosaicked through `layout` and scaled to black..white at 12 bits.
std::vector<uint16_t> MosaicRgb8(const uint8_t* rgb, uint32_t width, uint32_t height, CfaLayout layout,
                                 uint16_t black = 256, uint16_t white = 4000);

// ------------------------------------------------------------------------------------------------------
// The ORF writer.

struct SyntheticOrf {
  // "IIRO" (ORF), "IIRS" (ORF of some bodies), "MMOR" (big-endian ORF) or a plain TIFF "II*\0" / "MM\0*".
  std::string header = "IIRO";
  std::string make = "OLYMPUS CORPORATION";  // "OLYMPUS IMAGING CORP." on older bodies
  std::string model = "E-M1MarkIII";
  bool padText = true;  // blanks after Make (to 23 characters) and Model (to 16), as the cameras write them

  uint32_t width = 0;
  uint32_t height = 0;
  uint16_t layout = 34716;       // 34716 compressed, 34717 12-bit in 32-bit words, 34718 3-byte groups
  CfaLayout cfa = CfaLayout::kRGGB;
  std::vector<uint16_t> samples;  // width x height 12-bit values; empty: MakeSceneSamples(width, height, 1)
  // BitsPerSample of IFD0; unset: 12 for 34717, 16 for the others (as the cameras and LibRaw expect).
  std::optional<uint16_t> bitsPerSample;
  bool writeExifCfaPattern = true;

  uint16_t orientation = 1;  // 0: no tag
  uint32_t iso = 200;        // 0: no tag
  bool isoAsLong = false;
  std::string dateTimeOriginal = "2021:03:14 15:09:26";   // empty: no tag
  std::string dateTimeDigitized = "2021:03:14 15:09:26";  // empty: no tag
  uint32_t focalLengthNumerator = 12;  // 0: no FocalLength
  uint32_t focalLengthDenominator = 1;
  uint16_t focalLength35 = 24;  // 0: no FocalLengthIn35mmFilm
  std::string xmpPacket;        // tag 700 of IFD0 when not empty

  // Bytes of the EXIF maker note (tag 0x927C), built for the file offset they will be written at (old-style
  // Olympus maker notes count their offsets from the start of the file).
  std::function<std::vector<uint8_t>(uint32_t makerNoteFileOffset)> makerNote;

  // Structure as the cameras write it; tests change these to build unusual files.
  bool thumbnailIfd = true;         // IFD1 with a small 8-bit thumbnail strip after IFD0
  std::optional<uint32_t> newSubfileType;  // the raw IFD has no such tag in camera files
  uint16_t photometric = 1;         // BlackIsZero, as in camera files; 0: no tag
  int64_t stripByteCountDelta = 0;  // added to the true strip length in StripByteCounts
  int64_t truncateStripBy = 0;      // bytes cut from the end of the file (the raw strip is last)
};

struct OrfLayoutInfo {
  uint32_t ifd0Offset = 0;
  uint32_t exifOffset = 0;
  uint32_t makerNoteOffset = 0;
  uint32_t makerNoteLength = 0;
  uint32_t stripOffset = 0;
  uint32_t stripLength = 0;  // true length of the encoded strip
};

// Builds the file. Throws std::invalid_argument when the options cannot make a readable file of the chosen
// layout (for example a compressed strip that is not smaller than width x height x 1.5 bytes, which the
// reader would take for a packed layout).
std::vector<uint8_t> BuildOrf(const SyntheticOrf& orf, OrfLayoutInfo* info = nullptr);
// Builds the file and writes it to `path`; false when the file cannot be written.
bool WriteOrf(const std::string& path, const SyntheticOrf& orf, OrfLayoutInfo* info = nullptr);
bool WriteBytes(const std::string& path, const std::vector<uint8_t>& bytes);
