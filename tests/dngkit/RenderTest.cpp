// Rendering a negative's stage-3 image into a small 8-bit sRGB or gray image: sizes, the default crop,
// neutral and saturated colours through a camera profile, a proper reduction filter.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <exception>
#include <functional>
#include <thread>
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

// Fills the matrix row by row: element i goes to row i / 3, column i % 3.
dng_matrix Matrix3(const real64 (&m)[9]) {
  dng_matrix r(3, 3);
  for (uint32 i = 0; i < 9; ++i) r[i / 3][i % 3] = m[i];
  return r;
}

// A camera profile with published matrices of an E-M10 (standard light A and D65).
std::unique_ptr<dng_camera_profile> Profile(bool forwardMatrices) {
  // Matrix 1 goes with light A and matrix 2 with D65. Forward matrices are set only on request, so
  // tests cover both colour paths.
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

// host is declared before negative, so members are destroyed in reverse and the negative goes
// before the host it was made from.
struct Scene {
  dng_host host;
  std::unique_ptr<dng_negative> negative;
};

// A negative of w x h 16-bit camera values (fill gives them in [0, 1]) with its stage-3 image built.
std::unique_ptr<Scene> MakeScene(uint32 w, uint32 h, uint32 planes, const Fill& fill, bool profile = true,
                                 bool forwardMatrices = false) {
  // Three planes get RGB, the camera neutral and optionally the profile. Any other count becomes a
  // one-channel negative with no neutral.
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
  // Each value is clamped to [0, 1], scaled by 65535 and rounded. With black 0 and white 65535 set
  // below, 0.18 becomes 11796 and maps back to 0.18 linear.
  for (int32 r = 0; r < static_cast<int32>(h); ++r)
    for (int32 c = 0; c < static_cast<int32>(w); ++c) {
      real64 rgb[3] = {0, 0, 0};
      fill(r, c, rgb);
      for (uint32 p = 0; p < planes; ++p)
        *image->Buffer().DirtyPixel_uint16(r, c, p) = static_cast<uint16>(std::lround(std::clamp(rgb[p], 0.0, 1.0) * 65535.0));
    }
  // Stage 2 is built from stage 1 and stage 3 from stage 2, so the levels and crop must be set
  // before both builds.
  negative.SetStage1Image(std::move(image));
  negative.SetBlackLevel(0);
  negative.SetWhiteLevel(65535);
  negative.SetDefaultCropOrigin(0, 0);
  negative.SetDefaultCropSize(w, h);
  negative.BuildStage2Image(scene->host);
  negative.BuildStage3Image(scene->host);
  return scene;
}

// The lambda copies the three values and writes them at every pixel.
Fill Uniform(real64 a, real64 b, real64 c) {
  return [=](int32, int32, real64 rgb[3]) {
    rgb[0] = a;
    rgb[1] = b;
    rgb[2] = c;
  };
}

// A gray card of linear reflectance 0.18 as the camera sees it under its neutral.
Fill Gray18() { return Uniform(0.18 * kNeutral[0], 0.18 * kNeutral[1], 0.18 * kNeutral[2]); }

// Holds up to three planes; a one-plane image leaves v[1] and v[2] at 0.
struct Pixel {
  int v[3] = {0, 0, 0};
};

// Asks the image for a one-pixel byte buffer, so Get converts the pixel to 8 bits. row and col are
// in the image's own coordinates.
Pixel At(const dng_image& image, int32 row, int32 col) {
  dng_simple_image one(dng_rect(row, col, row + 1, col + 1), image.Planes(), ttByte, gDefaultDNGMemoryAllocator);
  image.Get(one.Buffer());
  Pixel p;
  for (uint32 i = 0; i < image.Planes(); ++i) p.v[i] = *one.Buffer().ConstPixel_uint8(row, col, i);
  return p;
}

// The longest side is scaled to max and the other in proportion: 5184x3888 at 256 gives 256 by
// 3888 * 256 / 5184 = 192. A max of 0, or one at least the long side, keeps the full size, and
// 4000x1 keeps its single row.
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
  // One-channel byte negatives whose pixels are never set, since FinalSize needs only the
  // dimensions.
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
      // Each case gets a new render, so no size setting carries over.
      dng_render render(host, *negative);
      render.SetMaximumSize(c.max);
      const dng_point size = render.FinalSize();
      EXPECT_EQ(size.h, c.outW) << im.w << "x" << im.h << " max " << c.max;
      EXPECT_EQ(size.v, c.outH) << im.w << "x" << im.h << " max " << c.max;
    }
  }
}

