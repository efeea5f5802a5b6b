// Builds Olympus maker-note byte blocks for tests: either header form, either byte order, any directory tree
// of typed entries, and deliberately broken entries (offsets anywhere, counts of any size).
#pragma once

#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

struct RawImageContext;

namespace testsupport {

// TIFF field types used in maker notes.
enum MakerNoteType : uint16_t {
  kMnByte = 1,
  kMnAscii = 2,
  kMnShort = 3,
  kMnLong = 4,
  kMnRational = 5,
  kMnUndefined = 7,
  kMnFloat = 11,
  kMnIfd = 13,
};

// The maker note's own header. kOlympus is "OLYMPUS\0" + byte order + version, with offsets counted from the
// maker note's start; the old forms "OLYMP\0" and "EPSON\0" + version count offsets from the file's start and
// use the file's byte order.
enum class MakerNoteForm { kOlympus, kOlymp, kEpson };

// One directory of the maker note. Entries keep the order in which they are added.
class MakerNoteDirectory {
 public:
  MakerNoteDirectory& Shorts(uint16_t tag, std::vector<uint16_t> values, uint16_t type = kMnShort);
  MakerNoteDirectory& Longs(uint16_t tag, std::vector<uint32_t> values, uint16_t type = kMnLong);
  MakerNoteDirectory& Rational(uint16_t tag, uint32_t numerator, uint32_t denominator);
  MakerNoteDirectory& Floats(uint16_t tag, std::vector<float> values);
  // ASCII text; `count` 0 stores the text with its NUL terminator, else exactly `count` bytes (padded with
  // NULs or cut).
  MakerNoteDirectory& Text(uint16_t tag, const std::string& text, uint32_t count = 0);
  // An entry whose type, count and value field are exactly as given: nothing is placed at any offset.
  MakerNoteDirectory& Raw(uint16_t tag, uint16_t type, uint32_t count, uint32_t valueField);
  // A sub-directory, written after this one; the entry holds its offset (type IFD).
  MakerNoteDirectory& SubDirectory(uint16_t tag, MakerNoteDirectory directory);

  bool Empty() const { return mEntries.empty(); }

 private:
  friend class MakerNoteWriter;
  struct Entry {
    uint16_t tag = 0;
    uint16_t type = 0;
    uint32_t count = 0;
    unsigned width = 0;                // bytes per element of `elements`
    std::vector<uint32_t> elements;    // element values (floats as their bits, rationals as two elements)
    bool raw = false;
    uint32_t rawValueField = 0;
    std::vector<MakerNoteDirectory> sub;  // one directory for a sub-directory entry
  };
  std::vector<Entry> mEntries;
};

class MakerNoteWriter {
 public:
  // `bigEndian` is the maker note's byte order: free in the kOlympus form, the file's in the old forms.
  MakerNoteWriter(MakerNoteForm form, bool bigEndian) : mForm(form), mBigEndian(bigEndian) {}

  MakerNoteDirectory& Main() { return mMain; }

  // The block as it is stored at `fileOffset` of the file (the old forms hold file offsets).
  std::vector<uint8_t> Build(uint64_t fileOffset) const;

  // Offset of the main directory inside the block.
  uint32_t MainDirectoryOffset() const { return mForm == MakerNoteForm::kOlympus ? 12 : 8; }

 private:
  void Put16(std::vector<uint8_t>& out, size_t at, uint32_t value) const;
  void Put32(std::vector<uint8_t>& out, size_t at, uint32_t value) const;
  void AppendDirectory(std::vector<uint8_t>& out, const MakerNoteDirectory& directory,
                       uint64_t offsetBias) const;

  MakerNoteForm mForm;
  bool mBigEndian;
  MakerNoteDirectory mMain;
};

// Values of every maker-note tag the reader uses; absent ones are not written.
struct OlympusMakerNoteValues {
  // Main directory.
  std::optional<std::pair<uint32_t, uint32_t>> focalPlaneDiagonal;  // 0x0205, numerator, denominator
  std::optional<std::vector<uint16_t>> blackLevel;                 // 0x1012, four values
  std::optional<uint16_t> redBalance;                                // 0x1017
  std::optional<uint16_t> blueBalance;                               // 0x1018
  // Equipment (0x2010).
  std::optional<std::string> serialNumber;                           // 0x0101
  std::optional<std::pair<uint32_t, uint32_t>> equipmentFocalPlaneDiagonal;  // 0x0103
  std::optional<std::string> lensSerialNumber;                       // 0x0202
  std::optional<std::string> lensModel;                              // 0x0203
  std::optional<uint16_t> maxApertureAtMinFocal;                     // 0x0205
  std::optional<uint16_t> maxApertureAtMaxFocal;                     // 0x0206
  std::optional<uint16_t> minFocalLength;                            // 0x0207
  std::optional<uint16_t> maxFocalLength;                            // 0x0208
  // CameraSettings (0x2020).
  std::optional<std::vector<uint16_t>> pictureMode;                  // 0x0520, one or two values
  // ImageProcessing (0x2040).
  std::optional<std::pair<uint16_t, uint16_t>> wbLevels;             // 0x0100, red, blue
  std::optional<std::pair<uint16_t, uint16_t>> wbLevels3000K;        // 0x0102
  std::optional<std::pair<uint16_t, uint16_t>> wbLevels5300K;        // 0x010A
  std::optional<std::vector<uint16_t>> blackLevel2;                  // 0x0600, four values
  std::optional<uint16_t> cropLeft;                                  // 0x0612
  std::optional<uint16_t> cropTop;                                   // 0x0613
  std::optional<uint32_t> cropWidth;                                 // 0x0614
  std::optional<uint32_t> cropHeight;                                // 0x0615
  std::optional<std::vector<uint16_t>> vignettingTable;             // 0x0801
  std::optional<std::vector<uint16_t>> aspectFrame;                  // 0x1113, left, top, right, bottom
  std::optional<std::vector<float>> distortion;                      // 0x150A, four floats
  std::optional<std::vector<float>> lateralColour;                   // 0x150C, six floats
  // RawInfo (0x3000).
  std::optional<std::pair<uint16_t, uint16_t>> rawInfoWbLevels;      // 0x0100
  std::optional<std::pair<uint16_t, uint16_t>> rawInfoWbFineWeather; // 0x0122
  std::optional<std::vector<uint16_t>> rawInfoBlackLevel2;           // 0x0600
};

// A maker note with the given values, each in the directory and form that cameras use.
MakerNoteWriter BuildOlympusMakerNote(const OlympusMakerNoteValues& values, MakerNoteForm form,
                                      bool bigEndian);

// Values like those of a current camera, every tag present.
OlympusMakerNoteValues TypicalOlympusMakerNoteValues();

// A file image: `at` zero bytes, the block built for that offset, then `trailing` zero bytes.
std::vector<uint8_t> PlaceMakerNote(const MakerNoteWriter& writer, uint64_t at, size_t trailing = 0);

// An anonymous temporary file holding `bytes`, open for reading; null when it cannot be made.
FILE* TemporaryFileWith(const std::vector<uint8_t>& bytes);

// Runs the maker-note reader on `fileBytes` as the context's raw file, with the maker note at `at` and the
// file's byte order `byteOrder`; the file is closed again and mRawFileHandle is null afterwards. False when
// the temporary file could not be made.
bool ReadMakerNoteFromBytes(const std::vector<uint8_t>& fileBytes, int64_t at, uint16_t byteOrder,
                            RawImageContext* context);

}  // namespace testsupport
