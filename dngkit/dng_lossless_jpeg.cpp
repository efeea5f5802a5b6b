#include "dngkit/dng_lossless_jpeg.h"

#include <array>
#include <cstring>

#include "dngkit/dng_exceptions.h"
#include "dngkit/dng_stream.h"

namespace {

// Number of magnitude bits of a difference (the JPEG category SSSS), 0 to 16.
inline uint32 Category(int32 diff) {
  uint32 m = static_cast<uint32>(diff < 0 ? -diff : diff);
  return m == 0 ? 0 : 32 - static_cast<uint32>(__builtin_clz(m));
}

// Categories of n differences, eight at a time: the magnitude (at most 2^15) is exact as a float, whose
// exponent is its bit length less one.
void Categories(const int16* d, uint8* k, uint64 n) {
  typedef int16 Short8 __attribute__((vector_size(16)));
  typedef int32 Int8 __attribute__((vector_size(32)));
  typedef float Float8 __attribute__((vector_size(32)));
  typedef uint8 Byte8 __attribute__((vector_size(8)));
  uint64 i = 0;
  for (; i + 8 <= n; i += 8) {
    Short8 s;
    std::memcpy(&s, d + i, sizeof s);
    Int8 m = __builtin_convertvector(s, Int8);
    m = m < 0 ? -m : m;
    const Int8 exponent = ((Int8)__builtin_convertvector(m, Float8) >> 23) - 126;
    const Byte8 c = __builtin_convertvector(m == 0 ? 0 : exponent, Byte8);
    std::memcpy(k + i, &c, sizeof c);
  }
  for (; i < n; ++i) k[i] = static_cast<uint8>(Category(d[i]));
}

struct HuffmanTable {
  std::array<uint8, 17> bits{};     // bits[l]: codes of length l (1..16)
  std::vector<uint8> values;        // symbols in code order
  std::array<uint16, 17> code{};    // per symbol
  std::array<uint8, 17> length{};   // per symbol
};

// Code lengths from symbol counts, limited to 16 bits, with one reserved symbol so that no code is all ones.
HuffmanTable BuildTable(const std::array<uint64, 17>& counts) {
  constexpr int kSymbols = 18;  // 17 categories and the reserved symbol 17
  std::array<uint64, kSymbols> freq{};
  for (int i = 0; i < 17; ++i) freq[i] = counts[i];
  freq[17] = 1;
  std::array<int, kSymbols> codesize{};
  std::array<int, kSymbols> others;
  others.fill(-1);
  for (;;) {
    int v1 = -1, v2 = -1;
    for (int i = 0; i < kSymbols; ++i)
      if (freq[i] && (v1 < 0 || freq[i] <= freq[v1])) v1 = i;
    for (int i = 0; i < kSymbols; ++i)
      if (freq[i] && i != v1 && (v2 < 0 || freq[i] <= freq[v2])) v2 = i;
    if (v2 < 0) break;
    freq[v1] += freq[v2];
    freq[v2] = 0;
    ++codesize[v1];
    while (others[v1] >= 0) {
      v1 = others[v1];
      ++codesize[v1];
    }
    others[v1] = v2;
    ++codesize[v2];
    while (others[v2] >= 0) {
      v2 = others[v2];
      ++codesize[v2];
    }
  }
  std::array<int, 40> bits{};
  for (int i = 0; i < kSymbols; ++i)
    if (codesize[i]) ++bits[codesize[i]];
  for (int i = 39; i > 16; --i) {
    while (bits[i] > 0) {
      int j = i - 2;
      while (bits[j] == 0) --j;
      bits[i] -= 2;
      bits[i - 1] += 1;
      bits[j + 1] += 2;
      bits[j] -= 1;
    }
  }
  int longest = 16;
  while (longest > 0 && bits[longest] == 0) --longest;
  if (longest > 0) --bits[longest];  // drop the reserved symbol, which sorts last among the longest

  HuffmanTable t;
  for (int l = 1; l <= 16; ++l) t.bits[l] = static_cast<uint8>(bits[l]);
  // Symbols in order of code length (shorter first), then of value; the reserved symbol is left out.
  for (int l = 1; l < 40; ++l)
    for (int s = 0; s < 17; ++s)
      if (codesize[s] == l) t.values.push_back(static_cast<uint8>(s));
  // Lengths after limiting: assign in the order of the list.
  uint32 code = 0;
  size_t k = 0;
  for (int l = 1; l <= 16; ++l) {
    for (int n = 0; n < t.bits[l]; ++n, ++k) {
      const uint8 s = t.values[k];
      t.code[s] = static_cast<uint16>(code++);
      t.length[s] = static_cast<uint8>(l);
    }
    code <<= 1;
  }
  t.values.resize(k);
  return t;
}

// Writes Huffman bits most significant first into a buffer (from its start), stuffing a zero byte after
// every 0xFF. The caller reserves room with Reserve before each run of Puts; the buffer only grows, so a
// buffer kept between calls is neither reallocated nor cleared again.
class BitWriter {
 public:
  explicit BitWriter(std::vector<uint8>& out) : fOut(out), fSize(0) {}
  // Room for at least `bytes` more output bytes (stuffing included).
  void Reserve(size_t bytes) {
    if (fOut.size() - fSize < bytes) fOut.resize(fSize + bytes + (fOut.size() >> 1));
  }
  void Put(uint32 value, uint32 count) {  // count <= 32, value < 2^count
    fAcc = (fAcc << count) | value;
    fCount += count;
    if (fCount >= 32) {
      fCount -= 32;
      const uint32 word = static_cast<uint32>(fAcc >> fCount);
      uint8* d = fOut.data() + fSize;
      if (!HasFF(word)) {
        d[0] = static_cast<uint8>(word >> 24);
        d[1] = static_cast<uint8>(word >> 16);
        d[2] = static_cast<uint8>(word >> 8);
        d[3] = static_cast<uint8>(word);
        fSize += 4;
      } else {
        for (int shift = 24; shift >= 0; shift -= 8) {
          const uint8 byte = static_cast<uint8>(word >> shift);
          d[0] = byte;
          ++d;
          ++fSize;
          if (byte == 0xFF) {
            d[0] = 0;
            ++d;
            ++fSize;
          }
        }
      }
      fAcc &= (uint64(1) << fCount) - 1;
    }
  }
  // Pads the last byte with one bits; returns the number of bytes written.
  size_t Finish() {
    Reserve(16);
    if (fCount % 8) Put((1u << (8 - fCount % 8)) - 1, 8 - fCount % 8);
    while (fCount >= 8) {
      fCount -= 8;
      const uint8 byte = static_cast<uint8>(fAcc >> fCount);
      fOut[fSize++] = byte;
      if (byte == 0xFF) fOut[fSize++] = 0;
    }
    return fSize;
  }

