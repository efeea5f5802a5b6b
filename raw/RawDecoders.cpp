// Raw strip decoders, black equalisation, level normalisation and the 16-bit shift.
//
// The decoders take the strip as bytes with its length and never read past it: a strip that ends before the
// image does is refused instead of being filled with invented values. The compressed decoder reads the file
// through the context's 128 KiB buffer; the packed layouts read their strip in one block.
#include "raw/RawDecoders.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

#include "platform/AlignedAlloc.h"
#include "platform/ParallelFor.h"
#include "platform/Processors.h"
#include "platform/StageCancel.h"
#include "platform/ImageOps.h"
#include "platform/ThreadStart.h"
#include "raw/RawFileReader.h"
#include "raw/RawImageContext.h"
#include "raw/TiffIfd.h"

namespace {

// ---------------------------------------------------------------------------------------------------------
// Compressed layout.

// A source of strip bytes handed out in blocks: Next() points begin/end at the next block and returns false
// when the strip has no more bytes.
struct MemorySource {
  const uint8_t* data;
  int64_t size;
  bool Next(const uint8_t** begin, const uint8_t** end) {
    if (size <= 0) return false;
    *begin = data;
    *end = data + size;
    size = 0;
    return true;
  }
};

struct FileSource {
  RawImageContext* context;
  uint8_t* buffer;
  int64_t remaining;  // strip bytes not yet read from the file
  bool Next(const uint8_t** begin, const uint8_t** end) {
    if (remaining <= 0) return false;
    const size_t want = static_cast<size_t>(remaining < kRawReadBufferSize ? remaining : kRawReadBufferSize);
    const size_t got = ReadRawFileBytes(context, buffer, want);
    remaining = got == want ? remaining - static_cast<int64_t>(want) : 0;  // a short read ends the strip
    if (got == 0) return false;
    *begin = buffer;
    *end = buffer + got;
    return true;
  }
};

// Bit reservoir of the compressed layout: unread bits are the low `count` bits of `bits`, the oldest
// highest. After Fill() at least 57 bits are unread, enough for one whole coded value (at most 31 bits).
// Past the end of the strip zero bytes are fed and counted, so that the caller can tell whether any of
// them was consumed.
template <typename Source>
class BitReader {
 public:
  explicit BitReader(Source& source) : mSource(source) {}

  inline void Fill() {
    if (mCount >= 57) return;
    if (mEnd - mCur >= 8) {
      uint64_t word;
      std::memcpy(&word, mCur, 8);
      word = __builtin_bswap64(word);
      const int bytes = (64 - mCount) >> 3;
      mBits = bytes == 8 ? word : (mBits << (bytes * 8)) | (word >> (64 - bytes * 8));
      mCur += bytes;
      mCount += bytes * 8;
    } else {
      FillSlowly();
    }
  }
  // 1 to 16 bits.
  inline uint32_t Get(int n) {
    mCount -= n;
    return static_cast<uint32_t>(mBits >> mCount) & ((1u << n) - 1);
  }
  inline uint32_t GetMaybeZero(int n) { return n == 0 ? 0 : Get(n); }
  inline uint32_t Peek12() const { return static_cast<uint32_t>(mBits >> (mCount - 12)) & 0xFFF; }
  inline void Skip(int n) { mCount -= n; }

  // Bits consumed beyond the end of the strip (0 when the strip held everything read).
  int64_t BitsPastEnd() const {
    const int64_t over = mZeroBytesFed * 8 - mCount;
    return over > 0 ? over : 0;
  }
  void Save(uint64_t* bits, int32_t* count) const {
    *bits = mBits;
    *count = mCount;
  }
  int64_t UnusedInBlock() const { return mEnd - mCur; }

 private:
  void FillSlowly() {
    while (mCount < 57) {
      if (mCur == mEnd && !mSource.Next(&mCur, &mEnd)) {
        mCur = mEnd = nullptr;
        mBits <<= 8;
        ++mZeroBytesFed;
      } else {
        mBits = (mBits << 8) | *mCur++;
      }
      mCount += 8;
    }
  }

