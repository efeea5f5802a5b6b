// The demosaic stage: colour rule, band division, stage statuses and plane ownership, flat fields, frames,
// clamps, determinism across runs and band layouts, and the grouped passes at every vector level against the
// per-pixel reference, pass by pass and whole.
#include "process/Demosaic.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "platform/FaultPoints.h"
#include "platform/ParallelFor.h"
#include "platform/Processors.h"
#include "process/DemosaicTestSupport.h"
#include "support/VectorLevels.h"

using namespace demosaic_test;

namespace {

constexpr uint32_t kPatterns[] = {kCfaRggb, kCfaBggr, kCfaGrbg, kCfaGbrg};

// ---- Colour rule ----

TEST(CfaColorAt, TheFourAcceptedPatterns) {
  struct Case {
    uint32_t code;
    int cells[2][2];
  } cases[] = {
      {kCfaRggb, {{0, 1}, {1, 2}}},
      {kCfaBggr, {{2, 1}, {1, 0}}},
      {kCfaGrbg, {{1, 0}, {2, 1}}},
      {kCfaGbrg, {{1, 2}, {0, 1}}},
  };
  for (const Case& c : cases) {
    for (int row = 0; row < 8; ++row) {
      for (int col = 0; col < 8; ++col) {
        SCOPED_TRACE(testing::Message() << std::hex << c.code << std::dec << " at " << row << "," << col);
        EXPECT_EQ(CfaColorAt(c.code, row, col), c.cells[row & 1][col & 1]);
      }
    }
  }
}

TEST(CfaColorAt, OnlyTheFourBayerCodesAreAccepted) {
  for (uint32_t code : kPatterns) EXPECT_TRUE(IsDemosaicPatternSupported(code));
  for (uint32_t code : {0u, 9u, 0x94949495u, 0x94u, 0x61616160u, 0xFFFFFFFFu}) {
    EXPECT_FALSE(IsDemosaicPatternSupported(code)) << std::hex << code;
  }
}

// ---- Band division ----

std::vector<int32_t> Bands(int innerHeight, int threads, int topMargin = 2) {
  DemosaicBand t = MakeDemosaicTemplate(100, innerHeight + topMargin + 2, topMargin, 2, innerHeight + topMargin, 98,
                                        kCfaRggb);
  int count = 0;
  if (!DivideDemosaicBands(t, threads, &count, nullptr, 0)) return {};
  std::vector<int32_t> ends(static_cast<size_t>(count));
  EXPECT_TRUE(DivideDemosaicBands(t, threads, &count, ends.data(), count));
  return ends;
}

TEST(DemosaicBands, ThreeThousandRowsOnEightThreads) {
  // g = 375, u = 374, eight bands: [2, 378), [378, 756), ..., [2268, 2646), [2646, 3002).
  EXPECT_EQ(Bands(3000, 8), (std::vector<int32_t>{378, 756, 1134, 1512, 1890, 2268, 2646, 3002}));
}

TEST(DemosaicBands, ShareCountsAndTheLastBandEnd) {
  struct Case {
    int innerHeight, threads;
    std::vector<int32_t> ends;
  } cases[] = {
      {96, 1, {36, 72, 98}},            // one thread still gives three shares
      {96, 2, {36, 72, 98}},
      {63, 1, {65}},                    // 32 to 63 rows: one band
      {32, 8, {34}},
      {64, 8, {36, 66}},                // the last band ends at the inner end whatever the rule gave
      {100, 3, {36, 72, 102}},
      {200, 4, {54, 108, 162, 202}},    // u = 50
      {130, 3, {46, 92, 132}},          // g = 43 rounds down to 42
      {95, 1, {36, 97}},                // the rule would end the last band at 72
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.innerHeight << " rows on " << c.threads << " threads");
    EXPECT_EQ(Bands(c.innerHeight, c.threads), c.ends);
  }
}

TEST(DemosaicBands, FewerThan32InnerRowsAreOneBand) {
  EXPECT_EQ(Bands(31, 8), std::vector<int32_t>{33});
  EXPECT_EQ(Bands(1, 1), std::vector<int32_t>{3});
  EXPECT_EQ(Bands(32, 1).size(), 1u);
  EXPECT_TRUE(Bands(0, 8).empty());
}

