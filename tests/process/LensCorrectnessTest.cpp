// The lens correction stage against a direct reference: a grid image distorted by a known lens model comes
// back straight, lateral colour is brought back onto green, and neither tiles nor threads change a bit.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <set>
#include <thread>
#include <vector>

#include "dngkit/dng_host.h"
#include "dngkit/dng_opcodes.h"
#include "dngkit/dng_tag_types.h"
#include "platform/AlignedAlloc.h"
#include "platform/Processors.h"
#include "process/LensCorrection.h"
#include "process/QvDngHost.h"
#include "raw/MakerNote.h"
#include "raw/RawImageContext.h"
#include "support/LensModels.h"
#include "support/ProcessorLimit.h"

namespace {

constexpr int kWidth = 600;
constexpr int kHeight = 400;
constexpr double kSpacing = 40.0;  // grid lines at 20, 60, 100, ...
constexpr double kFirstLine = 20.0;
constexpr double kSigma = 1.5;     // line profile
constexpr double kBackground = 4000.0;
constexpr double kAmplitude = 30000.0;

// The undistorted scene at pixel coordinates (y, x): soft grid lines on a flat background.
double Scene(double y, double x) {
  auto lines = [](double t) {
    const double k = std::round((t - kFirstLine) / kSpacing);
    double sum = 0.0;
    for (double j = k - 1; j <= k + 1; ++j) {
      const double d = t - (kFirstLine + j * kSpacing);
      sum += std::exp(-d * d / (2 * kSigma * kSigma));
    }
    return sum;
  };
  return kBackground + kAmplitude * (lines(x) + lines(y));
}

// The warp the stage applies, about the centre (h / 2, w / 2) with half the diagonal as unit radius.
struct Geometry {
  double cv = 0.5 * kHeight, ch = 0.5 * kWidth, radius = std::hypot(0.5 * kWidth, 0.5 * kHeight);
};

double RadialRatio(const double k[4], double r2) { return k[0] + k[1] * r2 + k[2] * r2 * r2 + k[3] * r2 * r2 * r2; }

// The image a lens with radial coefficients k makes of the scene: the stage takes a corrected pixel d from
// the source at c + ratio(|d|) d, so the source pixel s shows the scene at the d that maps onto it.
void Distort(const double k[4], int plane, std::vector<uint16_t>& image) {
  const Geometry g;
  for (int y = 0; y < kHeight; ++y) {
    for (int x = 0; x < kWidth; ++x) {
      const double nv = (y - g.cv) / g.radius, nh = (x - g.ch) / g.radius;
      const double rs = std::hypot(nv, nh);
      double rd = rs;
      for (int it = 0; it < 50 && rs > 0; ++it) {  // Newton on rd ratio(rd^2) = rs
        const double r2 = rd * rd;
        const double f = rd * RadialRatio(k, r2) - rs;
        const double df = k[0] + 3 * k[1] * r2 + 5 * k[2] * r2 * r2 + 7 * k[3] * r2 * r2 * r2;
        const double step = f / df;
        rd -= step;
        if (std::fabs(step) < 1e-15) break;
      }
      const double scale = rs > 0 ? rd / rs : 1.0;
      const double v = Scene(g.cv + g.radius * nv * scale, g.ch + g.radius * nh * scale);
      image[(static_cast<size_t>(y) * kWidth + x) * 3 + plane] = static_cast<uint16_t>(std::lround(v));
    }
  }
}

// Where a grid line crosses a row (vertical lines) or a column (horizontal lines): the centroid of the
// line's profile above the background within 6 pixels of the nominal position.
double Centroid(const uint16_t* image, int plane, bool vertical, int across, double nominal) {
  const int c = static_cast<int>(std::lround(nominal));
  double sum = 0.0, weighted = 0.0;
  for (int t = c - 6; t <= c + 6; ++t) {
    const size_t at = vertical ? (static_cast<size_t>(across) * kWidth + t) : (static_cast<size_t>(t) * kWidth + across);
    const double v = std::max(0.0, image[at * 3 + plane] - kBackground);
    sum += v;
    weighted += v * t;
  }
  return weighted / sum;
}

// The largest distance of every grid line of a plane from its true position, over the whole frame (lines
// and crossings away from the borders and from the crossing lines).
double WorstLineError(const uint16_t* image, int plane, const uint16_t* reference = nullptr, int refPlane = 1) {
  double worst = 0.0;
  for (int vertical = 0; vertical < 2; ++vertical) {
    const int along = vertical ? kHeight : kWidth;
    const int extent = vertical ? kWidth : kHeight;
    for (double line = kFirstLine; line < extent - 10; line += kSpacing) {
      for (int t = 10; t < along - 10; ++t) {
        const double offset = std::fmod(t - kFirstLine + kSpacing, kSpacing);
        if (offset < 8 || offset > kSpacing - 8) continue;  // near a crossing line
        const double at = Centroid(image, plane, vertical, t, line);
        const double want = reference ? Centroid(reference, refPlane, vertical, t, line) : line;
        worst = std::max(worst, std::fabs(at - want));
      }
    }
  }
  return worst;
}

class LensCorrectnessTest : public ::testing::Test {
 protected:
  void TearDown() override {
    AlignedFree64(ctx_.mRgb16Plane);
    ctx_.mRgb16Plane = nullptr;
    std::free(ctx_.mDistortionModel);
    ctx_.mDistortionModel = nullptr;
    std::free(ctx_.mVignetteModel);
    ctx_.mVignetteModel = nullptr;
  }
  void Load(const std::vector<uint16_t>& pixels, int width, int height) {
    TearDown();
    ctx_.mWidth = width;
    ctx_.mHeight = height;
    ctx_.mRgb16Stride = width * 6;
    ctx_.mRgb16Plane = static_cast<uint16_t*>(AlignedAlloc64(static_cast<int64_t>(pixels.size()) * 2));
    std::memcpy(ctx_.mRgb16Plane, pixels.data(), pixels.size() * 2);
  }
  void SetDistortion(int planeMode, const double radial[3][4]) { AttachDistortionModel(ctx_, planeMode, radial); }
  void SetVignette(const double k[5]) { AttachVignetteModel(ctx_, k); }