  Source& mSource;
  const uint8_t* mCur = nullptr;
  const uint8_t* mEnd = nullptr;
  uint64_t mBits = 0;
  int mCount = 0;
  int64_t mZeroBytesFed = 0;
};

inline int Abs(int v) { return v < 0 ? -v : v; }

// Entropy-decodes one row of the bit stream: each value leaves its coded difference ((diff << 2) + low, as
// 16 bits) in the row, to which ReconstructCompressedRow adds the prediction. The predictor state (the last
// magnitude, a running average of the differences and the count of small magnitudes, per column parity)
// starts afresh with every row and depends on the decoded values only, never on the pixels.
template <typename Source>
void ParseCompressedRow(BitReader<Source>& reader, uint32_t width, uint16_t* out) {
  int32_t magnitude[2] = {0, 0};
  int32_t average[2] = {0, 0};
  int32_t smallRun[2] = {0, 0};
  for (uint32_t col = 0; col < width; ++col) {
    const int p = col & 1;
    reader.Fill();
    const int i = smallRun[p] < 3 ? 2 : 0;
    // The smallest nbits >= 2 + i with (magnitude as 16 bits) >> (nbits + i) == 0.
    const uint32_t last = static_cast<uint16_t>(magnitude[p]);
    const int lastBits = last == 0 ? 0 : 32 - __builtin_clz(last);
    const int nbits = lastBits - i > 2 + i ? lastBits - i : 2 + i;
    const uint32_t head = reader.Get(3);
    const uint32_t sign = head >> 2;
    const uint32_t low = head & 3;
    const uint32_t peek = reader.Peek12();
    uint32_t high;
    if (peek == 0) {  // twelve zero bits: the high part follows in full
      reader.Skip(12);
      high = reader.GetMaybeZero(16 - nbits) >> 1;
    } else {
      high = static_cast<uint32_t>(__builtin_clz(peek) - 20);
      reader.Skip(static_cast<int>(high) + 1);
    }
    const uint32_t value = (high << nbits) | reader.Get(nbits);
    magnitude[p] = static_cast<int32_t>(value);
    const int32_t diff = static_cast<int32_t>((value ^ (sign ? 0xFFFFFFFFu : 0u)) + static_cast<uint32_t>(average[p]));
    average[p] = static_cast<int32_t>((int64_t{diff} * 3 + average[p]) >> 5);
    smallRun[p] = magnitude[p] > 16 ? 0 : smallRun[p] + 1;
    out[col] = static_cast<uint16_t>((static_cast<uint32_t>(diff) << 2) + low);
  }
}

// The prediction of a value from its decoded neighbours to the left (w), above (n) and above-left (nw), all
// 16-bit: where nw lies strictly between w and n, their sum less nw when either differs from nw by more
// than 32, else their mean; otherwise whichever of w and n lies farther from nw (n on a tie). Written as
// selections, not branches: the choice follows the noise of the picture, which no branch predictor can
// guess.
inline int Predict(int w, int n, int nw) {
  const int dw = w - nw, dn = n - nw;
  const int aw = Abs(dw), an = Abs(dn);
  // Every condition as an all-ones or all-zeros mask, combined without short cuts (compilers turn plain
  // selections of computed values back into branches).
  const int between = -static_cast<int>((dw < 0) & (dn > 0)) | -static_cast<int>((dn < 0) & (dw > 0));
  const int far = -static_cast<int>((aw > 32) | (an > 32));
  const int across = ((w + n - nw) & far) | (((w + n) >> 1) & ~far);
  const int wFarther = -static_cast<int>(aw > an);
  const int nearer = (w & wFarther) | (n & ~wFarther);
  return (across & between) | (nearer & ~between);
}

// Adds to each coded difference of row `row` its prediction from the decoded pixels to its left and in the
// row two above (the same colours), in place. Rows of one parity depend only on each other; in a row, the
// even and the odd columns are two independent chains, worked side by side.
void ReconstructCompressedRow(uint16_t* plane, uint32_t width, uint32_t row) {
  uint16_t* out = plane + static_cast<size_t>(row) * width;
  if (row < 2) {
    for (uint32_t col = 2; col < width; ++col) out[col] = static_cast<uint16_t>(out[col - 2] + out[col]);
    return;
  }
  const uint16_t* up = out - 2 * static_cast<size_t>(width);
  for (uint32_t col = 0; col < 2 && col < width; ++col) out[col] = static_cast<uint16_t>(up[col] + out[col]);
  if (width <= 2) return;
  int w0 = out[0], w1 = out[1];
  uint32_t col = 2;
  for (; col + 1 < width; col += 2) {
    w0 = static_cast<uint16_t>(static_cast<uint32_t>(Predict(w0, up[col], up[col - 2])) + out[col]);
    w1 = static_cast<uint16_t>(static_cast<uint32_t>(Predict(w1, up[col + 1], up[col - 1])) + out[col + 1]);
    out[col] = static_cast<uint16_t>(w0);
    out[col + 1] = static_cast<uint16_t>(w1);
  }
  if (col < width) out[col] = static_cast<uint16_t>(static_cast<uint32_t>(Predict(w0, up[col], up[col - 2])) + out[col]);
}

// Rows entropy-decoded between two wake-ups of the threads that add the predictions.
constexpr uint32_t kParsedRowsPerSignal = 8;

// Decodes width x height values from the bit stream that follows the strip header. The bit stream can only
// be read in order, so the calling thread parses it; with `threads` above 1, two more threads add the
// predictions (one for the even rows, one for the odd rows) a few rows behind it.
template <typename Source>
int DecodeCompressedValues(BitReader<Source>& reader, uint32_t width, uint32_t height, uint16_t* plane,
                           int threads) {
  std::atomic<uint32_t> parsed{0};  // rows whose coded differences are in the plane
  std::atomic<bool> cancelled{false};  // no more rows are parsed: the helpers stop
  std::vector<std::thread> helpers;
  if (threads > 1 && height >= 4 * kParsedRowsPerSignal) {
    // Fewer helpers than parities (no thread to be had): the calling thread adds the rest after parsing.
    helpers.reserve(2);
    for (uint32_t parity = 0; parity < 2; ++parity) {
      std::thread helper;
      const int error = StartThread(&helper, [&parsed, &cancelled, plane, width, height, parity] {
        for (uint32_t row = parity; row < height; row += 2) {
          for (uint32_t seen = parsed.load(std::memory_order_acquire); seen <= row;
               seen = parsed.load(std::memory_order_acquire))
            parsed.wait(seen, std::memory_order_acquire);
          if (cancelled.load(std::memory_order_acquire)) return;
          ReconstructCompressedRow(plane, width, row);
        }
      });
      if (error != 0) break;
      helpers.push_back(std::move(helper));
    }
  }
  const size_t helping = helpers.size();
  uint32_t row = 0;
  for (; row < height; ++row) {
    if (StageCancelledAtRow(row)) {
      cancelled.store(true, std::memory_order_release);
      parsed.store(height, std::memory_order_release);
      parsed.notify_all();
      break;
    }
    ParseCompressedRow(reader, width, plane + static_cast<size_t>(row) * width);
    if (helping == 0) {
      ReconstructCompressedRow(plane, width, row);
    } else if ((row + 1) % kParsedRowsPerSignal == 0 || row + 1 == height) {
      parsed.store(row + 1, std::memory_order_release);
      parsed.notify_all();
    }
  }
  if (helping == 1 && row == height)
    for (uint32_t odd = 1; odd < height; odd += 2) ReconstructCompressedRow(plane, width, odd);
  for (std::thread& helper : helpers) helper.join();
  if (row < height) return kStageCancelled;
  return reader.BitsPastEnd() > 0 ? kRawStatusUnsupported : kRawStatusOk;
}

// ---------------------------------------------------------------------------------------------------------
// Packed layouts.

inline uint32_t LoadLe32(const uint8_t* p) {
  return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}

// 12-bit values: each 3-byte group holds an even and an odd column, five groups and a skipped byte repeat.
void DecodePacked3ByteRows12(const uint8_t* strip, uint32_t width, uint32_t height, uint16_t* plane) {
  const uint32_t pairs = (width + 1) / 2;
  const int64_t rowBytes = Packed3ByteStripBytes(width, 1);
  for (uint32_t row = 0; row < height; ++row) {
    const uint8_t* in = strip + rowBytes * row;
    uint16_t* out = plane + static_cast<size_t>(row) * width;
    uint32_t pair = 0;
    // Whole runs of five groups, then the rest of the row.
    for (; pair + 5 <= pairs; pair += 5, in += 16) {
      for (int k = 0; k < 5; ++k) {
        const uint8_t* g = in + 3 * k;
        const uint32_t col = (pair + k) * 2;
        out[col] = static_cast<uint16_t>(g[0] | (g[1] & 0x0F) << 8);
        if (col + 1 < width) out[col + 1] = static_cast<uint16_t>(g[1] >> 4 | g[2] << 4);
      }
    }
    for (; pair < pairs; ++pair, in += 3) {
      const uint32_t col = pair * 2;
      out[col] = static_cast<uint16_t>(in[0] | (in[1] & 0x0F) << 8);
      if (col + 1 < width) out[col + 1] = static_cast<uint16_t>(in[1] >> 4 | in[2] << 4);
    }
  }
}

// Any other value width, read value by value as the layout defines it.
int DecodePacked3ByteGeneric(const uint8_t* strip, int64_t size, uint32_t width, uint32_t height, int bits,
                             uint16_t* plane) {
  uint64_t reservoir = 0;
  int n = 0;
  int64_t pos = 0;
  const uint32_t mask = (1u << bits) - 1;
  const int rowEnd = static_cast<int>((uint64_t{width} * static_cast<uint64_t>(bits)) % 8);
  for (uint32_t row = 0; row < height; ++row) {
    uint16_t* out = plane + static_cast<size_t>(row) * width;
    for (uint32_t c = 0; c < width; ++c) {
      n -= bits;
      while (n < 0) {
        if (size - pos < 3) return kRawStatusUnsupported;
        reservoir = (reservoir << 24) | strip[pos] | uint32_t{strip[pos + 1]} << 8 | uint32_t{strip[pos + 2]} << 16;
        pos += 3;
        n += 24;
      }
      const uint32_t target = (c ^ 1) < width ? (c ^ 1) : c;
      out[target] = static_cast<uint16_t>((reservoir >> n) & mask);
      if (c % 10 == 9) {
        if (size - pos < 1) return kRawStatusUnsupported;
        ++pos;
      }
    }
    n += rowEnd;
  }
  return kRawStatusOk;
}

}  // namespace

