#include <gtest/gtest.h>

#include <random>

#include "dngkit/dng_lossless_jpeg.h"
#include "dngkit/dng_stream.h"
#include "support/VectorLevels.h"
#include "LosslessJpegDecoder.h"

namespace {

std::vector<uint16> Samples(uint32 n, uint32 bits, int kind, uint32 seed) {
  std::mt19937 rng(seed);
  const uint32 max = bits == 16 ? 0xFFFF : (1u << bits) - 1;
  std::vector<uint16> v(n);
  for (uint32 i = 0; i < n; ++i) {
    switch (kind) {
      case 0: v[i] = static_cast<uint16>(rng() & max); break;                    // noise
      case 1: v[i] = 0; break;                                                     // flat
      case 2: v[i] = static_cast<uint16>((i / 3) % 2 ? max : 0); break;            // extremes
      default: v[i] = static_cast<uint16>(((i * 37) / 11 + (rng() & 3)) & max);   // smooth ramp
    }
  }
  return v;
}

struct Case {
  uint32 bits, rows, cols, channels;
  int kind;
};

class LosslessJpegRoundTrip : public ::testing::TestWithParam<Case> {};

TEST_P(LosslessJpegRoundTrip, DecodesToTheSameSamples) {
  const Case c = GetParam();
  const auto src = Samples(c.rows * c.cols * c.channels, c.bits, c.kind, c.bits * 7 + c.rows);
  std::vector<uint8> jpeg;
  EncodeLosslessJPEG(src.data(), c.rows, c.cols, c.channels, c.bits, int32(c.cols * c.channels),
                     int32(c.channels), jpeg);
  const auto img = testljpeg::Decode(jpeg);
  EXPECT_EQ(img.precision, c.bits);
  EXPECT_EQ(img.rows, c.rows);
  EXPECT_EQ(img.cols, c.cols);
  EXPECT_EQ(img.channels, c.channels);
  ASSERT_EQ(img.samples, src);
}

std::vector<Case> AllCases() {
  std::vector<Case> cases;
  for (uint32 bits = 8; bits <= 16; ++bits)
    for (int kind = 0; kind < 4; ++kind) cases.push_back({bits, 37, 53, 3, kind});
  cases.push_back({2, 5, 7, 3, 0});
  cases.push_back({16, 1, 1, 3, 0});
  cases.push_back({16, 256, 256, 3, 0});
  cases.push_back({12, 3, 300, 1, 3});
  cases.push_back({14, 9, 9, 4, 2});
  return cases;
}

INSTANTIATE_TEST_SUITE_P(DepthsAndContents, LosslessJpegRoundTrip, ::testing::ValuesIn(AllCases()));

// The whole stream written out the plain way: the encoder's own table (from its DHT segment), then for
// every sample its code and extra bits one bit at a time, a zero byte after every 0xFF, the last byte
// padded with ones. The encoder's faster writers must give these bytes exactly.
std::vector<uint8> PlainStream(const std::vector<uint8>& jpeg, const std::vector<uint16>& src, uint32 rows, uint32 cols,
                               uint32 channels, uint32 bits) {
  // DHT: FF D8 FF C4 length(2) class/id(1) counts[16] values.
  size_t pos = 2;
  EXPECT_EQ(jpeg[pos + 1], 0xC4);
  const size_t dhtLength = size_t(jpeg[pos + 2]) << 8 | jpeg[pos + 3];
  const uint8* counts = &jpeg[pos + 5];
  const uint8* values = counts + 16;
  uint32 code[17] = {}, length[17] = {};
  uint32 next = 0;
  for (uint32 l = 1, v = 0; l <= 16; ++l, next <<= 1)
    for (uint32 n = 0; n < counts[l - 1]; ++n, ++v) {
      code[values[v]] = next++;
      length[values[v]] = l;
    }
  const size_t sos = pos + 2 + dhtLength;  // SOF3, then SOS
  const size_t scan = sos + 2 + (size_t(jpeg[sos + 2]) << 8 | jpeg[sos + 3]);
  const size_t scanStart = scan + 2 + (size_t(jpeg[scan + 2]) << 8 | jpeg[scan + 3]);
  std::vector<uint8> out(jpeg.begin(), jpeg.begin() + static_cast<std::ptrdiff_t>(scanStart));
  std::vector<int> pending;
  auto putBit = [&](int b) {
    pending.push_back(b);
    if (pending.size() == 8) {
      uint8 byte = 0;
      for (int x : pending) byte = uint8(byte << 1 | x);
      out.push_back(byte);
      if (byte == 0xFF) out.push_back(0);
      pending.clear();
    }
  };
  for (uint32 r = 0; r < rows; ++r)
    for (uint32 c = 0; c < cols; ++c)
      for (uint32 ch = 0; ch < channels; ++ch) {
        const size_t at = (size_t(r) * cols + c) * channels + ch;
        const uint32 pred = r == 0 && c == 0 ? 1u << (bits - 1) : c == 0 ? src[at - cols * channels] : src[at - channels];
        int32 diff = int32(src[at]) - int32(pred);  // taken modulo 2^16
        if (diff >= 32768) diff -= 65536;
        if (diff < -32768) diff += 65536;
        const uint32 magnitude = uint32(diff < 0 ? -diff : diff);
        uint32 s = 0;
        while (s < 16 && (magnitude >> s) != 0) ++s;
        if (magnitude == 32768) s = 16;
        EXPECT_GT(length[s], 0u);
        for (uint32 l = length[s]; l-- > 0;) putBit(int(code[s] >> l & 1));
        const uint32 extra = uint32(diff < 0 ? diff - 1 : diff);
        if (s < 16)
          for (uint32 l = s; l-- > 0;) putBit(int(extra >> l & 1));
      }
  while (!pending.empty()) putBit(1);
  out.push_back(0xFF);
  out.push_back(0xD9);
  return out;
}

TEST(LosslessJpeg, SameBytesAsTheCodesWrittenBitByBit) {
  // At every vector level: every depth and content, rows whose sample counts are odd, even, below and above
  // the eight done at a time, and content whose coded bytes are often 0xFF (the extremes) or reach category 16.
  AtEveryVectorLevel([] {
    for (const Case& c : AllCases()) {
      for (uint32 cols : {c.cols, 1u, 2u, 3u, 5u, 11u}) {
        const auto src = Samples(c.rows * cols * c.channels, c.bits, c.kind, c.bits * 13 + cols);
        std::vector<uint8> jpeg;
        EncodeLosslessJPEG(src.data(), c.rows, cols, c.channels, c.bits, int32(cols * c.channels), int32(c.channels),
                           jpeg);
        ASSERT_EQ(jpeg, PlainStream(jpeg, src, c.rows, cols, c.channels, c.bits))
            << c.bits << " bits, " << c.rows << " x " << cols << " x " << c.channels << ", kind " << c.kind;
      }
    }
    // Differences of 32768 (category 16, no extra bits) among others.
    std::vector<uint16> half(29 * 31 * 3);
    for (size_t i = 0; i < half.size(); ++i) half[i] = uint16(i % 7 < 3 ? 32768 : i * 2654435761u >> 16);
    std::vector<uint8> jpeg;
    EncodeLosslessJPEG(half.data(), 29, 31, 3, 16, 31 * 3, 3, jpeg);
    EXPECT_EQ(jpeg, PlainStream(jpeg, half, 29, 31, 3, 16));
  });
}

TEST(LosslessJpeg, StridedSourceAndStreamOutput) {
  // Three channels taken from a four-sample pixel layout with padded rows.
  const uint32 rows = 20, cols = 30;
  std::vector<uint16> buf(rows * 130);
  for (size_t i = 0; i < buf.size(); ++i) buf[i] = static_cast<uint16>(i * 977u);
  dng_memory_stream stream(gDefaultDNGMemoryAllocator);
  EncodeLosslessJPEG(buf.data(), rows, cols, 3, 16, 130, 4, stream);
  stream.Flush();
  std::vector<uint8> bytes(stream.Length());
  stream.SetReadPosition(0);
  stream.Get(bytes.data(), uint32(bytes.size()));
  const auto img = testljpeg::Decode(bytes);
  for (uint32 r = 0; r < rows; ++r)
    for (uint32 c = 0; c < cols; ++c)
      for (uint32 ch = 0; ch < 3; ++ch)
        ASSERT_EQ(img.samples[(r * cols + c) * 3 + ch], buf[r * 130 + c * 4 + ch]) << r << "," << c;
}

TEST(LosslessJpeg, NoiseAtSixteenBitsStaysNearRawSize) {
  // Worst case: white noise. The optimised table keeps the stream within ~15% above 2 bytes a sample.
  const auto src = Samples(64 * 64 * 3, 16, 0, 5);
  std::vector<uint8> jpeg;
  EncodeLosslessJPEG(src.data(), 64, 64, 3, 16, 64 * 3, 3, jpeg);
  EXPECT_LT(jpeg.size(), src.size() * 2 * 115 / 100);
}

TEST(LosslessJpeg, RefusesBadParameters) {
  uint16 s[3] = {};
  std::vector<uint8> out;
  EXPECT_ANY_THROW(EncodeLosslessJPEG(s, 1, 1, 3, 17, 3, 3, out));
  EXPECT_ANY_THROW(EncodeLosslessJPEG(s, 0, 1, 3, 16, 3, 3, out));
  EXPECT_ANY_THROW(EncodeLosslessJPEG(s, 1, 1, 5, 16, 3, 3, out));
}

}  // namespace