  RawImageContext ctx_;
};

}  // namespace

TEST_F(LensCorrectnessTest, DistortedGridComesBackStraight) {
  const double radial[3][4] = {{1.0, -0.03, 0.005, 0.0}, {0, 0, 0, 0}, {0, 0, 0, 0}};
  std::vector<uint16_t> pixels(static_cast<size_t>(kWidth) * kHeight * 3);
  for (int p = 0; p < 3; ++p) Distort(radial[0], p, pixels);
  Load(pixels, kWidth, kHeight);
  // The distortion is real: lines near the corners are several pixels off.
  EXPECT_GT(WorstLineError(ctx_.mRgb16Plane, 1), 3.0);

  SetDistortion(1, radial);
  ASSERT_EQ(LensCorrectionStage(&ctx_, true, false, false), 0);
  for (int p = 0; p < 3; ++p) {
    SCOPED_TRACE(p);
    EXPECT_LT(WorstLineError(ctx_.mRgb16Plane, p), 0.1);
  }
}

TEST_F(LensCorrectnessTest, LateralColourIsBroughtOntoGreen) {
  const double radial[3][4] = {
      {1.003, -0.03, 0.005, 0.0}, {1.0, -0.03, 0.005, 0.0}, {0.997, -0.03, 0.005, 0.0}};
  std::vector<uint16_t> pixels(static_cast<size_t>(kWidth) * kHeight * 3);
  for (int p = 0; p < 3; ++p) Distort(radial[p], p, pixels);
  Load(pixels, kWidth, kHeight);
  // Before: red and blue lie visibly off green towards the frame's edges.
  EXPECT_GT(WorstLineError(ctx_.mRgb16Plane, 0, ctx_.mRgb16Plane, 1), 0.5);
  EXPECT_GT(WorstLineError(ctx_.mRgb16Plane, 2, ctx_.mRgb16Plane, 1), 0.5);

  SetDistortion(3, radial);
  // Chromatic aberration alone applies the whole per-plane model.
  ASSERT_EQ(LensCorrectionStage(&ctx_, false, true, false), 0);
  EXPECT_LT(WorstLineError(ctx_.mRgb16Plane, 0, ctx_.mRgb16Plane, 1), 0.1);
  EXPECT_LT(WorstLineError(ctx_.mRgb16Plane, 2, ctx_.mRgb16Plane, 1), 0.1);
  EXPECT_LT(WorstLineError(ctx_.mRgb16Plane, 1), 0.1);
}

TEST_F(LensCorrectnessTest, OneThreadAndEveryThreadGiveTheSameBits) {
  const int width = 1037, height = 771;
  std::vector<uint16_t> pixels(static_cast<size_t>(width) * height * 3);
  uint32_t state = 12345;
  for (uint16_t& v : pixels) {
    state = state * 1664525u + 1013904223u;
    v = static_cast<uint16_t>(5000 + (state >> 16) % 50000);
  }
  const double radial[3][4] = {{1.002, -0.03, 0.01, 0.001}, {1.0, -0.03, 0.01, 0.001}, {0.998, -0.03, 0.01, 0.001}};
  const double k[5] = {0.35, -0.08, 0.02, 0.0, 0.0};
  const bool saved = ReduceProcessorUse();
  SetReduceProcessorUse(false);
  std::vector<uint16_t> results[2];
  int threads[2];
  for (int i = 0; i < 2; ++i) {
    ProcessorLimit affinity(i == 0 ? 1 : 8);
    threads[i] = StageThreadCount();
    Load(pixels, width, height);
    SetDistortion(3, radial);
    SetVignette(k);
    ASSERT_EQ(LensCorrectionStage(&ctx_, true, true, true), 0);
    results[i].assign(ctx_.mRgb16Plane, ctx_.mRgb16Plane + pixels.size());
  }
  SetReduceProcessorUse(saved);
  EXPECT_EQ(threads[0], 1);
  if (threads[1] < 2) GTEST_SKIP() << "only one processor available";
  EXPECT_TRUE(results[0] == results[1]) << threads[0] << " against " << threads[1] << " threads";
  EXPECT_FALSE(results[0] == pixels);
}

