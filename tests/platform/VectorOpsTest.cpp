// The raw reader's primitives (ImageOps.h).
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <vector>

#include "platform/ImageOps.h"
#include "support/VectorLevels.h"

namespace {

// ConvertVectorFloatToU16's definition, in double precision: rounded, then saturated (NaN to 0).
uint16_t Rounded(float f, int mode) {
  const double v = f;
  // For example, 2.5 gives 2 toward zero, 2 to nearest even and 3 away from zero; -0.5 away from
  // zero gives -1, which saturates to 0.
  double r = mode == kRoundTowardZero    ? std::trunc(v)
             : mode == kRoundNearestEven ? std::nearbyint(v)
                                         : (v >= 0.0 ? std::trunc(v + 0.5) : std::trunc(v - 0.5));
  // NaN fails both comparisons and falls through to 0; +infinity gives 65535 and -infinity 0.
  if (r >= 65535.0) return 65535;
  if (r > 0.0) return static_cast<uint16_t>(r);
  return 0;
}

}  // namespace

TEST(VectorOps, SubtractSaturatesAtZero) {
  std::vector<uint16_t> v = {0, 255, 256, 257, 65535};
  ASSERT_EQ(SubtractConstantVectorU16InPlace(256, v.data(), 5), 0);
  // 257 - 256 = 1 and 65535 - 256 = 65279; anything at or below 256 clamps to 0.
  EXPECT_EQ(v, (std::vector<uint16_t>{0, 0, 0, 1, 65279}));
}

TEST(VectorOps, FloatToU16RoundsHalfAwayFromZeroAndSaturates) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  // 0.49999997f lies a hair below 0.5, and adding 0.5 to it in single precision would round up to
  // 1; the expected result is 0.
  std::vector<float> in = {0.49999997f, 0.5f, 1.5f, 2.5f, 65534.5f, 65535.4f, 70000.0f, -0.4f, -3.0f, nan};
  std::vector<uint16_t> out(in.size());
  ASSERT_EQ(ConvertVectorFloatToU16(in.data(), out.data(), static_cast<int64_t>(in.size()), kRoundHalfAwayFromZero), 0);
  EXPECT_EQ(out, (std::vector<uint16_t>{0, 1, 2, 3, 65535, 65535, 65535, 0, 0, 0}));
  // Only the first four samples are converted: 0.5 goes to 0 and 2.5 to 2 under nearest-even.
  ASSERT_EQ(ConvertVectorFloatToU16(in.data(), out.data(), 4, kRoundNearestEven), 0);
  EXPECT_EQ(out[1], 0);
  EXPECT_EQ(out[3], 2);
  ASSERT_EQ(ConvertVectorFloatToU16(in.data(), out.data(), 4, kRoundTowardZero), 0);
  EXPECT_EQ(out[2], 1);
}

// Every mode at every vector level, on rows of every length around the vector widths: halves, values a hair
// below them, the ends of the range and beyond, NaN and infinities.
TEST(VectorOps, FloatToU16GivesTheDefinitionAtEveryLevelWhereverASampleLies) {
  // The fixed seed gives the same inputs on every run.
  std::mt19937 rng(11);
  const float specials[] = {0.5f, 1.5f, 2.5f, 0.49999997f, 1.4999999f, 65534.5f, 65535.5f, 65536.0f, -0.5f, -0.0f,
                            std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity(),
                            -std::numeric_limits<float>::infinity(), 8388607.5f, 3.0e9f};
  std::vector<float> in(300);
  // About one sample in three is drawn from the 15 specials; the two rng() calls are separate
  // draws.
  for (float& v : in)
    v = rng() % 3 == 0 ? specials[rng() % 15] : std::uniform_real_distribution<float>(-100.0f, 70000.0f)(rng);
  AtEveryVectorLevel([&] {
    for (int mode : {kRoundTowardZero, kRoundNearestEven, kRoundHalfAwayFromZero})
      for (int64_t n : {1, 3, 4, 7, 8, 15, 16, 17, 33, 300}) {
        // Prefilled with 1234 so that any element the converter leaves unwritten shows up as a
        // mismatch.
        std::vector<uint16_t> out(static_cast<size_t>(n), 1234);
        ASSERT_EQ(ConvertVectorFloatToU16(in.data(), out.data(), n, mode), 0);
        // An ASSERT here returns only from the lambda, which ends the run at this level.
        for (int64_t i = 0; i < n; ++i) ASSERT_EQ(out[i], Rounded(in[i], mode)) << mode << " " << n << " " << in[i];
      }
  });
}

TEST(VectorOps, ConvertMultiplyShift) {
  std::vector<uint16_t> v = {0, 1, 4095, 65535};
  std::vector<float> f(4);
  ASSERT_EQ(ConvertVectorU16ToFloat(v.data(), f.data(), 4), 0);
  EXPECT_EQ(f, (std::vector<float>{0.0f, 1.0f, 4095.0f, 65535.0f}));
  ASSERT_EQ(MultiplyConstantVectorFloatInPlace(0.5f, f.data(), 4), 0);
  EXPECT_EQ(f[2], 2047.5f);
  ASSERT_EQ(ShiftLeftVectorU16InPlace(4, v.data(), 4), 0);
  // 4095 << 4 = 65520, and 65535 << 4 keeps its low 16 bits, which is also 65520.
  EXPECT_EQ(v, (std::vector<uint16_t>{0, 16, 65520, 65520}));
}

TEST(VectorOps, RefuseBadArguments) {
  uint16_t u = 0;
  float f = 0;
  EXPECT_EQ(SubtractConstantVectorU16InPlace(1, nullptr, 1), kVectorStatusNullPointer);
  // Both a length of 0 and a negative length give the bad-length status.
  EXPECT_EQ(SubtractConstantVectorU16InPlace(1, &u, 0), kVectorStatusBadLength);
  EXPECT_EQ(ConvertVectorU16ToFloat(&u, nullptr, 1), kVectorStatusNullPointer);
  EXPECT_EQ(MultiplyConstantVectorFloatInPlace(1, &f, -1), kVectorStatusBadLength);
  // 7 is not one of the rounding modes.
  EXPECT_EQ(ConvertVectorFloatToU16(&f, &u, 1, 7), kVectorStatusBadArgument);
  // Shifts of 16 and of -1 are both refused.
  EXPECT_EQ(ShiftLeftVectorU16InPlace(16, &u, 1), kVectorStatusBadArgument);
  EXPECT_EQ(ShiftLeftVectorU16InPlace(-1, &u, 1), kVectorStatusBadArgument);
}