int64_t Packed3ByteStripBytes(uint32_t width, uint32_t height) {
  const int64_t columns = int64_t{width} + (width & 1);
  int64_t bytes = 0;
  if (__builtin_mul_overflow(columns / 2 * 3 + columns / 10, int64_t{height}, &bytes)) return INT64_MAX;
  return bytes;
}

int64_t Packed32StripBytes(uint32_t width, uint32_t height) {
  // width x height x 12 / 8 without overflow: the product of two 32-bit values fits 64 unsigned bits.
  const uint64_t values = uint64_t{width} * height;
  const uint64_t bytes = values / 2 * 3 + (values % 2) * 12 / 8;
  return bytes > static_cast<uint64_t>(INT64_MAX) ? INT64_MAX : static_cast<int64_t>(bytes);
}

int DecodePacked3ByteStrip(const uint8_t* strip, int64_t size, uint32_t width, uint32_t height, int bits,
                           uint16_t* plane) {
  if (bits < 1 || bits > 16) return kRawStatusUnsupported;
  if (width == 0 || height == 0) return kRawStatusOk;
  if (strip == nullptr || size < 0) return kRawStatusUnsupported;
  if (bits != 12) return DecodePacked3ByteGeneric(strip, size, width, height, bits, plane);
  if (size < Packed3ByteStripBytes(width, height)) return kRawStatusUnsupported;
  DecodePacked3ByteRows12(strip, width, height, plane);
  return kRawStatusOk;
}

