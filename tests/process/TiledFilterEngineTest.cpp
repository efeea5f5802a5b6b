// The four tiled engines against direct whole-plane computations of the same filters (edges replicated),
// their independence of the thread count, flat planes, the deconvolution's small-denominator guard, the
// bilateral filter's exponent cut, the vectorised paths against their references, and the failures.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "TiledFilterTestPlanes.h"
#include "platform/FaultPoints.h"
#include "platform/FilterOps.h"
#include "platform/FilterOpsLanes.h"
#include "platform/ParallelFor.h"
#include "platform/Processors.h"
#include "process/TiledFilters.h"
#include "support/VectorLevels.h"

namespace {

std::vector<float> GaussianKernel3(double sigma) {
  const double edge = std::exp(-1.0 / (2.0 * sigma * sigma)), corner = std::exp(-1.0 / (sigma * sigma));
  const double sum = 1.0 + 4.0 * edge + 4.0 * corner;
  const float c = static_cast<float>(1.0 / sum), e = static_cast<float>(edge / sum),
              k = static_cast<float>(corner / sum);
  return {k, e, k, e, c, e, k, e, k};
}

std::vector<float> GaussianKernel5() {
  const double t[5] = {0.023758671, 0.23047373, 0.49153513, 0.23047373, 0.023758671};
  std::vector<float> k(25);
  for (int j = 0; j < 5; ++j)
    for (int i = 0; i < 5; ++i) k[j * 5 + i] = static_cast<float>(t[j] * t[i]);
  return k;
}

// ---------------------------------------------------------------------------------------------------------
// Direct references over the whole plane, in double, reading beyond the edges by replication.

std::vector<double> ReferenceGaussian(const TestPlane& p, int n, double sigma) {
  const int h = n / 2, W = p.width(), H = p.height();
  std::vector<double> w(n);
  double sum = 0.0;
  for (int i = -h; i <= h; ++i) sum += w[i + h] = std::exp(-double(i) * i / (2.0 * sigma * sigma));
  for (double& v : w) v /= sum;
  std::vector<double> across(static_cast<size_t>(W) * H), out(across.size());
  for (int y = 0; y < H; ++y)
    for (int x = 0; x < W; ++x) {
      double s = 0.0;
      for (int i = -h; i <= h; ++i) s += w[i + h] * p.clamped(x + i, y);
      across[static_cast<size_t>(y) * W + x] = s;
    }
  for (int y = 0; y < H; ++y)
    for (int x = 0; x < W; ++x) {
      double s = 0.0;
      for (int i = -h; i <= h; ++i) s += w[i + h] * across[static_cast<size_t>(std::clamp(y + i, 0, H - 1)) * W + x];
      out[static_cast<size_t>(y) * W + x] = s;
    }
  return out;
}

std::vector<double> ReferenceBilateral(const TestPlane& p, double size, double valueVariance) {
  const int k = std::max(3, static_cast<int>(size)), r = k / 2 + 1, W = p.width(), H = p.height();
  std::vector<double> out(static_cast<size_t>(W) * H);
  for (int y = 0; y < H; ++y)
    for (int x = 0; x < W; ++x) {
      const double v = p.at(x, y);
      double num = 0.0, den = 0.0;
      for (int dy = -r; dy <= r; ++dy)
        for (int dx = -r; dx <= r; ++dx) {
          const int d2 = dx * dx + dy * dy;
          if (d2 > r * r || -d2 / (2.0 * size) < -25.0) continue;
          const double q = p.clamped(x + dx, y + dy);
          const double w = std::exp(-d2 / (2.0 * size)) * std::exp(-(q - v) * (q - v) / (2.0 * valueVariance));
          num += w * q;
          den += w;
        }
      out[static_cast<size_t>(y) * W + x] = num / den;
    }
  return out;
}

std::vector<double> ReferenceDetailBlend(const TestPlane& p, const std::vector<float>& K, int kw, int kh,
                                         double amount) {
  const int W = p.width(), H = p.height();
  std::vector<double> out(static_cast<size_t>(W) * H);
  for (int y = 0; y < H; ++y)
    for (int x = 0; x < W; ++x) {
      double t = 0.0;
      for (int j = 0; j < kh; ++j)
        for (int i = 0; i < kw; ++i) t += K[j * kw + i] * p.clamped(x + kw / 2 - i, y + kh / 2 - j);
      const double a = p.at(x, y);
      const double d = std::clamp(0.5 + amount * (a - t), 0.0, 1.0);
      out[static_cast<size_t>(y) * W + x] = d <= 0.5 ? 2.0 * a * d : 1.0 - 2.0 * (1.0 - a) * (1.0 - d);
    }
  return out;
}

// Richardson-Lucy over the plane extended by b replicated pixels, on the first (W + 2b - k) x (H + 2b - k)
// pixels of that extension with zeros outside: what the engine computes when the plane is one tile.
std::vector<double> ReferenceDeconvolution(const TestPlane& p, const std::vector<float>& K, int k, int iterations,
                                           int b) {
  const int W = p.width(), H = p.height(), AW = W + 2 * b - k, AH = H + 2 * b - k, c = k / 2;
  auto at = [AW](std::vector<double>& v, int x, int y) -> double& { return v[static_cast<size_t>(y) * AW + x]; };
  std::vector<double> observed(static_cast<size_t>(AW) * AH), estimate, ratio(observed.size());
  for (int y = 0; y < AH; ++y)
    for (int x = 0; x < AW; ++x) at(observed, x, y) = p.clamped(x - b, y - b);
  estimate = observed;
  auto inside = [&](int x, int y) { return x >= 0 && x < AW && y >= 0 && y < AH; };
  for (int it = 0; it < iterations; ++it) {
    for (int y = 0; y < AH; ++y)
      for (int x = 0; x < AW; ++x) {
        double s = 0.0;
        for (int j = 0; j < k; ++j)
          for (int i = 0; i < k; ++i)
            if (inside(x + c - i, y + c - j)) s += K[j * k + i] * at(estimate, x + c - i, y + c - j);
        if (std::fabs(s) < 1.0 / 131070.0) s = 1.0;
        at(ratio, x, y) = at(observed, x, y) / s;
      }
    for (int y = 0; y < AH; ++y)
      for (int x = 0; x < AW; ++x) {
        double s = 0.0;
        for (int j = 0; j < k; ++j)
          for (int i = 0; i < k; ++i)
            if (inside(x - c + i, y - c + j)) s += K[j * k + i] * at(ratio, x - c + i, y - c + j);
        at(estimate, x, y) *= s;
      }
  }
  std::vector<double> out(static_cast<size_t>(W) * H);
  for (int y = 0; y < H; ++y)
    for (int x = 0; x < W; ++x) out[static_cast<size_t>(y) * W + x] = at(estimate, x + b, y + b);
  return out;
}

// Planes of 700 x 500 give every engine several columns and rows of tiles.
constexpr int kW = 700, kH = 500;

// ---------------------------------------------------------------------------------------------------------

TEST(TiledFilterEngineTest, GaussianMatchesTheWholePlaneReference) {
  TestPlane src(kW, kH), dst(kW, kH);
  src.FillPicture(1);
  ASSERT_EQ(GaussianBlurPlaneTiled(src.view(), dst.view(), 3, 0.4409091f, 4), 0);
  EXPECT_LT(MaxDifference(dst, ReferenceGaussian(src, 3, 0.4409091)), 1e-6);
  ASSERT_EQ(GaussianBlurPlaneTiled(src.view(), dst.view(), 7, 1.5f, 4), 0);
  EXPECT_LT(MaxDifference(dst, ReferenceGaussian(src, 7, 1.5)), 1e-6);
}

TEST(TiledFilterEngineTest, BilateralMatchesTheWholePlaneReference) {
  TestPlane src(kW, kH), dst(kW, kH);
  src.FillPicture(2);
  // The stage-1 settings (value variance s / 65535 and a quarter of it) and a wide filter.
  struct {
    float size, variance;
  } cases[] = {{3.0f, 3.8147555e-06f * 400}, {5.0f, 1.5259022e-05f * 100}, {3.0f, 0.01f}};
  for (const auto& c : cases) {
    ASSERT_EQ(BilateralFilterPlaneTiled(src.view(), dst.view(), c.size, c.variance, 4), 0);
    EXPECT_LT(MaxDifference(dst, ReferenceBilateral(src, c.size, c.variance)), 1e-5) << c.size << " " << c.variance;
  }
}

TEST(TiledFilterEngineTest, DetailBlendMatchesTheWholePlaneReference) {
  TestPlane src(kW, kH), dst(kW, kH);
  src.FillPicture(3);
  // The level-3 detail kernel: identity plus G(0.525) minus G(0.13125).
  std::vector<float> K = GaussianKernel3(0.525), narrow = GaussianKernel3(0.13125);
  for (int i = 0; i < 9; ++i) K[i] = K[i] - narrow[i] + (i == 4 ? 1.0f : 0.0f);
  for (float amount : {0.5f, 1.0f, 2.0f, 25.0f}) {
    ASSERT_EQ(DetailBlendPlaneTiled(src.view(), dst.view(), K.data(), 3, 3, amount, 4), 0);
    EXPECT_LT(MaxDifference(dst, ReferenceDetailBlend(src, K, 3, 3, amount)), 1e-5) << amount;
  }
  // An unsymmetric 3 x 5 kernel (3 rows of 5) shows the orientation of the convolution.
  std::vector<float> lopsided = {0, 0, 0, 0, 0.3f, 0, 0, 0.2f, 0, 0, 0.5f, 0, 0, 0, 0};
  ASSERT_EQ(DetailBlendPlaneTiled(src.view(), dst.view(), lopsided.data(), 3, 5, 1.0f, 4), 0);
  EXPECT_LT(MaxDifference(dst, ReferenceDetailBlend(src, lopsided, 5, 3, 1.0)), 1e-5);
}

TEST(TiledFilterEngineTest, DeconvolutionMatchesTheWholePlaneReference) {
  TestPlane src(kW / 2, kH / 2), dst(kW / 2, kH / 2);
  src.FillPicture(4);
  const std::vector<float> K3 = GaussianKernel3(0.65249);
  for (int threads : {1, 4}) {
    ASSERT_EQ(DeconvolvePlaneTiled(src.view(), dst.view(), K3.data(), 3, 3, 3, threads), 0);
    EXPECT_LT(MaxDifference(dst, ReferenceDeconvolution(src, K3, 3, 3, 12)), 1e-5) << threads;
  }
  const std::vector<float> K5 = GaussianKernel5();
  for (int threads : {1, 4}) {
    ASSERT_EQ(DeconvolvePlaneTiled(src.view(), dst.view(), K5.data(), 5, 5, 6, threads), 0);
    EXPECT_LT(MaxDifference(dst, ReferenceDeconvolution(src, K5, 5, 6, 24)), 1e-5) << threads;
  }
}

// Planes of a pixel or a line: one tile, the plane plus a replicated border.
TEST(TiledFilterEngineTest, TinyPlanesMatchTheReferences) {
  const int sizes[][2] = {{1, 1}, {1, 7}, {7, 1}, {2, 2}, {3, 50}};
  const std::vector<float> K3 = GaussianKernel3(0.6);
  for (const auto& size : sizes) {
    SCOPED_TRACE(std::to_string(size[0]) + "x" + std::to_string(size[1]));
    TestPlane src(size[0], size[1]), dst(size[0], size[1]);
    src.FillPicture(20);
    for (int threads : {1, 4}) {
      ASSERT_EQ(GaussianBlurPlaneTiled(src.view(), dst.view(), 3, 0.6f, threads), 0);
      EXPECT_LT(MaxDifference(dst, ReferenceGaussian(src, 3, 0.6)), 1e-6);
      ASSERT_EQ(BilateralFilterPlaneTiled(src.view(), dst.view(), 3.0f, 0.01f, threads), 0);
      EXPECT_LT(MaxDifference(dst, ReferenceBilateral(src, 3.0, 0.01)), 1e-5);
      ASSERT_EQ(DetailBlendPlaneTiled(src.view(), dst.view(), K3.data(), 3, 3, 1.0f, threads), 0);
      EXPECT_LT(MaxDifference(dst, ReferenceDetailBlend(src, K3, 3, 3, 1.0)), 1e-5);
      ASSERT_EQ(DeconvolvePlaneTiled(src.view(), dst.view(), K3.data(), 3, 3, 3, threads), 0);
      EXPECT_LT(MaxDifference(dst, ReferenceDeconvolution(src, K3, 3, 3, 12)), 1e-5);
    }
  }
}

// The tiles a pixel is filtered in never show: any thread count gives the same bits.
TEST(TiledFilterEngineTest, ResultDoesNotDependOnTheThreadCount) {
  TestPlane src(kW, kH), one(kW, kH), many(kW, kH);
  src.FillPicture(5);
  const std::vector<float> K = GaussianKernel3(0.6);
  for (int threads : {2, 3, 8}) {
    SCOPED_TRACE(threads);
    ASSERT_EQ(BilateralFilterPlaneTiled(src.view(), one.view(), 3.0f, 0.002f, 1), 0);
    ASSERT_EQ(BilateralFilterPlaneTiled(src.view(), many.view(), 3.0f, 0.002f, threads), 0);
    EXPECT_TRUE(BitEqual(one, many));
    ASSERT_EQ(GaussianBlurPlaneTiled(src.view(), one.view(), 3, 0.6f, 1), 0);
    ASSERT_EQ(GaussianBlurPlaneTiled(src.view(), many.view(), 3, 0.6f, threads), 0);
    EXPECT_TRUE(BitEqual(one, many));
    ASSERT_EQ(DetailBlendPlaneTiled(src.view(), one.view(), K.data(), 3, 3, 1.0f, 1), 0);
    ASSERT_EQ(DetailBlendPlaneTiled(src.view(), many.view(), K.data(), 3, 3, 1.0f, threads), 0);
    EXPECT_TRUE(BitEqual(one, many));
  }
}

// On one thread the deconvolution runs over the plane as a single tile. With 3 x 3 kernels each tile's
// border outreaches the 2N pixels that N iterations look at, so the tiles give the same bits. With 5 x 5 and
// 6 iterations the far margin of a tile (b - 5 = 19 pixels) is inside the 24-pixel reach: the interiors'
// last columns and rows see the zeros beyond the tile, which moves them by far less than float resolution.
TEST(TiledFilterEngineTest, DeconvolutionDiffersFromItsSingleTileOnlyWhereTheReachExceedsTheMargin) {
  TestPlane src(kW, kH), single(kW, kH), tiled(kW, kH), tiled8(kW, kH);
  src.FillPicture(6);
  for (int n : {2, 3, 5, 8}) {
    const std::vector<float> K = GaussianKernel3(0.45);
    ASSERT_EQ(DeconvolvePlaneTiled(src.view(), single.view(), K.data(), 3, 3, n, 1), 0);
    ASSERT_EQ(DeconvolvePlaneTiled(src.view(), tiled.view(), K.data(), 3, 3, n, 4), 0);
    EXPECT_TRUE(BitEqual(single, tiled)) << n << " iterations";
  }
  const std::vector<float> K5 = GaussianKernel5();
  ASSERT_EQ(DeconvolvePlaneTiled(src.view(), single.view(), K5.data(), 5, 5, 6, 1), 0);
  ASSERT_EQ(DeconvolvePlaneTiled(src.view(), tiled.view(), K5.data(), 5, 5, 6, 3), 0);
  ASSERT_EQ(DeconvolvePlaneTiled(src.view(), tiled8.view(), K5.data(), 5, 5, 6, 8), 0);
  EXPECT_LT(MaxDifference(single, tiled), 1e-5);
  EXPECT_TRUE(BitEqual(tiled, tiled8));
}

// Without an explicit count the engines take the stage thread count of the moment.
TEST(TiledFilterEngineTest, DefaultThreadCountIsTheStageThreadCount) {
  TestPlane src(kW, kH), implicit(kW, kH), explicitCount(kW, kH);
  src.FillPicture(9);
  const std::vector<float> K = GaussianKernel5();
  ASSERT_EQ(DeconvolvePlaneTiled(src.view(), implicit.view(), K.data(), 5, 5, 6), 0);
  ASSERT_EQ(DeconvolvePlaneTiled(src.view(), explicitCount.view(), K.data(), 5, 5, 6, StageThreadCount()), 0);
  EXPECT_TRUE(BitEqual(implicit, explicitCount));
}

TEST(TiledFilterEngineTest, AFlatPlaneStaysFlat) {
  TestPlane src(333, 251), dst(333, 251);
  src.Fill(0.37f);
  const std::vector<float> K3 = GaussianKernel3(0.5), K5 = GaussianKernel5();
  std::vector<float> detail = GaussianKernel3(0.525);
  auto flat = [&](double tolerance) {
    for (int y = 0; y < dst.height(); ++y)
      for (int x = 0; x < dst.width(); ++x)
        if (!(std::fabs(dst.at(x, y) - 0.37f) <= tolerance)) return false;
    return true;
  };
  for (int threads : {1, 4}) {
    ASSERT_EQ(DeconvolvePlaneTiled(src.view(), dst.view(), K3.data(), 3, 3, 5, threads), 0);
    EXPECT_TRUE(flat(2e-6));
    ASSERT_EQ(DeconvolvePlaneTiled(src.view(), dst.view(), K5.data(), 5, 5, 6, threads), 0);
    EXPECT_TRUE(flat(2e-6));
    ASSERT_EQ(BilateralFilterPlaneTiled(src.view(), dst.view(), 5.0f, 1e-5f, threads), 0);
    EXPECT_TRUE(flat(1e-6));
    ASSERT_EQ(GaussianBlurPlaneTiled(src.view(), dst.view(), 3, 0.3f, threads), 0);
    EXPECT_TRUE(flat(1e-6));
    ASSERT_EQ(DetailBlendPlaneTiled(src.view(), dst.view(), detail.data(), 3, 3, 2.0f, threads), 0);
    EXPECT_TRUE(flat(1e-6));
  }
}

TEST(TiledFilterEngineTest, DeconvolutionGuardsSmallDenominators) {
  TestPlane src(200, 150), dst(200, 150);
  const std::vector<float> K = GaussianKernel3(0.5);
  // Zeros: every denominator is replaced by 1, so the estimate stays 0 instead of becoming 0/0.
  src.Fill(0.0f);
  ASSERT_EQ(DeconvolvePlaneTiled(src.view(), dst.view(), K.data(), 3, 3, 3, 2), 0);
  EXPECT_EQ(MaxDifference(dst, src), 0.0);
  // Below the guard (1/131070) the ratio is the observed value itself: 1e-6 x 1e-6 after one iteration.
  src.Fill(1e-6f);
  ASSERT_EQ(DeconvolvePlaneTiled(src.view(), dst.view(), K.data(), 3, 3, 1, 2), 0);
  EXPECT_NEAR(dst.at(100, 75), 1e-12, 1e-15);
  // Just above it the ordinary ratio keeps a flat plane flat.
  src.Fill(1e-5f);
  ASSERT_EQ(DeconvolvePlaneTiled(src.view(), dst.view(), K.data(), 3, 3, 3, 2), 0);
  EXPECT_NEAR(dst.at(100, 75), 1e-5, 1e-10);
}

TEST(TiledFilterEngineTest, BilateralSpatialWeightsAreCutBelowExponentMinus25) {
  std::vector<float> w(25);
  // size 0.0801: d^2 = 4 gives exponent -24.97 and stays; 0.0799 gives -25.03 and is cut.
  EXPECT_EQ(BilateralSpatialWeights(0.0801f, 2, w.data()), 13);
  EXPECT_GT(w[2], 0.0f);  // (0, -2)
  EXPECT_EQ(BilateralSpatialWeights(0.0799f, 2, w.data()), 9);
  EXPECT_EQ(w[2], 0.0f);
  EXPECT_EQ(w[0], 0.0f);  // outside the disc
  EXPECT_FLOAT_EQ(w[12], 1.0f);
  EXPECT_NEAR(w[13], std::exp(-1.0 / (2.0 * 0.0799)), 1e-9);
  // With size 3 and radius 2 the disc holds 13 weights, none cut.
  EXPECT_EQ(BilateralSpatialWeights(3.0f, 2, w.data()), 13);
  EXPECT_NEAR(w[2], std::exp(-4.0 / 6.0), 1e-7);
}

void ScalarBilateral(const TestPlane& p, int radius, float size, float variance, TestPlane* out,
                     float (*exponential)(float) = ExpNegFast);

// Against the pixel-by-pixel filter with the library's exponential.
TEST(TiledFilterEngineTest, VectorisedBilateralAgreesWithItsScalarReference) {
  TestPlane src(203, 97), fast(203, 97), plain(203, 97);
  src.FillPicture(7);
  AtEveryVectorLevel([&] {
    for (float variance : {3.8147555e-06f, 1e-4f, 0.05f}) {
      for (int radius : {2, 3, 4}) {
        BilateralDisc32f filter;
        ASSERT_EQ(filter.Setup(radius, static_cast<float>(2 * radius - 1), variance, 203), 0);
        ASSERT_EQ(filter.Run(src.view(), fast.view()), 0);
        ScalarBilateral(src, radius, static_cast<float>(2 * radius - 1), variance, &plain,
                        [](float x) { return std::exp(x); });
        EXPECT_LT(MaxDifference(fast, plain), 2e-6) << variance << " " << radius;
      }
    }
  });
}

// Scalar evaluations in float, pixel by pixel, adding the terms in the primitives' order (kernel rows, then
// taps, neighbours outside counting as nothing): the vectorised row loops must give exactly these bits.
float ScalarConvolve(const TestPlane& p, const float* K, int kw, int kh, int x, int y) {
  float t = 0.0f;
  for (int j = 0; j < kh; ++j)
    for (int i = 0; i < kw; ++i) {
      const int sx = x + kw / 2 - i, sy = y + kh / 2 - j;
      if (sx >= 0 && sx < p.width() && sy >= 0 && sy < p.height()) t += K[j * kw + i] * p.at(sx, sy);
    }
  return t;
}

// Richardson-Lucy in float with the same order of terms: ratio = observed / (estimate convolved with the
// PSF, denominators below the guard replaced by 1), then estimate x (ratio correlated with the PSF).
void ScalarLucyRichardson(const TestPlane& src, const float* K, int k, int iterations, TestPlane* result) {
  const int W = src.width(), H = src.height(), c = k / 2;
  TestPlane estimate(W, H), ratio(W, H);
  result->CopyFrom(src);
  for (int it = 0; it < iterations; ++it) {
    estimate.CopyFrom(*result);
    for (int y = 0; y < H; ++y)
      for (int x = 0; x < W; ++x) {
        float b = ScalarConvolve(estimate, K, k, k, x, y);
        if (std::fabs(b) < 1.0f / 131070.0f) b = 1.0f;
        ratio.at(x, y) = src.at(x, y) / b;
      }
    for (int y = 0; y < H; ++y)
      for (int x = 0; x < W; ++x) {
        float s = 0.0f;
        for (int j = 0; j < k; ++j)
          for (int i = 0; i < k; ++i) {
            const int sx = x - c + i, sy = y - c + j;
            if (sx >= 0 && sx < W && sy >= 0 && sy < H) s += K[j * k + i] * ratio.at(sx, sy);
          }
        result->at(x, y) = estimate.at(x, y) * s;
      }
  }
}

TEST(TiledFilterEngineTest, VectorisedConvolutionAndDeconvolutionGiveTheScalarBits) {
  TestPlane src(157, 43), out(157, 43);
  src.FillPicture(10);
  const int W = 157, H = 43, k = 5;
  const std::vector<float> K5 = GaussianKernel5();
  TestPlane expected(W, H);
  ScalarLucyRichardson(src, K5.data(), k, 2, &expected);
  AtEveryVectorLevel([&] {
    for (int k : {3, 5, 7}) {
      std::vector<float> K(k * k);
      for (int i = 0; i < k * k; ++i) K[i] = 0.01f * static_cast<float>((i * 7) % 11) - 0.02f;
      Convolve32f conv;
      ASSERT_EQ(conv.Setup(K.data(), k, k), 0);
      ASSERT_EQ(conv.Run(src.view(), out.view()), 0);
      for (int y = 0; y < 43; ++y)
        for (int x = 0; x < 157; ++x) ASSERT_EQ(out.at(x, y), ScalarConvolve(src, K.data(), k, k, x, y)) << k;
    }
    // Richardson-Lucy, two iterations.
    DeconvolveLR32f lr;
    ASSERT_EQ(lr.Setup(K5.data(), k, W, H), 0);
    ASSERT_EQ(lr.Run(src.view(), out.view(), W, H, 2), 0);
    EXPECT_TRUE(BitEqual(out, expected));
  });
}

// Where two planes first differ in their bits, with both values; empty when they are alike. Two NaNs count
// as alike: which operand's NaN an addition passes on depends on the order in which the compiler puts the
// operands of a commutative operation, so its sign is no property of the order of terms (the tap passes
// themselves give either sign, column by column).
std::string FirstBitDifference(const TestPlane& a, const TestPlane& b) {
  for (int y = 0; y < a.height(); ++y)
    for (int x = 0; x < a.width(); ++x) {
      uint32_t u, v;
      std::memcpy(&u, a.row(y) + x, 4);
      std::memcpy(&v, b.row(y) + x, 4);
      if (u != v && !(std::isnan(a.at(x, y)) && std::isnan(b.at(x, y)))) {
        char text[96];
        std::snprintf(text, sizeof text, "(%d, %d): %08x %g against %08x %g", x, y, u, a.at(x, y), v, b.at(x, y));
        return text;
      }
    }
  return "";
}

// DeconvolveLR32f against the scalar evaluation: the first difference, empty when there is none.
std::string LucyRichardsonDifference(const TestPlane& src, const std::vector<float>& K, int k, int iterations) {
  const int W = src.width(), H = src.height();
  TestPlane out(W, H), expected(W, H);
  ScalarLucyRichardson(src, K.data(), k, iterations, &expected);
  DeconvolveLR32f lr;
  if (lr.Setup(K.data(), k, W, H) != 0 || lr.Run(src.view(), out.view(), W, H, iterations) != 0) return "failed";
  return FirstBitDifference(out, expected);
}

// Convolve32f against the scalar evaluation: the first difference, empty when there is none.
std::string ConvolutionDifference(const TestPlane& src, const std::vector<float>& K, int k) {
  const int W = src.width(), H = src.height();
  TestPlane out(W, H), expected(W, H);
  for (int y = 0; y < H; ++y)
    for (int x = 0; x < W; ++x) expected.at(x, y) = ScalarConvolve(src, K.data(), k, k, x, y);
  Convolve32f conv;
  if (conv.Setup(K.data(), k, k) != 0 || conv.Run(src.view(), out.view()) != 0) return "failed";
  return FirstBitDifference(out, expected);
}

// The fused rows of the 3 x 3 and 5 x 5 kernels (16, 8 and 4 lanes at the avx512, avx2 and sse4 levels; the
// ends of a row in vectors with zeros shifted in, or one pixel at a time for kernels with an infinite or NaN
// tap) on ragged sizes around the lane widths and with values that a sum can turn into anything: NaN,
// infinities, signed zeros, subnormals, denominators at the guard.
TEST(TiledFilterEngineTest, FusedKernelRowsGiveTheScalarBitsAtEveryVectorLevel) {
  const float inf = std::numeric_limits<float>::infinity();
  const float guard = 1.0f / 131070.0f;
  const float specials[] = {std::numeric_limits<float>::quiet_NaN(), inf, -inf, 0.0f, -0.0f, 1e-40f, -1e-40f,
                            guard, std::nextafter(guard, 0.0f), -guard, 3e38f, -0.25f};
  std::vector<std::vector<float>> kernels = {
      GaussianKernel3(0.6), {0.05f, -0.1f, 0.0f, 0.2f, 0.9f, -0.0f, 0.0f, 0.1f, -0.15f}, GaussianKernel5()};
  std::vector<float> mixed5(25);
  for (int i = 0; i < 25; ++i) mixed5[i] = 0.02f * static_cast<float>((i * 7) % 11) - 0.05f;
  mixed5[12] = 0.8f;
  kernels.push_back(mixed5);
  // Taps that would turn a zero read beyond the row's end into NaN.
  kernels.push_back({inf, 0.1f, 0.1f, 0.1f, 0.5f, 0.1f, 0.1f, 0.1f, -0.1f});
  std::vector<float> nan5 = GaussianKernel5();
  nan5[9] = std::numeric_limits<float>::quiet_NaN();
  kernels.push_back(nan5);
  const int widths[] = {1, 2, 3, 4, 5, 6, 7, 9, 12, 16, 17, 18, 20, 23, 31, 32, 33, 36, 53};
  const int heights[] = {1, 3, 6, 11};
  AtEveryVectorLevel([&] {
    for (const std::vector<float>& K : kernels) {
      const int k = K.size() == 9 ? 3 : 5;
      for (int W : widths) {
        for (int H : heights) {
          TestPlane src(W, H);
          src.FillPicture(static_cast<unsigned>(W * 31 + H));
          // A few planes keep every value finite, the others get special values here and there.
          if ((W + H) % 3 != 0) {
            for (int i = 0; i < W * H; i += 7) src.at(i % W, i / W) = specials[(i / 7 + W) % 12];
          }
          ASSERT_EQ(ConvolutionDifference(src, K, k), "") << "k " << k << " " << W << " x " << H;
          for (int iterations : {1, 3}) {
            ASSERT_EQ(LucyRichardsonDifference(src, K, k, iterations), "")
                << "k " << k << " " << W << " x " << H << " iterations " << iterations;
          }
        }
      }
    }
  });
}

// The bilateral filter pixel by pixel in float, with the primitive's operations in their order: the taps
// of the disc row by row, each weight the spatial weight times the filter's own exponential of c d^2 (c =
// -1 / (2 variance)), a neighbour outside the plane counting as 0 and so adding only its weight.
void ScalarBilateral(const TestPlane& p, int radius, float size, float variance, TestPlane* out,
                     float (*exponential)(float)) {
  const int side = 2 * radius + 1, W = p.width(), H = p.height();
  std::vector<float> spatial(static_cast<size_t>(side) * side);
  BilateralSpatialWeights(size, radius, spatial.data());
  const float c = static_cast<float>(-1.0 / (2.0 * static_cast<double>(variance)));
  for (int y = 0; y < H; ++y)
    for (int x = 0; x < W; ++x) {
      const float v = p.at(x, y);
      float num = 0.0f, den = 0.0f;
      for (int dy = -radius; dy <= radius; ++dy)
        for (int dx = -radius; dx <= radius; ++dx) {
          const float ws = spatial[static_cast<size_t>((dy + radius) * side + dx + radius)];
          if (ws == 0.0f) continue;
          const bool inside = x + dx >= 0 && x + dx < W && y + dy >= 0 && y + dy < H;
          const float q = inside ? p.at(x + dx, y + dy) : 0.0f;
          const float d = q - v;
          const float w = ws * exponential(c * d * d);
          if (inside) num += w * q;
          den += w;
        }
      out->at(x, y) = num / den;
    }
}

// The separable Gaussian in float: across each row from 0 with the taps in order, then down each column the
// same way, neighbours outside counting as nothing.
void ScalarGaussian(const TestPlane& p, const float* w, int n, TestPlane* out) {
  const int h = n / 2, W = p.width(), H = p.height();
  TestPlane across(W, H);
  for (int y = 0; y < H; ++y)
    for (int x = 0; x < W; ++x) {
      float a = 0.0f;
      for (int t = 0; t < n; ++t)
        if (x - h + t >= 0 && x - h + t < W) a += w[t] * p.at(x - h + t, y);
      across.at(x, y) = a;
    }
  for (int y = 0; y < H; ++y)
    for (int x = 0; x < W; ++x) {
      float a = 0.0f;
      for (int t = 0; t < n; ++t)
        if (y - h + t >= 0 && y - h + t < H) a += w[t] * across.at(x, y - h + t);
      out->at(x, y) = a;
    }
}

// The hard light of the detail over each pixel, in float as the primitive writes it.
float ScalarHardLight(float a, float t, float amount) {
  const float d = std::min(std::max(0.5f + amount * (a - t), 0.0f), 1.0f);
  const float multiply = 2.0f * a * d;
  const float screen = 1.0f - 2.0f * (1.0f - a) * (1.0f - d);
  return d <= 0.5f ? multiply : screen;
}

// The row kernels of the bilateral filter (the paired weights of the smaller discs and every tap of the
// larger ones), the Gaussian and the hard light against their scalar evaluations at every vector level, on
// widths around the lane counts and with values far outside the planes' range among them.
TEST(TiledFilterEngineTest, BilateralGaussianAndHardLightGiveTheScalarBitsAtEveryVectorLevel) {
  const float inf = std::numeric_limits<float>::infinity();
  const float specials[] = {std::numeric_limits<float>::quiet_NaN(), inf, -inf, 0.0f, -0.0f, 1e-40f, -3.0f, 40.0f};
  AtEveryVectorLevel([&] {
    for (int W : {1, 3, 7, 15, 16, 17, 33, 70}) {
      for (int H : {1, 5, 12}) {
        SCOPED_TRACE(testing::Message() << W << " x " << H);
        TestPlane src(W, H), fast(W, H), expected(W, H);
        src.FillPicture(static_cast<unsigned>(W * 13 + H));
        if ((W + H) % 2 == 0) {
          for (int i = 0; i < W * H; i += 11) src.at(i % W, i / W) = specials[(i / 11 + H) % 8];
        }
        for (int radius : {2, 4, 7}) {
          BilateralDisc32f filter;
          ASSERT_EQ(filter.Setup(radius, static_cast<float>(2 * radius - 1), 0.004f, W), 0);
          ASSERT_EQ(filter.Run(src.view(), fast.view()), 0);
          ScalarBilateral(src, radius, static_cast<float>(2 * radius - 1), 0.004f, &expected);
          ASSERT_EQ(FirstBitDifference(fast, expected), "") << "bilateral radius " << radius;
        }
        for (int n : {3, 7}) {
          GaussianBlur32f blur;
          ASSERT_EQ(blur.Setup(n, 0.8f, W, H), 0);
          ASSERT_EQ(blur.Run(src.view(), fast.view()), 0);
          ScalarGaussian(src, blur.taps(), n, &expected);
          ASSERT_EQ(FirstBitDifference(fast, expected), "") << "Gaussian " << n;
        }
        for (float amount : {0.5f, 25.0f}) {
          TestPlane detail(W, H);
          detail.FillPicture(static_cast<unsigned>(W + H));
          fast.CopyFrom(detail);
          ASSERT_EQ(HardLightDetail32f(src.view(), fast.view(), amount), 0);
          for (int y = 0; y < H; ++y)
            for (int x = 0; x < W; ++x) expected.at(x, y) = ScalarHardLight(src.at(x, y), detail.at(x, y), amount);
          ASSERT_EQ(FirstBitDifference(fast, expected), "") << "hard light " << amount;
        }
      }
    }
  });
}

// The iterations sweep the rows together, each a few rows behind the one before, in groups as large as
// the ratio rings allow: kernels of every size from 1 to 7 (odd and even), with counts that take one
// group and more than one.
TEST(TiledFilterEngineTest, LucyRichardsonIterationGroupsGiveTheScalarBits) {
  for (int k : {1, 2, 3, 4, 5, 7}) {
    std::vector<float> K(static_cast<size_t>(k) * k);
    double sum = 0.0;
    for (int j = 0; j < k; ++j)
      for (int i = 0; i < k; ++i) sum += K[j * k + i] = static_cast<float>(1.0 + (i * 3 + j * 5) % 4);
    for (float& v : K) v = static_cast<float>(v / sum);
    const int group = std::max(1, 64 / k);
    AtEveryVectorLevel([&] {
      for (int W : {1, 5, 17, 40}) {
        for (int H : {1, 4, 13, 30}) {
          TestPlane src(W, H);
          src.FillPicture(static_cast<unsigned>(W + 7 * H + k));
          for (int iterations : {2, group, group + 3}) {
            ASSERT_EQ(LucyRichardsonDifference(src, K, k, iterations), "")
                << "k " << k << " " << W << " x " << H << " iterations " << iterations;
          }
        }
      }
    });
    if (HasFatalFailure()) return;
  }
}

TEST(TiledFilterEngineTest, FastExponentialTracksTheLibrary) {
  double worst = 0.0;
  for (double x = -87.0; x <= 0.0; x += 0.000731) {
    const double exact = std::exp(static_cast<double>(static_cast<float>(x)));
    worst = std::max(worst, std::fabs(ExpNegFast(static_cast<float>(x)) - exact) / exact);
  }
  EXPECT_LT(worst, 3e-7);
  EXPECT_EQ(ExpNegFast(0.0f), 1.0f);
  EXPECT_EQ(ExpNegFast(-90.0f), 0.0f);
  EXPECT_EQ(ExpNegFast(-1e30f), 0.0f);
}

// The bilateral rows' weights give the bits of the one-value exponential over its whole range, at every
// vector level: every power of two it scales by (from the lowest binade kept to 2^0), the cut at -87, and
// distances that make the exponent -0, NaN or -infinity.
TEST(TiledFilterEngineTest, BilateralWeightsGiveTheFastExponentialsBitsOverItsWholeRange) {
  const float inf = std::numeric_limits<float>::infinity();
  std::vector<float> v, q;
  for (float d = 0.0f; d < 9.5f; d += 0.00037f) {
    v.push_back(0.25f);
    q.push_back(0.25f + d);
  }
  for (float special : {0.0f, -0.0f, inf, -inf, std::numeric_limits<float>::quiet_NaN(), std::sqrt(87.0f),
                        std::nextafter(std::sqrt(87.0f), 0.0f), std::nextafter(std::sqrt(87.0f), inf)}) {
    v.push_back(0.0f);
    q.push_back(special);
  }
  const int64_t n = static_cast<int64_t>(v.size());
  for (const float ws : {1.0f, 0.37f}) {
    std::vector<float> expected(v.size());
    for (size_t i = 0; i < v.size(); ++i) {
      const float d = q[i] - v[i];
      expected[i] = ws * ExpNegFast(-1.0f * d * d);
    }
    AtEveryVectorLevel([&] {
      std::vector<float> w(v.size());
      filter_rows::BilateralWeight(w.data(), v.data(), q.data(), ws, -1.0f, n);
      for (int64_t i = 0; i < n; ++i)
        ASSERT_EQ(std::memcmp(&w[i], &expected[i], sizeof(float)), 0)
            << "distance " << q[i] - v[i] << ": " << w[i] << " against " << expected[i];
    });
  }
}

// ---------------------------------------------------------------------------------------------------------
// Failures

TEST(TiledFilterEngineTest, PlanesWithoutPixelsOrOfDifferentSizesFailWithMinusOne) {
  TestPlane a(64, 64), b(64, 63);
  const std::vector<float> K = GaussianKernel3(0.5);
  const PlaneView none{nullptr, 64, 64, 256};
  const PlaneView empty{a.view().data, 0, 64, 256};
  EXPECT_EQ(GaussianBlurPlaneTiled(none, a.view(), 3, 0.5f, 2), -1);
  EXPECT_EQ(GaussianBlurPlaneTiled(a.view(), none, 3, 0.5f, 2), -1);
  EXPECT_EQ(BilateralFilterPlaneTiled(empty, empty, 3.0f, 0.01f, 2), -1);
  EXPECT_EQ(DetailBlendPlaneTiled(a.view(), b.view(), K.data(), 3, 3, 1.0f, 2), -1);
  EXPECT_EQ(DeconvolvePlaneTiled(a.view(), b.view(), K.data(), 3, 3, 2, 2), -1);
}

TEST(TiledFilterEngineTest, ParametersTheFiltersRefuseGiveTheirStatus) {
  TestPlane a(64, 64), b(64, 64);
  a.Fill(0.5f);
  b.Fill(0.25f);
  const std::vector<float> K = GaussianKernel3(0.5);
  EXPECT_EQ(DeconvolvePlaneTiled(a.view(), b.view(), nullptr, 3, 3, 2, 2), kFilterNullPtrErr);
  EXPECT_EQ(DeconvolvePlaneTiled(a.view(), b.view(), K.data(), 3, 3, 0, 2), kFilterBadArgErr);
  EXPECT_EQ(DeconvolvePlaneTiled(a.view(), b.view(), K.data(), 0, 0, 2, 2), kFilterMaskSizeErr);
  // The point-spread function is read as kh x kh: a kernel narrower than it is tall would be overrun.
  EXPECT_EQ(DeconvolvePlaneTiled(a.view(), b.view(), K.data(), 1, 9, 2, 2), kFilterMaskSizeErr);
  EXPECT_EQ(BilateralFilterPlaneTiled(a.view(), b.view(), 0.0f, 0.01f, 2), kFilterBadArgErr);
  EXPECT_EQ(BilateralFilterPlaneTiled(a.view(), b.view(), 3.0f, 0.0f, 2), kFilterBadArgErr);
  EXPECT_EQ(BilateralFilterPlaneTiled(a.view(), b.view(), std::numeric_limits<float>::quiet_NaN(), 0.01f, 2),
            kFilterBadArgErr);
  EXPECT_EQ(GaussianBlurPlaneTiled(a.view(), b.view(), 4, 0.5f, 2), kFilterMaskSizeErr);
  EXPECT_EQ(GaussianBlurPlaneTiled(a.view(), b.view(), 1, 0.5f, 2), kFilterMaskSizeErr);
  EXPECT_EQ(GaussianBlurPlaneTiled(a.view(), b.view(), 3, 0.0f, 2), kFilterBadArgErr);
  EXPECT_EQ(DetailBlendPlaneTiled(a.view(), b.view(), nullptr, 3, 3, 1.0f, 2), kFilterNullPtrErr);
  // Nothing was written.
  for (int y = 0; y < 64; ++y)
    for (int x = 0; x < 64; ++x) ASSERT_EQ(b.at(x, y), 0.25f);
}

TEST(TiledFilterEngineTest, BuffersThatCannotBeAllocatedFailWithMinusOne) {
  // A plane whose single deconvolution tile needs more than the allocator gives: the worker's buffers fail
  // before a pixel is read or written.
  static float pixel[16] = {};
  const PlaneView huge{pixel, 60000, 40000, 60000 * 4};
  const PlaneView other{pixel + 8, 60000, 40000, 60000 * 4};
  const std::vector<float> K = GaussianKernel3(0.5);
  EXPECT_EQ(DeconvolvePlaneTiled(huge, other, K.data(), 3, 3, 2, 1), -1);
  for (float v : pixel) EXPECT_EQ(v, 0.0f);
}

// A tile whose buffer cannot be allocated is left unwritten: the call must fail even when the worker goes
// on to filter other tiles successfully afterwards (the deconvolution does).
TEST(TileBufferFailure, ATileLeftUnfilteredFailsTheCall) {
  TestPlane src(kW, kH), dst(kW, kH);
  src.FillPicture(12);
  const std::vector<float> K = GaussianKernel3(0.5);
  for (int threads : {1, 2, 4}) {
    SCOPED_TRACE(threads);
    {
      const ScopedFault fault(FaultPoint::kTileBuffer, 0, 1);
      EXPECT_EQ(GaussianBlurPlaneTiled(src.view(), dst.view(), 3, 0.5f, threads), kFilterNullPtrErr);
    }
    const ScopedFault fault(FaultPoint::kTileBuffer, 0, 1);
    EXPECT_EQ(DetailBlendPlaneTiled(src.view(), dst.view(), K.data(), 3, 3, 1.0f, threads), kFilterNullPtrErr);
  }
  // The deconvolution on two threads walks many tiles; one early failure must not be hidden by the
  // successes after it.
  {
    const ScopedFault fault(FaultPoint::kTileBuffer, 0, 1);
    EXPECT_EQ(DeconvolvePlaneTiled(src.view(), dst.view(), K.data(), 3, 3, 2, 2), kFilterNullPtrErr);
  }
  EXPECT_EQ(DeconvolvePlaneTiled(src.view(), dst.view(), K.data(), 3, 3, 2, 2), 0);
}

TEST(TileBufferFailure, FetchLeavesTheBufferWithoutPixels) {
  TestPlane src(40, 30);
  src.Fill(1.0f);
  TileBuffer buffer;
  const ScopedFault fault(FaultPoint::kTileBuffer, 0, 1);
  FetchTileWithBorder(src.view(), FilterTile{0, 0, 10, 10, 4}, &buffer);
  EXPECT_EQ(buffer.view.data, nullptr);
  EXPECT_FALSE(buffer.owned);
  FetchTileWithBorder(src.view(), FilterTile{0, 0, 10, 10, 4}, &buffer);  // the next one succeeds
  EXPECT_NE(buffer.view.data, nullptr);
  EXPECT_TRUE(buffer.owned);
  ReleaseTileBuffer(&buffer);
}

// A thread that cannot be started (the process at its limit on threads) leaves its tiles to the others:
// every tile is filtered and the call succeeds on fewer threads.
TEST(TiledFilterEngineTest, AThreadThatCannotStartLeavesItsTilesToTheOthers) {
  TestPlane src(kW, kH), dst(kW, kH), expected(kW, kH), bilateral(kW, kH);
  src.FillPicture(8);
  ASSERT_EQ(GaussianBlurPlaneTiled(src.view(), expected.view(), 3, 0.5f, 1), 0);
  ASSERT_EQ(BilateralFilterPlaneTiled(src.view(), bilateral.view(), 3.0f, 0.01f, 1), 0);
  for (int limit : {0, 1, 2}) {
    const ScopedFault starts(FaultPoint::kThreadStart, limit);
    dst.Fill(-1.0f);
    // 16 Gaussian tiles take 4 threads: the calling one and 3 started.
    EXPECT_EQ(GaussianBlurPlaneTiled(src.view(), dst.view(), 3, 0.5f, 4), 0) << limit;
    EXPECT_TRUE(BitEqual(dst, expected)) << limit;
    EXPECT_EQ(starts.failures(), 1) << limit;
    // 9 bilateral tiles take 2 threads.
    dst.Fill(-1.0f);
    EXPECT_EQ(BilateralFilterPlaneTiled(src.view(), dst.view(), 3.0f, 0.01f, 4), 0) << limit;
    EXPECT_TRUE(BitEqual(dst, bilateral)) << limit;
  }
}

}  // namespace