TEST(Render, RenderedImageHasTheFinalSizeAndPlanes) {
  // 1296x972 at 256 gives 256x192; dng_rect takes rows first.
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

  // The same render is reused: a gray final space yields one plane, and max 0 renders at full
  // size.
  render.SetFinalSpace(dng_space_GrayGamma22::Get());
  render.SetMaximumSize(0);
  auto gray = render.Render();
  EXPECT_EQ(gray->Bounds(), dng_rect(972, 1296));
  EXPECT_EQ(gray->Planes(), 1u);
}

TEST(Render, NeutralGrayRendersGray) {
  // Covers both colour paths: colour matrices only, and forward matrices.
  for (bool forward : {false, true}) {
    auto scene = MakeScene(64, 48, 3, Gray18(), true, forward);
    dng_render render(scene->host, *scene->negative);
    // 64x48 reduces to 32x24, and the sampled points cover a corner and the interior.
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
  // A value equal to the neutral is full-scale white once balanced.
  auto white = MakeScene(16, 16, 3, Uniform(kNeutral[0], kNeutral[1], kNeutral[2]));
  dng_render whiteRender(white->host, *white->negative);
  const Pixel w = At(*whiteRender.Render(), 8, 8);
  for (int i = 0; i < 3; ++i) EXPECT_GE(w.v[i], 253);
  // Clipped sensor values stay white instead of turning pink.
  auto clipped = MakeScene(16, 16, 3, Uniform(1.0, 1.0, 1.0));
  dng_render clippedRender(clipped->host, *clipped->negative);
  const Pixel c = At(*clippedRender.Render(), 8, 8);
  for (int i = 0; i < 3; ++i) EXPECT_GE(c.v[i], 253);
  // Black input must give exactly 0 on every plane.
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
      // The two other planes, found by index modulo 3.
      const int other1 = p.v[(c.dominant + 1) % 3], other2 = p.v[(c.dominant + 2) % 3];
      EXPECT_GT(p.v[c.dominant], 120) << c.dominant << " forward " << forward;
      // The dominant plane must exceed the larger of the other two by more than 70.
      EXPECT_GT(p.v[c.dominant] - std::max(other1, other2), 70) << c.dominant << " forward " << forward;
    }
  }
}

TEST(Render, WithoutAProfileTheBalancedCameraValuesAreTakenAsSRGB) {
  // The negative has the neutral but no profile.
  auto scene = MakeScene(16, 16, 3, Gray18(), false);
  dng_render render(scene->host, *scene->negative);
  const Pixel p = At(*render.Render(), 4, 4);
  EXPECT_NEAR(p.v[0], p.v[1], 1);
  EXPECT_NEAR(p.v[2], p.v[1], 1);
}

TEST(Render, OnePlaneGivesGrayOrEqualComponents) {
  // Only rgb[0] reaches a one-plane image; the other fill values are ignored.
  auto scene = MakeScene(40, 30, 1, Uniform(0.18, 0, 0));
  dng_render render(scene->host, *scene->negative);
  render.SetFinalSpace(dng_space_GrayGamma22::Get());
  auto gray = render.Render();
  ASSERT_EQ(gray->Planes(), 1u);
  const int g = At(*gray, 10, 10).v[0];
  EXPECT_GT(g, 110);
  EXPECT_LT(g, 170);
  // Switching the same render to sRGB spreads the one channel into three equal components.
  render.SetFinalSpace(dng_space_sRGB::Get());
  const Pixel p = At(*render.Render(), 10, 10);
  EXPECT_EQ(p.v[0], p.v[1]);
  EXPECT_EQ(p.v[2], p.v[1]);
  // Gray output of a colour image is the luminance: neutral stays mid gray.
  auto colour = MakeScene(40, 30, 3, Gray18());
  dng_render colourRender(colour->host, *colour->negative);
  colourRender.SetFinalSpace(dng_space_GrayGamma22::Get());
  const int cg = At(*colourRender.Render(), 10, 10).v[0];
  // The gray rendering of a neutral colour image must land within 3 of the one-plane gray.
  EXPECT_NEAR(cg, g, 3);
}

