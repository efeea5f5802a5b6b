// The lens correction stage and its two drivers.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "platform/AlignedAlloc.h"
#include "platform/Processors.h"
#include "process/LensCorrection.h"
#include "raw/MakerNote.h"
#include "raw/RawImageContext.h"
#include "support/LensModels.h"

namespace {

class LensStageTest : public ::testing::Test {
 protected:
  void SetUp() override { saved_ = ReduceProcessorUse(); }
  // TearDown also runs at the start of each looped case, so every pointer is set to null after it
  // is freed; without that, the next call, or the fixture's own end, would free the same block
  // again.
  void TearDown() override {
    SetReduceProcessorUse(saved_);
    AlignedFree64(ctx_.mRgb16Plane);
    ctx_.mRgb16Plane = nullptr;
    std::free(ctx_.mDistortionModel);
    ctx_.mDistortionModel = nullptr;
    std::free(ctx_.mVignetteModel);
    ctx_.mVignetteModel = nullptr;
  }

  // Each pixel holds three 16-bit samples, so a row is width * 6 bytes and the buffer height *
  // width * 6 bytes. A flat of 0 selects the varying pattern 10000 + (i * 37) % 40000, which stays
  // within 10000..49999; sample 1, for example, is 10037.
  void MakePlane(int32_t height, int32_t width, uint16_t flat = 0) {
    ctx_.mWidth = width;
    ctx_.mHeight = height;
    ctx_.mRgb16Stride = width * 6;
    ctx_.mRgb16Plane = static_cast<uint16_t*>(AlignedAlloc64(static_cast<int64_t>(height) * width * 6));
    for (int64_t i = 0; i < static_cast<int64_t>(height) * width * 3; ++i)
      ctx_.mRgb16Plane[i] = flat != 0 ? flat : static_cast<uint16_t>(10000 + (i * 37) % 40000);
  }
  // This copies the packed samples, which is only valid while the stride equals width * 6.
  std::vector<uint16_t> Pixels() const {
    return std::vector<uint16_t>(ctx_.mRgb16Plane,
                                 ctx_.mRgb16Plane + static_cast<size_t>(ctx_.mHeight) * ctx_.mWidth * 3);
  }
  void SetDistortion(int planeMode, const double radial[3][4]) { AttachDistortionModel(ctx_, planeMode, radial); }
  void SetVignette(const double k[5]) { AttachVignetteModel(ctx_, k); }

  RawImageContext ctx_;
  bool saved_ = false;
};

// Each plane has a ratio of 1 and no radial terms, so the geometry leaves every pixel where it is.
const double kIdentity[3][4] = {{1, 0, 0, 0}, {1, 0, 0, 0}, {1, 0, 0, 0}};
// Only the first set carries values. Plane mode 1 applies that set to all three planes, as the
// loop in the geometry test shows.
const double kBarrel[3][4] = {{1, -0.03, 0.01, 0}, {0, 0, 0, 0}, {0, 0, 0, 0}};
// Red is scaled by 1.002 and blue by 0.998 around an unscaled green, which produces lateral colour
// on top of a shared barrel.
const double kChromatic[3][4] = {{1.002, -0.03, 0.01, 0}, {1, -0.03, 0.01, 0}, {0.998, -0.03, 0.01, 0}};

}  // namespace

