#include "dngkit/dng_lossless_jpeg.h"

#include <immintrin.h>

#include <array>
#include <cstring>

#include "dngkit/dng_exceptions.h"
#include "dngkit/dng_stream.h"
#include "platform/VectorLevel.h"

namespace {

// Number of magnitude bits of a difference (the JPEG category SSSS), 0 to 16.
inline uint32 Category(int32 diff) {
  uint32 m = static_cast<uint32>(diff < 0 ? -diff : diff);
  return m == 0 ? 0 : 32 - static_cast<uint32>(__builtin_clz(m));
}

// Categories of n differences, eight at a time: the magnitude (at most 2^15) is exact as a float, whose
// exponent is its bit length less one (a magnitude of 0 gives a negative count, held at 0).
void Categories(const int16* d, uint8* k, uint64 n) {
  const __m128i zero = _mm_setzero_si128();
  const __m128i bias = _mm_set1_epi32(126);
  const auto category = [&](__m128i magnitude) {
    const __m128i exponent = _mm_srli_epi32(_mm_castps_si128(_mm_cvtepi32_ps(magnitude)), 23);
    return _mm_max_epi32(_mm_sub_epi32(exponent, bias), zero);
  };
  uint64 i = 0;
  for (; i + 8 <= n; i += 8) {
    // -32768 keeps its bits, which read unsigned are its magnitude.
    const __m128i m = _mm_abs_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(d + i)));
    const __m128i c = _mm_packs_epi32(category(_mm_unpacklo_epi16(m, zero)), category(_mm_unpackhi_epi16(m, zero)));
    _mm_storel_epi64(reinterpret_cast<__m128i*>(k + i), _mm_packus_epi16(c, zero));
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

// Writes Huffman code words most significant bit first into a buffer (from its start), stuffing a zero byte
// after every 0xFF. Fewer than 8 bits wait between words, and every word stores the eight bytes above them
// whole and moves on by the count of complete bytes, so there is no branch on how full the accumulator is;
// only a complete byte of 0xFF (rare in coded data) takes the byte-by-byte path. The caller reserves room
// with Reserve before each run of words; the buffer only grows, so a buffer kept between calls is neither
// reallocated nor cleared again.
class BitWriter {
 public:
  explicit BitWriter(std::vector<uint8>& out) : fOut(out), fSize(0) {}
  // Room for at least `bytes` more output bytes (stuffing included) and for the eight-byte stores.
  void Reserve(size_t bytes) {
    if (fOut.size() - fSize < bytes + 8) fOut.resize(fSize + bytes + 8 + (fOut.size() >> 1));
  }
  // Puts words[i] (lengths[i] bits, 1 to 64, nothing above them) for i < n; from the avx2 level on with the
  // shifts of BMI2.
  void Put(const uint64* words, const uint64* lengths, uint64 n, VectorLevel level) {
    if (level >= VectorLevel::kAvx2)
      PutBmi2(words, lengths, n);
    else
      PutPlain(words, lengths, n);
  }
  // Pads the last byte with one bits; returns the number of bytes written.
  size_t Finish() {
    Reserve(16);
    uint8* p = fOut.data() + fSize;
    if (fCount) Step(p, fAcc, fCount, (1u << (8 - fCount)) - 1, 8 - fCount);
    fSize = static_cast<size_t>(p - fOut.data());
    return fSize;
  }

 private:
  __attribute__((always_inline)) inline void PutWords(const uint64* words, const uint64* lengths, uint64 n) {
    uint8* p = fOut.data() + fSize;
    uint64 acc = fAcc;
    uint32 count = fCount;
    for (uint64 i = 0; i < n; ++i) {
      const uint64 word = words[i];
      const uint32 bits = static_cast<uint32>(lengths[i]);
      if (bits <= 57) {
        Step(p, acc, count, word, bits);
      } else {  // more than the accumulator holds above 7 waiting bits: in two parts
        Step(p, acc, count, word >> 32, bits - 32);
        Step(p, acc, count, word & 0xFFFFFFFFu, 32);
      }
    }
    fAcc = acc;
    fCount = count;
    fSize = static_cast<size_t>(p - fOut.data());
  }
  void PutPlain(const uint64* words, const uint64* lengths, uint64 n) { PutWords(words, lengths, n); }
  __attribute__((target("bmi2"))) void PutBmi2(const uint64* words, const uint64* lengths, uint64 n) {
    PutWords(words, lengths, n);
  }

