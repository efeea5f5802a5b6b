// The adaptive Wiener filter (windows and anchors, the noise estimate written back, the 2^-23 copy rule,
// flat areas) and the two whole-plane Wiener functions with their areas, frames and blends.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <tuple>
#include <utility>
#include <vector>

#include "TiledFilterTestPlanes.h"
#include "platform/AlignedAlloc.h"
#include "platform/FilterOps.h"
#include "process/WienerFilters.h"
#include "support/ProcessorLimit.h"
#include "support/VectorLevels.h"

namespace {

// The Wiener filter of the area (x0, y0, w, h) of p, written into a copy of the whole plane, in double.
// noise 0 is estimated and returned through *noise as the float the filter writes back.
std::vector<double> ReferenceWiener(const TestPlane& p, int x0, int y0, int w, int h, int mw, int mh, int ax,
                                    int ay, float* noise) {
  const int W = p.width();
  std::vector<double> out(static_cast<size_t>(W) * p.height());
  for (int y = 0; y < p.height(); ++y)
    for (int x = 0; x < W; ++x) out[static_cast<size_t>(y) * W + x] = p.at(x, y);
  double lo = 1e300, hi = -1e300;
  for (int y = y0 + ay - mh + 1; y <= y0 + h - 1 + ay; ++y)
    for (int x = x0 + ax - mw + 1; x <= x0 + w - 1 + ax; ++x) {
      lo = std::min<double>(lo, p.at(x, y));
      hi = std::max<double>(hi, p.at(x, y));
    }
  const double range = hi - lo;
  auto stats = [&](int x, int y, double* mean, double* variance) {
    double s = 0.0, q = 0.0;
    for (int j = 0; j < mh; ++j)
      for (int i = 0; i < mw; ++i) {
        const double v = p.at(x + ax - mw + 1 + i, y + ay - mh + 1 + j);
        s += v;
        q += v * v;
      }
    *mean = s / (mw * mh);
    *variance = q / (mw * mh) - *mean * *mean;
  };
  if (range == 0.0) return out;
  if (*noise == 0.0f) {
    double total = 0.0;
    for (int y = y0; y < y0 + h; ++y)
      for (int x = x0; x < x0 + w; ++x) {
        double m, v;
        stats(x, y, &m, &v);
        total += v;
      }
    *noise = static_cast<float>(total / (double(w) * h) / (range * range));
  }
  const double nu = *noise * range * range;
  if (nu * mw * mh < std::ldexp(1.0, -23)) return out;
  for (int y = y0; y < y0 + h; ++y)
    for (int x = x0; x < x0 + w; ++x) {
      double m, v;
      stats(x, y, &m, &v);
      const double big = std::max(v, nu);
      out[static_cast<size_t>(y) * W + x] = m + (big - nu) / big * (p.at(x, y) - m);
    }
  return out;
}

bool FrameUnchanged(const TestPlane& now, const TestPlane& before, int frame) {
  for (int y = 0; y < now.height(); ++y)
    for (int x = 0; x < now.width(); ++x) {
      const bool inFrame = x < frame || y < frame || x >= now.width() - frame || y >= now.height() - frame;
      if (inFrame && std::memcmp(&now.row(y)[x], &before.row(y)[x], sizeof(float)) != 0) return false;
    }
  return true;
}

// What WienerDenoisePlane should leave in the luma's area for a given noise (0 = estimated at the first
// filter and reused by the second).
std::vector<double> ExpectedDenoise(const TestPlane& luma, float noise) {
  const int w = luma.width() - 4, h = luma.height() - 4;
  const std::vector<double> up = ReferenceWiener(luma, 2, 2, w, h, 2, 2, 0, 0, &noise);
  const std::vector<double> down = ReferenceWiener(luma, 2, 2, w, h, 2, 2, 1, 1, &noise);
  std::vector<double> out(up.size());
  for (size_t i = 0; i < out.size(); ++i) out[i] = 0.5 * (up[i] + down[i]);
  // The frame keeps the input.
  for (int y = 0; y < luma.height(); ++y)
    for (int x = 0; x < luma.width(); ++x)
      if (x < 2 || y < 2 || x >= luma.width() - 2 || y >= luma.height() - 2)
        out[static_cast<size_t>(y) * luma.width() + x] = luma.at(x, y);
  return out;
}

float EstimateNoise(const TestPlane& luma) {
  float noise = 0.0f;
  ReferenceWiener(luma, 2, 2, luma.width() - 4, luma.height() - 4, 2, 2, 0, 0, &noise);
  return noise;
}

class WienerDenoiseTest : public ::testing::Test {
 protected:
  WienerDenoiseTest() : luma_(97, 61), original_(97, 61), s1_(97, 61), s2_(97, 61) {
    luma_.FillPicture(11);
    original_.CopyFrom(luma_);
  }
  TestPlane luma_, original_, s1_, s2_;
};

TEST_F(WienerDenoiseTest, BlendOneFiltersTheInteriorAndKeepsTheTwoPixelFrame) {
  ASSERT_EQ(WienerDenoisePlane(luma_.view(), s1_.view(), s2_.view(), 0.0f, 1.0f, 1.0f), 0);
  EXPECT_TRUE(FrameUnchanged(luma_, original_, 2));
  EXPECT_LT(MaxDifference(luma_, ExpectedDenoise(original_, 0.0f)), 1e-6);
  EXPECT_GT(MaxDifference(luma_, original_), 1e-3);  // it did filter
}

TEST_F(WienerDenoiseTest, BlendAQuarterMixesAQuarterFilteredWithThreeQuartersInput) {
  TestPlane full(97, 61);
  full.CopyFrom(luma_);
  ASSERT_EQ(WienerDenoisePlane(full.view(), s1_.view(), s2_.view(), 0.0f, 1.0f, 1.0f), 0);
  ASSERT_EQ(WienerDenoisePlane(luma_.view(), s1_.view(), s2_.view(), 0.0f, 0.25f, 1.0f), 0);
  EXPECT_TRUE(FrameUnchanged(luma_, original_, 2));
  double worst = 0.0;
  for (int y = 2; y < 59; ++y)
    for (int x = 2; x < 95; ++x)
      worst = std::max(worst, std::fabs(luma_.at(x, y) - (0.25 * full.at(x, y) + 0.75 * original_.at(x, y))));
  EXPECT_LT(worst, 1e-6);
}

TEST_F(WienerDenoiseTest, NoiseScaleScalesTheEstimatedNoisePower) {
  const float estimate = EstimateNoise(original_);
  ASSERT_GT(estimate, 0.0f);
  ASSERT_EQ(WienerDenoisePlane(luma_.view(), s1_.view(), s2_.view(), 0.0f, 1.0f, 0.25f), 0);
  EXPECT_LT(MaxDifference(luma_, ExpectedDenoise(original_, 0.25f * estimate)), 1e-6);
  TestPlane quarter(97, 61);
  quarter.CopyFrom(luma_);
  luma_.CopyFrom(original_);
  ASSERT_EQ(WienerDenoisePlane(luma_.view(), s1_.view(), s2_.view(), 0.0f, 1.0f, 1.0f), 0);
  EXPECT_LT(MaxDifference(luma_, ExpectedDenoise(original_, estimate)), 1e-6);
  EXPECT_GT(MaxDifference(luma_, quarter), 1e-4);
}

TEST_F(WienerDenoiseTest, AGivenNoiseIsUsedAsItStands) {
  ASSERT_EQ(WienerDenoisePlane(luma_.view(), s1_.view(), s2_.view(), 0.01f, 1.0f, 0.25f), 0);
  EXPECT_LT(MaxDifference(luma_, ExpectedDenoise(original_, 0.01f)), 1e-6);
}

TEST_F(WienerDenoiseTest, AFlatLumaStaysFlat) {
  luma_.Fill(0.42f);
  original_.CopyFrom(luma_);
  ASSERT_EQ(WienerDenoisePlane(luma_.view(), s1_.view(), s2_.view(), 0.0f, 1.0f, 0.25f), 0);
  EXPECT_EQ(MaxDifference(luma_, original_), 0.0);
  // A partial blend only rounds.
  ASSERT_EQ(WienerDenoisePlane(luma_.view(), s1_.view(), s2_.view(), 0.0f, 0.7f, 0.25f), 0);
  EXPECT_LT(MaxDifference(luma_, original_), 1e-7);
}

TEST_F(WienerDenoiseTest, FailuresLeaveTheLumaAsItWas) {
  // A noise level outside [0, 1): the kit's status, and no scratch contents reach the luma.
  EXPECT_EQ(WienerDenoisePlane(luma_.view(), s1_.view(), s2_.view(), 1.0f, 1.0f, 1.0f), kFilterNoiseRangeErr);
  EXPECT_EQ(WienerDenoisePlane(luma_.view(), s1_.view(), s2_.view(), -0.5f, 0.5f, 1.0f), kFilterNoiseRangeErr);
  // A scale that lifts the estimate beyond 1.
  EXPECT_EQ(WienerDenoisePlane(luma_.view(), s1_.view(), s2_.view(), 0.0f, 1.0f, 1.0e6f), kFilterNoiseRangeErr);
  EXPECT_EQ(MaxDifference(luma_, original_), 0.0);
  // Planes of different sizes.
  TestPlane other(96, 61);
  EXPECT_EQ(WienerDenoisePlane(luma_.view(), other.view(), s2_.view(), 0.0f, 1.0f, 1.0f), kFilterSizeErr);
  EXPECT_EQ(MaxDifference(luma_, original_), 0.0);
}

TEST(WienerDenoiseAllFrame, PlanesOfFourPixelsOrFewerAcrossOrDownStayAsTheyAre) {
  // Images of a few pixels across or down are converted: their luma has no area inside the frame to smooth.
  for (auto [width, height] : {std::pair{4, 9}, std::pair{9, 4}, std::pair{1, 1}, std::pair{4, 4000}}) {
    SCOPED_TRACE(testing::Message() << width << " x " << height);
    TestPlane luma(width, height), a(width, height), b(width, height);
    luma.FillPicture(3);
    TestPlane original(width, height);
    original.FillPicture(3);
    EXPECT_EQ(WienerDenoisePlane(luma.view(), a.view(), b.view(), 0.0f, 1.0f, 0.5f), 0);
    EXPECT_EQ(MaxDifference(luma, original), 0.0);
  }
}

// ---------------------------------------------------------------------------------------------------------

TEST(WienerFilterPlaneTest, WindowFourOnTenByTenFiltersOnlyTheCentre) {
  TestPlane a(10, 10), d(10, 10);
  a.FillPicture(12);
  d.Fill(-1.0f);
  ASSERT_EQ(WienerFilterPlane(a.view(), d.view(), 4, 0.0f), 0);
  float noise = 0.0f;
  // Anchor (1, 1) of a 4 x 4 window: two pixels before and one after.
  const std::vector<double> expected = ReferenceWiener(a, 4, 4, 2, 2, 4, 4, 1, 1, &noise);
  for (int y = 0; y < 10; ++y)
    for (int x = 0; x < 10; ++x) {
      const bool centre = x >= 4 && x <= 5 && y >= 4 && y <= 5;
      if (centre)
        EXPECT_NEAR(d.at(x, y), expected[y * 10 + x], 1e-6) << x << "," << y;
      else
        EXPECT_EQ(d.at(x, y), a.at(x, y)) << x << "," << y;
    }
}

TEST(WienerFilterPlaneTest, CentredWindowOverTheInterior) {
  for (int r : {3, 5, 6}) {
    TestPlane a(60, 41), d(60, 41);
    a.FillPicture(13);
    ASSERT_EQ(WienerFilterPlane(a.view(), d.view(), r, 0.0f), 0);
    float noise = 0.0f;
    const int anchor = (r - 1) / 2;
    EXPECT_LT(MaxDifference(d, ReferenceWiener(a, r, r, 60 - 2 * r, 41 - 2 * r, r, r, anchor, anchor, &noise)), 1e-6)
        << r;
    EXPECT_TRUE(FrameUnchanged(d, a, r));
  }
}

TEST(WienerFilterPlaneTest, Failures) {
  TestPlane a(10, 10), d(10, 10);
  a.FillPicture(14);
  d.Fill(0.5f);
  EXPECT_EQ(WienerFilterPlane(a.view(), d.view(), 0, 0.0f), kFilterMaskSizeErr);
  EXPECT_EQ(d.at(3, 3), 0.5f);
  EXPECT_EQ(WienerFilterPlane(a.view(), d.view(), 3, 1.5f), kFilterNoiseRangeErr);
  EXPECT_EQ(WienerFilterPlane(a.view(), d.view(), 3, std::numeric_limits<float>::quiet_NaN()),
            kFilterNoiseRangeErr);
}

TEST(WienerFilterPlaneTest, APlaneThatIsAllFrameIsCopied) {
  for (auto [width, height, r] : {std::tuple{10, 10, 5}, std::tuple{6, 40, 3}, std::tuple{40, 8, 4},
                                  std::tuple{1, 1, 3}}) {
    SCOPED_TRACE(testing::Message() << width << " x " << height << ", r " << r);
    TestPlane a(width, height), d(width, height);
    a.FillPicture(14);
    d.Fill(0.5f);
    EXPECT_EQ(WienerFilterPlane(a.view(), d.view(), r, 0.0f), 0);
    EXPECT_EQ(MaxDifference(d, a), 0.0);
  }
}

// ---------------------------------------------------------------------------------------------------------
// Rows on several threads: the bits of the primitive run on one.

bool SameBits(const TestPlane& a, const TestPlane& b) {
  for (int y = 0; y < a.height(); ++y)
    if (std::memcmp(a.row(y), b.row(y), sizeof(float) * a.width()) != 0) return false;
  return true;
}

PlaneView InnerOf(const TestPlane& p, int frame) {
  PlaneView v = p.view();
  v.data = PlaneRow<float>(v, frame) + frame;
  v.width -= 2 * frame;
  v.height -= 2 * frame;
  return v;
}

// WienerDenoisePlane's steps as single-threaded primitive calls.
void SerialDenoise(TestPlane& luma, TestPlane& s1, TestPlane& s2, float noise, float blend, float noiseScale) {
  int bytes = 0;
  ASSERT_EQ(WienerFilterBufferSize(luma.width() - 4, luma.height() - 4, 2, 2, &bytes), 0);
  void* work = AlignedAlloc64(bytes);
  const PlaneView l = InnerOf(luma, 2), a1 = InnerOf(s1, 2), a2 = InnerOf(s2, 2);
  if (noise == 0.0f && noiseScale != 1.0f) {
    ASSERT_EQ(WienerFilter32f(l, a1, 2, 2, 0, 0, &noise, work), 0);
    noise *= noiseScale;
  }
  ASSERT_EQ(WienerFilter32f(l, a1, 2, 2, 0, 0, &noise, work), 0);
  ASSERT_EQ(WienerFilter32f(l, a2, 2, 2, 1, 1, &noise, work), 0);
  AlignedFree64(work);
  ASSERT_EQ(AddInPlace32f(a1, a2), 0);
  if (blend == 1.0f) {
    ASSERT_EQ(MultiplyConst32f(a2, 0.5f, l), 0);
  } else {
    ASSERT_EQ(MultiplyConst32f(a2, 0.5f, a2), 0);
    ASSERT_EQ(BlendInPlace32f(a2, blend, l), 0);
  }
}

TEST(WienerThreadsTest, EveryStageThreadCountGivesTheBitsOfOneThread) {
  struct Case {
    float noise, blend, noiseScale;
  };
  const Case cases[] = {{0.0f, 1.0f, 1.0f}, {0.0f, 0.6f, 0.25f}, {0.004f, 0.3f, 0.5f}};
  for (int threads : {1, 2, 3, 0}) {
    ProcessorLimit limit(threads);
    for (const Case& c : cases) {
      SCOPED_TRACE(::testing::Message() << threads << " threads, noise " << c.noise << ", blend " << c.blend);
      // More rows than one estimate chunk times the threads, and odd widths: within one block of columns, and
      // over two block seams with one ragged column after the last.
      for (const int width : {157, static_cast<int>(2 * kWienerBlockColumns) + 5}) {
        TestPlane luma(width, 211), s1(width, 211), s2(width, 211), expected(width, 211), e1(width, 211),
            e2(width, 211);
        luma.FillPicture(21);
        expected.CopyFrom(luma);
        SerialDenoise(expected, e1, e2, c.noise, c.blend, c.noiseScale);
        ASSERT_EQ(WienerDenoisePlane(luma.view(), s1.view(), s2.view(), c.noise, c.blend, c.noiseScale), 0);
        EXPECT_TRUE(SameBits(luma, expected)) << width;
      }
    }
    for (int r : {3, 4, 7}) {
      SCOPED_TRACE(::testing::Message() << threads << " threads, window " << r);
      TestPlane a(203, 149), d(203, 149), expected(203, 149);
      a.FillPicture(22);
      expected.CopyFrom(a);
      int bytes = 0;
      ASSERT_EQ(WienerFilterBufferSize(203 - 2 * r, 149 - 2 * r, r, r, &bytes), 0);
      void* work = AlignedAlloc64(bytes);
      float noise = 0.0f;
      const int anchor = (r - 1) / 2;
      ASSERT_EQ(WienerFilter32f(InnerOf(a, r), InnerOf(expected, r), r, r, anchor, anchor, &noise, work), 0);
      AlignedFree64(work);
      ASSERT_EQ(WienerFilterPlane(a.view(), d.view(), r, 0.0f), 0);
      EXPECT_TRUE(SameBits(d, expected));
    }
  }
}

// A flat luma with one other value that only the windows of one side read (up and left of the first pixel,
// down and right of the last): one filter sees a range, the other copies; and a faint checker whose
// noise power copies both areas.
TEST(WienerThreadsTest, FiltersThatCopyGiveTheBitsOfTheStepsOneAfterTheOther) {
  for (int variant = 0; variant < 3; ++variant) {
    SCOPED_TRACE(::testing::Message() << "variant " << variant);
    TestPlane luma(41, 37), s1(41, 37), s2(41, 37), expected(41, 37), e1(41, 37), e2(41, 37);
    luma.Fill(0.5f);
    if (variant == 0) luma.at(1, 1) = 0.75f;
    if (variant == 1) luma.at(39, 35) = 0.25f;
    if (variant == 2)
      for (int y = 0; y < 37; ++y)
        for (int x = 0; x < 41; ++x) luma.at(x, y) = ((x + y) & 1) ? 0.5f : 0.5f + 1.0f / 65536;
    expected.CopyFrom(luma);
    const float noise = variant == 2 ? 1e-12f : 0.0f;
    SerialDenoise(expected, e1, e2, noise, 0.7f, 1.0f);
    ASSERT_EQ(WienerDenoisePlane(luma.view(), s1.view(), s2.view(), noise, 0.7f, 1.0f), 0);
    EXPECT_TRUE(SameBits(luma, expected));
  }
}

// ---------------------------------------------------------------------------------------------------------
// The primitive itself.

class WienerPrimitiveTest : public ::testing::Test {
 protected:
  WienerPrimitiveTest() : src_(40, 30), dst_(40, 30) {
    int bytes = 0;
    EXPECT_EQ(WienerFilterBufferSize(36, 26, 2, 2, &bytes), 0);
    work_ = AlignedAlloc64(bytes);
  }
  ~WienerPrimitiveTest() override { AlignedFree64(work_); }
  PlaneView Area(const TestPlane& p) const {
    PlaneView v = p.view();
    v.data = PlaneRow<float>(v, 2) + 2;
    v.width = 36;
    v.height = 26;
    return v;
  }
  int Run(float* noise) { return WienerFilter32f(Area(src_), Area(dst_), 2, 2, 0, 0, noise, work_); }
  TestPlane src_, dst_;
  void* work_ = nullptr;
};

TEST_F(WienerPrimitiveTest, TheEstimatedNoiseIsWrittenBack) {
  src_.FillPicture(15);
  float noise = 0.0f, expected = 0.0f;
  ASSERT_EQ(Run(&noise), 0);
  ReferenceWiener(src_, 2, 2, 36, 26, 2, 2, 0, 0, &expected);
  EXPECT_GT(noise, 0.0f);
  EXPECT_NEAR(noise, expected, 1e-6 * expected);
  // A given noise is left as it is.
  float given = 0.02f;
  ASSERT_EQ(Run(&given), 0);
  EXPECT_EQ(given, 0.02f);
}

TEST_F(WienerPrimitiveTest, NoisePowerBelowTwoToMinus23TimesTheWindowCopiesTheSource) {
  // Values 0.5 with a faint checker, and 0 and 1 among the pixels read, so the value range is exactly 1.
  for (int y = 0; y < 30; ++y)
    for (int x = 0; x < 40; ++x) src_.at(x, y) = ((x + y) & 1) ? 0.5001f : 0.5f;
  src_.at(1, 1) = 0.0f;
  src_.at(37, 27) = 1.0f;  // the last pixel that the up-left windows read
  // The noise power x 4 window pixels: just below 2^-23 the area is copied bit for bit.
  float noise = std::nextafter(std::ldexp(1.0f, -25), 0.0f);
  ASSERT_EQ(Run(&noise), 0);
  for (int y = 2; y < 28; ++y)
    for (int x = 2; x < 38; ++x) ASSERT_EQ(dst_.at(x, y), src_.at(x, y));
  // At 2^-23 the faint windows (variance far below the noise) become their means.
  noise = std::ldexp(1.0f, -25);
  ASSERT_EQ(Run(&noise), 0);
  EXPECT_NEAR(dst_.at(10, 10), 0.50005f, 1e-6);
}

TEST_F(WienerPrimitiveTest, AnAreaOfOneValueIsCopiedAndItsEstimateIsZero) {
  src_.Fill(0.25f);
  dst_.Fill(-1.0f);
  float noise = 0.0f;
  ASSERT_EQ(Run(&noise), 0);
  EXPECT_EQ(noise, 0.0f);
  for (int y = 2; y < 28; ++y)
    for (int x = 2; x < 38; ++x) ASSERT_EQ(dst_.at(x, y), 0.25f);
  EXPECT_EQ(dst_.at(0, 0), -1.0f);  // outside the area nothing is written
}

// The extremes of the rows read, taken a vector at a time, against one value at a time: rows of every
// length around the lane count, with NaN (never taken), infinities, signed zeros and the extremes in the
// last, ragged values.
TEST(WienerRangeTest, ExtremesAreThoseOfOneValueAtATime) {
  AtEveryVectorLevel([] {
    const float nan = std::numeric_limits<float>::quiet_NaN(), inf = std::numeric_limits<float>::infinity();
    for (int width = 1; width <= 27; ++width) {
      for (int pattern = 0; pattern < 4; ++pattern) {
        TestPlane p(width, 3);
        for (int y = 0; y < 3; ++y)
          for (int x = 0; x < width; ++x) p.at(x, y) = std::sin(0.7f * static_cast<float>(x * 3 + y)) * 0.25f;
        if (pattern == 1) p.at(width - 1, 2) = nan;
        if (pattern == 2) {
          p.at(0, 0) = nan;
          p.at(width - 1, 1) = -inf;
          p.at(width / 2, 2) = 7.0f;
        }
        if (pattern == 3) p.Fill(-0.0f);
        float lo = inf, hi = -inf, expectedLo = inf, expectedHi = -inf;
        WienerRangeRows32f(p.view(), 1, 0, 0, 3, &lo, &hi);
        for (int y = 0; y < 3; ++y)
          for (int x = 0; x < width; ++x) {
            expectedLo = std::min(expectedLo, p.at(x, y));
            expectedHi = std::max(expectedHi, p.at(x, y));
          }
        SCOPED_TRACE(testing::Message() << "width " << width << ", pattern " << pattern);
        EXPECT_EQ(lo, expectedLo);  // equal as numbers: a zero's sign may differ
        EXPECT_EQ(hi, expectedHi);
        EXPECT_FALSE(std::isnan(lo) || std::isnan(hi));
      }
    }
  });
}

// The bits of the filter against its sums written out in their order: each column's sum over the window's
// rows from 0 + the top one, then each window's sum over its columns from 0 + the left one, divided by the
// pixel count (a power of two by its reciprocal). Windows taller than a group of rows included, and rows over
// block seams (the statistics are taken a block of columns at a time). The estimate of the noise is held
// against the variances added in row order.
TEST(WienerOrderTest, WindowSumsAreTakenInTheirFixedOrder) {
  struct Case {
    int mw, mh, w;
  };
  const int seams = static_cast<int>(2 * kWienerBlockColumns) + 3;
  AtEveryVectorLevel([&] {
    for (const Case c : {Case{2, 2, 37}, Case{3, 3, 37}, Case{5, 4, 37}, Case{4, 17, 37}, Case{19, 21, 37},
                         Case{2, 2, seams}, Case{3, 3, seams}, Case{7, 5, seams}}) {
      SCOPED_TRACE(::testing::Message() << c.mw << " x " << c.mh << ", width " << c.w);
      const int frame = std::max(c.mw, c.mh), W = c.w + 2 * frame, H = 23 + 2 * frame;
      TestPlane src(W, H), dst(W, H);
      src.FillPicture(7);
      const int ax = (c.mw - 1) / 2, ay = (c.mh - 1) / 2, w = W - 2 * frame, h = H - 2 * frame;
      auto area = [&](const TestPlane& p) { return InnerOf(p, frame); };
      int bytes = 0;
      ASSERT_EQ(WienerFilterBufferSize(w, h, c.mw, c.mh, &bytes), 0);
      void* work = AlignedAlloc64(bytes);
      float noise = 0.003f;
      ASSERT_EQ(WienerFilter32f(area(src), area(dst), c.mw, c.mh, ax, ay, &noise, work), 0);
      AlignedFree64(work);
      float lo = std::numeric_limits<float>::infinity(), hi = -lo;
      for (int y = frame + ay - c.mh + 1; y < frame + h + ay; ++y)
        for (int x = frame + ax - c.mw + 1; x < frame + w + ax; ++x) {
          lo = std::min(lo, src.at(x, y));
          hi = std::max(hi, src.at(x, y));
        }
      const double range = static_cast<double>(hi) - static_cast<double>(lo);
      const double nu = static_cast<double>(noise) * range * range;
      const double count = static_cast<double>(c.mw) * c.mh;
      const bool power = (c.mw * c.mh & (c.mw * c.mh - 1)) == 0;
      auto stats = [&](int x, int y, double* mean, double* variance) {
        double m = 0.0, q = 0.0;
        for (int i = 0; i < c.mw; ++i) {
          const int sx = frame + x + ax - c.mw + 1 + i;
          double cs = 0.0, cq = 0.0;
          for (int j = 0; j < c.mh; ++j) {
            const double v = src.at(sx, frame + y + ay - c.mh + 1 + j);
            cs = cs + v;
            cq = cq + v * v;
          }
          m = m + cs;
          q = q + cq;
        }
        m = power ? m * (1.0 / count) : m / count;
        *mean = m;
        *variance = (power ? q * (1.0 / count) : q / count) - m * m;
      };
      double total = 0.0;
      for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
          double m = 0.0, variance = 0.0;
          stats(x, y, &m, &variance);
          total = total + variance;
          const double v = std::max(variance, nu);
          const float expected =
              static_cast<float>(m + (v - nu) / v * (static_cast<double>(src.at(frame + x, frame + y)) - m));
          ASSERT_EQ(std::memcmp(&expected, &dst.at(frame + x, frame + y), sizeof(float)), 0) << x << "," << y;
        }
      float estimate = 0.0f;
      work = AlignedAlloc64(bytes);
      ASSERT_EQ(WienerFilter32f(area(src), area(dst), c.mw, c.mh, ax, ay, &estimate, work), 0);
      AlignedFree64(work);
      const float expected = static_cast<float>(total / (static_cast<double>(w) * h) / (range * range));
      EXPECT_EQ(std::memcmp(&estimate, &expected, sizeof(float)), 0) << estimate << " " << expected;
    }
  });
}

TEST_F(WienerPrimitiveTest, RefusedArguments) {
  float noise = 0.0f;
  EXPECT_EQ(WienerFilter32f(Area(src_), Area(dst_), 2, 2, 0, 0, &noise, nullptr), kFilterNullPtrErr);
  EXPECT_EQ(WienerFilter32f(Area(src_), Area(dst_), 2, 2, 2, 0, &noise, work_), kFilterMaskSizeErr);
  EXPECT_EQ(WienerFilter32f(Area(src_), Area(dst_), 0, 2, 0, 0, &noise, work_), kFilterMaskSizeErr);
  noise = 1.0f;
  EXPECT_EQ(WienerFilter32f(Area(src_), Area(dst_), 2, 2, 0, 0, &noise, work_), kFilterNoiseRangeErr);
  int bytes = 0;
  EXPECT_EQ(WienerFilterBufferSize(0, 5, 2, 2, &bytes), kFilterSizeErr);
  EXPECT_EQ(WienerFilterBufferSize(5, 5, 0, 2, &bytes), kFilterMaskSizeErr);
}

}  // namespace
