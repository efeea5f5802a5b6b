// The x86-64-v2 check that the program runs before anything else, with the feature sets of real processor
// generations (the ECX of their CPUID leaves 1 and 0x80000001).
#include <gtest/gtest.h>

#include <cstring>

#include "platform/BaselineProcessor.h"

namespace {

// CPUID leaf 1 ECX bits and the leaf 0x80000001 bit of x86-64-v2.
constexpr unsigned kSse3 = 1u << 0, kSsse3 = 1u << 9, kCx16 = 1u << 13, kSse41 = 1u << 19, kSse42 = 1u << 20,
                   kPopcnt = 1u << 23;
constexpr unsigned kLahf = 1u << 0;
constexpr unsigned kAllLeaf1 = kSse3 | kSsse3 | kCx16 | kSse41 | kSse42 | kPopcnt;

TEST(BaselineProcessor, FeatureSetsOfProcessorGenerations) {
  struct Case {
    const char* what;
    unsigned leaf1Ecx;
    unsigned extendedEcx;
    unsigned missing;
  };
  const Case cases[] = {
      {"x86-64-v2 (Nehalem), other bits set too", kAllLeaf1 | (1u << 28) | (1u << 25), kLahf | (1u << 5), 0},
      {"Core 2 (Merom): no SSE4.1, SSE4.2, POPCNT", kSse3 | kSsse3 | kCx16, kLahf,
       kBaselineSse41 | kBaselineSse42 | kBaselinePopcnt},
      {"Penryn: SSE4.1 only", kSse3 | kSsse3 | kCx16 | kSse41, kLahf, kBaselineSse42 | kBaselinePopcnt},
      {"early Athlon 64: SSE3 only, no LAHF in 64-bit mode", kSse3, 0,
       kBaselineSsse3 | kBaselineSse41 | kBaselineSse42 | kBaselinePopcnt | kBaselineCmpxchg16b |
           kBaselineLahfSahf},
      {"AMD K10: no SSSE3, SSE4.1, SSE4.2", kSse3 | kCx16 | kPopcnt, kLahf,
       kBaselineSsse3 | kBaselineSse41 | kBaselineSse42},
      {"everything but POPCNT", kAllLeaf1 & ~kPopcnt, kLahf, kBaselinePopcnt},
      {"everything but SSE4.2", kAllLeaf1 & ~kSse42, kLahf, kBaselineSse42},
      {"everything but CMPXCHG16B", kAllLeaf1 & ~kCx16, kLahf, kBaselineCmpxchg16b},
      {"everything but LAHF/SAHF", kAllLeaf1, 0, kBaselineLahfSahf},
      {"no answer from CPUID", 0, 0,
       kBaselineSse3 | kBaselineSsse3 | kBaselineSse41 | kBaselineSse42 | kBaselinePopcnt | kBaselineCmpxchg16b |
           kBaselineLahfSahf},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(MissingBaselineFeatures(c.leaf1Ecx, c.extendedEcx), c.missing);
  }
}

TEST(BaselineProcessor, ThisProcessorPassesAndTheMessageIsOneLine) {
  // The tests themselves are built for x86-64-v2: running at all means the processor has it.
  EXPECT_EQ(MissingBaselineFeaturesHere(), 0u);
  EXPECT_STREQ(kBaselineProcessorMessage, "talvoren: this program needs an x86-64-v2 processor (SSE4.2, POPCNT)\n");
}

}  // namespace