TEST(DemosaicBands, MarginsBelowTwoAreRaised) {
  DemosaicBand t = MakeDemosaicTemplate(40, 50, 0, 1, 50, 40, kCfaRggb);
  EXPECT_EQ(t.mTopMargin, 2);
  EXPECT_EQ(t.mLeftMargin, 2);
  EXPECT_EQ(t.mFirstColumn, 2);
  EXPECT_EQ(t.mEndColumn, 38);
  EXPECT_EQ(t.mInnerWidth, 36);
  EXPECT_EQ(t.mInnerHeight, 46);
  EXPECT_EQ(t.mFirstRow, 2);
  EXPECT_EQ(t.mEndRow, 48);
}

// ---- The stage ----

class DemosaicStage : public ::testing::Test {
 protected:
  void SetUp() override { saved_ = ReduceProcessorUse(); }
  void TearDown() override { SetReduceProcessorUse(saved_); }
  bool saved_ = false;
};

TEST_F(DemosaicStage, WritesTheCropSizedPlaneAndReleasesTheRawPlane) {
  RawFrame f = MakeFrame(64, 40, kCfaRggb, NoiseFill(1, 4096));
  ContextHolder h(f, 4095);
  h.ctx.mRgb16Plane = static_cast<uint16_t*>(AlignedAlloc64(64));  // a stale plane is replaced
  ASSERT_EQ(DemosaicRawImage(&h.ctx, 0), 0);
  EXPECT_EQ(h.ctx.mWidth, 64);
  EXPECT_EQ(h.ctx.mHeight, 40);
  EXPECT_EQ(h.ctx.mRgb16Stride, 64 * 6);
  EXPECT_EQ(h.ctx.mRawPlane, nullptr);
  ASSERT_NE(h.ctx.mRgb16Plane, nullptr);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(h.ctx.mRgb16Plane) % 64, 0u);
  EXPECT_EQ(h.Rgb(), RunOnBands(f, DemosaicVariant::kA, DemosaicForm::kStage, 0, 4095));
  // A second call finds no raw plane.
  EXPECT_EQ(DemosaicRawImage(&h.ctx, 0), -1);
  EXPECT_NE(h.ctx.mRgb16Plane, nullptr);
}

TEST_F(DemosaicStage, NoRawPlaneLeavesTheContextUnchanged) {
  RawImageContext ctx;
  ctx.mCropBox[2] = 100;
  ctx.mCropBox[3] = 100;
  EXPECT_EQ(DemosaicRawImage(&ctx, 0), -1);
  EXPECT_EQ(ctx.mWidth, 0);
  EXPECT_EQ(ctx.mRgb16Plane, nullptr);
}

TEST_F(DemosaicStage, RawProcessTypeOneRunsVariantBEveryOtherValueVariantA) {
  RawFrame f = MakeFrame(48, 64, kCfaGbrg, NoiseFill(7, 65536));
  const int threads = StageThreadCount();
  std::vector<uint16_t> a = RunOnBands(f, DemosaicVariant::kA, DemosaicForm::kStage, threads);
  std::vector<uint16_t> b = RunOnBands(f, DemosaicVariant::kB, DemosaicForm::kStage, threads);
  ASSERT_NE(a, b);
  for (int type : {0, 1, 2, -1, 7}) {
    ContextHolder h(f);
    ASSERT_EQ(DemosaicRawImage(&h.ctx, type), 0) << type;
    EXPECT_EQ(h.Rgb(), type == 1 ? b : a) << "rawProcessType " << type;
  }
}

TEST_F(DemosaicStage, UnsupportedPatternReleasesBothPlanes) {
  for (uint32_t code : {0u, 9u, 0x94949495u}) {
    RawFrame f = MakeFrame(40, 40, kCfaRggb, NoiseFill(2, 4096));
    f.pattern = code;
    ContextHolder h(f);
    EXPECT_EQ(DemosaicRawImage(&h.ctx, 0), kDemosaicUnsupportedPattern);
    EXPECT_EQ(h.ctx.mRgb16Plane, nullptr);
    EXPECT_EQ(h.ctx.mRawPlane, nullptr);
    EXPECT_EQ(h.ctx.mWidth, 40);
    EXPECT_EQ(h.ctx.mHeight, 40);
  }
}

TEST_F(DemosaicStage, ImagesOfFewRowsOrColumnsAreDemosaicedAsOneBand) {
  for (auto [width, height] : {std::pair{40, 31}, std::pair{1, 1}, std::pair{2, 3}, std::pair{4000, 4},
                               std::pair{5, 300}, std::pair{40, 32}}) {
    SCOPED_TRACE(testing::Message() << width << " x " << height);
    const RawFrame f = MakeFrame(width, height, kCfaRggb, NoiseFill(3, 4096));
    for (int type : {0, 1}) {
      ContextHolder h(f, 4095);
      ASSERT_EQ(DemosaicRawImage(&h.ctx, type), 0);
      EXPECT_EQ(h.ctx.mRawPlane, nullptr);
      EXPECT_EQ(h.ctx.mHeight, height);
      EXPECT_EQ(h.Rgb(), RunOnBands(f, type == 1 ? DemosaicVariant::kB : DemosaicVariant::kA,
                                    DemosaicForm::kStage, 0, 4095));
    }
  }
}

