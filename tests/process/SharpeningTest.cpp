/*
 * Checks the sharpening stage from its numbers to its pixels. It covers the ISO factor table, the
 * blur sigmas derived from raw width, crop factor, level and ISO, the 3 x 3 kernels, and failure
 * on missing planes. It also covers flat planes staying flat, the detail pass alone against a
 * plain reference, and the light deconvolution doing nothing above ISO 12800. The last test
 * sharpens an edge and gets the same bits whatever the processor use.
 */
#include "process/Sharpening.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

#include "platform/Processors.h"
#include "process/StageContextSupport.h"

namespace {

TEST(SharpeningFactors, IsoFactorRows) {
  struct Row { int iso; float f; };
  // The rows sit on both sides of each step (1599/1600/1601, 3200/3201, 6400/6401, 12800/12801).
  // EXPECT_EQ on floats means the factor must come back exactly as tabled.
  const Row rows[] = {{100, 1.0f}, {1599, 1.0f}, {1600, 0.86f}, {1601, 0.74f}, {3200, 0.74f}, {3201, 0.64f},
                      {6400, 0.64f}, {6401, 0.55f}, {12800, 0.55f}, {12801, 0.0f}, {51200, 0.0f}};
  for (const Row& row : rows) EXPECT_EQ(SharpeningIsoFactor(row.iso), row.f) << row.iso;
}

TEST(SharpeningFactors, SigmaByRawSizeLevelAndIso) {
  RawImageContext context;
  context.mRawWidth = 5184;
  context.mCropFactor = 2.0f;
  // 2.592 equals 5184 × 2.0 / 4000. Every row below keeps width × crop at or under 4000, the x <=
  // 1 case.
  EXPECT_NEAR(SharpeningSizeTerm(context), 2.592, 1e-6);
  EXPECT_NEAR(SharpeningSigma(context, 3, 200), 0.65249, 1e-5);
  EXPECT_NEAR(LightDeconvolutionSigma(context, 1600), 0.39280, 1e-5);
  // At ISO 12801 the factor is 0, so both sigmas drop to exactly 0 rather than just becoming
  // small.
  EXPECT_EQ(SharpeningSigma(context, 3, 12801), 0.0f);
  EXPECT_EQ(LightDeconvolutionSigma(context, 12801), 0.0f);

  // x <= 1: size factor 1.0 and sigma0 0.35.
  struct Row { uint32_t width; float crop; int level; float sigma; float light; };
  // Level 2 gives 0.42, 3 gives 0.5 and 4 gives 0.58. Levels 0 and 7 give the same 0.5 as level 3.
  // The light sigma is 0.35 in every row.
  const Row rows[] = {{4000, 1.0f, 3, 0.5f, 0.35f}, {5184, 0.5f, 2, 0.42f, 0.35f}, {3000, 1.0f, 4, 0.58f, 0.35f},
                      {3000, 1.0f, 0, 0.5f, 0.35f}, {3000, 1.0f, 7, 0.5f, 0.35f}};
  for (const Row& row : rows) {
    context.mRawWidth = row.width;
    context.mCropFactor = row.crop;
    EXPECT_NEAR(SharpeningSigma(context, row.level, 200), row.sigma, 1e-6) << row.width << " " << row.level;
    EXPECT_NEAR(LightDeconvolutionSigma(context, 200), row.light, 1e-6) << row.width;
  }
}

TEST(SharpeningKernels, GaussianAndDetailKernel) {
  double g[9];
  // The kernel sums to 1, and its centre, edge and corner values follow from sigma 0.525.
  Gaussian3x3(0.525, g);
  EXPECT_NEAR(g[4], 0.56875, 1e-5);
  EXPECT_NEAR(g[1], 0.09270, 1e-5);
  EXPECT_NEAR(g[0], 0.01511, 1e-5);
  double sum = 0.0;
  for (double v : g) sum += v;
  EXPECT_NEAR(sum, 1.0, 1e-12);
  double k[9];
  DetailKernel3x3(0.525, k);
  // At sigma 0.525 the detail kernel has the same nine entries as the Gaussian.
  for (int i = 0; i < 9; ++i) EXPECT_NEAR(k[i], g[i], 1e-12) << i;
}

TEST(SharpeningStage, MissingPlanesFailWithoutChange) {
  FloatPlaneContext planes(16, 16);
  planes.FillRandom(0, 0.0f, 1.0f, 3);
  const auto before = planes.Copy(0);
  // Detaching scratch plane 3 makes both stages fail with -1 before touching plane 0. The pointer
  // is put back so the destructor still frees it.
  float* scratch = planes.get()->mFloatPlanes[3];
  planes.get()->mFloatPlanes[3] = nullptr;
  EXPECT_EQ(SharpenLuma(planes.get(), 3, 200), -1);
  EXPECT_EQ(DeconvolveLumaLight(planes.get(), 200), -1);
  planes.get()->mFloatPlanes[3] = scratch;
  EXPECT_EQ(planes.MaxDiff(0, before), 0.0);
  // A null context fails the same way.
  EXPECT_EQ(SharpenLuma(nullptr, 3, 200), -1);
}

TEST(SharpeningStage, FlatPlanesStayFlat) {
  // Level 0 and ISO 12801 are included, so a flat 0.4 plane must survive even the detail-only and
  // fallback paths.
  for (int level : {0, 2, 3, 4}) {
    for (int iso : {200, 1600, 12801}) {
      FloatPlaneContext planes(70, 45);
      planes.Fill(0, 0.4f);
      ASSERT_EQ(SharpenLuma(planes.get(), level, iso), 0);
      EXPECT_LT(planes.MaxDiff(0, std::vector<float>(70 * 45, 0.4f)), 1e-5) << level << " " << iso;
    }
  }
  FloatPlaneContext planes(70, 45);
  planes.Fill(0, 0.4f);
  ASSERT_EQ(DeconvolveLumaLight(planes.get(), 800), 0);
  EXPECT_LT(planes.MaxDiff(0, std::vector<float>(70 * 45, 0.4f)), 1e-5);
}

// At ISO 12801 and above only the detail pass runs: each pixel becomes the hard light of
// d = clamp(0.5 + amount (a - K*a), 0, 1) over a, with edge pixels replicated.
TEST(SharpeningStage, DetailPassAloneMatchesPlainReference) {
  const int w = 37;
  const int h = 23;
  FloatPlaneContext planes(w, h);
  planes.FillRandom(0, 0.0f, 1.0f, 11);
  const auto a = planes.Copy(0);
  double k[9];
  // The reference uses the sigma 0.525 detail kernel with amount 1.0, matching the stage's output
  // for level 3 at ISO 12801.
  DetailKernel3x3(0.525, k);
  std::vector<float> expected(w * h);
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      double t = 0.0;
      for (int j = -1; j <= 1; ++j)
        for (int i = -1; i <= 1; ++i) {
          // Clamping the coordinates replicates the edge pixels for neighbours outside the plane.
          const int xx = std::clamp(x + i, 0, w - 1);
          const int yy = std::clamp(y + j, 0, h - 1);
          t += k[(j + 1) * 3 + (i + 1)] * a[yy * w + xx];
        }
      const double av = a[y * w + x];
      const double d = std::clamp(0.5 + 1.0 * (av - t), 0.0, 1.0);
      // This is hard light: multiply when d <= 0.5, screen above. For a = 0.4 and t = 0.3, d =
      // 0.6, giving 1 - 2 × 0.6 × 0.4 = 0.52.
      expected[y * w + x] = static_cast<float>(d <= 0.5 ? 2.0 * av * d : 1.0 - 2.0 * (1.0 - av) * (1.0 - d));
    }
  }
  ASSERT_EQ(SharpenLuma(planes.get(), 3, 12801), 0);
  EXPECT_LT(planes.MaxDiff(0, expected), 1e-5);
}