// In every case either the flag or a non-trivial model is missing. The stage must then return 0,
// keep the same plane pointer and leave every sample unchanged.
TEST_F(LensStageTest, CasesThatApplyNothingLeaveTheImageAndItsBlock) {
  struct Case {
    const char* name;
    bool distortion, ca, vignetting;
    bool distortionModel;
    bool vignetteModel;
  };
  const Case cases[] = {
      {"all flags off", false, false, false, true, true},
      {"no models", true, true, true, false, false},
      {"identity distortion", true, false, false, true, false},
      {"zero vignette", false, false, true, false, true},
      {"identity distortion and zero vignette", true, true, true, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    MakePlane(60, 80);
    if (c.distortionModel) SetDistortion(1, kIdentity);
    const double zero[5] = {0, 0, 0, 0, 0};
    if (c.vignetteModel) SetVignette(zero);
    const uint16_t* before = ctx_.mRgb16Plane;
    const std::vector<uint16_t> pixels = Pixels();
    EXPECT_EQ(LensCorrectionStage(&ctx_, c.distortion, c.ca, c.vignetting), 0);
    EXPECT_EQ(ctx_.mRgb16Plane, before);
    EXPECT_TRUE(Pixels() == pixels);
  }
}

TEST_F(LensStageTest, VignettingOnAFlatImageFollowsTheGainFormula) {
  const int32_t h = 90, w = 120;
  MakePlane(h, w, 20000);
  const double k[5] = {0.4, -0.1, 0.05, 0.01, -0.002};
  SetVignette(k);
  const uint16_t* before = ctx_.mRgb16Plane;
  ASSERT_EQ(LensCorrectionStage(&ctx_, false, false, true), 0);
  EXPECT_NE(ctx_.mRgb16Plane, before);  // the corrected copy became the plane
  // The centre is ((h - 1) / 2, (w - 1) / 2), and m2 is the squared half-diagonal, so r2 reaches 1
  // at the corners. There g = 1 + 0.4 - 0.1 + 0.05 + 0.01 - 0.002 = 1.358, which turns 20000 into
  // 27160.
  const double cy = 0.5 * (h - 1), cx = 0.5 * (w - 1), m2 = cy * cy + cx * cx;
  for (int32_t y = 0; y < h; ++y) {
    for (int32_t x = 0; x < w; ++x) {
      const double r2 = ((y - cy) * (y - cy) + (x - cx) * (x - cx)) / m2;
      const double g = 1 + k[0] * r2 + k[1] * r2 * r2 + k[2] * r2 * r2 * r2 + k[3] * std::pow(r2, 4) + k[4] * std::pow(r2, 5);
      // Gains that would push a sample past the 16-bit range are held at 65535.
      const double expected = std::min(65535.0, 20000.0 * g);
      for (int p = 0; p < 3; ++p) ASSERT_NEAR(ctx_.mRgb16Plane[(y * w + x) * 3 + p], expected, 1.0) << y << "," << x;
    }
  }
}

// The expected image comes from running the two drivers by hand: vignetting first into mid, then
// geometry from mid into expected. The stage must match this bit for bit, so it has to apply
// vignetting before geometry.
TEST_F(LensStageTest, GeometryResultsMatchTheDriverForEveryFlagAndPlaneMode) {
  struct Case {
    const char* name;
    int planeMode;
    const double (*radial)[4];
    bool distortion, ca, vignetting;
  };
  const Case cases[] = {
      {"distortion, one set", 1, kBarrel, true, false, false},
      {"chromatic aberration only, three sets", 3, kChromatic, false, true, false},
      {"both with vignetting", 3, kChromatic, true, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    MakePlane(70, 110);
    SetDistortion(c.planeMode, c.radial);
    const double k[5] = {0.3, 0, 0, 0, 0};
    if (c.vignetting) SetVignette(k);
    std::vector<uint16_t> src = Pixels(), mid(src.size()), expected(src.size());
    // The last field is the row stride in bytes: 110 pixels * 3 samples * 2 bytes = 660.
    PlaneView s{src.data(), 110, 70, 660}, m{mid.data(), 110, 70, 660}, e{expected.data(), 110, 70, 660};
    int cancel = 0;
    if (c.vignetting) {
      LensVignetteValues v{{0.3, 0, 0, 0, 0}, 0.5, 0.5};
      ASSERT_EQ(CorrectLensVignetting(&s, &m, v, &cancel), 0);
    } else {
      mid = src;
    }
    LensGeometryValues g{};
    g.planeMode = c.planeMode;
    g.width = 110;
    g.height = 70;
    for (int p = 0; p < 3; ++p)
      for (int i = 0; i < 4; ++i) g.radial[p][i] = c.radial[c.planeMode == 1 ? 0 : p][i];
    ASSERT_EQ(CorrectLensGeometry(&m, &e, g, &cancel), 0);
    ASSERT_EQ(LensCorrectionStage(&ctx_, c.distortion, c.ca, c.vignetting), 0);
    EXPECT_TRUE(Pixels() == expected);
    // This check guards against the equality above passing only because nothing was corrected.
    EXPECT_FALSE(Pixels() == src);
  }
}

TEST_F(LensStageTest, DriverStatuses) {
  std::vector<uint16_t> a(40 * 50 * 3, 1000), b(a.size());
  PlaneView s{a.data(), 50, 40, 300}, d{b.data(), 50, 40, 300};
  int cancel = 0;
  LensGeometryValues g{};
  g.width = 50;
  g.height = 40;
  for (int p = 0; p < 3; ++p) g.radial[p][0] = 1.0;
  // Only modes 1 and 3 are accepted; 0, 2 and 4 are rejected before any work is done.
  for (int mode : {0, 2, 4}) {
    g.planeMode = mode;
    EXPECT_EQ(CorrectLensGeometry(&s, &d, g, &cancel), kLensUnsupportedPlaneMode);
  }
  g.planeMode = 1;
  // A ratio of 1 with no radial terms counts as nothing to apply. Adding 0.05 to the first radial
  // term makes the geometry apply.
  EXPECT_EQ(CorrectLensGeometry(&s, &d, g, &cancel), kLensNothingApplied);
  g.radial[0][1] = 0.05;
  EXPECT_EQ(CorrectLensGeometry(&s, &d, g, &cancel), 0);
  LensVignetteValues v{{0, 0, 0, 0, 0}, 0.5, 0.5};
  EXPECT_EQ(CorrectLensVignetting(&s, &d, v, &cancel), kLensNothingApplied);
  v.k[0] = 0.2;
  EXPECT_EQ(CorrectLensVignetting(&s, &d, v, &cancel), 0);

  // A cancellation (a toolkit error thrown inside the task) becomes -9999.
  cancel = 1;
  EXPECT_EQ(CorrectLensGeometry(&s, &d, g, &cancel), kLensToolkitFailure);
  EXPECT_EQ(CorrectLensVignetting(&s, &d, v, &cancel), kLensToolkitFailure);
  cancel = 0;
  // Rows that are not three samples per pixel apart cannot be described: failure, not a wrong image.
  PlaneView padded{a.data(), 40, 40, 300};
  EXPECT_EQ(CorrectLensGeometry(&padded, &d, g, &cancel), kLensToolkitFailure);
}

TEST_F(LensStageTest, StageStatuses) {
  // With no plane, -1 comes back before any flag or model is examined.
  EXPECT_EQ(LensCorrectionStage(&ctx_, true, false, false), -1);  // no RGB plane
  MakePlane(30, 40);
  const double bad[3][4] = {{1, 0.1, 0, 0}, {1, 0.1, 0, 0}, {1, 0.1, 0, 0}};
  SetDistortion(2, bad);
  const std::vector<uint16_t> pixels = Pixels();
  // The mode-2 model passes the geometry driver's unsupported-mode status up through the stage.
  EXPECT_EQ(LensCorrectionStage(&ctx_, true, true, false), kLensUnsupportedPlaneMode);
}

TEST_F(LensStageTest, ThreadCountDoesNotChangeTheResult) {
  std::vector<uint16_t> results[2];
  for (int i = 0; i < 2; ++i) {
    TearDown();
    // The first pass runs with reduced processor use off and the second with it on; the fixture's
    // SetUp and TearDown restore the saved setting afterwards.
    SetReduceProcessorUse(i == 1);
    MakePlane(301, 413);
    SetDistortion(3, kChromatic);
    const double k[5] = {0.3, -0.05, 0, 0, 0};
    SetVignette(k);
    ASSERT_EQ(LensCorrectionStage(&ctx_, true, true, true), 0);
    results[i] = Pixels();
  }
  EXPECT_TRUE(results[0] == results[1]);
}