TEST_F(DemosaicStage, ImpossibleCropSizeFailsAsMemory) {
  RawFrame f = MakeFrame(40, 40, kCfaRggb, NoiseFill(3, 4096));
  for (auto crop : {std::vector<int>{2, 2, 2, 42}, std::vector<int>{2, 42, 42, 2},
                    std::vector<int>{0, 0, 0x7FFFFFFF, 0x7FFFFFFF}}) {
    ContextHolder h(f);
    for (int i = 0; i < 4; ++i) h.ctx.mCropBox[i] = crop[i];
    EXPECT_EQ(DemosaicRawImage(&h.ctx, 0), -1);
    EXPECT_EQ(h.ctx.mRgb16Plane, nullptr);
    EXPECT_EQ(h.ctx.mRawPlane, nullptr);
  }
}

TEST_F(DemosaicStage, ReducedProcessorUseGivesTheSameImage) {
  // The band layout changes with the thread count; both layouts are valid and deterministic.
  RawFrame f = MakeFrame(80, 200, kCfaBggr, NoiseFill(11, 4096));
  SetReduceProcessorUse(true);
  ContextHolder reduced(f, 4095);
  ASSERT_EQ(DemosaicRawImage(&reduced.ctx, 0), 0);
  EXPECT_EQ(reduced.Rgb(), RunOnBands(f, DemosaicVariant::kA, DemosaicForm::kStage, StageThreadCount(), 4095));
}

// ---- Flat fields ----

struct FlatCase {
  DemosaicVariant variant;
  uint16_t value;
  uint16_t greenAtGreen;  // the green the variant leaves at green pixels of the interior
};

TEST(DemosaicFlat, FlatFieldsPerVariant) {
  const FlatCase cases[] = {
      {DemosaicVariant::kA, 65535, 65535}, {DemosaicVariant::kA, 1000, 1000}, {DemosaicVariant::kA, 1, 1},
      {DemosaicVariant::kB, 65535, 65533}, {DemosaicVariant::kB, 1000, 999},
  };
  for (const FlatCase& c : cases) {
    for (uint32_t pattern : kPatterns) {
      SCOPED_TRACE(testing::Message() << "variant " << (c.variant == DemosaicVariant::kA ? "A" : "B") << " value "
                                      << c.value << " pattern " << std::hex << pattern);
      RawFrame f = MakeFrame(40, 100, pattern, [&](int, int) { return c.value; });
      std::vector<uint16_t> rgb = RunOnBands(f, c.variant, DemosaicForm::kStage, 3);
      const int w = 40, h = 100;
      for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x) {
          const uint16_t* px = &rgb[(static_cast<size_t>(y) * w + x) * 3];
          const bool green = (CfaColorAt(pattern, y + 2, x + 2) & 1) != 0;
          const bool interior23 = y >= 2 && y < h - 2 && x >= 2 && x < w - 2;
          if (c.variant == DemosaicVariant::kA) {
            for (int ch = 0; ch < 3; ++ch) {
              EXPECT_LE(px[ch], c.value);
              EXPECT_GE(px[ch] + 1, c.value);
            }
          } else if (green && interior23) {
            EXPECT_EQ(px[1], c.greenAtGreen) << y << "," << x;
          } else if (!green) {
            EXPECT_GE(px[1] + 1, c.value);
            EXPECT_GE(px[0] + 1, c.value);
            EXPECT_GE(px[2] + 1, c.value);
          }
          if (c.variant == DemosaicVariant::kB && green && interior23 && x >= 3 && x < w - 3 && y >= 3 &&
              y < h - 3) {
            // Red and blue at green pixels drop by half the green deficit (within a unit).
            const int expected = c.value - (c.value - c.greenAtGreen) / 2;
            EXPECT_NEAR(px[0], expected, 1);
            EXPECT_NEAR(px[2], expected, 1);
          }
        }
      }
    }
  }
}

// ---- Pass 1 details ----

