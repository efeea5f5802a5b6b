#include <gtest/gtest.h>

#include <random>

#include "dngkit/dng_lossless_jpeg.h"
#include "dngkit/dng_stream.h"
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
