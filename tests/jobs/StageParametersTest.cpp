/*
 * ComputeStageParameters turns an ISO and the luminance and colour noise-reduction levels into an
 * ISO factor, stage strengths, a colour radius and a stage-2 blend and noise scale. A parametrised
 * suite compares these with table rows, including rows at the ISO ladder's bounds and rows for off
 * or unknown levels. Two more tests pin that the factors are applied in double and rounded once to
 * float, and that level 0 differs from level 3 only in stage 2.
 */
#include "jobs/StageParameters.h"

#include <gtest/gtest.h>

#include <cmath>

namespace {

// One row holds the inputs followed by every output expected for them; s is the expected ISO
// factor.
struct ParameterRow {
  uint32_t iso;
  int32_t luminanceLevel;
  int32_t colorLevel;
  float s;
  float base;
  float luminance;
  float color;
  float radius;
  float blend;
  float noiseScale;  // < 0: not checked
};

class StageParameterRows : public ::testing::TestWithParam<ParameterRow> {};

// Radius and noise scale are compared exactly, the float strengths within 1e-6.
TEST_P(StageParameterRows, MatchTheTables) {
  const ParameterRow& row = GetParam();
  const StageParameters p = ComputeStageParameters(row.iso, row.luminanceLevel, row.colorLevel);
  EXPECT_NEAR(p.mIsoFactor, row.s, 1e-6);
  EXPECT_NEAR(p.mBaseStrength, row.base, 1e-6);
  EXPECT_NEAR(p.mLuminanceStrength, row.luminance, 1e-6);
  EXPECT_NEAR(p.mColorStrength, row.color, 1e-6);
  EXPECT_EQ(p.mColorRadius, row.radius);
  EXPECT_NEAR(p.mStage2Blend, row.blend, 1e-6);
  if (row.noiseScale >= 0.0f) {
    EXPECT_EQ(p.mStage2NoiseScale, row.noiseScale);
  }
}

// ISO 0 falls on the lowest rung, like 100, and ISO 201 already takes the next rung's values, as
// the ladder bounds comment says.
INSTANTIATE_TEST_SUITE_P(
    ByIsoAndLevel, StageParameterRows,
    ::testing::Values(
        ParameterRow{100, 3, 3, 1.0f, 0.5f, 0.05f, 0.886667f, 1, 0.15f, 0.25f},
        ParameterRow{200, 0, 0, 1.0f, 1.0f, 0.1f, 0.886667f, 2, 0.132f, 0.2f},
        ParameterRow{6400, 3, 3, 4.8f, 2.9f, 0.29f, 1.064f, 7, 0.75f, 0.25f},
        ParameterRow{12799, 2, 2, 5.76f, 3.38f, 0.169f, 0.51072f, 7, 0.5f, 0.125f},
        ParameterRow{12800, 4, 4, 5.76f, 5.76f, 1.44f, 2.5536f, 11, 1.0f, 0.5f},
        ParameterRow{51200, 3, 2, 8.0f, 8.0f, 0.8f, 0.709333f, 11, 0.75f, 0.25f},
        // Off and unknown levels: no strength, the "other" stage-2 row, radius untouched.
        ParameterRow{800, 1, 1, 2.0f, 1.5f, 0.0f, 0.0f, 4, 0.6f, 0.2f},
        ParameterRow{800, 5, 7, 2.0f, 1.5f, 0.0f, 0.0f, 4, 0.6f, 0.2f},
        // Level 2 at a small radius sets it to 1; level 4 adds 2.
        ParameterRow{300, 2, 2, 1.41f, 1.205f, 0.06025f, 0.354667f, 1, 0.2f, 0.125f},
        ParameterRow{300, 4, 4, 1.41f, 1.205f, 0.30125f, 1.773333f, 5, 0.4f, 0.5f},
        // Ladder bounds: a row of N matches below N.
        ParameterRow{201, 3, 3, 1.19f, 1.095f, 0.1095f, 0.886667f, 3, 0.3f, 0.25f},
        ParameterRow{3200, 3, 3, 4.0f, 2.5f, 0.25f, 0.886667f, 6, 0.648f, 0.25f},
        ParameterRow{3201, 3, 3, 4.8f, 2.9f, 0.29f, 1.064f, 7, 0.75f, 0.25f},
        ParameterRow{25601, 3, 3, 8.0f, 8.0f, 0.8f, 1.773333f, 13, 0.75f, 0.25f},
        ParameterRow{0, 3, 3, 1.0f, 0.5f, 0.05f, 0.886667f, 1, 0.15f, 0.25f}));

TEST(StageParameters, DoublePrecisionFactorsRoundOnce) {
  // 0.1 applied in double then rounded to float, not a float multiplication.
  const StageParameters p = ComputeStageParameters(6400, 3, 0);
  EXPECT_EQ(p.mLuminanceStrength, static_cast<float>(static_cast<double>(2.9f) * 0.1));
  // 4.8 times 1.33 is formed in float, then widened and multiplied by 1/6 in double: 6.384 / 6
  // gives 1.064, rounded once.
  EXPECT_EQ(p.mColorStrength, static_cast<float>(static_cast<double>(4.8f * 1.33f) * (1.0 / 6.0)));
}

// The ISOs run from below the lowest rung to above the highest, so every rung is crossed.
TEST(StageParameters, LevelZeroMatchesLevelThreeExceptStageTwo) {
  for (uint32_t iso : {64u, 200u, 1600u, 6400u, 12800u, 40000u}) {
    const StageParameters zero = ComputeStageParameters(iso, 0, 0);
    const StageParameters three = ComputeStageParameters(iso, 3, 3);
    EXPECT_EQ(zero.mLuminanceStrength, three.mLuminanceStrength) << iso;
    EXPECT_EQ(zero.mColorStrength, three.mColorStrength) << iso;
    EXPECT_EQ(zero.mColorRadius, three.mColorRadius) << iso;
    EXPECT_NE(zero.mStage2Blend, three.mStage2Blend) << iso;
  }
}

}  // namespace
