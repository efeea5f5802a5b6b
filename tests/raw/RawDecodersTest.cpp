// The three strip decoders, their encoders in the test writer, black equalisation, level normalisation and
// the 16-bit shift.
#include "raw/RawDecoders.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "platform/AlignedAlloc.h"
#include "raw/RawFileReader.h"
#include "raw/RawImageContext.h"
#include "support/OrfWriter.h"
#include "support/ProcessorLimit.h"

namespace {

std::vector<uint16_t> Decode(uint16_t layout, const std::vector<uint8_t>& strip, uint32_t w, uint32_t h,
                             int* status) {
  std::vector<uint16_t> plane(static_cast<size_t>(w) * h, 0xDEAD);
  switch (layout) {
    case kRawLayoutCompressed:
      *status = DecodeCompressedStrip(strip.data(), static_cast<int64_t>(strip.size()), w, h, plane.data());
      break;
    case kRawLayoutPacked32:
      *status = DecodePacked32Strip(strip.data(), static_cast<int64_t>(strip.size()), w, h, plane.data());
      break;
    default:
      *status = DecodePacked3ByteStrip(strip.data(), static_cast<int64_t>(strip.size()), w, h, 12, plane.data());
      break;
  }
  return plane;
}

std::vector<uint8_t> Encode(uint16_t layout, const std::vector<uint16_t>& samples, uint32_t w, uint32_t h) {
  switch (layout) {
    case kRawLayoutCompressed: return EncodeCompressedStrip(samples.data(), w, h);
    case kRawLayoutPacked32: return EncodePacked32Strip(samples.data(), w, h);
    default: return EncodePacked3ByteStrip(samples.data(), w, h);
  }
}

TEST(PackedDecoders, KnownBytes) {
  int status = -1;
  // 3-byte groups: 0x12 0x34 0x56 hold 0x412 (even column) and 0x563 (odd column).
  std::vector<uint16_t> plane = Decode(kRawLayoutPacked3Byte, {0x12, 0x34, 0x56}, 2, 1, &status);
  EXPECT_EQ(status, 0);
  EXPECT_EQ(plane[0], 0x412);
  EXPECT_EQ(plane[1], 0x563);
  // 32-bit words: 0x01 0xEF 0xCD 0xAB give 0xABC and 0xDEF.
  plane = Decode(kRawLayoutPacked32, {0x01, 0xEF, 0xCD, 0xAB}, 2, 1, &status);
  EXPECT_EQ(status, 0);
  EXPECT_EQ(plane[0], 0xABC);
  EXPECT_EQ(plane[1], 0xDEF);
}

TEST(PackedDecoders, ThreeByteGroupsSkipOneByteAfterTenValues) {
  std::vector<uint16_t> samples(12);
  for (int i = 0; i < 12; ++i) samples[i] = static_cast<uint16_t>(0x100 * i + i);
  std::vector<uint8_t> strip = EncodePacked3ByteStrip(samples.data(), 12, 1);
  ASSERT_EQ(strip.size(), 19u);  // six groups and one skipped byte after the fifth
  strip[15] = 0xEE;             // the skipped byte carries nothing
  int status = -1;
  EXPECT_EQ(Decode(kRawLayoutPacked3Byte, strip, 12, 1, &status), samples);
  EXPECT_EQ(status, 0);
}

TEST(CompressedDecoder, FirstValuesAreTheirCodedDifferences) {
  // Row 0 and 1, columns 0 and 1 predict 0: the values are 4 x diff + low. With a fresh state nbits is 4.
  // Each value: sign 0, low 3, high 0 (a single 1 bit), then 4 bits of magnitude 5: 4 x 5 + 3 = 23.
  std::vector<uint8_t> strip(7, 0);
  const uint32_t code = 0b011'1'0101;  // 8 bits per value
  for (int i = 0; i < 4; ++i) strip.push_back(static_cast<uint8_t>(code));
  strip.resize(strip.size() + 8, 0);
  int status = -1;
  std::vector<uint16_t> plane = Decode(kRawLayoutCompressed, strip, 2, 2, &status);
  EXPECT_EQ(status, 0);
  EXPECT_EQ(plane[0], 23);
  EXPECT_EQ(plane[1], 23);
  EXPECT_EQ(plane[2], 23);
  EXPECT_EQ(plane[3], 23);
}

struct RoundTripCase {
  uint16_t layout;
  uint32_t width;
  uint32_t height;
};

void PrintTo(const RoundTripCase& c, std::ostream* os) { *os << c.layout << " " << c.width << "x" << c.height; }

class DecoderRoundTrip : public testing::TestWithParam<RoundTripCase> {};

TEST_P(DecoderRoundTrip, GivesBackTheWrittenSamples) {
  const RoundTripCase c = GetParam();
  for (uint32_t seed : {1u, 2u}) {
    std::vector<uint16_t> samples = c.layout == kRawLayoutCompressed ? MakeSceneSamples(c.width, c.height, seed)
                                                                     : MakeNoiseSamples(c.width, c.height, seed);
    // Extremes and steps the predictor must follow.
    samples[0] = 0;
    samples[samples.size() - 1] = 4095;
    if (samples.size() > 5) samples[5] = 4095;
    int status = -1;
    EXPECT_EQ(Decode(c.layout, Encode(c.layout, samples, c.width, c.height), c.width, c.height, &status), samples)
        << c.layout << " " << c.width << "x" << c.height;
    EXPECT_EQ(status, 0);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Layouts, DecoderRoundTrip,
    testing::Values(RoundTripCase{kRawLayoutCompressed, 64, 48}, RoundTripCase{kRawLayoutCompressed, 3, 3},
                    RoundTripCase{kRawLayoutCompressed, 1, 5}, RoundTripCase{kRawLayoutCompressed, 517, 33},
                    RoundTripCase{kRawLayoutPacked32, 64, 48}, RoundTripCase{kRawLayoutPacked32, 7, 3},
                    RoundTripCase{kRawLayoutPacked32, 1, 1}, RoundTripCase{kRawLayoutPacked3Byte, 60, 40},
                    RoundTripCase{kRawLayoutPacked3Byte, 64, 48}, RoundTripCase{kRawLayoutPacked3Byte, 9, 3},
                    RoundTripCase{kRawLayoutPacked3Byte, 1, 2}));

TEST(CompressedDecoder, RoundTripsHardContent) {
  // Full-range noise and hard steps drive the escape code for large magnitudes.
  const uint32_t w = 40, h = 30;
  std::vector<uint16_t> samples = MakeNoiseSamples(w, h, 7);
  for (uint32_t i = 0; i < w * h; i += 7) samples[i] = (i / 7) % 2 ? 4095 : 0;
  int status = -1;
  EXPECT_EQ(Decode(kRawLayoutCompressed, EncodeCompressedStrip(samples.data(), w, h), w, h, &status), samples);
  EXPECT_EQ(status, 0);
}

TEST(CompressedDecoder, SameSamplesWhateverTheStageThreads) {
  // The predictions are added on two more threads when the stage has several; an odd height that is no
  // multiple of their hand-over, and a strip cut short, on one thread and on several.
  const uint32_t w = 301, h = 157;
  std::vector<uint16_t> samples = MakeSceneSamples(w, h, 9);
  const std::vector<uint8_t> strip = EncodeCompressedStrip(samples.data(), w, h);
  const std::vector<uint8_t> cut(strip.begin(), strip.begin() + static_cast<int64_t>(strip.size() / 2));
  for (int threads : {1, 2, 0}) {
    ProcessorLimit limit(threads);
    int status = -1;
    EXPECT_EQ(Decode(kRawLayoutCompressed, strip, w, h, &status), samples) << threads;
    EXPECT_EQ(status, 0);
    Decode(kRawLayoutCompressed, cut, w, h, &status);
    EXPECT_EQ(status, kRawStatusUnsupported) << threads;
  }
}

TEST(Decoders, RefuseAStripShorterThanTheImage) {
  const uint32_t w = 30, h = 10;
  for (uint16_t layout : {kRawLayoutCompressed, kRawLayoutPacked32, kRawLayoutPacked3Byte}) {
    std::vector<uint16_t> samples = MakeSceneSamples(w, h, 3);
    std::vector<uint8_t> strip = Encode(layout, samples, w, h);
    // The word layout's byte count ends inside its last word: cut from there.
    if (layout == kRawLayoutPacked32) strip.resize(static_cast<size_t>(Packed32StripBytes(w, h)));
    for (size_t cut : {size_t{1}, size_t{5}, strip.size() / 2, strip.size()}) {
      std::vector<uint8_t> shorter(strip.begin(), strip.end() - static_cast<std::ptrdiff_t>(cut));
      int status = 0;
      Decode(layout, shorter, w, h, &status);
      EXPECT_EQ(status, kRawStatusUnsupported) << "layout " << layout << " cut " << cut;
    }
  }
}

TEST(Decoders, SurviveGarbage) {
  // Random bytes of every length: a status, no read outside the strip (checked under the sanitizers).
  std::vector<uint16_t> noise = MakeNoiseSamples(4096, 1, 11);
  for (size_t length : {0u, 1u, 7u, 8u, 9u, 33u, 200u, 4000u}) {
    std::vector<uint8_t> strip(length);
    for (size_t i = 0; i < length; ++i) strip[i] = static_cast<uint8_t>(noise[i] ^ (noise[i] >> 8));
    for (uint16_t layout : {kRawLayoutCompressed, kRawLayoutPacked32, kRawLayoutPacked3Byte}) {
      int status = 1;
      Decode(layout, strip, 31, 17, &status);
      EXPECT_TRUE(status == 0 || status == kRawStatusUnsupported);
    }
  }
  // Every byte 0x00 drives the compressed decoder into its escape codes with the largest widths.
  std::vector<uint8_t> zeros(4096, 0);
  int status = 1;
  Decode(kRawLayoutCompressed, zeros, 64, 8, &status);
  EXPECT_TRUE(status == 0 || status == kRawStatusUnsupported);
  std::vector<uint8_t> ones(4096, 0xFF);
  Decode(kRawLayoutCompressed, ones, 64, 8, &status);
  EXPECT_TRUE(status == 0 || status == kRawStatusUnsupported);
}

TEST(PackedDecoders, OtherValueWidthsOfThreeByteGroups) {
  // 16-bit values: each group gives one value and leaves 8 bits; the pairs swap places.
  std::vector<uint8_t> strip = {0x11, 0x22, 0x33, 0x44, 0x55, 0x66};
  std::vector<uint16_t> plane(2);
  EXPECT_EQ(DecodePacked3ByteStrip(strip.data(), 6, 2, 1, 16, plane.data()), 0);
  EXPECT_EQ(DecodePacked3ByteStrip(strip.data(), 2, 2, 1, 16, plane.data()), kRawStatusUnsupported);
  EXPECT_EQ(DecodePacked3ByteStrip(strip.data(), 6, 2, 1, 0, plane.data()), kRawStatusUnsupported);
  EXPECT_EQ(DecodePacked3ByteStrip(strip.data(), 6, 2, 1, 17, plane.data()), kRawStatusUnsupported);
}

// ------------------------------------------------------------------------------------------------------
// Levels

struct PlaneContext {
  RawImageContext context;
  PlaneContext(uint32_t w, uint32_t h, std::vector<uint16_t> values) {
    context.mRawWidth = w;
    context.mRawHeight = h;
    context.mRawPlane = static_cast<uint16_t*>(AlignedAlloc64(int64_t{w} * h * 2));
    std::memcpy(context.mRawPlane, values.data(), values.size() * 2);
  }
  ~PlaneContext() { FreeRawImageContext(&context); }
  uint16_t at(size_t i) const { return context.mRawPlane[i]; }
};

TEST(NormalizeLevels, MapsBlackToZeroAndWhiteToFullScale) {
  std::vector<uint16_t> values(8192, 1000);
  values[0] = 256;
  values[1] = 4095;
  values[2] = 100;
  values[3] = 2000;
  values[8191] = 4095;  // the last value of the second full chunk
  PlaneContext p(128, 64, values);
  for (int i = 0; i < 4; ++i) {
    p.context.mBlackLevels[i] = 256;
    p.context.mWhiteLevels[i] = 4095;
  }
  ASSERT_EQ(NormalizeLevels(&p.context), 0);
  const float scale = static_cast<float>(65535.0 / 3839.0);
  EXPECT_EQ(p.at(0), 0);
  EXPECT_EQ(p.at(1), 65535);
  EXPECT_EQ(p.at(2), 0);
  EXPECT_EQ(p.at(3), static_cast<uint16_t>(static_cast<double>(1744.0f * scale) + 0.5));
  EXPECT_EQ(p.at(8191), 65535);
  EXPECT_EQ(p.at(4000), static_cast<uint16_t>(static_cast<double>(744.0f * scale) + 0.5));
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(p.context.mBlackLevels[i], 0);
    EXPECT_EQ(p.context.mWhiteLevels[i], 0xFFFF);
  }
}

TEST(NormalizeLevels, Cases) {
  struct Case {
    uint16_t black, white;
    uint32_t w, h;
    int status;
    bool touched;
  };
  for (Case c : {Case{0, 0xFFFF, 4, 4, 0, false}, Case{0, 0x0FFF, 4, 4, 0, true}, Case{64, 4095, 101, 3, 0, true},
                 Case{4095, 4095, 4, 4, kRawStatusUnsupported, false},
                 Case{300, 200, 4, 4, kRawStatusUnsupported, false}}) {
    std::vector<uint16_t> values(static_cast<size_t>(c.w) * c.h, 2048);
    PlaneContext p(c.w, c.h, values);
    p.context.mBlackLevels[0] = c.black;
    p.context.mWhiteLevels[0] = c.white;
    EXPECT_EQ(NormalizeLevels(&p.context), c.status) << c.black << " " << c.white;
    EXPECT_EQ(p.at(values.size() - 1) != 2048, c.touched) << c.black << " " << c.white;
  }
}

TEST(ShiftTo16Bits, ShiftsPlaneAndLevels) {
  PlaneContext p(2, 2, {1, 4095, 256, 0});
  p.context.mRawBitsPerSample = 12;
  p.context.mBlackLevels[0] = 256;
  p.context.mWhiteLevels[0] = 4095;
  ASSERT_EQ(ShiftTo16Bits(&p.context), 0);
  EXPECT_EQ(p.at(0), 16);
  EXPECT_EQ(p.at(1), 65520);
  EXPECT_EQ(p.at(2), 4096);
  EXPECT_EQ(p.context.mBlackLevels[0], 4096);
  EXPECT_EQ(p.context.mWhiteLevels[0], 65520);

  PlaneContext sixteen(2, 1, {7, 9});
  sixteen.context.mRawBitsPerSample = 16;
  EXPECT_EQ(ShiftTo16Bits(&sixteen.context), 0);
  EXPECT_EQ(sixteen.at(0), 7);

  RawImageContext empty;
  empty.mRawBitsPerSample = 12;
  EXPECT_EQ(ShiftTo16Bits(&empty), kRawStatusOutOfMemory);
}

TEST(EqualizeBlackLevels, RaisesEachChannelToTheLargestLevel) {
  struct Case {
    uint32_t pattern;
    uint16_t add[4];  // added at (0,0), (0,1), (1,0), (1,1)
  };
  // Levels: red 250, first green 252, second green 254, blue 251; largest 254.
  for (Case c : {Case{0x94949494, {4, 2, 0, 3}}, Case{0x16161616, {3, 2, 0, 4}}, Case{0x61616161, {2, 4, 3, 0}},
                 Case{0x49494949, {2, 3, 4, 0}}, Case{0, {4, 2, 0, 3}}}) {
    PlaneContext p(3, 3, std::vector<uint16_t>(9, 1000));
    p.context.mCfaPattern = c.pattern;
    p.context.mEqualizeBlackLevels = true;
    const uint16_t levels[4] = {250, 252, 254, 251};
    std::memcpy(p.context.mBlackLevels, levels, sizeof levels);
    EqualizeBlackLevels(&p.context);
    EXPECT_EQ(p.at(0), 1000 + c.add[0]) << std::hex << c.pattern;
    EXPECT_EQ(p.at(1), 1000 + c.add[1]) << std::hex << c.pattern;
    EXPECT_EQ(p.at(3), 1000 + c.add[2]) << std::hex << c.pattern;
    EXPECT_EQ(p.at(4), 1000 + c.add[3]) << std::hex << c.pattern;
    EXPECT_EQ(p.at(2), 1000 + c.add[0]);  // odd width: the last column is an even one
    EXPECT_EQ(p.at(6), 1000 + c.add[0]);  // odd height: the last row is an even one
    for (uint16_t level : p.context.mBlackLevels) EXPECT_EQ(level, 254);
  }
  PlaneContext off(2, 2, {5, 5, 5, 5});
  off.context.mBlackLevels[3] = 9;
  EqualizeBlackLevels(&off.context);  // not asked for
  EXPECT_EQ(off.at(0), 5);
  EXPECT_EQ(off.context.mBlackLevels[0], 0);
}

}  // namespace