TEST(Render, ReductionFiltersInsteadOfPicking) {
  // One-pixel black and white stripes average to a uniform gray; picking pixels would give stripes of
  // pure black or white.
  auto scene = MakeScene(400, 300, 3, [](int32, int32 c, real64 rgb[3]) {
    // Alternating columns of 0 and 0.36 average to 0.18 in linear terms, the level of Gray18.
    const real64 v = (c % 2) ? 0.36 : 0.0;
    for (int i = 0; i < 3; ++i) rgb[i] = v * kNeutral[i];
  });
  dng_render render(scene->host, *scene->negative);
  // 400x300 at 133 gives 133 columns and 300 * 133 / 400 = 99.75 rows, rounded to 100. The
  // reduction ratio is not a whole number.
  render.SetMaximumSize(133);
  auto image = render.Render();
  EXPECT_EQ(image->Bounds(), dng_rect(100, 133));
  auto flat = MakeScene(16, 16, 3, Gray18());
  dng_render flatRender(flat->host, *flat->negative);
  const int expected = At(*flatRender.Render(), 8, 8).v[1];
  // Samples row 50 every seventh column; each must be within 3 of the uniform 18 % gray.
  for (int32 c = 1; c < 132; c += 7) EXPECT_NEAR(At(*image, 50, c).v[1], expected, 3) << c;
}

TEST(Render, RendersTheDefaultCropOnly) {
  // A bright frame around a dark inside; the crop holds the inside only.
  auto scene = MakeScene(120, 90, 3, [](int32 r, int32 c, real64 rgb[3]) {
    // Rows 10 to 79 and columns 20 to 99 are dark, and the default crop below selects exactly
    // those.
    const bool inside = r >= 10 && r < 80 && c >= 20 && c < 100;
    for (int i = 0; i < 3; ++i) rgb[i] = (inside ? 0.05 : 1.0) * kNeutral[i];
  });
  // The origin is given column first, then row, matching the inside that starts at column 20, row
  // 10. The size is width 80, height 70.
  scene->negative->SetDefaultCropOrigin(20, 10);
  scene->negative->SetDefaultCropSize(80, 70);
  dng_render render(scene->host, *scene->negative);
  auto image = render.Render();
  ASSERT_EQ(image->Bounds(), dng_rect(70, 80));
  // The crop's corners and centre must all be dark; any frame pixel would be near white.
  for (const auto& [r, c] : {std::pair{0, 0}, std::pair{0, 79}, std::pair{69, 0}, std::pair{69, 79}, std::pair{35, 40}}) {
    EXPECT_LT(At(*image, r, c).v[1], 90) << r << "," << c;
  }
  // A crop that leaves the image is ignored: the whole image is rendered.
  scene->negative->SetDefaultCropSize(200, 70);
  // dng_point is vertical first: 90 rows, 120 columns.
  EXPECT_EQ(dng_render(scene->host, *scene->negative).FinalSize(), dng_point(90, 120));
}

// No stage images have been built.
TEST(Render, WithoutAStage3ImageThrows) {
  dng_host host;
  auto negative = dng_negative::Make(host);
  negative->SetRGB();
  dng_render render(host, *negative);
  EXPECT_THROW(render.Render(), dng_exception);
}

TEST(Render, TemperaturesOfKnownWhites) {
  // Chromaticities of named whites must map to their temperatures within 30 kelvin, and the
  // illuminant constants must map exactly.
  EXPECT_NEAR(WhiteXYToTemperature(0.3127, 0.3290), 6504, 30);  // D65
  EXPECT_NEAR(WhiteXYToTemperature(0.4476, 0.4074), 2856, 30);  // standard light A
  EXPECT_NEAR(WhiteXYToTemperature(0.3457, 0.3585), 5003, 30);  // D50
  EXPECT_EQ(IlluminantToTemperature(lsD65), 6504);
  EXPECT_EQ(IlluminantToTemperature(lsStandardLightA), 2856);
}

}  // namespace