// Runs pass 1 alone over a 40 x 40 inner area and returns the RGB plane.
std::vector<uint16_t> Pass1Only(const RawFrame& f, DemosaicVariant variant, uint16_t white) {
  DemosaicBand b = MakeDemosaicTemplate(f.width, f.height, f.crop[0], f.crop[1], f.crop[2], f.crop[3], f.pattern);
  std::vector<uint16_t> rgb(static_cast<size_t>(b.mInnerWidth) * b.mInnerHeight * 3, 0);
  b.mRawPlane = f.samples.data();
  b.mRgb16Plane = rgb.data();
  b.mWhiteLevel = white;
  (variant == DemosaicVariant::kA ? DemosaicPass1A : DemosaicPass1B)(b);
  return rgb;
}

TEST(DemosaicPass1, ZeroSameColourNeighbourhoodTakesTheGreenMean) {
  // Red samples 0, the greens around one red pixel 1, 2, 3, 5 (mean 2.75 -> 2).
  RawFrame f = MakeFrame(40, 40, kCfaRggb, [](int y, int x) { return (y + x) % 2 ? uint16_t(3000) : uint16_t(0); });
  const int ry = 20, rx = 20;  // raw position of a red pixel (even, even)
  ASSERT_EQ(CfaColorAt(kCfaRggb, ry, rx), 0);
  f.at(ry - 1, rx) = 1;
  f.at(ry + 1, rx) = 2;
  f.at(ry, rx - 1) = 3;
  f.at(ry, rx + 1) = 5;
  for (auto variant : {DemosaicVariant::kA, DemosaicVariant::kB}) {
    std::vector<uint16_t> rgb = Pass1Only(f, variant, 4095);
    const uint16_t* px = &rgb[((ry - 2) * 40 + (rx - 2)) * 3];
    EXPECT_EQ(px[0], 0);
    EXPECT_EQ(px[1], 2);
  }
}

TEST(DemosaicPass1, EstimatesAreClampedToTheWhiteLevelAndZero) {
  // Bright red centres over dark same-colour rings: the estimate overshoots the white level.
  RawFrame over = MakeFrame(40, 40, kCfaRggb, [](int y, int x) {
    if ((y + x) % 2) return uint16_t(4095);                       // greens
    return uint16_t((y % 4 == 0 && x % 4 == 0) ? 4095 : 0);       // reds (y, x even) and blues (odd, odd)
  });
  // Dark centres with bright same-colour rings: the first estimate is negative.
  RawFrame under = MakeFrame(40, 40, kCfaRggb, [](int y, int x) {
    if ((y + x) % 2) return uint16_t(0);
    return uint16_t((y % 4 == 0 && x % 4 == 0) ? 0 : 4095);
  });
  for (auto variant : {DemosaicVariant::kA, DemosaicVariant::kB}) {
    std::vector<uint16_t> hi = Pass1Only(over, variant, 4095);
    std::vector<uint16_t> lo = Pass1Only(under, variant, 4095);
    const size_t i = ((20 - 2) * 40 + (20 - 2)) * 3;  // raw (20, 20): a red centre
    EXPECT_EQ(hi[i + 1], 4095);
    EXPECT_EQ(lo[i + 1], 0);
  }
}

TEST(DemosaicPass1, GreenPixelsKeepTheirSampleAndColourPixelsTheirOwnChannel) {
  for (uint32_t pattern : kPatterns) {
    RawFrame f = MakeFrame(40, 40, pattern, NoiseFill(5, 65536));
    std::vector<uint16_t> rgb = Pass1Only(f, DemosaicVariant::kA, 65535);
    for (int y = 0; y < 40; ++y)
      for (int x = 0; x < 40; ++x) {
        int colour = CfaColorAt(pattern, y + 2, x + 2);
        int ch = (colour & 1) ? 1 : colour;
        ASSERT_EQ(rgb[(y * 40 + x) * 3 + ch], f.at(y + 2, x + 2));
      }
  }
}

// ---- Clamps of the colour passes ----

