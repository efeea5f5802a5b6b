// The output bit-depth stage: linear output at 12 and 16 bits, S-Log3 tone tables at 8 and 10 bits (their
// published values and the curve they come from), the level rescaling and the failure statuses.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <vector>

#include "platform/ImageOps.h"
#include "process/BitDepth.h"
#include "process/PlaneConversionTestSupport.h"
#include "support/ImageOpsReference.h"

namespace {

using planetest::OwnedContext;

struct Tables {
  std::vector<int32_t> input = std::vector<int32_t>(kToneTableEntries);
  std::vector<int32_t> output = std::vector<int32_t>(kToneTableEntries);
  explicit Tables(int32_t maxValue) { FillLogToneTables(maxValue, input.data(), output.data()); }
};

TEST(LogToneTables, PublishedValues) {
  struct Row {
    int bits;
    int i;
    int32_t input, output;
  };
  const Row rows[] = {
      {8, 0, 0, 0},          {8, 1, 16, 1},          {8, 16, 256, 12},        {8, 1024, 16388, 177},
      {8, 4094, 65519, 255}, {8, 4095, 65535, 255},  {10, 0, 0, 0},           {10, 1, 16, 3},
      {10, 16, 256, 48},     {10, 1024, 16388, 710}, {10, 4094, 65519, 1023}, {10, 4095, 65535, 1023},
  };
  for (const Row& r : rows) {
    const Tables t((1 << r.bits) - 1);
    EXPECT_EQ(t.input[r.i], r.input) << r.bits << " bits, entry " << r.i;
    EXPECT_EQ(t.output[r.i], r.output) << r.bits << " bits, entry " << r.i;
  }
}

// Entries up to 51 lie on the straight segment, from 52 on the logarithm (seen at the 16-bit scale, where
// the two differ by many codes).
TEST(LogToneTables, SegmentSwitchBetween51And52) {
  const Tables t(65535);
  const float u = 65535.0f * 0.0019880717f;
  auto straight = [&](int i) { return int32_t(std::trunc((float(i) * 1.4888458f + 95.0f - 95.0f) * u + 0.5f)); };
  auto logarithm = [&](int i) {
    const float y = 261.5f * std::log10(float(i) * 0.001156738f + 0.052631576f) + 420.0f;
    return int32_t(std::trunc((y - 95.0f) * u + 0.5f));
  };
  EXPECT_LT(51 * 0.00021978022f, 0.01125f);
  EXPECT_GE(52 * 0.00021978022f, 0.01125f);
  EXPECT_EQ(t.output[51], straight(51));
  EXPECT_EQ(t.output[52], logarithm(52));
  EXPECT_NE(straight(52), logarithm(52));
}

// The tables against S-Log3 as published (double precision): the input levels are i x 65535 / 4095 and the
// outputs the code of the scene value i / 4550 mapped from 95..598 onto 0..max.
TEST(LogToneTables, FollowTheS_Log3Formula) {
  auto slog3 = [](double v) {
    return v >= 0.01125 ? 420.0 + 261.5 * std::log10((v + 0.01) / 0.19) : v * (171.2102946929 - 95.0) / 0.01125 + 95.0;
  };
  for (int bits : {8, 10}) {
    const int32_t maxValue = (1 << bits) - 1;
    const Tables t(maxValue);
    for (int i = 1; i < kToneTableEntries; ++i) {
      // 16.003664 is 65535 / 4095 rounded to single precision: the levels drift by up to 0.004 over the table.
      EXPECT_NEAR(t.input[i], i * 65535.0 / 4095.0, 0.51) << i;
      const double code = (slog3(i / 4550.0) - 95.0) / 503.0 * maxValue;
      ASSERT_NEAR(t.output[i], code, 1.0) << bits << " bits, entry " << i;
      ASSERT_GT(t.input[i], t.input[i - 1]);
      ASSERT_GE(t.output[i], t.output[i - 1]);
    }
  }
}

// The linearization table that the DNG carries for log samples (the inverse S-Log3 curve with code 0 at
// S-Log3 95/1023 and the top code at linear 0.9), computed in single precision as the save stage does.
std::vector<uint16_t> DngLinearization(int32_t maxCode) {
  std::vector<uint16_t> table(maxCode + 1);
  const float r = 1.0f / static_cast<float>(maxCode);
  table[0] = 0;
  table[maxCode] = 65535;
  for (int i = 1; i < maxCode; ++i) {
    const float s = static_cast<float>(i) * 0.49169111f * r + 0.092864126f;
    const float y =
        s < 0.16736099f ? s * 0.15101306f - 0.014023696f : std::exp2(s * 12.995535f - 5.33541f) * 0.19f - 0.01f;
    table[i] = y < 0.9f ? static_cast<uint16_t>(std::trunc(y * 72816.67f + 0.5f)) : 65535;
  }
  return table;
}

// Decoding a table entry's code through the DNG's linearization gives back its linear level: at 10 bits within
// 0.5 % from 1 % of full scale up, and within one code's width (about 5 units) below; and every code decoded
// and encoded again comes back within one code.
TEST(LogToneTables, TheDngLinearizationInvertsThem) {
  for (int bits : {8, 10}) {
    const int32_t maxCode = (1 << bits) - 1;
    const Tables t(maxCode);
    const std::vector<uint16_t> linear = DngLinearization(maxCode);
    if (bits == 10) {
      for (int i = 1; i < kToneTableEntries; ++i) {
        const double back = linear[t.output[i]];
        if (t.input[i] >= 655)
          ASSERT_LE(std::fabs(back - t.input[i]) / t.input[i], 0.005) << "entry " << i;
        else
          ASSERT_LE(std::fabs(back - t.input[i]), 4.0) << "entry " << i;
      }
    }
    for (int32_t code = 0; code <= maxCode; ++code) {
      const uint16_t again = imgref::LutLinear16u(t.input.data(), t.output.data(), kToneTableEntries, linear[code]);
      ASSERT_LE(std::abs(again - code), 1) << bits << " bits, code " << code;
    }
  }
}

// A small image through the stage.
struct StageImage {
  OwnedContext ctx;
  explicit StageImage(const std::vector<float>& values) {
    const int width = static_cast<int>(values.size());
    ctx.MakeRgb16(width, 2, width * 6 + 4, [](int, int, int) { return uint16_t(0xABCD); });
    ctx.MakeFloatPlanes([&](int x, int, int k) { return k == 2 ? values[x] * 0.5f : values[x]; });
  }
  uint16_t At(int x, int k) { return ctx.Rgb16(x, 1)[k]; }
};

TEST(ConvertToOutputBitDepth, SamplesAtEachDepth) {
  const std::vector<float> linear = {0.0f,  1.0f, 0.5f, 256.0f / 65535.0f, 1.5f, -0.2f, 16388.0f / 65535.0f,
                                     0.25f, 0.75f};
  // At the log depths: the published table points, and clipped values.
  const std::vector<float> log = {0.0f, 1.0f, 16.0f / 65535.0f, 256.0f / 65535.0f, 1.5f, -0.2f, 16388.0f / 65535.0f};
  struct Row {
    int bits;
    bool tables;
    const std::vector<float>& in;
    std::vector<uint16_t> out;
  };
  const Row rows[] = {
      {16, false, linear, {0, 65535, 32768, 256, 65535, 0, 16388, 16384, 49151}},
      {12, false, linear, {0, 4095, 2048, 16, 4095, 0, 1024, 1024, 3071}},
      {11, false, linear, {0, 2047, 1024, 8, 2047, 0, 512, 512, 1535}},  // linear, like the converter at 11 bits
      {10, true, log, {0, 1023, 3, 48, 1023, 0, 710}},
      {8, true, log, {0, 255, 1, 12, 255, 0, 177}},
  };
  for (const Row& r : rows) {
    StageImage image(r.in);
    ASSERT_EQ(ConvertToOutputBitDepth(&image.ctx.c, r.bits), 0) << r.bits;
    EXPECT_EQ(image.ctx.c.mToneTableSize, r.tables ? 4096 : 0) << r.bits;
    EXPECT_EQ(image.ctx.c.mToneTables[0] != nullptr, r.tables) << r.bits;
    for (size_t x = 0; x < r.in.size(); ++x) {
      EXPECT_EQ(image.At(int(x), 0), r.out[x]) << r.bits << " bits, value " << r.in[x];
      EXPECT_EQ(image.At(int(x), 1), r.out[x]) << r.bits << " bits, value " << r.in[x];
    }
    for (uint16_t w : image.ctx.c.mWhiteLevels) EXPECT_EQ(w, (1 << r.bits) - 1);
  }
}

// With the tables, every sample is the table lookup of its 16-bit linear code.
TEST(ConvertToOutputBitDepth, LogSamplesAreTheTableLookupOfTheLinearCode) {
  std::vector<float> in;
  for (int i = 0; i <= 300; ++i) in.push_back(i / 300.0f);
  for (int bits : {8, 10}) {
    StageImage image(in);
    ASSERT_EQ(ConvertToOutputBitDepth(&image.ctx.c, bits), 0);
    const int32_t* levels = image.ctx.c.mToneTables[0];
    const int32_t* values = image.ctx.c.mToneTables[1];
    for (size_t x = 0; x < in.size(); ++x) {
      for (int k = 0; k < 3; ++k) {
        const float v = k == 2 ? in[x] * 0.5f : in[x];
        uint16_t code;
        imgref::ConvertScaleRound32fTo16u(&v, &code, 1, 65535.0f);
        ASSERT_EQ(image.At(int(x), k), imgref::LutLinear16u(levels, values, 4096, code)) << bits << " " << v;
      }
    }
  }
}

// Linear samples through the stage at 10 bits and back through the DNG's linearization: a reader of the file
// sees the linear values again, to within one code.
TEST(ConvertToOutputBitDepth, TenBitSamplesDecodeToTheirLinearValues) {
  std::vector<float> in;
  for (int i = 0; i <= 2000; ++i) in.push_back(std::pow(i / 2000.0f, 2.0f));
  StageImage image(in);
  ASSERT_EQ(ConvertToOutputBitDepth(&image.ctx.c, 10), 0);
  const std::vector<uint16_t> linear = DngLinearization(1023);
  for (size_t x = 0; x < in.size(); ++x) {
    const double expected = in[x] * 65535.0;
    // Within one code: the value lies between the decoded neighbours of its code.
    const int code = image.At(int(x), 1);
    ASSERT_GE(expected, linear[std::max(code - 1, 0)] - 0.5) << in[x];
    ASSERT_LE(expected, linear[std::min(code + 1, 1023)] + 0.5) << in[x];
  }
}

TEST(ConvertToOutputBitDepth, RescalesTheLevels) {
  struct Row {
    int bits;
    uint16_t black[4], white[4];
    uint16_t newBlack[4];
  };
  const Row rows[] = {
      {8, {256, 0, 0, 512}, {4095, 4095, 4095, 4095}, {15, 0, 0, 31}},
      {16, {256, 0, 0, 512}, {4095, 4095, 4095, 4095}, {4096, 0, 0, 8193}},
      {10, {0, 0, 0, 0}, {65535, 65535, 65535, 65535}, {0, 0, 0, 0}},
      {12, {100, 100, 100, 100}, {0, 4095, 4095, 4095}, {0, 100, 100, 100}},  // white 0: black to 0
  };
  for (const Row& r : rows) {
    StageImage image({0.5f});
    std::copy(r.black, r.black + 4, image.ctx.c.mBlackLevels);
    std::copy(r.white, r.white + 4, image.ctx.c.mWhiteLevels);
    ASSERT_EQ(ConvertToOutputBitDepth(&image.ctx.c, r.bits), 0);
    for (int c = 0; c < 4; ++c) {
      EXPECT_EQ(image.ctx.c.mBlackLevels[c], r.newBlack[c]) << r.bits << " bits, channel " << c;
      EXPECT_EQ(image.ctx.c.mWhiteLevels[c], (1 << r.bits) - 1);
    }
  }
}

TEST(ConvertToOutputBitDepth, ASecondCallReplacesTheTables) {
  StageImage image({1.0f, 0.5f});
  ASSERT_EQ(ConvertToOutputBitDepth(&image.ctx.c, 8), 0);
  ASSERT_EQ(ConvertToOutputBitDepth(&image.ctx.c, 10), 0);
  ASSERT_NE(image.ctx.c.mToneTables[1], nullptr);
  EXPECT_EQ(image.ctx.c.mToneTables[1][4095], 1023);
  EXPECT_EQ(image.ctx.c.mToneTables[0][1], 16);
  EXPECT_EQ(image.At(0, 0), 1023);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(image.ctx.c.mToneTables[0]) % 64, 0u);
}

