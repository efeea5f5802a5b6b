// Rendering a negative's stage-3 image into a small 8-bit sRGB or gray image: sizes, the default crop,
// neutral and saturated colours through a camera profile, a proper reduction filter.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <vector>

#include "dngkit/dng_camera_profile.h"
#include "dngkit/dng_exceptions.h"
#include "dngkit/dng_host.h"
#include "dngkit/dng_image.h"
#include "dngkit/dng_negative.h"
#include "dngkit/dng_render.h"
#include "dngkit/dng_tag_types.h"

namespace {

using Fill = std::function<void(int32 row, int32 col, real64 rgb[3])>;

dng_matrix Matrix3(const real64 (&m)[9]) {
  dng_matrix r(3, 3);
  for (uint32 i = 0; i < 9; ++i) r[i / 3][i % 3] = m[i];
  return r;
}

// A camera profile with published matrices of an E-M10 (standard light A and D65).
std::unique_ptr<dng_camera_profile> Profile(bool forwardMatrices) {
  auto profile = std::make_unique<dng_camera_profile>();
  profile->SetName("Test profile");
  profile->SetCalibrationIlluminant1(lsStandardLightA);
  profile->SetCalibrationIlluminant2(lsD65);
  profile->SetColorMatrix1(Matrix3({0.9033, -0.3597, 0.0260, -0.2351, 0.9700, 0.3111, -0.0181, 0.0807, 0.5838}));
  profile->SetColorMatrix2(Matrix3({0.8380, -0.2630, -0.0639, -0.2887, 1.0725, 0.2496, -0.0627, 0.1427, 0.5438}));
  if (forwardMatrices) {
    profile->SetForwardMatrix1(Matrix3({0.7003, 0.1398, 0.1243, 0.2528, 0.7130, 0.0342, 0.0006, 0.0170, 0.8075}));
    profile->SetForwardMatrix2(Matrix3({0.6331, 0.1590, 0.1722, 0.2285, 0.7200, 0.0515, 0.0043, 0.0295, 0.7913}));
  }
  return profile;
}

// A daylight-like camera neutral of that camera.
const real64 kNeutral[3] = {0.47, 1.0, 0.66};

struct Scene {
  dng_host host;
  std::unique_ptr<dng_negative> negative;
};

// A negative of w x h 16-bit camera values (fill gives them in [0, 1]) with its stage-3 image built.
std::unique_ptr<Scene> MakeScene(uint32 w, uint32 h, uint32 planes, const Fill& fill, bool profile = true,
                                 bool forwardMatrices = false) {
  auto scene = std::make_unique<Scene>();
  scene->negative = dng_negative::Make(scene->host);
  dng_negative& negative = *scene->negative;
  if (planes == 3) {
    negative.SetRGB();
    dng_vector neutral(3);
    for (uint32 i = 0; i < 3; ++i) neutral[i] = kNeutral[i];
    negative.SetCameraNeutral(neutral);
    if (profile) negative.AddProfile(Profile(forwardMatrices));
  } else {
    negative.SetColorChannels(1);
  }
  auto image = std::make_unique<dng_simple_image>(dng_rect(static_cast<int64>(h), static_cast<int64>(w)), planes,
                                                  ttShort, gDefaultDNGMemoryAllocator);
  for (int32 r = 0; r < static_cast<int32>(h); ++r)
    for (int32 c = 0; c < static_cast<int32>(w); ++c) {
      real64 rgb[3] = {0, 0, 0};
      fill(r, c, rgb);
      for (uint32 p = 0; p < planes; ++p)
        *image->Buffer().DirtyPixel_uint16(r, c, p) = static_cast<uint16>(std::lround(std::clamp(rgb[p], 0.0, 1.0) * 65535.0));
    }
  negative.SetStage1Image(std::move(image));
  negative.SetBlackLevel(0);
  negative.SetWhiteLevel(65535);
  negative.SetDefaultCropOrigin(0, 0);
  negative.SetDefaultCropSize(w, h);
  negative.BuildStage2Image(scene->host);
  negative.BuildStage3Image(scene->host);
  return scene;
}

Fill Uniform(real64 a, real64 b, real64 c) {
  return [=](int32, int32, real64 rgb[3]) {
    rgb[0] = a;
    rgb[1] = b;
    rgb[2] = c;
  };
}

// A gray card of linear reflectance 0.18 as the camera sees it under its neutral.
Fill Gray18() { return Uniform(0.18 * kNeutral[0], 0.18 * kNeutral[1], 0.18 * kNeutral[2]); }

struct Pixel {
  int v[3] = {0, 0, 0};
};

Pixel At(const dng_image& image, int32 row, int32 col) {
  dng_simple_image one(dng_rect(row, col, row + 1, col + 1), image.Planes(), ttByte, gDefaultDNGMemoryAllocator);
  image.Get(one.Buffer());
  Pixel p;
  for (uint32 i = 0; i < image.Planes(); ++i) p.v[i] = *one.Buffer().ConstPixel_uint8(row, col, i);
  return p;
}

TEST(Render, FinalSizeFollowsTheLongestSide) {
  struct Case {
    uint32 max;
    int32 outW, outH;
  };
  struct Image {
    uint32 w, h;
    std::vector<Case> cases;
  };
  const Image images[] = {
      {5184, 3888, {{256, 256, 192}, {1024, 1024, 768}, {0, 5184, 3888}, {5184, 5184, 3888}, {9000, 5184, 3888}}},
      {3888, 5184, {{256, 192, 256}}},
      {800, 600, {{1024, 800, 600}, {256, 256, 192}}},
      {4000, 1, {{256, 256, 1}}},
  };
  for (const Image& im : images) {
    dng_host host;
    auto negative = dng_negative::Make(host);
    negative->SetColorChannels(1);
    negative->SetStage1Image(std::make_unique<dng_simple_image>(dng_rect(static_cast<int64>(im.h), static_cast<int64>(im.w)), 1,
                                                                ttByte, gDefaultDNGMemoryAllocator));
    negative->SetDefaultCropSize(im.w, im.h);
    negative->BuildStage2Image(host);
    negative->BuildStage3Image(host);
    for (const Case& c : im.cases) {
      dng_render render(host, *negative);
      render.SetMaximumSize(c.max);
      const dng_point size = render.FinalSize();
      EXPECT_EQ(size.h, c.outW) << im.w << "x" << im.h << " max " << c.max;
      EXPECT_EQ(size.v, c.outH) << im.w << "x" << im.h << " max " << c.max;
    }
  }
}

TEST(Render, RenderedImageHasTheFinalSizeAndPlanes) {
  auto scene = MakeScene(1296, 972, 3, Gray18());
  dng_render render(scene->host, *scene->negative);
  render.SetFinalSpace(dng_space_sRGB::Get());
  render.SetFinalPixelType(ttByte);
  render.SetMaximumSize(256);
  auto image = render.Render();
  ASSERT_NE(image, nullptr);
  EXPECT_EQ(image->Bounds(), dng_rect(192, 256));
  EXPECT_EQ(image->Planes(), 3u);
  EXPECT_EQ(image->PixelType(), static_cast<uint32>(ttByte));

  render.SetFinalSpace(dng_space_GrayGamma22::Get());
  render.SetMaximumSize(0);
  auto gray = render.Render();
  EXPECT_EQ(gray->Bounds(), dng_rect(972, 1296));
  EXPECT_EQ(gray->Planes(), 1u);
}

TEST(Render, NeutralGrayRendersGray) {
  for (bool forward : {false, true}) {
    auto scene = MakeScene(64, 48, 3, Gray18(), true, forward);
    dng_render render(scene->host, *scene->negative);
    render.SetMaximumSize(32);
    auto image = render.Render();
    for (const auto& [r, c] : {std::pair{0, 0}, std::pair{11, 17}, std::pair{23, 31}}) {
      const Pixel p = At(*image, r, c);
      EXPECT_NEAR(p.v[0], p.v[1], 2) << "forward " << forward;
      EXPECT_NEAR(p.v[2], p.v[1], 2) << "forward " << forward;
      // A mid gray, a little brighter than the plain sRGB encoding of 0.18 (118) through the tone curve.
      EXPECT_GT(p.v[1], 110);
      EXPECT_LT(p.v[1], 160);
    }
  }
}

TEST(Render, NeutralAtFullScaleIsWhiteAndBlackIsBlack) {
  auto white = MakeScene(16, 16, 3, Uniform(kNeutral[0], kNeutral[1], kNeutral[2]));
  dng_render whiteRender(white->host, *white->negative);
  const Pixel w = At(*whiteRender.Render(), 8, 8);
  for (int i = 0; i < 3; ++i) EXPECT_GE(w.v[i], 253);
  // Clipped sensor values stay white instead of turning pink.
  auto clipped = MakeScene(16, 16, 3, Uniform(1.0, 1.0, 1.0));
  dng_render clippedRender(clipped->host, *clipped->negative);
  const Pixel c = At(*clippedRender.Render(), 8, 8);
  for (int i = 0; i < 3; ++i) EXPECT_GE(c.v[i], 253);
  auto black = MakeScene(16, 16, 3, Uniform(0, 0, 0));
  dng_render blackRender(black->host, *black->negative);
  const Pixel b = At(*blackRender.Render(), 8, 8);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(b.v[i], 0);
}

TEST(Render, SaturatedPrimariesKeepTheirHue) {
  struct Case {
    real64 balanced[3];
    int dominant;
  };
  // Balanced camera values (the neutral divided out): strongly red, green and blue surfaces.
  const Case cases[] = {{{0.55, 0.06, 0.04}, 0}, {{0.05, 0.45, 0.06}, 1}, {{0.03, 0.08, 0.5}, 2}};
  for (bool forward : {false, true}) {
    for (const Case& c : cases) {
      auto scene = MakeScene(16, 16, 3,
                             Uniform(c.balanced[0] * kNeutral[0], c.balanced[1] * kNeutral[1], c.balanced[2] * kNeutral[2]),
                             true, forward);
      dng_render render(scene->host, *scene->negative);
      const Pixel p = At(*render.Render(), 8, 8);
      const int other1 = p.v[(c.dominant + 1) % 3], other2 = p.v[(c.dominant + 2) % 3];
      EXPECT_GT(p.v[c.dominant], 120) << c.dominant << " forward " << forward;
      EXPECT_GT(p.v[c.dominant] - std::max(other1, other2), 70) << c.dominant << " forward " << forward;
    }
  }
}

TEST(Render, WithoutAProfileTheBalancedCameraValuesAreTakenAsSRGB) {
  auto scene = MakeScene(16, 16, 3, Gray18(), false);
  dng_render render(scene->host, *scene->negative);
  const Pixel p = At(*render.Render(), 4, 4);
  EXPECT_NEAR(p.v[0], p.v[1], 1);
  EXPECT_NEAR(p.v[2], p.v[1], 1);
}

TEST(Render, OnePlaneGivesGrayOrEqualComponents) {
  auto scene = MakeScene(40, 30, 1, Uniform(0.18, 0, 0));
  dng_render render(scene->host, *scene->negative);
  render.SetFinalSpace(dng_space_GrayGamma22::Get());
  auto gray = render.Render();
  ASSERT_EQ(gray->Planes(), 1u);
  const int g = At(*gray, 10, 10).v[0];
  EXPECT_GT(g, 110);
  EXPECT_LT(g, 170);
  render.SetFinalSpace(dng_space_sRGB::Get());
  const Pixel p = At(*render.Render(), 10, 10);
  EXPECT_EQ(p.v[0], p.v[1]);
  EXPECT_EQ(p.v[2], p.v[1]);
  // Gray output of a colour image is the luminance: neutral stays mid gray.
  auto colour = MakeScene(40, 30, 3, Gray18());
  dng_render colourRender(colour->host, *colour->negative);
  colourRender.SetFinalSpace(dng_space_GrayGamma22::Get());
  const int cg = At(*colourRender.Render(), 10, 10).v[0];
  EXPECT_NEAR(cg, g, 3);
}

TEST(Render, ReductionFiltersInsteadOfPicking) {
  // One-pixel black and white stripes average to a uniform gray; picking pixels would give stripes of
  // pure black or white.
  auto scene = MakeScene(400, 300, 3, [](int32, int32 c, real64 rgb[3]) {
    const real64 v = (c % 2) ? 0.36 : 0.0;
    for (int i = 0; i < 3; ++i) rgb[i] = v * kNeutral[i];
  });
  dng_render render(scene->host, *scene->negative);
  render.SetMaximumSize(133);
  auto image = render.Render();
  EXPECT_EQ(image->Bounds(), dng_rect(100, 133));
  auto flat = MakeScene(16, 16, 3, Gray18());
  dng_render flatRender(flat->host, *flat->negative);
  const int expected = At(*flatRender.Render(), 8, 8).v[1];
  for (int32 c = 1; c < 132; c += 7) EXPECT_NEAR(At(*image, 50, c).v[1], expected, 3) << c;
}

TEST(Render, RendersTheDefaultCropOnly) {
  // A bright frame around a dark inside; the crop holds the inside only.
  auto scene = MakeScene(120, 90, 3, [](int32 r, int32 c, real64 rgb[3]) {
    const bool inside = r >= 10 && r < 80 && c >= 20 && c < 100;
    for (int i = 0; i < 3; ++i) rgb[i] = (inside ? 0.05 : 1.0) * kNeutral[i];
  });
  scene->negative->SetDefaultCropOrigin(20, 10);
  scene->negative->SetDefaultCropSize(80, 70);
  dng_render render(scene->host, *scene->negative);
  auto image = render.Render();
  ASSERT_EQ(image->Bounds(), dng_rect(70, 80));
  for (const auto& [r, c] : {std::pair{0, 0}, std::pair{0, 79}, std::pair{69, 0}, std::pair{69, 79}, std::pair{35, 40}}) {
    EXPECT_LT(At(*image, r, c).v[1], 90) << r << "," << c;
  }
  // A crop that leaves the image is ignored: the whole image is rendered.
  scene->negative->SetDefaultCropSize(200, 70);
  EXPECT_EQ(dng_render(scene->host, *scene->negative).FinalSize(), dng_point(90, 120));
}

TEST(Render, WithoutAStage3ImageThrows) {
  dng_host host;
  auto negative = dng_negative::Make(host);
  negative->SetRGB();
  dng_render render(host, *negative);
  EXPECT_THROW(render.Render(), dng_exception);
}

TEST(Render, TemperaturesOfKnownWhites) {
  EXPECT_NEAR(WhiteXYToTemperature(0.3127, 0.3290), 6504, 30);  // D65
  EXPECT_NEAR(WhiteXYToTemperature(0.4476, 0.4074), 2856, 30);  // standard light A
  EXPECT_NEAR(WhiteXYToTemperature(0.3457, 0.3585), 5003, 30);  // D50
  EXPECT_EQ(IlluminantToTemperature(lsD65), 6504);
  EXPECT_EQ(IlluminantToTemperature(lsStandardLightA), 2856);
}

}  // namespace