int DecodePacked32Strip(const uint8_t* strip, int64_t size, uint32_t width, uint32_t height, uint16_t* plane) {
  if (width == 0 || height == 0) return kRawStatusOk;
  if (strip == nullptr || size < Packed32StripBytes(width, height)) return kRawStatusUnsupported;
  // The strip holds at least 1.5 bytes per value, so the count fits.
  const int64_t count = static_cast<int64_t>(uint64_t{width} * height);
  // The last word may reach up to three bytes past the strip's rounded-down size: those read as zero.
  const int64_t wholeWords = size / 4;
  int64_t word = 0;
  uint64_t reservoir = 0;
  int n = 0;
  for (int64_t i = 0; i < count; ++i) {
    if (n <= 11) {
      uint32_t w;
      if (word < wholeWords) {
        w = LoadLe32(strip + word * 4);
      } else {
        uint8_t tail[4] = {};
        std::memcpy(tail, strip + word * 4, static_cast<size_t>(size - word * 4 < 4 ? size - word * 4 : 4));
        w = LoadLe32(tail);
      }
      ++word;
      reservoir = (reservoir << 32) | w;
      n += 20;
    } else {
      n -= 12;
    }
    plane[i] = static_cast<uint16_t>((reservoir >> n) & 0xFFF);
  }
  return kRawStatusOk;
}