TEST(ConvertToOutputBitDepth, FailureStatuses) {
  for (int missing = 0; missing < 4; ++missing) {
    StageImage image({0.5f, 1.0f});
    if (missing < 3) {
      FreeImageFloat(image.ctx.c.mFloatPlanes[missing]);
      image.ctx.c.mFloatPlanes[missing] = nullptr;
    } else {
      AlignedFree64(image.ctx.c.mRgb16Plane);
      image.ctx.c.mRgb16Plane = nullptr;
    }
    image.ctx.c.mBlackLevels[0] = 64;
    EXPECT_EQ(ConvertToOutputBitDepth(&image.ctx.c, 8), -1) << missing;
    EXPECT_EQ(image.ctx.c.mToneTableSize, 0);
    EXPECT_EQ(image.ctx.c.mToneTables[0], nullptr);
    EXPECT_EQ(image.ctx.c.mBlackLevels[0], 64);
    if (missing < 3) {
      EXPECT_EQ(image.At(0, 0), 0xABCD);
    }
  }
  // A converter failure is passed on and the levels stay.
  for (int bits : {8, 16}) {
    StageImage image({0.5f, 1.0f});
    image.ctx.c.mRgb16Stride = 6;  // cannot hold a row of two pixels
    EXPECT_EQ(ConvertToOutputBitDepth(&image.ctx.c, bits), kImgStepErr);
    EXPECT_EQ(image.ctx.c.mWhiteLevels[0], 0xFFFF);
  }
}

}  // namespace