// Runs passes 4 to 6 (the stage's round, or the reference's three passes) over an RGGB frame whose RGB plane
// is prepared by prepare(y, x, px) for every inner pixel (raw coordinates) and returns the plane. The stage's
// round reads red and blue samples from the raw plane, the reference's pass 6 from the RGB plane: prepare
// writes the raw sample there, as pass 1 does.
std::vector<uint16_t> ColourPassesOn(const RawFrame& f, DemosaicForm form,
                                     const std::function<void(int, int, uint16_t*)>& prepare) {
  DemosaicBand b = MakeDemosaicTemplate(f.width, f.height, f.crop[0], f.crop[1], f.crop[2], f.crop[3], f.pattern);
  std::vector<uint16_t> rgb(static_cast<size_t>(b.mInnerWidth) * b.mInnerHeight * 3, 0);
  for (int y = 0; y < b.mInnerHeight; ++y)
    for (int x = 0; x < b.mInnerWidth; ++x) prepare(y + 2, x + 2, &rgb[(static_cast<size_t>(y) * b.mInnerWidth + x) * 3]);
  std::vector<uint16_t> colourRows(static_cast<size_t>(DemosaicColourScratchLength(b.mInnerWidth)));
  b.mRawPlane = f.samples.data();
  b.mRgb16Plane = rgb.data();
  b.mColourRows = colourRows.data();
  b.mWhiteLevel = 4095;
  if (form == DemosaicForm::kStage) {
    DemosaicColourPasses(b);
  } else {
    ReferencePass4(b);
    ReferencePass5(b);
    ReferencePass6(b);
  }
  return rgb;
}

// Pass 4 writes the other chroma at red and blue pixels and pass 5 red and blue at green pixels; pass 6
// leaves both, so the round's results show their clamps.
TEST(DemosaicColourClamp, PassFourAndFiveEstimatesAreClampedToTheWhiteLevelAndZero) {
  struct Case {
    const char* what;
    uint16_t red, blue;          // raw samples
    bool greenHighAtGreen;       // green 4095 at green pixels and 0 elsewhere, or the reverse
    int otherAtRed, otherAtBlue, redAtGreen, blueAtGreen;  // expected; -1 where the case has no clamp
  } cases[] = {
      // Pass 4: greens 4095 at red pixels and 0 at blue ones push blue at red pixels above the white level
      // and red at blue pixels below zero.
      {"pass 4", 0, 4095, false, 4095, 0, -1, -1},
      // Pass 5: greens 4095 at green pixels over 0 at their neighbours lift red and blue above the white
      // level; the reverse with zero chroma sinks them below zero.
      {"pass 5 high", 4095, 4095, true, 4095, 4095, 4095, 4095},
      {"pass 5 low", 0, 0, false, 0, 0, 0, 0},
  };
  for (const Case& c : cases) {
    RawFrame f = MakeFrame(40, 40, kCfaRggb, [&c](int y, int x) -> uint16_t {
      const int colour = CfaColorAt(kCfaRggb, y, x);
      return colour == 2 ? c.blue : (colour == 0 ? c.red : 2000);
    });
    auto prepare = [&](int y, int x, uint16_t* px) {
      const int colour = CfaColorAt(kCfaRggb, y, x);
      const bool green = (colour & 1) != 0;
      px[1] = green == c.greenHighAtGreen ? 4095 : 0;
      if (!green) px[colour] = f.at(y, x);
    };
    const std::vector<uint16_t> reference = ColourPassesOn(f, DemosaicForm::kReference, prepare);
    SCOPED_TRACE(c.what);
    AtEveryVectorLevel([&] {
      const std::vector<uint16_t> rgb = ColourPassesOn(f, DemosaicForm::kStage, prepare);
      ASSERT_EQ(rgb, reference);
      for (int y = 4; y < 38; ++y)
        for (int x = 4; x < 38; ++x) {
          const int colour = CfaColorAt(kCfaRggb, y + 2, x + 2);
          const uint16_t* px = &rgb[(y * 40 + x) * 3];
          const int expected[2] = {colour == 0 ? -1 : colour == 2 ? c.otherAtBlue : c.redAtGreen,
                                   colour == 0 ? c.otherAtRed : colour == 2 ? -1 : c.blueAtGreen};
          for (int k = 0; k < 2; ++k) {
            if (expected[k] >= 0) {
              ASSERT_EQ(px[2 * k], expected[k]) << y << "," << x << " channel " << 2 * k;
            }
          }
        }
    });
    if (HasFatalFailure()) return;
  }
}

// ---- Frames ----

TEST(DemosaicFrame, GreenFrameKeepsPassOneAndColourFrameKeepsTheRawSample) {
  for (uint32_t pattern : kPatterns) {
    RawFrame f = MakeFrame(48, 40, pattern, NoiseFill(9, 4096));
    for (auto variant : {DemosaicVariant::kA, DemosaicVariant::kB}) {
      std::vector<uint16_t> full = RunOnBands(f, variant, DemosaicForm::kStage, 0, 4095);
      std::vector<uint16_t> pass1 = Pass1Only(f, variant, 4095);
      for (int y = 0; y < 40; ++y)
        for (int x = 0; x < 48; ++x) {
          const size_t i = (static_cast<size_t>(y) * 48 + x) * 3;
          const bool greenFrame = y < 2 || y >= 38 || x < 2 || x >= 46;
          if (greenFrame) {
            ASSERT_EQ(full[i + 1], pass1[i + 1]) << y << "," << x;
          }
          const int colour = CfaColorAt(pattern, y + 2, x + 2);
          const bool colourFrame = y < 2 || y == 39 || x < 2 || x == 47;
          if (!(colour & 1) && colourFrame) {
            ASSERT_EQ(full[i + colour], f.at(y + 2, x + 2)) << y << "," << x;
          }
        }
    }
  }
}

