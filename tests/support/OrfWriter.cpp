// Synthetic Olympus raw files.
#include "support/OrfWriter.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <random>
#include <stdexcept>

// ------------------------------------------------------------------------------------------------------
// TiffBuilder

void TiffBuilder::Align(uint32_t multiple) {
  while (mBytes.size() % multiple != 0) mBytes.push_back(0);
}

// Returns the offset at which the data starts, which is the size before the insert; callers store
// it in placeholders through Patch32.
uint32_t TiffBuilder::Append(const void* data, size_t length) {
  const uint32_t offset = size();
  const auto* p = static_cast<const uint8_t*>(data);
  mBytes.insert(mBytes.end(), p, p + length);
  return offset;
}

void TiffBuilder::Append16(uint16_t value) { Append(Encode16({value})); }
void TiffBuilder::Append32(uint32_t value) { Append(Encode32({value})); }

// Overwrites bytes already written, in the builder's byte order; `offset` plus the width must not
// exceed size().
void TiffBuilder::Patch16(uint32_t offset, uint16_t value) {
  const std::vector<uint8_t> b = Encode16({value});
  std::copy(b.begin(), b.end(), mBytes.begin() + offset);
}

void TiffBuilder::Patch32(uint32_t offset, uint32_t value) {
  const std::vector<uint8_t> b = Encode32({value});
  std::copy(b.begin(), b.end(), mBytes.begin() + offset);
}

// For example, 0x1234 becomes 12 34 when big-endian and 34 12 when little-endian.
std::vector<uint8_t> TiffBuilder::Encode16(const std::vector<uint16_t>& values) const {
  std::vector<uint8_t> out;
  for (uint16_t v : values) {
    if (mBigEndian) {
      out.push_back(static_cast<uint8_t>(v >> 8));
      out.push_back(static_cast<uint8_t>(v));
    } else {
      out.push_back(static_cast<uint8_t>(v));
      out.push_back(static_cast<uint8_t>(v >> 8));
    }
  }
  return out;
}

std::vector<uint8_t> TiffBuilder::Encode32(const std::vector<uint32_t>& values) const {
  std::vector<uint8_t> out;
  for (uint32_t v : values) {
    for (int i = 0; i < 4; ++i) {
      // Big-endian takes shifts 24, 16, 8, 0 and little-endian takes 0, 8, 16, 24.
      const int shift = mBigEndian ? 24 - 8 * i : 8 * i;
      out.push_back(static_cast<uint8_t>(v >> shift));
    }
  }
  return out;
}

TiffBuilder::Entry TiffBuilder::Ascii(uint16_t tag, const std::string& text) const {
  std::vector<uint8_t> data(text.begin(), text.end());
  data.push_back(0);
  // The count includes the NUL, so "abc" has count 4 and still fits in the entry's own value
  // field.
  return {tag, 2, Count(data), data};
}

// Lays out a 2-byte entry count, then 12 bytes per entry, then the 4-byte next-directory offset,
// and after that each value longer than four bytes. For example, three entries at offset 8 end
// with the next field at 46, and out-of-line data starts at 50.
uint32_t TiffBuilder::WriteIfd(const std::vector<Entry>& entries, uint32_t next) {
  Align(2);
  const uint32_t ifd = size();
  Append16(static_cast<uint16_t>(entries.size()));
  std::vector<uint32_t> fieldOffsets;
  for (const Entry& e : entries) {
    Append16(e.tag);
    Append16(e.type);
    Append32(e.count);
    fieldOffsets.push_back(size());
    uint8_t field[4] = {0, 0, 0, 0};
    // Values of up to four bytes sit left-justified in the field and are padded with zeros; longer
    // ones leave zeros there, which are patched with their offset below.
    if (e.data.size() <= 4) std::copy(e.data.begin(), e.data.end(), field);
    Append(field, 4);
  }
  Append32(next);
  for (size_t i = 0; i < entries.size(); ++i) {
    if (entries[i].data.size() <= 4) continue;
    Align(2);
    Patch32(fieldOffsets[i], Append(entries[i].data));
  }
  std::vector<uint16_t> tags;
  for (const Entry& e : entries) tags.push_back(e.tag);
  // Records the tag order under the directory's offset; EntryOffset and NextFieldOffset depend on
  // it.
  mIfdTags[ifd] = tags;
  return ifd;
}

