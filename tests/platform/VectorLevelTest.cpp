// The one vector level: its names, and the test guard that lowers it.
#include "platform/VectorLevel.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace {

// Each level's name parses back to it; parsing is exact, so other cases, spellings and surrounding
// spaces are refused.
TEST(VectorLevel, NamesReadBackAndUnknownWordsAreRefused) {
  for (VectorLevel level : {VectorLevel::kSse4, VectorLevel::kAvx2, VectorLevel::kAvx512}) {
    EXPECT_EQ(ParseVectorLevel(VectorLevelName(level)), level);
  }
  for (const char* word : {"", "AVX2", "avx", "sse4.2", "avx512f", " avx2", "avx2 "}) {
    EXPECT_FALSE(ParseVectorLevel(word).has_value()) << '"' << word << '"';
  }
}

// A level needs every feature its kernels' copies are compiled for: BMI1 among them, which Highway's AVX2
// target lets the compiler use (andn, blsr, tzcnt).
TEST(VectorLevel, ALevelNeedsEveryFeatureItsCopiesAreCompiledFor) {
  // The only feature names the probe may ask about; asking for any other fails the test.
  const std::vector<std::string> all = {"avx2", "fma", "bmi", "bmi2", "avx512f", "avx512dq", "avx512bw", "avx512vl"};
  const struct {
    std::vector<std::string> missing;
    VectorLevel level;
  } cases[] = {
      {{}, VectorLevel::kAvx512},          {{"bmi"}, VectorLevel::kSse4},       {{"bmi2"}, VectorLevel::kSse4},
      {{"fma"}, VectorLevel::kSse4},       {{"avx2"}, VectorLevel::kSse4},      {{"avx512vl"}, VectorLevel::kAvx2},
      {{"avx512bw"}, VectorLevel::kAvx2},  {{"avx512dq"}, VectorLevel::kAvx2},  {{"avx512f"}, VectorLevel::kAvx2},
      {{"bmi", "avx512f"}, VectorLevel::kSse4},
  };
  for (const auto& c : cases) {
    // A feature counts as present unless it is listed as missing. Missing any of avx2, fma, bmi or
    // bmi2 drops to kSse4, missing only an AVX-512 feature drops to kAvx2, and when both kinds are
    // missing the lower level wins.
    const VectorLevel level = VectorLevelOfFeatures([&](const char* feature) {
      EXPECT_NE(std::find(all.begin(), all.end(), feature), all.end()) << feature;
      return std::find(c.missing.begin(), c.missing.end(), feature) == c.missing.end();
    });
    EXPECT_EQ(level, c.level) << (c.missing.empty() ? "none" : c.missing[0]) << " missing";
  }
}

// Relies on the enum's order: active is at most what the processor supports.
TEST(VectorLevel, UsableLevelsStartAtTheBaselineAndEndAtTheLevelInForce) {
  const std::vector<VectorLevel> levels = UsableVectorLevels();
  ASSERT_FALSE(levels.empty());
  EXPECT_EQ(levels.front(), VectorLevel::kSse4);
  EXPECT_EQ(levels.back(), ActiveVectorLevel());
  EXPECT_LE(ActiveVectorLevel(), ProcessorVectorLevel());
}

// Each guard puts back, when destroyed, the level that was in force when it was made, so nested
// guards unwind in order.
TEST(ScopedVectorLevel, LowersTheLevelWhileItLivesAndNestsBack) {
  const VectorLevel before = ActiveVectorLevel();
  for (VectorLevel outer : UsableVectorLevels()) {
    {
      ScopedVectorLevel a(outer);
      EXPECT_EQ(ActiveVectorLevel(), outer);
      EXPECT_EQ(a.level(), outer);
      {
        ScopedVectorLevel b(VectorLevel::kSse4);
        EXPECT_EQ(ActiveVectorLevel(), VectorLevel::kSse4);
      }
      EXPECT_EQ(ActiveVectorLevel(), outer);
    }
    EXPECT_EQ(ActiveVectorLevel(), before);
  }
}

// Asking for kAvx512 is capped at the highest usable level.
TEST(ScopedVectorLevel, NeverRaisesTheLevelAboveTheUsableOnes) {
  ScopedVectorLevel guard(VectorLevel::kAvx512);
  EXPECT_EQ(ActiveVectorLevel(), UsableVectorLevels().back());
}

}  // namespace