TEST(DemosaicFrame, FrameOfPassFiveAveragesTheRawNeighbours) {
  // Raw red 1000 and 1001 alternating along rows, blue 3000 and 3003: frame greens get the pair means.
  RawFrame f = MakeFrame(40, 40, kCfaRggb, [](int y, int x) -> uint16_t {
    int colour = CfaColorAt(kCfaRggb, y, x);
    if (colour == 0) return (x / 2) % 2 ? 1001 : 1000;
    if (colour == 2) return (y / 2) % 2 ? 3003 : 3000;
    return 2000;
  });
  std::vector<uint16_t> rgb = RunOnBands(f, DemosaicVariant::kA, DemosaicForm::kStage, 0, 4095);
  // Raw (2, 3) is the first inner row, a green pixel in a red row: red from W/E, blue from N/S.
  const uint16_t* px = &rgb[(0 * 40 + 1) * 3];
  EXPECT_EQ(px[0], 1000);  // (1000 + 1001) / 2 truncated
  EXPECT_EQ(px[2], 3001);  // (3003 + 3000) / 2 truncated: the raw row above the inner area enters
}

// ---- Determinism and band layouts ----

std::set<int> SeamRows(int innerHeight, int threads) {
  std::vector<int32_t> ends = Bands(innerHeight, threads);
  std::set<int> rows;
  for (size_t i = 0; i + 1 < ends.size(); ++i) rows.insert(ends[i] - 2);  // inner row index of a band start
  return rows;
}

TEST(DemosaicDeterminism, RepeatedRunsAreIdentical) {
  RawFrame f = MakeFrame(96, 600, kCfaGrbg, NoiseFill(21, 4096));
  for (auto variant : {DemosaicVariant::kA, DemosaicVariant::kB}) {
    std::vector<uint16_t> first = RunOnBands(f, variant, DemosaicForm::kStage, 8, 4095);
    for (int run = 0; run < 5; ++run) {
      ASSERT_EQ(RunOnBands(f, variant, DemosaicForm::kStage, 8, 4095), first) << "run " << run;
    }
  }
}

TEST(DemosaicDeterminism, BandLayoutsDifferOnlyNearSeams) {
  // Green passes 2 and 3 read across a seam the previous pass's values; inside a band they work in place.
  // A difference starts at a band's first row; the in-place chain carries it a few rows further down until
  // truncation absorbs it, and the later passes spread it by at most four rows either way.
  const int h = 600;
  RawFrame f = MakeFrame(96, h, kCfaRggb, NoiseFill(33, 4096));
  for (auto variant : {DemosaicVariant::kA, DemosaicVariant::kB}) {
    std::vector<uint16_t> one = RunOnBands(f, variant, DemosaicForm::kStage, 0, 4095);
    for (int threads : {3, 5, 8}) {
      std::vector<uint16_t> banded = RunOnBands(f, variant, DemosaicForm::kStage, threads, 4095);
      std::set<int> seams = SeamRows(h, threads);
      int differingRows = 0;
      for (int y = 0; y < h; ++y) {
        bool differs = !std::equal(one.begin() + y * 96 * 3, one.begin() + (y + 1) * 96 * 3, banded.begin() + y * 96 * 3);
        if (!differs) continue;
        ++differingRows;
        bool nearSeam = false;
        for (int s : seams) nearSeam = nearSeam || (y >= s - 4 && y <= s + 12);
        EXPECT_TRUE(nearSeam) << "row " << y << " with " << threads << " threads";
      }
      EXPECT_GT(differingRows, 0);  // the seams do show: a single band reads this pass's row above
    }
  }
}

TEST(DemosaicDeterminism, BandsWhoseThreadsCannotStartRunOnTheOthers) {
  RawFrame f = MakeFrame(64, 400, kCfaBggr, NoiseFill(17, 4096));
  const std::vector<uint16_t> expected = RunOnBands(f, DemosaicVariant::kA, DemosaicForm::kStage, 8, 4095);
  for (int started : {0, 1, 3}) {
    const ScopedFault limit(FaultPoint::kThreadStart, started);
    EXPECT_EQ(RunOnBands(f, DemosaicVariant::kA, DemosaicForm::kStage, 8, 4095), expected)
        << started << " threads started";
  }
}