TEST(SharpeningStage, LightDeconvolutionDoesNothingAboveIso12800) {
  FloatPlaneContext planes(20, 20);
  planes.FillRandom(0, 0.0f, 1.0f, 5);
  float* luma = planes.get()->mFloatPlanes[0];
  const auto before = planes.Copy(0);
  EXPECT_EQ(DeconvolveLumaLight(planes.get(), 12801), 0);
  // The luma pointer stays the same, so the call neither swaps planes nor rewrites the values.
  EXPECT_EQ(planes.get()->mFloatPlanes[0], luma);
  EXPECT_EQ(planes.MaxDiff(0, before), 0.0);
}

TEST(SharpeningStage, SharpensAnEdgeAndIsThreadCountIndependent) {
  const int w = 300;
  const int h = 260;
  std::vector<float> results[2];
  for (int pass = 0; pass < 2; ++pass) {
    // Pass 0 runs on all processors and pass 1 on reduced processor use. The two results must
    // match bit for bit.
    SetReduceProcessorUse(pass == 1);
    FloatPlaneContext planes(w, h);
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x) planes.at(0, x, y) = x < w / 2 ? 0.3f : 0.6f;
    ASSERT_EQ(SharpenLuma(planes.get(), 3, 200), 0);
    // The step gains contrast on both sides.
    EXPECT_LT(planes.at(0, w / 2 - 1, h / 2), 0.3f);
    EXPECT_GT(planes.at(0, w / 2, h / 2), 0.6f);
    ASSERT_EQ(DeconvolveLumaLight(planes.get(), 400), 0);
    results[pass] = planes.Copy(0);
  }
  // Reset so the reduced setting does not carry into later tests.
  SetReduceProcessorUse(false);
  EXPECT_EQ(results[0], results[1]);
}

}  // namespace