 private:
  static bool HasFF(uint32 w) {
    const uint32 x = ~w;  // a zero byte here is an 0xFF byte in w
    return ((x - 0x01010101u) & ~x & 0x80808080u) != 0;
  }

  std::vector<uint8>& fOut;
  size_t fSize;
  uint64 fAcc = 0;
  uint32 fCount = 0;
};

void PutMarker(std::vector<uint8>& out, uint8 marker) {
  out.push_back(0xFF);
  out.push_back(marker);
}

void Put16(std::vector<uint8>& out, uint32 v) {
  out.push_back(static_cast<uint8>(v >> 8));
  out.push_back(static_cast<uint8>(v));
}

}  // namespace

void EncodeLosslessJPEG(const uint16* src, uint32 rows, uint32 cols, uint32 channels, uint32 bitDepth,
                        int32 rowStep, int32 colStep, std::vector<uint8>& out) {
  if (!src || rows == 0 || cols == 0 || rows > 65535 || cols > 65535 || channels == 0 || channels > 4 ||
      bitDepth < 2 || bitDepth > 16)
    ThrowProgramError("Bad lossless JPEG parameters");
  const uint32 mask = bitDepth == 16 ? 0xFFFFu : (1u << bitDepth) - 1;
  const uint64 samplesPerRow = uint64(cols) * channels;

  // Differences of predictor 1 (left; above for the first column; 2^(P-1) for the first pixel), taken
  // modulo 2^16 as the lossless process defines them, kept as signed 16-bit values with their categories.
  // Scratch buffers kept per thread: tiles of one image have the same size, so after the first tile
  // nothing is allocated or cleared again.
  thread_local std::vector<int16> diffs;
  thread_local std::vector<uint8> categories;
  thread_local std::vector<uint8> scratch;
  const uint64 sampleCount = samplesPerRow * rows;
  if (diffs.size() < sampleCount) diffs.resize(sampleCount);
  if (categories.size() < sampleCount) categories.resize(sampleCount);
  // Two histograms taken in turn keep neighbouring samples from waiting on the same counter.
  std::array<uint64, 17> counts{};
  std::array<uint64, 17> countsB{};
  for (uint32 r = 0; r < rows; ++r) {
    const uint16* row = src + int64(r) * rowStep;
    const uint16* above = src + (int64(r) - 1) * rowStep;
    int16* d = diffs.data() + samplesPerRow * r;
    // The first pixel: predicted from above, or from the middle of the range on the first row.
    for (uint32 ch = 0; ch < channels; ++ch) {
      const uint32 pred = r > 0 ? (above[ch] & mask) : (1u << (bitDepth - 1));
      d[ch] = static_cast<int16>(static_cast<uint16>((row[ch] & mask) - pred));
    }
    if (colStep == static_cast<int32>(channels)) {
      // Interleaved samples: the left neighbour of sample i is sample i - channels (a loop the compiler
      // vectorises).
      const uint16* x = row + channels;
      int16* out = d + channels;
      const uint64 n = samplesPerRow - channels;
      for (uint64 i = 0; i < n; ++i) out[i] = static_cast<int16>(static_cast<uint16>((x[i] & mask) - (row[i] & mask)));
    } else {
      int16* out = d + channels;
      for (uint32 c = 1; c < cols; ++c) {
        for (uint32 ch = 0; ch < channels; ++ch) {
          const uint32 x = row[int64(c) * colStep + ch] & mask;
          const uint32 pred = row[int64(c - 1) * colStep + ch] & mask;
          *out++ = static_cast<int16>(static_cast<uint16>(x - pred));
        }
      }
    }
    uint8* k = categories.data() + samplesPerRow * r;
    Categories(d, k, samplesPerRow);
    uint64 i = 0;
    for (; i + 1 < samplesPerRow; i += 2) {
      ++counts[k[i]];
      ++countsB[k[i + 1]];
    }
    if (i < samplesPerRow) ++counts[k[i]];
  }
  for (size_t c = 0; c < counts.size(); ++c) counts[c] += countsB[c];
  const HuffmanTable table = BuildTable(counts);

  out.clear();
  out.reserve(samplesPerRow * rows + 64);
  PutMarker(out, 0xD8);
  // DHT: one DC table, class 0, id 0.
  PutMarker(out, 0xC4);
  Put16(out, 2 + 1 + 16 + static_cast<uint32>(table.values.size()));
  out.push_back(0x00);
  for (int l = 1; l <= 16; ++l) out.push_back(table.bits[l]);
  out.insert(out.end(), table.values.begin(), table.values.end());
  // SOF3: precision, lines, samples per line, components (sampling 1 x 1).
  PutMarker(out, 0xC3);
  Put16(out, 8 + 3 * channels);
  out.push_back(static_cast<uint8>(bitDepth));
  Put16(out, rows);
  Put16(out, cols);
  out.push_back(static_cast<uint8>(channels));
  for (uint32 ch = 0; ch < channels; ++ch) {
    out.push_back(static_cast<uint8>(ch));
    out.push_back(0x11);
    out.push_back(0);
  }
  // SOS: every component on table 0, predictor 1, no point transform.
  PutMarker(out, 0xDA);
  Put16(out, 6 + 2 * channels);
  out.push_back(static_cast<uint8>(channels));
  for (uint32 ch = 0; ch < channels; ++ch) {
    out.push_back(static_cast<uint8>(ch));
    out.push_back(0x00);
  }
  out.push_back(1);
  out.push_back(0);
  out.push_back(0);

  // Per category: the Huffman code shifted left by the count of extra bits, and the total length.
  std::array<uint32, 17> prefix{};
  std::array<uint32, 17> total{};
  for (uint32 s = 0; s <= 16; ++s) {
    const uint32 extraBits = s < 16 ? s : 0;  // category 16 (difference 32768) has no extra bits
    prefix[s] = uint32(table.code[s]) << extraBits;
    total[s] = table.length[s] + extraBits;
  }
  BitWriter bits(scratch);
  const int16* d = diffs.data();
  const uint8* k = categories.data();
  for (uint32 r = 0; r < rows; ++r) {
    // At most 32 bits per sample, doubled by stuffing in the worst case.
    bits.Reserve(samplesPerRow * 8 + 16);
    for (uint64 i = 0; i < samplesPerRow; ++i) {
      const int32 diff = d[i];
      const uint32 s = k[i];
      const uint32 extra = static_cast<uint32>(diff < 0 ? diff - 1 : diff) & ((1u << s) - 1) & 0xFFFFu;
      bits.Put(prefix[s] | (s < 16 ? extra : 0), total[s]);
    }
    d += samplesPerRow;
    k += samplesPerRow;
  }
  const size_t coded = bits.Finish();
  out.insert(out.end(), scratch.begin(), scratch.begin() + static_cast<std::ptrdiff_t>(coded));
  PutMarker(out, 0xD9);
}

void EncodeLosslessJPEG(const uint16* src, uint32 rows, uint32 cols, uint32 channels, uint32 bitDepth,
                        int32 rowStep, int32 colStep, dng_stream& stream) {
  std::vector<uint8> out;
  EncodeLosslessJPEG(src, rows, cols, channels, bitDepth, rowStep, colStep, out);
  stream.Put(out.data(), static_cast<uint32>(out.size()));
}