// ---- The grouped passes at every vector level against the per-pixel reference ----
//
// The grouped passes perform each pixel's single-precision operations in the per-pixel order (no fused
// multiply-add, the same comparisons for min, max and NaN), with exact division: the image is the
// reference's to the bit, at every level and band layout.

// Frames that reach every path: each pattern phase (odd margins shift it), row tails of every length from
// inner widths down to one pixel, noise over the full range against a low and the full white level (clamps),
// and black and saturated patches (the early and flat branches of pass 1).
struct LevelFrame {
  uint32_t pattern;
  int width, margin;
  RawFrame frame;
};

std::vector<LevelFrame> LevelFrames() {
  const auto noise = NoiseFill(7, 65536);
  auto patches = [noise](int y, int x) -> uint16_t {
    const int cell = (y / 6 + x / 5) % 4;
    return cell == 0 ? 0 : cell == 1 ? 65535 : noise(y, x);
  };
  std::vector<LevelFrame> frames;
  for (uint32_t pattern : kPatterns)
    for (int width : {1, 2, 3, 6, 9, 32, 37, 46, 53, 64, 79})
      for (int margin : {2, 3})
        frames.push_back(
            {pattern, width, margin, MakeFrame(width, 100, pattern, (width & 1) ? noise : patches, margin)});
  return frames;
}

std::string Describe(const LevelFrame& f, DemosaicVariant variant, uint16_t white) {
  std::ostringstream s;
  s << std::hex << f.pattern << std::dec << " width " << f.width << " margin " << f.margin << " variant "
    << (variant == DemosaicVariant::kA ? "A" : "B") << " white " << white;
  return s.str();
}

TEST(DemosaicLevels, EachGroupedPassGivesThePerPixelResult) {
  using Pass = void (*)(const DemosaicBand&);
  struct Step {
    const char* name;
    Pass grouped[2];   // variant A, B
    Pass perPixel[2];  // the per-pixel pass that brings the plane to this step, variant A, B
  };
  const Step steps[] = {
      {"pass 1", {DemosaicPass1A, DemosaicPass1B}, {ReferencePass1A, ReferencePass1B}},
      {"pass 2", {DemosaicPass2, DemosaicPass2}, {ReferencePass2, ReferencePass2}},
      {"pass 3", {DemosaicPass3A, DemosaicPass3B}, {ReferencePass3A, ReferencePass3B}},
  };
  for (const LevelFrame& lf : LevelFrames()) {
    const RawFrame& f = lf.frame;
    DemosaicBand b = MakeDemosaicTemplate(f.width, f.height, f.crop[0], f.crop[1], f.crop[2], f.crop[3], f.pattern);
    std::vector<uint16_t> colourRows(static_cast<size_t>(DemosaicColourScratchLength(b.mInnerWidth)));
    b.mRawPlane = f.samples.data();
    b.mColourRows = colourRows.data();
    for (auto variant : {DemosaicVariant::kA, DemosaicVariant::kB}) {
      const int v = variant == DemosaicVariant::kA ? 0 : 1;
      for (uint16_t white : {uint16_t(4095), uint16_t(65535)}) {
        b.mWhiteLevel = white;
        // The plane as the per-pixel passes leave it before each step. It starts zeroed: grouped pass 1 writes
        // whole pixels, the channels that passes 4 and 5 fill as 0, where the per-pixel pass leaves them.
        std::vector<uint16_t> reference(static_cast<size_t>(b.mInnerWidth) * b.mInnerHeight * 3, 0);
        for (const Step& step : steps) {
          const std::vector<uint16_t> before = reference;
          b.mRgb16Plane = reference.data();
          step.perPixel[v](b);
          AtEveryVectorLevel([&] {
            std::vector<uint16_t> grouped = before;
            b.mRgb16Plane = grouped.data();
            step.grouped[v](b);
            ASSERT_EQ(grouped, reference) << step.name << ", " << Describe(lf, variant, white);
          });
          if (HasFatalFailure()) return;
        }
        // Passes 4 to 6: the grouped form runs them as one round.
        const std::vector<uint16_t> before = reference;
        b.mRgb16Plane = reference.data();
        ReferencePass4(b);
        ReferencePass5(b);
        ReferencePass6(b);
        AtEveryVectorLevel([&] {
          std::vector<uint16_t> grouped = before;
          b.mRgb16Plane = grouped.data();
          DemosaicColourPasses(b);
          ASSERT_EQ(grouped, reference) << "passes 4 to 6, " << Describe(lf, variant, white);
        });
        if (HasFatalFailure()) return;
      }
    }
  }
}