int DecodeCompressedStrip(const uint8_t* strip, int64_t size, uint32_t width, uint32_t height, uint16_t* plane) {
  if (width == 0 || height == 0) return kRawStatusOk;
  if (strip == nullptr || size < kCompressedStripHeaderBytes) return kRawStatusUnsupported;
  MemorySource source{strip + kCompressedStripHeaderBytes, size - kCompressedStripHeaderBytes};
  BitReader<MemorySource> reader(source);
  return DecodeCompressedValues(reader, width, height, plane, StageThreadCount());
}

int DecodeRawImage(RawImageContext* context) {
  const uint16_t layout = context->mRawFormat;
  if (layout != kRawLayoutCompressed && layout != kRawLayoutPacked32 && layout != kRawLayoutPacked3Byte) {
    return kRawStatusNoDecoder;
  }
  const uint32_t width = context->mRawWidth;
  const uint32_t height = context->mRawHeight;
  // Every size below comes from the file: computed so that no value can wrap. The product of two 32-bit
  // values fits 64 unsigned bits.
  const uint64_t photosites = uint64_t{width} * height;
  if (photosites == 0) return kRawStatusOutOfMemory;  // nothing to allocate
  const int64_t fileSize = RawFileSize(context);
  const int64_t offset = context->mRawDataOffset;
  const int64_t inFile = offset >= 0 && offset < fileSize ? fileSize - offset : 0;
  // No layout stores a photosite in less than 6 bits: an image larger than that cannot be in the file, which
  // is then cut short (a half-copied card) or corrupt.
  uint64_t leastBits = 0;
  if (__builtin_mul_overflow(photosites, uint64_t{6}, &leastBits) ||
      leastBits / 8 + (leastBits % 8 != 0) > static_cast<uint64_t>(inFile)) {
    return kRawStatusUnsupported;
  }
  if (photosites > static_cast<uint64_t>(kMaxRawPixels)) return kRawStatusOutOfMemory;
  const int64_t pixels = static_cast<int64_t>(photosites);
  const int64_t available = context->mRawDataLength < inFile ? context->mRawDataLength : inFile;
  const int bits = context->mRawBitsPerSample;
  if (layout == kRawLayoutPacked3Byte && (bits < 1 || bits > 16)) return kRawStatusUnsupported;

  auto* plane = static_cast<uint16_t*>(AlignedAlloc64(pixels * 2));
  if (plane == nullptr) return kRawStatusOutOfMemory;
  AlignedFree64(context->mRawPlane);
  context->mRawPlane = nullptr;
  if (fseeko(context->mRawFileHandle, offset, SEEK_SET) != 0) {
    AlignedFree64(plane);
    return kRawStatusUnsupported;
  }

  int status = kRawStatusOk;
  if (layout == kRawLayoutCompressed) {
    if (available < kCompressedStripHeaderBytes || fseeko(context->mRawFileHandle, 7, SEEK_CUR) != 0) {
      status = kRawStatusUnsupported;
    } else {
      if (context->mReadBuffer == nullptr) {
        context->mReadBuffer = static_cast<uint8_t*>(std::malloc(kRawReadBufferSize));
      }
      if (context->mReadBuffer == nullptr) {
        status = kRawStatusOutOfMemory;
      } else {
        FileSource source{context, context->mReadBuffer, available - kCompressedStripHeaderBytes};
        BitReader<FileSource> reader(source);
        status = DecodeCompressedValues(reader, width, height, plane, StageThreadCount());
        reader.Save(&context->mBitBuffer, &context->mBitCount);
        context->mReadPosition = static_cast<int32_t>(kRawReadBufferSize - reader.UnusedInBlock());
      }
    }
  } else {
    // The packed layouts: read what the layout needs (for an unusual value width, the whole strip).
    int64_t need = 0;       // bytes of the strip the layout needs
    int64_t want = available;  // bytes read from the file
    if (layout == kRawLayoutPacked32) {
      // The byte count can end inside the last 32-bit word: the rest of that word is read from the file
      // when the file has it, as zeros otherwise.
      need = Packed32StripBytes(width, height);
      const int64_t wholeWords = (pixels * 12 + 31) / 32 * 4;
      want = wholeWords < inFile ? wholeWords : inFile;
    } else if (bits == 12) {
      need = want = Packed3ByteStripBytes(width, height);
    }
    if (available < need) {
      status = kRawStatusUnsupported;
    } else {
      auto* strip = static_cast<uint8_t*>(std::malloc(static_cast<size_t>(want > 0 ? want : 1)));
      if (strip == nullptr) {
        status = kRawStatusOutOfMemory;
      } else if (ReadRawFileBytes(context, strip, static_cast<size_t>(want)) != static_cast<size_t>(want)) {
        status = kRawStatusUnsupported;
      } else if (layout == kRawLayoutPacked32) {
        status = DecodePacked32Strip(strip, want, width, height, plane);
      } else {
        status = DecodePacked3ByteStrip(strip, want, width, height, bits, plane);
      }
      std::free(strip);
    }
  }
  if (status != kRawStatusOk) {
    AlignedFree64(plane);
    return status;
  }
  context->mRawPlane = plane;
  EqualizeBlackLevels(context);
  return kRawStatusOk;
}

