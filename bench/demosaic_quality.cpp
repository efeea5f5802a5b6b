// Demosaic quality table: the shared Kodak and McMaster images mosaicked (RGGB, 12-bit value = 8-bit value
// x 16, inside a raw plane two pixels larger on every side with phase-keeping edge replication, black 0,
// white 4095), demosaiced by variants A and B of the stage and, in the same run, by LibRaw's interpolations,
// and compared with the originals by colour PSNR in the 16-bit scale with a 10-pixel border cut.
#include <cstdio>
#include <string>
#include <vector>

#include "process/Demosaic.h"
#include "process/DemosaicLibRaw.h"
#include "process/DemosaicTestImages.h"

using namespace demosaic_test;

namespace {

#ifdef TALVOREN_HAVE_LIBRAW
const int kLibRawQualities[] = {0, 1, 2, 3, 4, 11, 12};
const char* const kLibRawNames[] = {"bilin", "VNG", "PPG", "AHD", "DCB", "DHT", "AAHD"};
constexpr int kLibRawCount = 7;
#else
constexpr int kLibRawCount = 0;
#endif

double StagePsnr(const Image8& img, int rawProcessType) {
  ContextHolder h(MosaicImage(img, kCfaRggb), 4095);
  if (DemosaicRawImage(&h.ctx, rawProcessType) != 0) return 0;
  return ColourPsnr(img, h.ctx.mRgb16Plane, 10);
}

void RunSet(const std::string& set) {
  std::vector<std::string> files = TestSetFiles(TALVOREN_SHARED_DIR, set);
  std::printf("\n%s\n%-12s %7s %7s", set.c_str(), "image", "A", "B");
#ifdef TALVOREN_HAVE_LIBRAW
  for (const char* name : kLibRawNames) std::printf(" %7s", name);
#endif
  std::printf("\n");
  std::vector<double> sums(2 + kLibRawCount, 0.0);
  int images = 0;
  for (const std::string& path : files) {
    Image8 img;
    if (!LoadTestImage(path, &img)) {
      std::printf("%-12s cannot be loaded\n", path.substr(path.rfind('/') + 1).c_str());
      continue;
    }
    std::vector<double> row = {StagePsnr(img, 0), StagePsnr(img, 1)};
#ifdef TALVOREN_HAVE_LIBRAW
    RawFrame frame = MosaicImage(img, kCfaRggb);
    for (int q : kLibRawQualities) {
      std::vector<float> rgb;
      row.push_back(LibRawDemosaic(frame, q, &rgb) ? ColourPsnr(img, rgb.data(), 10) : 0.0);
    }
#endif
    std::printf("%-12s", path.substr(path.rfind('/') + 1).c_str());
    for (size_t i = 0; i < row.size(); ++i) {
      std::printf(" %7.2f", row[i]);
      sums[i] += row[i];
    }
    std::printf("\n");
    ++images;
  }
  if (!images) return;
  std::printf("%-12s", "mean");
  for (double s : sums) std::printf(" %7.3f", s / images);
  std::printf("\n");
}

}  // namespace

int main() {
  std::printf("Colour PSNR in dB (16-bit scale, 10-pixel border cut), images from %s/testdata/images\n",
              TALVOREN_SHARED_DIR);
#ifndef TALVOREN_HAVE_LIBRAW
  std::printf("LibRaw development files not found: LibRaw columns left out\n");
#endif
  RunSet("kodak24");
  RunSet("mcmaster18");
  std::printf("\nFigures of an independent implementation on this data: Kodak24 A 34.59, B 33.94, LibRaw AHD 36.82, "
              "bilinear 29.85; McMaster18 A 34.91, B 34.79, AHD 35.10, bilinear 32.34\n");
  return 0;
}
