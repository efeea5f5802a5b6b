// The one vector level: its names, and the test guard that lowers it.
#include "platform/VectorLevel.h"

#include <gtest/gtest.h>

namespace {

TEST(VectorLevel, NamesReadBackAndUnknownWordsAreRefused) {
  for (VectorLevel level : {VectorLevel::kSse4, VectorLevel::kAvx2, VectorLevel::kAvx512}) {
    EXPECT_EQ(ParseVectorLevel(VectorLevelName(level)), level);
  }
  for (const char* word : {"", "AVX2", "avx", "sse4.2", "avx512f", " avx2", "avx2 "}) {
    EXPECT_FALSE(ParseVectorLevel(word).has_value()) << '"' << word << '"';
  }
}

TEST(VectorLevel, UsableLevelsStartAtTheBaselineAndEndAtTheLevelInForce) {
  const std::vector<VectorLevel> levels = UsableVectorLevels();
  ASSERT_FALSE(levels.empty());
  EXPECT_EQ(levels.front(), VectorLevel::kSse4);
  EXPECT_EQ(levels.back(), ActiveVectorLevel());
  EXPECT_LE(ActiveVectorLevel(), ProcessorVectorLevel());
}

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

TEST(ScopedVectorLevel, NeverRaisesTheLevelAboveTheUsableOnes) {
  ScopedVectorLevel guard(VectorLevel::kAvx512);
  EXPECT_EQ(ActiveVectorLevel(), UsableVectorLevels().back());
}

}  // namespace