// Returns the first entry with `tag`. For example, index 1 of a directory at 8 is at 22, and its
// value field is at 22 + 8. Both an unknown directory and an unknown tag throw std::out_of_range.
uint32_t TiffBuilder::EntryOffset(uint32_t ifd, uint16_t tag) const {
  const std::vector<uint16_t>& tags = mIfdTags.at(ifd);
  for (size_t i = 0; i < tags.size(); ++i) {
    if (tags[i] == tag) return ifd + 2 + static_cast<uint32_t>(i) * 12;
  }
  throw std::out_of_range("no such tag in the directory");
}

uint32_t TiffBuilder::NextFieldOffset(uint32_t ifd) const {
  return ifd + 2 + static_cast<uint32_t>(mIfdTags.at(ifd).size()) * 12;
}

// ------------------------------------------------------------------------------------------------------
// Colour-filter patterns

namespace {
// Colours of (0,0), (0,1), (1,0), (1,1).
const uint8_t kCfaColours[4][4] = {{0, 1, 1, 2}, {2, 1, 1, 0}, {1, 0, 2, 1}, {1, 2, 0, 1}};
}  // namespace

// The 2x2 cell index is (row & 1) * 2 + (col & 1), so the pattern repeats every two rows and
// columns.
int CfaColour(CfaLayout layout, uint32_t row, uint32_t col) {
  return kCfaColours[static_cast<int>(layout)][(row & 1) * 2 + (col & 1)];
}

uint32_t CfaCode(CfaLayout layout) {
  static const uint32_t codes[4] = {0x94949494, 0x16161616, 0x61616161, 0x49494949};
  return codes[static_cast<int>(layout)];
}

const char* CfaName(CfaLayout layout) {
  static const char* names[4] = {"RGGB", "BGGR", "GRBG", "GBRG"};
  return names[static_cast<int>(layout)];
}

// ------------------------------------------------------------------------------------------------------
// Encoders

namespace {

class BitWriter {
 public:
  // Writes the low `bits` bits of `value`, most significant first, and emits a byte each time
  // eight bits have gathered.
  void Put(uint32_t value, int bits) {
    for (int i = bits - 1; i >= 0; --i) {
      mAcc = static_cast<uint8_t>(mAcc << 1 | ((value >> i) & 1));
      if (++mCount == 8) {
        mOut.push_back(mAcc);
        mAcc = 0;
        mCount = 0;
      }
    }
  }
  void PutZeros(int n) {
    for (int i = 0; i < n; ++i) Put(0, 1);
  }
  std::vector<uint8_t> Finish() {
    // Pads the last partial byte with zero bits so that the stream ends on a byte boundary.
    if (mCount != 0) Put(0, 8 - mCount);
    return std::move(mOut);
  }
  std::vector<uint8_t>& out() { return mOut; }

 private:
  std::vector<uint8_t> mOut;
  uint8_t mAcc = 0;
  int mCount = 0;
};

}  // namespace