TEST(DemosaicLevels, GroupedImageIsThePerPixelImageOnEveryBandLayout) {
  // Three bands: across the seams the green passes read the seam copies and the colour round computes its
  // neighbours' rows again (the pass-by-pass test has the whole image as one band). The white levels take
  // turns by frame and variant.
  int turn = 0;
  for (const LevelFrame& lf : LevelFrames()) {
    ++turn;
    for (auto variant : {DemosaicVariant::kA, DemosaicVariant::kB}) {
      const uint16_t white = (turn + (variant == DemosaicVariant::kB)) % 2 ? 4095 : 65535;
      const std::vector<uint16_t> reference = RunOnBands(lf.frame, variant, DemosaicForm::kReference, 3, white);
      AtEveryVectorLevel([&] {
        ASSERT_EQ(RunOnBands(lf.frame, variant, DemosaicForm::kStage, 3, white), reference)
            << Describe(lf, variant, white);
      });
      if (HasFatalFailure()) return;
    }
  }
}

TEST(DemosaicLevels, PiecesOfABandGiveTheBandsImage) {
  // The rounds run a band a piece of rows at a time, so that a cancel is noticed between pieces: across a
  // piece's edges the green passes read the plane as one run over the band reads it, and the colour round
  // computes the rows it reads again, whatever the pieces.
  int turn = 0;
  for (const LevelFrame& lf : LevelFrames()) {
    if (++turn % 4 != 0) continue;  // a quarter of the frames: every pattern, width and margin turns up
    const RawFrame& f = lf.frame;
    DemosaicBand tmpl = MakeDemosaicTemplate(f.width, f.height, f.crop[0], f.crop[1], f.crop[2], f.crop[3], f.pattern);
    tmpl.mRawPlane = f.samples.data();
    tmpl.mWhiteLevel = 4095;
    int count = 0;
    ASSERT_TRUE(DivideDemosaicBands(tmpl, 3, &count, nullptr, 0));
    std::vector<int32_t> ends(static_cast<size_t>(count));
    DivideDemosaicBands(tmpl, 3, &count, ends.data(), count);
    for (auto variant : {DemosaicVariant::kA, DemosaicVariant::kB}) {
      const bool a = variant == DemosaicVariant::kA;
      const DemosaicPass rounds[] = {a ? DemosaicPass1A : DemosaicPass1B, DemosaicPass2,
                                     a ? DemosaicPass3A : DemosaicPass3B, DemosaicColourPasses};
      auto run = [&](int pieceRows) {
        std::vector<uint16_t> rgb(static_cast<size_t>(tmpl.mInnerWidth) * tmpl.mInnerHeight * 3, 0);
        DemosaicBand band = tmpl;
        band.mRgb16Plane = rgb.data();
        EXPECT_EQ(RunDemosaicRoundsOnBands(rounds, 4, band, ends.data(), count, pieceRows), 0);
        return rgb;
      };
      AtEveryVectorLevel([&] {
        const std::vector<uint16_t> whole = run(0);
        for (int pieceRows : {1, 2, 3, 7}) {
          ASSERT_EQ(run(pieceRows), whole) << Describe(lf, variant, 4095) << ", pieces of " << pieceRows << " rows";
        }
      });
      if (HasFatalFailure()) return;
    }
  }
}

TEST(DemosaicLevels, TheStageGivesTheSameImageAtEveryLevel) {
  // Through the stage itself, on the stage's band layout, with natural-looking detail.
  RawFrame f = MakeFrame(250, 300, kCfaGbrg, NoiseFill(5, 4096));
  for (int y = 0; y < f.height; ++y)
    for (int x = 0; x < f.width / 2; ++x) f.at(y, x) = static_cast<uint16_t>((y * 7 + x * 3) % 4096);
  for (int type : {0, 1}) {
    const std::vector<uint16_t> reference =
        RunOnBands(f, type == 1 ? DemosaicVariant::kB : DemosaicVariant::kA, DemosaicForm::kReference,
                   StageThreadCount(), 4095);
    AtEveryVectorLevel([&] {
      ContextHolder h(f, 4095);
      ASSERT_EQ(DemosaicRawImage(&h.ctx, type), 0);
      EXPECT_EQ(h.Rgb(), reference) << "variant " << type;
    });
  }
}

}  // namespace