void EqualizeBlackLevels(RawImageContext* context) {
  if (!context->mEqualizeBlackLevels || context->mRawPlane == nullptr) return;
  uint16_t* levels = context->mBlackLevels;
  uint16_t largest = levels[0];
  for (int i = 1; i < 4; ++i) largest = levels[i] > largest ? levels[i] : largest;
  // Level index of each cell position (0,0), (0,1), (1,0), (1,1): red [0], blue [3], the greens [1] and [2]
  // in raster order; by position for a pattern the reader does not name.
  int index[4] = {0, 1, 2, 3};
  const uint32_t code = context->mCfaPattern;
  if (IsBayerPattern(code)) {
    int greens = 0;
    for (int pos = 0; pos < 4; ++pos) {
      const int colour = (code >> (pos * 2)) & 3;
      index[pos] = colour == 0 ? 0 : (colour == 2 ? 3 : 1 + greens++);
    }
  }
  uint16_t add[4];
  for (int pos = 0; pos < 4; ++pos) add[pos] = static_cast<uint16_t>(largest - levels[index[pos]]);
  const uint32_t width = context->mRawWidth;
  const uint32_t height = context->mRawHeight;
  const int threads = StageThreadCount();
  const int64_t bands = std::min<int64_t>(height, 4 * threads);
  uint16_t* plane = context->mRawPlane;
  ParallelFor(threads, bands, [&](int64_t band, int) {
    int64_t first = 0, end = 0;
    BandRows(height, bands, band, &first, &end);
    for (int64_t r = first; r < end; ++r) {
      uint16_t* row = plane + static_cast<size_t>(r) * width;
      const uint16_t even = add[(r & 1) * 2];
      const uint16_t odd = add[(r & 1) * 2 + 1];
      uint32_t c = 0;
      for (; c + 1 < width; c += 2) {
        row[c] = static_cast<uint16_t>(row[c] + even);
        row[c + 1] = static_cast<uint16_t>(row[c + 1] + odd);
      }
      if (c < width) row[c] = static_cast<uint16_t>(row[c] + even);  // last column of an odd width
    }
  });
  for (int i = 0; i < 4; ++i) levels[i] = largest;
}