// Codes each sample as the difference from a prediction made from same-colour neighbours two
// columns left and two rows up. Each column parity keeps its own adaptive state, so that the
// decoder can run the same steps in reverse. Samples must fit in 12 bits.
std::vector<uint8_t> EncodeCompressedStrip(const uint16_t* samples, uint32_t width, uint32_t height) {
  BitWriter writer;
  writer.out().assign(7, 0);  // the strip header the decoder skips
  for (uint32_t row = 0; row < height; ++row) {
    const uint16_t* cur = samples + static_cast<size_t>(row) * width;
    // Two rows up holds the same filter colour; this pointer stays null for the first two rows,
    // where it is never read.
    const uint16_t* up = row >= 2 ? cur - 2 * static_cast<size_t>(width) : nullptr;
    int32_t magnitude[2] = {0, 0};
    int32_t average[2] = {0, 0};
    int32_t smallRun[2] = {0, 0};
    for (uint32_t col = 0; col < width; ++col) {
      if (cur[col] > 4095) throw std::invalid_argument("sample above 12 bits");
      const int p = col & 1;
      // The field width grows with the previous magnitude. For example, after a run shorter than 3
      // with magnitude 0, i is 2 and nbits stays 4; with magnitude 100, nbits rises until 100 >>
      // (nbits + 2) is 0, which gives 5.
      const int i = smallRun[p] < 3 ? 2 : 0;
      int nbits = 2 + i;
      while ((static_cast<uint32_t>(static_cast<uint16_t>(magnitude[p])) >> (nbits + i)) != 0) ++nbits;

      // The same prediction as the decoder, from the values already coded.
      int pred;
      if (row < 2) {
        pred = col < 2 ? 0 : cur[col - 2];
      } else if (col < 2) {
        pred = up[col];
      } else {
        const int w = cur[col - 2], n = up[col], nw = up[col - 2];
        // When nw lies strictly between w and n, the gradients are used. For example, w 100, n 110
        // and nw 105 give (100 + 110) >> 1 = 105, while a step over 32 would give w + n - nw.
        if ((w < nw && nw < n) || (n < nw && nw < w)) {
          pred = (std::abs(w - nw) > 32 || std::abs(n - nw) > 32) ? w + n - nw : (w + n) >> 1;
        } else {
          pred = std::abs(w - nw) > std::abs(n - nw) ? w : n;
        }
      }
      const int residual = cur[col] - pred;
      const int low = residual & 3;
      // The arithmetic shift rounds down: a residual of -5 gives low 3 and diff -2, since 4 * -2 +
      // 3 = -5.
      const int diff = residual >> 2;  // residual = 4 * diff + low
      const int m = diff - average[p];
      const bool negative = m < 0;
      // A negative m is stored as ~m = -m - 1, so -2 becomes 1 with the sign bit set.
      const uint32_t value = static_cast<uint32_t>(negative ? ~m : m);
      const uint32_t high = value >> nbits;

      // Writes three bits, the sign and the two low residual bits, then the high part of `value`
      // in unary: `high` zeros and a closing 1.
      writer.Put(static_cast<uint32_t>((negative ? 4 : 0) | low), 3);
      if (high < 12) {
        writer.PutZeros(static_cast<int>(high));
        writer.Put(1, 1);
      } else {
        writer.PutZeros(12);
        // From 12 up, twelve zeros act as an escape and are followed by `high` in a fixed 16 -
        // nbits bit field; values that do not fit there are refused.
        if (nbits >= 16 || (high << 1) >= (1u << (16 - nbits))) throw std::invalid_argument("difference too large");
        writer.Put(high << 1, 16 - nbits);
      }
      writer.Put(value & ((1u << nbits) - 1), nbits);

      magnitude[p] = static_cast<int32_t>(value);
      // This update must match the decoder's exactly, or every later prediction on this parity
      // drifts.
      average[p] = (diff * 3 + average[p]) >> 5;
      smallRun[p] = magnitude[p] > 16 ? 0 : smallRun[p] + 1;
    }
  }
  return writer.Finish();
}

std::vector<uint8_t> EncodePacked32Strip(const uint16_t* samples, uint32_t width, uint32_t height) {
  const uint64_t count = uint64_t{width} * height;
  // The buffer is rounded up to whole 32-bit words. For example, 3 samples take 36 bits, so 2
  // words, 8 bytes.
  std::vector<uint8_t> words(((count * 12 + 31) / 32) * 4, 0);
  uint64_t bit = 0;  // position in the MSB-first stream of each 32-bit word
  for (uint64_t i = 0; i < count; ++i) {
    const uint32_t v = samples[i] & 0xFFF;
    for (int b = 11; b >= 0; --b, ++bit) {
      if ((v >> b) & 1) {
        const uint64_t word = bit / 32;
        // Each word is filled from its top bit down but stored little-endian, so stream bit 0
        // lands in bit 7 of byte 3.
        const int inWord = 31 - static_cast<int>(bit % 32);
        words[word * 4 + inWord / 8] |= static_cast<uint8_t>(1u << (inWord % 8));  // little-endian word
      }
    }
  }
  return words;
}

std::vector<uint8_t> EncodePacked3ByteStrip(const uint16_t* samples, uint32_t width, uint32_t height) {
  std::vector<uint8_t> out;
  const uint32_t pairs = (width + 1) / 2;
  for (uint32_t row = 0; row < height; ++row) {
    const uint16_t* in = samples + static_cast<size_t>(row) * width;
    for (uint32_t k = 0; k < pairs; ++k) {
      const uint32_t even = in[2 * k] & 0xFFF;
      const uint32_t odd = 2 * k + 1 < width ? in[2 * k + 1] & 0xFFF : 0;
      out.push_back(static_cast<uint8_t>(even));
      // Two samples share three bytes. For example, even 0xABC and odd 0x123 give BC 3A 12; an odd
      // width pads the last pair with 0.
      out.push_back(static_cast<uint8_t>((even >> 8) | (odd & 0x0F) << 4));
      out.push_back(static_cast<uint8_t>(odd >> 4));
      // A zero byte follows every fifth pair, giving 16 bytes per 10 samples; the count starts
      // again on each row.
      if (k % 5 == 4) out.push_back(0);
    }
  }
  return out;
}