namespace {

// A host that splits every area task into row bands on threads of its own, as the converter's host does.
class BandHost : public dng_host {
 public:
  // One thread per band; fThreads is also reported as the host's thread count.
  explicit BandHost(uint32 threads) : fThreads(threads) {}
  void PerformAreaTask(dng_area_task& task, const dng_rect& area, dng_area_task_progress*) override {
    // Start gets fThreads, so the task sets up state for every thread index later passed to
    // ProcessOnThread.
    const dng_point tile = task.FindTileSize(area);
    task.Start(fThreads, area, tile, &Allocator(), nullptr);
    std::vector<std::thread> threads;
    std::vector<std::exception_ptr> errors(fThreads);
    // The band height is the area height divided by the thread count, rounded up. 100 rows on 5
    // threads gives 20; 3 rows gives 1 and leaves the last two bands empty.
    const int32 band = static_cast<int32>((area.H() + fThreads - 1) / fThreads);
    for (uint32 i = 0; i < fThreads; ++i) {
      // Each band covers whole rows, with its bottom capped at area.b, so the last band may be
      // shorter.
      const dng_rect part(area.t + band * static_cast<int32>(i), area.l, std::min(area.b, area.t + band * static_cast<int32>(i + 1)), area.r);
      if (part.IsEmpty()) continue;
      // i and part change with each loop, so they are captured by value. task, tile and errors are
      // shared by reference and outlive the threads, because every thread is joined below.
      threads.emplace_back([&, i, part] {
        try {
          task.ProcessOnThread(i, part, tile, nullptr, nullptr);
        } catch (...) {
          errors[i] = std::current_exception();
        }
      });
    }
    // All threads are joined before any error is rethrown; a std::thread destroyed while still
    // joinable ends the program.
    for (auto& t : threads) t.join();
    // Rethrows the first captured error in thread order, so Finish runs only when no band failed.
    for (auto& e : errors)
      if (e) std::rethrow_exception(e);
    task.Finish(fThreads);
  }
  uint32 PerformAreaTaskThreads() override { return fThreads; }