  // Appends bits (1 to 57) bits of value (< 2^bits) to the count (< 8) bits waiting in acc and writes the
  // complete bytes at p.
  __attribute__((always_inline)) static inline void Step(uint8*& p, uint64& acc, uint32& count, uint64 value,
                                                         uint32 bits) {
    acc = (acc << bits) | value;
    count += bits;
    const uint64 top = acc << (64 - count);  // the waiting bits at the top, zeros below
    const uint64 big = __builtin_bswap64(top);
    std::memcpy(p, &big, sizeof big);
    const uint32 bytes = count >> 3;
    // A byte of 0xFF among the complete ones (the partial byte ends in zeros, and so do those below it).
    const uint64 x = ~top;
    if (((x - 0x0101010101010101ull) & ~x & 0x8080808080808080ull) == 0) {
      p += bytes;
    } else {
      for (uint32 b = 0; b < bytes; ++b) {
        const uint8 byte = static_cast<uint8>(top >> (56 - 8 * b));
        *p++ = byte;
        if (byte == 0xFF) *p++ = 0;
      }
    }
    count &= 7;
  }

  std::vector<uint8>& fOut;
  size_t fSize;
  uint64 fAcc = 0;
  uint32 fCount = 0;
};

// Per category, the Huffman code (low and high byte) and its length, as byte tables for vector lookups
// (categories 0 to 15, and 16 on its own).
struct CodeBytes {
  alignas(16) uint8 low[16];
  alignas(16) uint8 high[16];
  alignas(16) uint8 length[16];
  uint8 low16, high16, length16;
};

// Code words of pairs of samples, eight samples at a time: each sample's code and its extra bits (the low
// bits of the difference, less one when negative) as one word, and two neighbouring words joined into one
// (the first above the second). Returns the count of samples done (a multiple of 8).
__attribute__((target("avx2"))) uint64 PairWords(const int16* d, const uint8* k, uint64 n, const CodeBytes& t,
                                                 uint64* words, uint64* lengths) {
  const __m128i low = _mm_load_si128(reinterpret_cast<const __m128i*>(t.low));
  const __m128i high = _mm_load_si128(reinterpret_cast<const __m128i*>(t.high));
  const __m128i length = _mm_load_si128(reinterpret_cast<const __m128i*>(t.length));
  const __m128i low16 = _mm_set1_epi8(static_cast<char>(t.low16));
  const __m128i high16 = _mm_set1_epi8(static_cast<char>(t.high16));
  const __m128i length16 = _mm_set1_epi8(static_cast<char>(t.length16));
  const __m128i sixteen = _mm_set1_epi8(16);
  const __m256i one = _mm256_set1_epi32(1);
  const __m256i fifteen = _mm256_set1_epi32(15);
  const __m256i low32 = _mm256_set1_epi64x(0xFFFFFFFFll);
  uint64 i = 0;
  for (; i + 8 <= n; i += 8, words += 4, lengths += 4) {
    const __m128i kb = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(k + i));
    // The lookups take the low four bits of the category: 16 reads entry 0 and is put right here.
    const __m128i is16 = _mm_cmpeq_epi8(kb, sixteen);
    const __m128i cl = _mm_blendv_epi8(_mm_shuffle_epi8(low, kb), low16, is16);
    const __m128i ch = _mm_blendv_epi8(_mm_shuffle_epi8(high, kb), high16, is16);
    const __m128i cn = _mm_blendv_epi8(_mm_shuffle_epi8(length, kb), length16, is16);
    const __m256i code = _mm256_or_si256(_mm256_cvtepu8_epi32(cl), _mm256_slli_epi32(_mm256_cvtepu8_epi32(ch), 8));
    // Extra bits: the category's count, none for category 16 (difference 32768).
    const __m256i extraBits = _mm256_and_si256(_mm256_cvtepu8_epi32(kb), fifteen);
    const __m256i diff = _mm256_cvtepi16_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(d + i)));
    const __m256i mask = _mm256_sub_epi32(_mm256_sllv_epi32(one, extraBits), one);
    const __m256i extra = _mm256_and_si256(_mm256_add_epi32(diff, _mm256_srai_epi32(diff, 31)), mask);
    const __m256i value = _mm256_or_si256(_mm256_sllv_epi32(code, extraBits), extra);
    const __m256i bits = _mm256_add_epi32(_mm256_cvtepu8_epi32(cn), extraBits);
    const __m256i firstBits = _mm256_and_si256(bits, low32), secondBits = _mm256_srli_epi64(bits, 32);
    const __m256i joined = _mm256_or_si256(_mm256_sllv_epi64(_mm256_and_si256(value, low32), secondBits),
                                           _mm256_srli_epi64(value, 32));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(words), joined);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(lengths), _mm256_add_epi64(firstBits, secondBits));
  }
  return i;
}