int NormalizeLevels(RawImageContext* context) {
  const uint16_t black = context->mBlackLevels[0];
  const uint16_t white = context->mWhiteLevels[0];
  if (black == 0 && white == 0xFFFF) return kRawStatusOk;
  // A white level at or below the black level leaves no range to map: a corrupt file.
  if (white <= black) return kRawStatusUnsupported;
  if (context->mRawPlane == nullptr) return kRawStatusOutOfMemory;
  const float scale = static_cast<float>(65535.0 / static_cast<double>(white - black));
  constexpr int64_t kChunk = 4096;
  // Pieces of the plane for the stage threads, each worked through in chunks with the thread's own scratch.
  constexpr int64_t kPiece = 64 * kChunk;
  const int threads = StageThreadCount();
  std::vector<float*> scratch(static_cast<size_t>(threads), nullptr);
  bool allocated = true;
  for (float*& s : scratch) allocated = allocated && (s = AllocVectorFloat(kChunk)) != nullptr;
  const int64_t total = int64_t{context->mRawWidth} * context->mRawHeight;
  const int64_t pieces = (total + kPiece - 1) / kPiece;
  std::vector<int> statuses(static_cast<size_t>(allocated ? pieces : 0), 0);
  uint16_t* plane = context->mRawPlane;
  if (allocated) {
    ParallelFor(threads, pieces, [&](int64_t piece, int worker) {
      float* chunk = scratch[static_cast<size_t>(worker)];
      const int64_t end = std::min(total, (piece + 1) * kPiece);
      for (int64_t done = piece * kPiece; done < end; done += kChunk) {
        const int64_t n = std::min(end - done, kChunk);
        int status = SubtractConstantVectorU16InPlace(black, plane + done, n);
        if (status == 0) status = ConvertVectorU16ToFloat(plane + done, chunk, n);
        if (status == 0) status = MultiplyConstantVectorFloatInPlace(scale, chunk, n);
        if (status == 0) status = ConvertVectorFloatToU16(chunk, plane + done, n, kRoundHalfAwayFromZero);
        if (status != 0) {
          statuses[static_cast<size_t>(piece)] = status;
          return;
        }
      }
    });
  }
  for (float* s : scratch) FreeVectorFloat(s);
  if (!allocated) return kRawStatusOutOfMemory;
  for (int status : statuses)
    if (status != 0) return status;
  for (int i = 0; i < 4; ++i) {
    context->mBlackLevels[i] = 0;
    context->mWhiteLevels[i] = 0xFFFF;
  }
  return kRawStatusOk;
}

int ShiftTo16Bits(RawImageContext* context) {
  const int bits = context->mRawBitsPerSample;
  if (bits > 15) return kRawStatusOk;
  if (context->mRawPlane == nullptr) return kRawStatusOutOfMemory;
  const int shift = 16 - bits;
  const int status =
      ShiftLeftVectorU16InPlace(shift, context->mRawPlane, int64_t{context->mRawWidth} * context->mRawHeight);
  if (status != 0) return status;
  for (int i = 0; i < 4; ++i) {
    context->mBlackLevels[i] = static_cast<uint16_t>(context->mBlackLevels[i] << shift);
    context->mWhiteLevels[i] = static_cast<uint16_t>(context->mWhiteLevels[i] << shift);
  }
  return kRawStatusOk;
}