// ------------------------------------------------------------------------------------------------------
// Sample content

std::vector<uint16_t> MakeSceneSamples(uint32_t width, uint32_t height, uint32_t seed, uint16_t black,
                                       uint16_t white, int noise) {
  std::vector<uint16_t> samples(static_cast<size_t>(width) * height);
  std::mt19937 random(seed);
  std::uniform_int_distribution<int> jitter(-noise, noise);
  const double range = white - black;
  const double channelGain[4] = {0.55, 0.9, 0.85, 0.45};
  for (uint32_t r = 0; r < height; ++r) {
    for (uint32_t c = 0; c < width; ++c) {
      const double x = width > 1 ? static_cast<double>(c) / (width - 1) : 0.0;
      const double y = height > 1 ? static_cast<double>(r) / (height - 1) : 0.0;
      // A smooth gradient plus a sine ripple, scaled per 2x2 position so that the channels differ.
      double level = 0.15 + 0.5 * x * (1.0 - 0.4 * y) + 0.2 * std::sin(6.0 * y + 3.0 * x);
      if (((c / 97) + (r / 61)) % 5 == 0) level += 0.25;  // a few edges
      level = std::clamp(level * channelGain[(r & 1) * 2 + (c & 1)], 0.0, 1.0);
      // The jitter is drawn only when `noise` is positive, so a given seed and noise always yield
      // the same samples.
      const int v = static_cast<int>(black + level * range) + (noise > 0 ? jitter(random) : 0);
      samples[static_cast<size_t>(r) * width + c] = static_cast<uint16_t>(std::clamp(v, 0, 4095));
    }
  }
  return samples;
}

std::vector<uint16_t> MakeNoiseSamples(uint32_t width, uint32_t height, uint32_t seed) {
  std::vector<uint16_t> samples(static_cast<size_t>(width) * height);
  std::mt19937 random(seed);
  // Uniform 12-bit values leave the compressed coder little to predict.
  for (uint16_t& s : samples) s = static_cast<uint16_t>(random() & 0xFFF);
  return samples;
}

std::vector<uint16_t> MosaicRgb8(const uint8_t* rgb, uint32_t width, uint32_t height, CfaLayout layout,
                                 uint16_t black, uint16_t white) {
  std::vector<uint16_t> samples(static_cast<size_t>(width) * height);
  for (uint32_t r = 0; r < height; ++r) {
    for (uint32_t c = 0; c < width; ++c) {
      const size_t i = static_cast<size_t>(r) * width + c;
      const int v = rgb[i * 3 + CfaColour(layout, r, c)];
      // Scales 0..255 onto black..white with rounding. For example, with black 64 and white 4095,
      // 255 gives 4095 and 128 gives 2087.
      samples[i] = static_cast<uint16_t>(black + (v * (white - black) + 127) / 255);
    }
  }
  return samples;
}

// ------------------------------------------------------------------------------------------------------
// The writer