 private:
  uint32 fThreads;
};

Fill Gradient() {
  return [](int32 r, int32 c, real64 rgb[3]) {
    // Periods of 97, 61 and 53 give each band different content, so a band processed at the wrong
    // offset shows up.
    rgb[0] = 0.9 * kNeutral[0] * (c % 97) / 97.0;
    rgb[1] = 0.8 * kNeutral[1] * (r % 61) / 61.0;
    rgb[2] = 0.7 * kNeutral[2] * ((r + c) % 53) / 53.0;
  };
}

// A render on the plain host and one split into five bands must give identical pixels.
TEST(Render, ThreadsGiveTheSameImageAsOneThread) {
  auto scene = MakeScene(700, 500, 3, Gradient());
  dng_render single(scene->host, *scene->negative);
  single.SetMaximumSize(300);
  auto expected = single.Render();
  BandHost host(5);
  dng_render threaded(host, *scene->negative);
  threaded.SetMaximumSize(300);
  auto got = threaded.Render();
  ASSERT_EQ(got->Bounds(), expected->Bounds());
  // EqualArea compares all three planes exactly over the whole image.
  EXPECT_TRUE(got->EqualArea(*expected, expected->Bounds(), 0, 3));
}

// Renders a uniform patch through a profile the caller adjusts and returns its pixel.
Pixel RenderPatch(const Fill& fill, const std::function<void(dng_camera_profile&)>& adjust, real64 baselineExposure = 0.0) {
  // MakeScene adds no profile here, so the adjusted profile is the only one.
  auto scene = MakeScene(16, 16, 3, fill, false);
  auto profile = Profile(false);
  adjust(*profile);
  scene->negative->AddProfile(std::move(profile));
  scene->negative->SetBaselineExposure(baselineExposure);
  dng_render render(scene->host, *scene->negative);
  return At(*render.Render(), 8, 8);
}

// Balanced values of 0.5, 0.06 and 0.05 times the neutral make a strongly red surface.
const Fill kRed = Uniform(0.5 * kNeutral[0], 0.06 * kNeutral[1], 0.05 * kNeutral[2]);

TEST(Render, ProfileToneCurveAndBaselineExposure) {
  // An identity tone curve leaves the sRGB encoding of 18 % gray (118).
  const auto linear = [](dng_camera_profile& p) { p.SetToneCurve(dng_tone_curve()); };
  const Pixel plain = RenderPatch(Gray18(), linear);
  EXPECT_NEAR(plain.v[1], 118, 2);
  // One stop more doubles the linear value: 0.36 encodes to 161.
  EXPECT_NEAR(RenderPatch(Gray18(), linear, 1.0).v[1], 161, 2);
  // The profile's offset adds to the negative's exposure.
  const Pixel offset = RenderPatch(Gray18(), [](dng_camera_profile& p) {
    p.SetToneCurve(dng_tone_curve());
    // An offset of -1 cancels the +1 exposure passed below, giving the plain value again.
    p.SetBaselineExposureOffset(-1.0);
  }, 1.0);
  EXPECT_NEAR(offset.v[1], 118, 2);
  // A darkening curve (a straight line to half at the middle, then up to white) makes gray darker.
  dng_tone_curve dark;
  // 18 % gray falls on the lower segment, where each output is half its input.
  dark.fCoord = {{0.0f, 0.0f}, {0.5f, 0.25f}, {1.0f, 1.0f}};
  const Pixel darker = RenderPatch(Gray18(), [&](dng_camera_profile& p) { p.SetToneCurve(dark); });
  EXPECT_LT(darker.v[1], 110);
  EXPECT_NEAR(darker.v[0], darker.v[1], 2);
}

// Every entry gets the same shift and scales; the map has hues x sats x vals entries.
dng_hue_sat_map UniformMap(uint32 hues, uint32 sats, uint32 vals, real32 hueShift, real32 satScale, real32 valScale) {
  dng_hue_sat_map map;
  map.SetDivisions(hues, sats, vals);
  for (uint32 i = 0; i < map.DeltasCount(); ++i) {
    // Zero-saturation entries keep the value (as tables must).
    const bool grayEntry = i % sats == 0;
    map.Entry(i).fHueShift = hueShift;
    map.Entry(i).fSatScale = satScale;
    map.Entry(i).fValScale = grayEntry ? 1.0f : valScale;
  }
  return map;
}

TEST(Render, HueSatMapAndLookTableChangeColoursButNotGray) {
  const Pixel red = RenderPatch(kRed, [](dng_camera_profile&) {});
  EXPECT_GT(red.v[0], red.v[1] + 70);
  // A hue shift of 120 degrees turns red into green.
  const Pixel shifted = RenderPatch(kRed, [](dng_camera_profile& p) { p.SetHueSatDeltas1(UniformMap(6, 2, 1, 120.0f, 1.0f, 1.0f)); });
  EXPECT_GT(shifted.v[1], shifted.v[0] + 50);
  EXPECT_GT(shifted.v[1], shifted.v[2] + 50);
  // A saturation scale of 0 makes it gray.
  const Pixel desaturated = RenderPatch(kRed, [](dng_camera_profile& p) { p.SetHueSatDeltas1(UniformMap(6, 2, 1, 0.0f, 0.0f, 1.0f)); });
  EXPECT_NEAR(desaturated.v[0], desaturated.v[1], 2);
  EXPECT_NEAR(desaturated.v[2], desaturated.v[1], 2);
  // Gray passes any map unchanged.
  const Pixel gray = RenderPatch(Gray18(), [](dng_camera_profile& p) { p.SetHueSatDeltas1(UniformMap(6, 2, 1, 120.0f, 0.5f, 0.5f)); });
  const Pixel plainGray = RenderPatch(Gray18(), [](dng_camera_profile&) {});
  for (int i = 0; i < 3; ++i) EXPECT_NEAR(gray.v[i], plainGray.v[i], 1);
  // A look table with a value scale below 1 darkens colours, with 3-D tables indexed in sRGB too.
  for (uint32 encoding : {encoding_Linear, encoding_sRGB}) {
    const Pixel darker = RenderPatch(kRed, [&](dng_camera_profile& p) {
      // Three value divisions make a 3-D table, so the encoding decides how values index it.
      p.SetLookTable(UniformMap(6, 2, 3, 0.0f, 1.0f, 0.5f));
      p.SetLookTableEncoding(encoding);
    });
    // The result must be darker than the plain red by more than 20, yet still clearly red.
    EXPECT_LT(darker.v[0], red.v[0] - 20) << encoding;
    EXPECT_GT(darker.v[0], darker.v[1] + 40) << encoding;
  }
}

TEST(Render, TungstenNeutralRendersGrayThroughTheInterpolatedMatrices) {
  // The camera neutral under standard light A from the profile's first matrix: X, Y, Z of A's white.
  const auto profile = Profile(false);
  // XYZ of standard light A's white with Y = 1: X = x / y and Z = (1 - x - y) / y.
  const dng_vector_3 xyzA(0.4476 / 0.4074, 1.0, (1.0 - 0.4476 - 0.4074) / 0.4074);
  // ColorMatrix1 maps XYZ to camera values under light A. Dividing by the largest entry gives a
  // neutral whose maximum is 1.
  dng_vector neutral = profile->ColorMatrix1() * xyzA;
  neutral.Scale(1.0 / neutral.MaxEntry());
  for (bool forward : {false, true}) {
    // The fill is that neutral times 0.18, a gray card under light A.
    auto scene = MakeScene(16, 16, 3, Uniform(0.18 * neutral[0], 0.18 * neutral[1], 0.18 * neutral[2]), false);
    scene->negative->AddProfile(Profile(forward));
    scene->negative->SetCameraNeutral(neutral);
    dng_render render(scene->host, *scene->negative);
    const Pixel p = At(*render.Render(), 8, 8);
    EXPECT_NEAR(p.v[0], p.v[1], 2) << forward;
    EXPECT_NEAR(p.v[2], p.v[1], 2) << forward;
    // 136 is the mid gray the default rendering gives 18 % gray, as in SixteenBitAndFloatResults.
    EXPECT_NEAR(p.v[1], 136, 6) << forward;
  }
}

TEST(Render, WhiteXYStandsInForAMissingNeutral) {
  // A gray card shot under D55: its camera neutral comes from the daylight matrix; the file gives only xy.
  const auto profile = Profile(false);
  // D55 XYZ from its xy with Y = 1. ColorMatrix2 is the D65 matrix, the nearer of the two
  // calibrations.
  const dng_vector_3 d55(0.3324 / 0.3474, 1.0, (1.0 - 0.3324 - 0.3474) / 0.3474);
  dng_vector n = profile->ColorMatrix2() * d55;
  n.Scale(1.0 / n.MaxEntry());
  auto scene = MakeScene(16, 16, 3, Uniform(0.18 * n[0], 0.18 * n[1], 0.18 * n[2]));
  // Only the white xy is left for the render to derive a neutral from.
  scene->negative->ClearCameraNeutral();
  scene->negative->SetCameraWhiteXY(dng_xy_coord{0.3324, 0.3474});
  const Pixel p = At(*dng_render(scene->host, *scene->negative).Render(), 8, 8);
  EXPECT_NEAR(p.v[0], p.v[1], 3);
  EXPECT_NEAR(p.v[2], p.v[1], 3);
  // Neither a neutral nor a white: daylight is assumed and the render still succeeds.
  auto bare = MakeScene(16, 16, 3, Gray18());
  bare->negative->ClearCameraNeutral();
  // Only the size is checked; the point is that the render succeeds.
  EXPECT_EQ(dng_render(bare->host, *bare->negative).Render()->Bounds(), dng_rect(16, 16));
}

TEST(Render, SixteenBitAndFloatResults) {
  auto scene = MakeScene(32, 24, 3, Gray18());
  dng_render render(scene->host, *scene->negative);
  // A ttShort result, read back through At, which converts it to bytes, still gives 136.
  render.SetFinalPixelType(ttShort);
  auto wide = render.Render();
  EXPECT_EQ(wide->PixelType(), static_cast<uint32>(ttShort));
  const Pixel narrow = At(*wide, 5, 5);
  EXPECT_NEAR(narrow.v[1], 136, 3);
  render.SetFinalPixelType(ttLong);
  // Other pixel types are refused with dng_exception.
  EXPECT_THROW(render.Render(), dng_exception);
}

}  // namespace

