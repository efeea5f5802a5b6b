// The stage's passes on a single band against the plain, independent reading of the demosaic algorithm
// (support/DemosaicReference.h): they perform the same single-precision operations in the same order, so
// they must agree with it to the bit.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <vector>

#include "process/Demosaic.h"
#include "process/DemosaicTestSupport.h"

using namespace demosaic_test;

namespace {

int WorstDifference(const std::vector<uint16_t>& a, const std::vector<uint16_t>& b) {
  int worst = a.size() == b.size() ? 0 : 65536;
  for (size_t i = 0; i < a.size() && i < b.size(); ++i) worst = std::max(worst, std::abs(a[i] - b[i]));
  return worst;
}

TEST(DemosaicReference, SingleBandMatchesThePlainReading) {
  struct Case {
    uint32_t pattern;
    int width, height, margin;
    uint16_t white;
    uint32_t limit;  // samples below this
  } cases[] = {
      {kCfaRggb, 48, 40, 2, 4095, 4096},    {kCfaBggr, 41, 63, 2, 65535, 65536},
      {kCfaGrbg, 64, 50, 3, 4095, 4096},    {kCfaGbrg, 37, 32, 2, 1023, 1024},
      {kCfaRggb, 60, 45, 2, 4095, 600},     // low values: many small gradients, pulls toward balance
      // Images of a few rows or columns, down to one pixel.
      {kCfaRggb, 1, 1, 2, 4095, 4096},      {kCfaGrbg, 3, 2, 2, 4095, 4096},
      {kCfaBggr, 37, 1, 2, 4095, 4096},     {kCfaGbrg, 1, 33, 2, 4095, 4096},
      {kCfaRggb, 6, 31, 3, 4095, 4096},     {kCfaGbrg, 41, 5, 2, 65535, 65536},
  };
  for (const Case& c : cases) {
    RawFrame f = MakeFrame(c.width, c.height, c.pattern, NoiseFill(c.width * 31 + c.height, c.limit), c.margin);
    // Smooth areas and edges as well as noise: a ramp in the left half.
    for (int y = 0; y < f.height; ++y)
      for (int x = 0; x < f.width / 2; ++x) f.at(y, x) = static_cast<uint16_t>((y * 7 + x * 3) % c.limit);
    for (auto variant : {DemosaicVariant::kA, DemosaicVariant::kB}) {
      SCOPED_TRACE(testing::Message() << std::hex << c.pattern << std::dec << " " << c.width << "x" << c.height
                                      << (variant == DemosaicVariant::kA ? " A" : " B"));
      const std::vector<uint16_t> reference = RunOnBands(f, variant, DemosaicForm::kReference, 0, c.white);
      EXPECT_EQ(WorstDifference(RunOnBands(f, variant, DemosaicForm::kStage, 0, c.white), reference), 0);
    }
  }
}

}  // namespace