// Per category: the Huffman code shifted left by the count of extra bits, and the total length.
struct CategoryCodes {
  explicit CategoryCodes(const HuffmanTable& table) {
    for (uint32 s = 0; s <= 16; ++s) {
      const uint32 extraBits = s < 16 ? s : 0;  // category 16 (difference 32768) has no extra bits
      prefix[s] = uint32(table.code[s]) << extraBits;
      total[s] = table.length[s] + extraBits;
    }
  }
  // The code of a difference of category s with its extra bits (the low bits of the difference, less one
  // when it is negative).
  uint32 Word(int32 diff, uint32 s) const {
    const uint32 extra = static_cast<uint32>(diff < 0 ? diff - 1 : diff) & ((1u << s) - 1) & 0xFFFFu;
    return prefix[s] | (s < 16 ? extra : 0);
  }
  std::array<uint32, 17> prefix{};
  std::array<uint32, 17> total{};
};

// The entropy-coded segment of rows of samplesPerRow differences d with their categories k, into out (from
// its start); returns its size. Each pair of neighbouring samples makes one code word (the first sample's
// code and extra bits above the second's), eight samples at a time in vector lanes from the avx2 level on,
// the rest of the row one pair at a time; an odd sample at the end of a row stays alone.
size_t WriteScan(const int16* d, const uint8* k, uint32 rows, uint64 samplesPerRow, const HuffmanTable& table,
                 VectorLevel level, std::vector<uint8>& out) {
  const CategoryCodes codes(table);
  CodeBytes bytes;
  for (uint32 s = 0; s < 16; ++s) {
    bytes.low[s] = static_cast<uint8>(table.code[s]);
    bytes.high[s] = static_cast<uint8>(table.code[s] >> 8);
    bytes.length[s] = table.length[s];
  }
  bytes.low16 = static_cast<uint8>(table.code[16]);
  bytes.high16 = static_cast<uint8>(table.code[16] >> 8);
  bytes.length16 = table.length[16];
  // Kept per thread as the other scratch buffers.
  thread_local std::vector<uint64> words;
  thread_local std::vector<uint64> lengths;
  const uint64 pairs = (samplesPerRow + 1) / 2;
  if (words.size() < pairs) {
    words.resize(pairs);
    lengths.resize(pairs);
  }
  BitWriter writer(out);
  for (uint32 r = 0; r < rows; ++r) {
    uint64 i = level >= VectorLevel::kAvx2 ? PairWords(d, k, samplesPerRow, bytes, words.data(), lengths.data()) : 0;
    for (uint64 j = i / 2; i < samplesPerRow; i += 2, ++j) {
      words[j] = codes.Word(d[i], k[i]);
      lengths[j] = codes.total[k[i]];
      if (i + 1 < samplesPerRow) {
        words[j] = (words[j] << codes.total[k[i + 1]]) | codes.Word(d[i + 1], k[i + 1]);
        lengths[j] += codes.total[k[i + 1]];
      }
    }
    // At most 32 bits per sample, doubled by stuffing in the worst case.
    writer.Reserve(samplesPerRow * 8 + 16);
    writer.Put(words.data(), lengths.data(), pairs, level);
    d += samplesPerRow;
    k += samplesPerRow;
  }
  return writer.Finish();
}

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
  // Four histograms taken in turn keep neighbouring samples from waiting on the same counter.
  std::array<std::array<uint64, 17>, 4> histograms{};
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
    for (; i + 4 <= samplesPerRow; i += 4) {
      ++histograms[0][k[i]];
      ++histograms[1][k[i + 1]];
      ++histograms[2][k[i + 2]];
      ++histograms[3][k[i + 3]];
    }
    for (; i < samplesPerRow; ++i) ++histograms[0][k[i]];
  }
  std::array<uint64, 17> counts{};
  for (size_t c = 0; c < counts.size(); ++c)
    counts[c] = histograms[0][c] + histograms[1][c] + histograms[2][c] + histograms[3][c];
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

  const size_t coded =
      WriteScan(diffs.data(), categories.data(), rows, samplesPerRow, table, ActiveVectorLevel(), scratch);
  out.insert(out.end(), scratch.begin(), scratch.begin() + static_cast<std::ptrdiff_t>(coded));
  PutMarker(out, 0xD9);
}

void EncodeLosslessJPEG(const uint16* src, uint32 rows, uint32 cols, uint32 channels, uint32 bitDepth,
                        int32 rowStep, int32 colStep, dng_stream& stream) {
  std::vector<uint8> out;
  EncodeLosslessJPEG(src, rows, cols, channels, bitDepth, rowStep, colStep, out);
  stream.Put(out.data(), static_cast<uint32>(out.size()));
}
