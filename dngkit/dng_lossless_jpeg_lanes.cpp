// The lossless JPEG coder's loops, written once with Highway and compiled for each vector level. The copies
// for the avx2 and avx512 levels may use BMI2's shifts (shlx, shrx) in the bit writer, which Highway's AVX2
// target allows.
#undef HWY_TARGET_INCLUDE
#define HWY_TARGET_INCLUDE "dngkit/dng_lossless_jpeg_lanes.cpp"
#include "platform/Highway.h"

#include <array>
#include <cstring>

#include "dngkit/dng_lossless_jpeg_lanes.h"
#include "platform/VectorLevel.h"

HWY_BEFORE_NAMESPACE();
namespace dng_lossless_jpeg_lanes {
namespace HWY_NAMESPACE {
namespace hn = hwy::HWY_NAMESPACE;

// Categories as many at a time as the level's vectors hold 32-bit lanes: the magnitude (at most 2^15) is
// exact as a float, whose exponent is its bit length less one (a magnitude of 0 gives a negative count,
// held at 0).
HWY_NOINLINE void Categories(const int16* d, uint8* k, uint64 n) {
  lanes::HWY_NAMESPACE::EachLane(hn::ScalableTag<int32_t>(), 0, static_cast<int64_t>(n), [&](auto di, int64_t i) {
    const hn::Rebind<int16_t, decltype(di)> d16;
    const hn::Rebind<uint16_t, decltype(di)> du16;
    const hn::Rebind<uint8_t, decltype(di)> du8;
    const hn::Rebind<float, decltype(di)> df;
    // -32768 keeps its bits, which read unsigned are its magnitude.
    const auto magnitude = hn::BitCast(di, hn::PromoteTo(hn::RebindToUnsigned<decltype(di)>(),
                                                         hn::BitCast(du16, hn::Abs(hn::LoadU(d16, d + i)))));
    const auto exponent = hn::ShiftRight<23>(hn::BitCast(di, hn::ConvertTo(df, magnitude)));
    const auto category = hn::Max(hn::Sub(exponent, hn::Set(di, 126)), hn::Zero(di));
    hn::StoreU(hn::DemoteTo(du8, category), du8, k + i);
  });
}

// Writes Huffman code words most significant bit first into a buffer (from its start), stuffing a zero byte
// after every 0xFF. Fewer than 8 bits wait between words, and every word stores the eight bytes above them
// whole and moves on by the count of complete bytes, so there is no branch on how full the accumulator is;
// only a complete byte of 0xFF (rare in coded data) takes the byte-by-byte path. The caller reserves room
// with Reserve before each run of words.
class BitWriter {
 public:
  explicit BitWriter(std::vector<uint8>& out) : fOut(out), fSize(0) {}
  // Room for at least `bytes` more output bytes (stuffing included) and for the eight-byte stores.
  void Reserve(size_t bytes) {
    if (fOut.size() - fSize < bytes + 8) fOut.resize(fSize + bytes + 8 + (fOut.size() >> 1));
  }
  // Puts words[i] (lengths[i] bits, 1 to 64, nothing above them) for i < n.
  void Put(const uint64* words, const uint64* lengths, uint64 n) {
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
  // Pads the last byte with one bits; returns the number of bytes written.
  size_t Finish() {
    Reserve(16);
    uint8* p = fOut.data() + fSize;
    if (fCount) Step(p, fAcc, fCount, (1u << (8 - fCount)) - 1, 8 - fCount);
    fSize = static_cast<size_t>(p - fOut.data());
    return fSize;
  }

 private:
  // Appends bits (1 to 57) bits of value (< 2^bits) to the count (< 8) bits waiting in acc and writes the
  // complete bytes at p.
  static HWY_INLINE void Step(uint8*& p, uint64& acc, uint32& count, uint64 value, uint32 bits) {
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

// Per category, the Huffman code's low and high byte and its length, as tables for byte lookups (categories
// 0 to 15; 16 on its own).
struct CodeBytes {
  alignas(16) uint8 low[16];
  alignas(16) uint8 high[16];
  alignas(16) uint8 length[16];
  uint8 low16, high16, length16;
};

// Code words of pairs of samples, a vector of 32-bit lanes of samples at a time: each sample's code and its
// extra bits as one word, and two neighbouring words joined into one 64-bit word (the first above the
// second). Returns the count of samples done (a multiple of the lanes).
HWY_INLINE uint64 PairWords(const int16* d, const uint8* k, uint64 n, const CodeBytes& t, uint64* words,
                            uint64* lengths) {
  const hn::ScalableTag<uint32_t> du;
  const hn::RebindToSigned<decltype(du)> di;
  const hn::Rebind<uint8_t, decltype(du)> du8;
  const hn::Rebind<int16_t, decltype(du)> d16;
  const hn::Repartition<uint64_t, decltype(du)> du64;
  const hn::Full128<uint8_t> table;
  constexpr uint64 N = hn::MaxLanes(du);
  const auto low = hn::Load(table, t.low), high = hn::Load(table, t.high), length = hn::Load(table, t.length);
  const auto low16 = hn::Set(du8, t.low16), high16 = hn::Set(du8, t.high16), length16 = hn::Set(du8, t.length16);
  const auto one = hn::Set(du, 1u);
  const auto low32 = hn::Set(du64, 0xFFFFFFFFull);
  uint64 i = 0;
  for (; i + N <= n; i += N, words += N / 2, lengths += N / 2) {
    const auto kb = hn::LoadU(du8, k + i);
    // The lookups take the low four bits of the category: 16 reads entry 0 and is put right here.
    const auto is16 = hn::Eq(kb, hn::Set(du8, uint8{16}));
    const auto cl = hn::IfThenElse(is16, low16, hn::TableLookupBytes(low, kb));
    const auto ch = hn::IfThenElse(is16, high16, hn::TableLookupBytes(high, kb));
    const auto cn = hn::IfThenElse(is16, length16, hn::TableLookupBytes(length, kb));
    const auto code = hn::Or(hn::PromoteTo(du, cl), hn::ShiftLeft<8>(hn::PromoteTo(du, ch)));
    // Extra bits: the category's count, none for category 16 (difference 32768).
    const auto extraBits = hn::And(hn::PromoteTo(du, kb), hn::Set(du, 15u));
    const auto diff = hn::PromoteTo(di, hn::LoadU(d16, d + i));
    const auto mask = hn::Sub(hn::Shl(one, extraBits), one);
    const auto extra = hn::And(hn::BitCast(du, hn::Add(diff, hn::ShiftRight<31>(diff))), mask);
    const auto value = hn::Or(hn::Shl(code, extraBits), extra);
    const auto bits = hn::BitCast(du64, hn::Add(hn::PromoteTo(du, cn), extraBits));
    const auto firstBits = hn::And(bits, low32), secondBits = hn::ShiftRight<32>(bits);
    const auto pair = hn::BitCast(du64, value);
    hn::StoreU(hn::Or(hn::Shl(hn::And(pair, low32), secondBits), hn::ShiftRight<32>(pair)), du64, words);
    hn::StoreU(hn::Add(firstBits, secondBits), du64, lengths);
  }
  return i;
}

// Per category: the Huffman code shifted left by the count of extra bits, and the total length.
struct CategoryCodes {
  explicit CategoryCodes(const LosslessJpegCodes& codes) {
    for (uint32 s = 0; s <= 16; ++s) {
      const uint32 extraBits = s < 16 ? s : 0;  // category 16 (difference 32768) has no extra bits
      prefix[s] = uint32(codes.code[s]) << extraBits;
      total[s] = codes.length[s] + extraBits;
    }
  }
  // The code of a difference of category s with its extra bits.
  uint32 Word(int32 diff, uint32 s) const {
    const uint32 extra = static_cast<uint32>(diff < 0 ? diff - 1 : diff) & ((1u << s) - 1) & 0xFFFFu;
    return prefix[s] | (s < 16 ? extra : 0);
  }
  std::array<uint32, 17> prefix{};
  std::array<uint32, 17> total{};
};

// Each pair of neighbouring samples makes one code word (the first sample's code and extra bits above the
// second's), a vector of samples at a time, the rest of the row one pair at a time; an odd sample at the
// end of a row stays alone.
HWY_NOINLINE size_t Scan(const int16* d, const uint8* k, uint32 rows, uint64 samplesPerRow,
                         const LosslessJpegCodes& table, std::vector<uint8>& out) {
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
    uint64 i = PairWords(d, k, samplesPerRow, bytes, words.data(), lengths.data());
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
    writer.Put(words.data(), lengths.data(), pairs);
    d += samplesPerRow;
    k += samplesPerRow;
  }
  return writer.Finish();
}

}  // namespace HWY_NAMESPACE
}  // namespace dng_lossless_jpeg_lanes
HWY_AFTER_NAMESPACE();

#if HWY_ONCE

void LosslessJpegCategories(const int16* d, uint8* k, uint64 n) {
  AtActiveLevel(dng_lossless_jpeg_lanes::N_SSE4::Categories, dng_lossless_jpeg_lanes::N_AVX2::Categories,
                dng_lossless_jpeg_lanes::N_AVX3::Categories)(d, k, n);
}

size_t LosslessJpegScan(const int16* d, const uint8* k, uint32 rows, uint64 samplesPerRow,
                        const LosslessJpegCodes& codes, std::vector<uint8>& out) {
  return AtActiveLevel(dng_lossless_jpeg_lanes::N_SSE4::Scan, dng_lossless_jpeg_lanes::N_AVX2::Scan,
                       dng_lossless_jpeg_lanes::N_AVX3::Scan)(d, k, rows, samplesPerRow, codes, out);
}

#endif  // HWY_ONCE