namespace {

TEST(Render, UnusableColourDataFallsBackInsteadOfFailing) {
  struct Case {
    const char* name;
    std::function<void(dng_negative&)> spoil;
  };
  // Each case damages one piece of colour data after a normal scene is built.
  const Case cases[] = {
      {"singular colour matrix",
       [](dng_negative& n) {
         n.ClearProfiles();
         auto p = std::make_unique<dng_camera_profile>();
         p->SetName("flat");
         p->SetCalibrationIlluminant1(lsD65);
         // Every row is equal, so the matrix has rank 1 and no inverse.
         p->SetColorMatrix1(Matrix3({0.5, 0.5, 0.5, 0.5, 0.5, 0.5, 0.5, 0.5, 0.5}));
         n.AddProfile(std::move(p));
       }},
      {"zero neutral entry",
       [](dng_negative& n) {
         dng_vector neutral(3);
         neutral[0] = 0.0;
         neutral[1] = 1.0;
         neutral[2] = 0.5;
         n.SetCameraNeutral(neutral);
       }},
      {"neutral of the wrong size",
       [](dng_negative& n) {
         dng_vector neutral(4);
         neutral.SetIdentity(4);
         n.SetCameraNeutral(neutral);
       }},
      {"absurd white xy",
       [](dng_negative& n) {
         n.ClearCameraNeutral();
         // The xy lies far outside the range of real whites.
         n.SetCameraWhiteXY(dng_xy_coord{0.9, 0.05});
       }},
      {"huge baseline exposure", [](dng_negative& n) { n.SetBaselineExposure(dng_srational(1000000, 1)); }},
      {"calibration with a zero row",
       [](dng_negative& n) {
         // A zero first row removes the camera's first channel.
         n.SetCameraCalibration1(Matrix3({0, 0, 0, 0, 1, 0, 0, 0, 1}));
         n.SetCameraCalibration2(Matrix3({0, 0, 0, 0, 1, 0, 0, 0, 1}));
       }},
  };
  for (const Case& c : cases) {
    for (bool forward : {false, true}) {
      auto scene = MakeScene(24, 16, 3, Gray18(), true, forward);
      c.spoil(*scene->negative);
      dng_render render(scene->host, *scene->negative);
      std::unique_ptr<dng_image> image;
      // The render must not throw, and it must keep the full 24x16 size.
      ASSERT_NO_THROW(image = render.Render()) << c.name;
      ASSERT_EQ(image->Bounds(), dng_rect(16, 24)) << c.name;
    }
  }
}

}  // namespace

namespace {

TEST(Render, DefaultScaleStretchesThePixels) {
  auto scene = MakeScene(60, 40, 3, Gray18());
  // A horizontal scale of 2 with vertical 1 turns 60 columns into 120.
  scene->negative->SetDefaultScale(dng_urational(2, 1), dng_urational(1, 1));
  dng_render render(scene->host, *scene->negative);
  // 40 rows by 120 columns. With max 60 the long side halves, and both sides become 20 by 60.
  EXPECT_EQ(render.FinalSize(), dng_point(40, 120));
  render.SetMaximumSize(60);
  EXPECT_EQ(render.FinalSize(), dng_point(20, 60));
  auto image = render.Render();
  EXPECT_EQ(image->Bounds(), dng_rect(20, 60));
  const Pixel p = At(*image, 10, 30);
  // Stretching leaves the gray level unchanged.
  EXPECT_NEAR(p.v[1], 136, 3);
}

}  // namespace