TEST_F(LensCorrectnessTest, VignetteInOneTileEqualsTheTiledVignette) {
  const int width = 523, height = 389;
  std::vector<uint16_t> tiled(static_cast<size_t>(width) * height * 3);
  for (size_t i = 0; i < tiled.size(); ++i) tiled[i] = static_cast<uint16_t>(3000 + (i * 7919) % 40000);
  std::vector<uint16_t> whole = tiled, original = tiled, fromSource(tiled.size(), 0xA5A5);
  const dng_vignette_radial_params params({0.4, -0.1, 0.03, 0.0, -0.002}, dng_point_real64(0.45, 0.55));
  dng_opcode_FixVignetteRadial opcode(params, 0);
  dng_negative& negative = LensProcessNegative();

  qv_dng_buffer_image a(dng_rect(0, 0, height, width), 3, ttShort, tiled.data(), width * 3, false);
  qv_lcp_inplace_vignette task(opcode, negative, a);
  EXPECT_EQ(task.MaxTileSize(), dng_point(128, 128));
  qv_dng_host host;
  host.PerformAreaTask(task, a.Bounds());

  class OneTile : public qv_lcp_inplace_vignette {
   public:
    using qv_lcp_inplace_vignette::qv_lcp_inplace_vignette;
    dng_point MaxTileSize() const override { return dng_point(100000, 100000); }
  };
  qv_dng_buffer_image b(dng_rect(0, 0, height, width), 3, ttShort, whole.data(), width * 3, false);
  OneTile single(opcode, negative, b);
  dng_area_task::Perform(single, b.Bounds(), nullptr, nullptr, nullptr);
  EXPECT_TRUE(tiled == whole);

  // Read from a source image and written into another, the tiles give the same pixels, and the source stays.
  qv_dng_buffer_image from(dng_rect(0, 0, height, width), 3, ttShort, original.data(), width * 3, false);
  qv_dng_buffer_image into(dng_rect(0, 0, height, width), 3, ttShort, fromSource.data(), width * 3, false);
  const std::vector<uint16_t> before = original;
  qv_lcp_inplace_vignette copying(opcode, negative, into, &from);
  host.PerformAreaTask(copying, into.Bounds());
  EXPECT_TRUE(fromSource == tiled);
  EXPECT_TRUE(original == before);

  // And both follow the opcode's own gain.
  for (int y = 0; y < height; y += 37) {
    for (int x = 0; x < width; x += 41) {
      const double g = dng_opcode_FixVignetteRadial::Gain(params, a.Bounds(), y, x);
      const double before = 3000 + ((static_cast<size_t>(y) * width + x) * 3 * 7919) % 40000;
      EXPECT_NEAR(tiled[(static_cast<size_t>(y) * width + x) * 3], std::min(65535.0, before * g), 1.0);
    }
  }
}

TEST(LensProcessNegative, MadeOnceUnderConcurrentFirstUse) {
  std::vector<std::thread> threads;
  std::vector<dng_negative*> seen(8, nullptr);
  for (int i = 0; i < 8; ++i) threads.emplace_back([&seen, i] { seen[i] = &LensProcessNegative(); });
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(std::set<dng_negative*>(seen.begin(), seen.end()).size(), 1u);
  EXPECT_EQ(seen[0], &LensProcessNegative());
}

TEST(LensVignettingDriver, ParametersTheToolkitRefusesFailTheDriver) {
  std::vector<uint16_t> a(40 * 50 * 3, 1000), b(a.size());
  PlaneView s{a.data(), 50, 40, 300}, d{b.data(), 50, 40, 300};
  int cancel = 0;
  LensVignetteValues v{{0.2, std::nan(""), 0, 0, 0}, 0.5, 0.5};
  EXPECT_EQ(CorrectLensVignetting(&s, &d, v, &cancel), kLensToolkitFailure);
  LensVignetteValues off{{0.2, 0, 0, 0, 0}, 1.5, 0.5};
  EXPECT_EQ(CorrectLensVignetting(&s, &d, off, &cancel), kLensToolkitFailure);
}
