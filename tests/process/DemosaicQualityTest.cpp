// Demosaic quality on the shared test images: each image is mosaicked (RGGB, 12-bit), demosaiced by the
// whole stage and compared with the original by colour PSNR.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "process/Demosaic.h"
#include "process/DemosaicTestImages.h"

using namespace demosaic_test;

namespace {

struct SetFigures {
  double meanA = 0;
  double meanB = 0;
  int images = 0;
};

// Colour PSNR (10-pixel border cut) of one image through the stage with the given raw process type.
double StagePsnr(const Image8& img, int rawProcessType) {
  ContextHolder h(MosaicImage(img, kCfaRggb), 4095);
  EXPECT_EQ(DemosaicRawImage(&h.ctx, rawProcessType), 0);
  return ColourPsnr(img, h.ctx.mRgb16Plane, 10);
}

SetFigures MeasureSet(const std::string& set) {
  SetFigures f;
  for (const std::string& path : TestSetFiles(TALVOREN_SHARED_DIR, set)) {
    Image8 img;
    if (!LoadTestImage(path, &img)) {
      ADD_FAILURE() << "cannot load " << path;
      continue;
    }
    const double a = StagePsnr(img, 0);
    const double b = StagePsnr(img, 1);
    std::printf("  %-12s A %6.2f dB  B %6.2f dB\n", path.substr(path.rfind('/') + 1).c_str(), a, b);
    f.meanA += a;
    f.meanB += b;
    ++f.images;
  }
  if (f.images) {
    f.meanA /= f.images;
    f.meanB /= f.images;
  }
  std::printf("  %s mean over %d images: A %.3f dB, B %.3f dB\n", set.c_str(), f.images, f.meanA, f.meanB);
  return f;
}

bool HaveSet(const std::string& set) {
  Image8 img;
  return LoadTestImage(TestSetFiles(TALVOREN_SHARED_DIR, set).front(), &img);
}

TEST(DemosaicQuality, Kodak24) {
  if (!HaveSet("kodak24")) GTEST_SKIP() << "the Kodak images are not in " TALVOREN_SHARED_DIR;
  SetFigures f = MeasureSet("kodak24");
  EXPECT_EQ(f.images, 24);
  EXPECT_NEAR(f.meanA, 34.59, 0.05);
  EXPECT_NEAR(f.meanB, 33.94, 0.05);
}

TEST(DemosaicQuality, McMaster18) {
  if (!HaveSet("mcmaster18")) GTEST_SKIP() << "the McMaster images are not in " TALVOREN_SHARED_DIR;
  SetFigures f = MeasureSet("mcmaster18");
  EXPECT_EQ(f.images, 18);
  EXPECT_NEAR(f.meanA, 34.91, 0.05);
  EXPECT_NEAR(f.meanB, 34.79, 0.05);
}

}  // namespace