std::vector<uint8_t> BuildOrf(const SyntheticOrf& orf, OrfLayoutInfo* info) {
  if (orf.header.size() != 4) throw std::invalid_argument("the header is four bytes");
  // Any header whose first byte is not 'M' is written little-endian.
  const bool bigEndian = orf.header[0] == 'M';
  std::vector<uint16_t> generated;
  const std::vector<uint16_t>* samples = &orf.samples;
  if (samples->empty()) {
    // Empty samples stand for a generated scene with seed 1.
    generated = MakeSceneSamples(orf.width, orf.height, 1);
    samples = &generated;
  }
  if (samples->size() != static_cast<size_t>(orf.width) * orf.height) {
    throw std::invalid_argument("samples must hold width x height values");
  }

  std::vector<uint8_t> strip;
  switch (orf.layout) {
    case 34716:
      strip = EncodeCompressedStrip(samples->data(), orf.width, orf.height);
      // The limit is 1.5 bytes per sample, so a 4 x 2 image must compress below 12 bytes.
      if (strip.size() >= uint64_t{orf.width} * orf.height * 3 / 2) {
        throw std::invalid_argument("the compressed strip is not smaller than the packed size");
      }
      break;
    case 34717:
      strip = EncodePacked32Strip(samples->data(), orf.width, orf.height);
      break;
    case 34718:
      strip = EncodePacked3ByteStrip(samples->data(), orf.width, orf.height);
      break;
    default:
      throw std::invalid_argument("unknown raw layout");
  }

  TiffBuilder tiff(bigEndian);
  tiff.Append(orf.header.data(), 4);
  tiff.Append32(8);

  std::string make = orf.make;
  std::string model = orf.model;
  if (orf.padText && make.size() < 23) make.resize(23, ' ');
  if (orf.padText && model.size() < 16) model.resize(16, ' ');
  const uint16_t bits = orf.bitsPerSample.value_or(orf.layout == 34717 ? 12 : 16);
  // The 32-bit-word layout is written in whole words, but its byte count is width x height x 12 / 8.
  const int64_t stripBytes = orf.layout == 34717 ? int64_t{orf.width} * orf.height * 12 / 8
                                                 : static_cast<int64_t>(strip.size());
  const uint32_t byteCount = static_cast<uint32_t>(stripBytes + orf.stripByteCountDelta);

  std::vector<TiffBuilder::Entry> ifd0;
  if (orf.newSubfileType) ifd0.push_back(tiff.Long(0x00FE, {*orf.newSubfileType}));
  ifd0.push_back(tiff.Long(0x0100, {orf.width}));
  ifd0.push_back(tiff.Long(0x0101, {orf.height}));
  ifd0.push_back(tiff.Short(0x0102, {bits}));
  ifd0.push_back(tiff.Short(0x0103, {1}));
  if (orf.photometric != 0) ifd0.push_back(tiff.Short(0x0106, {orf.photometric}));
  ifd0.push_back(tiff.Ascii(0x010E, "OLYMPUS DIGITAL CAMERA         "));
  ifd0.push_back(tiff.Ascii(0x010F, make));
  ifd0.push_back(tiff.Ascii(0x0110, model));
  ifd0.push_back(tiff.Long(0x0111, {0}));  // patched when the strip is placed
  if (orf.orientation != 0) ifd0.push_back(tiff.Short(0x0112, {orf.orientation}));
  ifd0.push_back(tiff.Short(0x0115, {1}));
  ifd0.push_back(tiff.Long(0x0116, {orf.height}));
  ifd0.push_back(tiff.Long(0x0117, {byteCount}));
  ifd0.push_back(tiff.Rational(0x011A, 314, 1));
  ifd0.push_back(tiff.Rational(0x011B, 314, 1));
  ifd0.push_back(tiff.Short(0x011C, {1}));
  ifd0.push_back(tiff.Short(0x0128, {2}));
  ifd0.push_back(tiff.Ascii(0x0131, "Version 1.0"));
  if (!orf.dateTimeOriginal.empty()) ifd0.push_back(tiff.Ascii(0x0132, orf.dateTimeOriginal));
  if (!orf.xmpPacket.empty()) {
    ifd0.push_back(tiff.Byte(0x02BC, std::vector<uint8_t>(orf.xmpPacket.begin(), orf.xmpPacket.end())));
  }
  ifd0.push_back(tiff.Long(0x8769, {0}));  // patched when the EXIF directory is placed
  // The first directory follows the 8-byte header, which matches the offset 8 appended above.
  const uint32_t ifd0Offset = tiff.WriteIfd(ifd0);

  if (orf.thumbnailIfd) {
    // A small 8-bit RGB thumbnail in IFD1, as in the cameras' files; the reader looks past it.
    std::vector<uint8_t> pixels(16 * 12 * 3, 0x80);
    const uint32_t ifd1 = tiff.WriteIfd({tiff.Long(0x00FE, {1}), tiff.Long(0x0100, {16}), tiff.Long(0x0101, {12}),
                                         tiff.Short(0x0102, {8, 8, 8}), tiff.Short(0x0103, {1}),
                                         tiff.Short(0x0106, {2}), tiff.Long(0x0111, {0}), tiff.Short(0x0115, {3}),
                                         tiff.Long(0x0117, {static_cast<uint32_t>(pixels.size())})});
    // The thumbnail directory is chained through IFD0's next-directory field.
    tiff.Patch32(tiff.NextFieldOffset(ifd0Offset), ifd1);
    tiff.Align(2);
    // Fills the thumbnail's strip offset, which sits at entry offset + 8.
    tiff.Patch32(tiff.EntryOffset(ifd1, 0x0111) + 8, tiff.Append(pixels));
  }

  std::vector<TiffBuilder::Entry> exif;
  exif.push_back(tiff.Rational(0x829A, 1, 250));
  exif.push_back(tiff.Rational(0x829D, 56, 10));
  if (orf.iso != 0) {
    exif.push_back(orf.isoAsLong ? tiff.Long(0x8827, {orf.iso}) : tiff.Short(0x8827, {static_cast<uint16_t>(orf.iso)}));
  }
  exif.push_back(tiff.Undefined(0x9000, {'0', '2', '3', '1'}));
  if (!orf.dateTimeOriginal.empty()) exif.push_back(tiff.Ascii(0x9003, orf.dateTimeOriginal));
  if (!orf.dateTimeDigitized.empty()) exif.push_back(tiff.Ascii(0x9004, orf.dateTimeDigitized));
  if (orf.focalLengthNumerator != 0) {
    exif.push_back(tiff.Rational(0x920A, orf.focalLengthNumerator, orf.focalLengthDenominator));
  }
  if (orf.makerNote) exif.push_back(tiff.Raw(0x927C, 7, 0, 0));  // patched when the maker note is placed
  if (orf.writeExifCfaPattern) {
    std::vector<uint8_t> pattern = tiff.Encode16({2, 2});
    for (int i = 0; i < 4; ++i) pattern.push_back(static_cast<uint8_t>(CfaColour(orf.cfa, i / 2, i % 2)));
    exif.push_back(tiff.Undefined(0xA302, pattern));
  }
  if (orf.focalLength35 != 0) exif.push_back(tiff.Short(0xA405, {orf.focalLength35}));
  const uint32_t exifOffset = tiff.WriteIfd(exif);
  tiff.Patch32(tiff.EntryOffset(ifd0Offset, 0x8769) + 8, exifOffset);

  OrfLayoutInfo layout;
  layout.ifd0Offset = ifd0Offset;
  layout.exifOffset = exifOffset;
  if (orf.makerNote) {
    tiff.Align(4);
    const uint32_t offset = tiff.size();
    // The maker note is built only once its file offset is known, because the old forms store
    // offsets counted from the file's start.
    const std::vector<uint8_t> note = orf.makerNote(offset);
    tiff.Append(note);
    const uint32_t entry = tiff.EntryOffset(exifOffset, 0x927C);
    // The entry's count is at +4 and its value field at +8; both were left as zeros by Raw.
    tiff.Patch32(entry + 4, static_cast<uint32_t>(note.size()));
    tiff.Patch32(entry + 8, offset);
    layout.makerNoteOffset = offset;
    layout.makerNoteLength = static_cast<uint32_t>(note.size());
  }

  tiff.Align(16);
  // The strip is appended last, on a 16-byte boundary.
  const uint32_t stripOffset = tiff.Append(strip);
  tiff.Patch32(tiff.EntryOffset(ifd0Offset, 0x0111) + 8, stripOffset);
  layout.stripOffset = stripOffset;
  layout.stripLength = static_cast<uint32_t>(strip.size());

  std::vector<uint8_t> bytes = std::move(tiff.bytes());
  if (orf.truncateStripBy > 0) {
    // Since the strip comes last, truncation cuts into it first; a value larger than the file
    // leaves it empty.
    bytes.resize(bytes.size() - std::min<size_t>(bytes.size(), static_cast<size_t>(orf.truncateStripBy)));
  }
  if (info != nullptr) *info = layout;
  return bytes;
}

bool WriteBytes(const std::string& path, const std::vector<uint8_t>& bytes) {
  FILE* file = std::fopen(path.c_str(), "wb");
  if (file == nullptr) return false;
  // An empty vector skips fwrite, and a failing fclose also makes the result false.
  const bool ok = bytes.empty() || std::fwrite(bytes.data(), 1, bytes.size(), file) == bytes.size();
  return std::fclose(file) == 0 && ok;
}

bool WriteOrf(const std::string& path, const SyntheticOrf& orf, OrfLayoutInfo* info) {
  return WriteBytes(path, BuildOrf(orf, info));
}
