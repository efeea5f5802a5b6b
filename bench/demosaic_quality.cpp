// Demosaic quality table: the shared Kodak and McMaster images mosaicked (RGGB, 12-bit value = 8-bit value
// x 16, inside a raw plane two pixels larger on every side with phase-keeping edge replication, black 0,
// white 4095) into synthetic ORF files, demosaiced by variants A and B of the stage (after the raw reader)
// and, in the same run, by LibRaw's interpolations (`dcraw_emu -q N -4 -o 0 -r 1 1 1 1 -M -c 0 -T`), and
// compared with the originals by colour PSNR in the 16-bit scale with a 10-pixel border cut.
//
// Without the synthetic ORF writer or dcraw_emu, the stage runs on the mosaic directly and LibRaw (when its
// development files are installed) gets the mosaic as a Bayer dump; its AHD then differs (no camera matrix
// for its Lab homogeneity test, see the note printed at the end).
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <iterator>
#include <vector>

#include "process/Demosaic.h"
#include "process/DemosaicLibRaw.h"
#include "process/DemosaicTestImages.h"

#if __has_include("support/OrfWriter.h") && __has_include("raw/RawFileReader.h")
#include "raw/RawFileReader.h"
#include "support/OrfWriter.h"
#define TALVOREN_QUALITY_THROUGH_ORF 1
#endif

using namespace demosaic_test;

namespace {

const int kLibRawQualities[] = {0, 1, 2, 3, 4, 11, 12};
const char* const kLibRawNames[] = {"bilin", "VNG", "PPG", "AHD", "DCB", "DHT", "AAHD"};

// Colour PSNR of value16(y, x, c) (the image's pixel in the 16-bit scale) against the 8-bit original.
template <class Value>
double Psnr(const Image8& img, Value value16) {
  const int border = 10;
  double sum = 0;
  int64_t n = 0;
  for (int y = border; y < img.height - border; ++y)
    for (int x = border; x < img.width - border; ++x)
      for (int c = 0; c < 3; ++c) {
        const double d = value16(y, x, c) - img.at(y, x, c) * 256.0;
        sum += d * d;
        ++n;
      }
  return 10.0 * std::log10(65535.0 * 65535.0 / (sum / static_cast<double>(n)));
}

double StagePsnrDirect(const Image8& img, int rawProcessType) {
  ContextHolder h(MosaicImage(img, kCfaRggb), 4095);
  if (DemosaicRawImage(&h.ctx, rawProcessType) != 0) return 0;
  return ColourPsnr(img, h.ctx.mRgb16Plane, 10);
}

#ifdef TALVOREN_QUALITY_THROUGH_ORF
bool gHaveDcrawEmu = false;
std::string gWorkDir;

// Reads the synthetic ORF with the raw reader (levels kept at 12 bits) and runs the stage.
double StagePsnrThroughOrf(const std::string& orf, const Image8& img, int rawProcessType) {
  RawImageContext ctx;
  const int read = ReadRawFile(wxString::FromUTF8(orf.c_str()), &ctx, {.levels = RawLevels::kAsDecoded});
  double psnr = 0;
  if (read == 0 && DemosaicRawImage(&ctx, rawProcessType) == 0) {
    uint16_t white = 0;
    for (uint16_t w : ctx.mWhiteLevels) white = w > white ? w : white;
    const double scale = 65520.0 / white;  // the white level maps to 4095 x 16
    const int top = 2 - ctx.mCropBox[0], left = 2 - ctx.mCropBox[1];
    psnr = Psnr(img, [&](int y, int x, int c) {
      return ctx.mRgb16Plane[(static_cast<size_t>(y + top) * ctx.mWidth + (x + left)) * 3 + c] * scale;
    });
  } else {
    std::fprintf(stderr, "%s: reader %d\n", orf.c_str(), read);
  }
  FreeRawImageContext(&ctx);
  return psnr;
}

double DcrawEmuPsnr(const std::string& orf, const Image8& img, int quality) {
  // The paths are our own temporary files; nothing from outside reaches the command.
  const std::string tiff = orf + ".tiff";
  const std::string command = "dcraw_emu -q " + std::to_string(quality) + " -4 -o 0 -r 1 1 1 1 -M -c 0 -T '" + orf +
                              "' >/dev/null 2>&1";
  std::remove(tiff.c_str());
  if (std::system(command.c_str()) != 0) return 0;
  int width = 0, height = 0, bits = 0;
  std::vector<uint16_t> rgb;
  const bool ok = LoadTiffRgb(tiff, &width, &height, &bits, &rgb) && bits == 16;
  std::remove(tiff.c_str());
  if (!ok) return 0;
  // LibRaw keeps the two-pixel margins of the synthetic file (or not, depending on its crop rules).
  const int offset = width == img.width + 4 ? 2 : 0;
  if (width - 2 * offset != img.width || height - 2 * offset != img.height) return 0;
  return Psnr(img, [&](int y, int x, int c) {
    return rgb[(static_cast<size_t>(y + offset) * width + (x + offset)) * 3 + c] * (65520.0 / 65535.0);
  });
}
#endif

std::vector<double> MeasureImage(const Image8& img, const std::string& name) {
  const RawFrame frame = MosaicImage(img, kCfaRggb);
#ifdef TALVOREN_QUALITY_THROUGH_ORF
  SyntheticOrf orf;
  orf.width = static_cast<uint32_t>(frame.width);
  orf.height = static_cast<uint32_t>(frame.height);
  orf.layout = 34717;  // 12-bit values in 32-bit words: LibRaw reads it at any width
  orf.cfa = CfaLayout::kRGGB;
  orf.samples = frame.samples;
  const std::string path = gWorkDir + "/" + name + ".orf";
  if (WriteOrf(path, orf)) {
    std::vector<double> row = {StagePsnrThroughOrf(path, img, 0), StagePsnrThroughOrf(path, img, 1)};
    for (int q : kLibRawQualities) row.push_back(gHaveDcrawEmu ? DcrawEmuPsnr(path, img, q) : 0.0);
    std::remove(path.c_str());
    return row;
  }
#endif
  std::vector<double> row = {StagePsnrDirect(img, 0), StagePsnrDirect(img, 1)};
  for (int q : kLibRawQualities) {
    (void)q;
#ifdef TALVOREN_HAVE_LIBRAW
    std::vector<float> rgb;
    row.push_back(LibRawDemosaic(frame, q, &rgb) ? ColourPsnr(img, rgb.data(), 10) : 0.0);
#else
    row.push_back(0.0);
#endif
  }
  return row;
}

void RunSet(const std::string& set) {
  std::printf("\n%s\n%-12s %7s %7s", set.c_str(), "image", "A", "B");
  for (const char* name : kLibRawNames) std::printf(" %7s", name);
  std::printf("\n");
  std::vector<double> sums(2 + std::size(kLibRawQualities), 0.0);
  int images = 0;
  for (const std::string& path : TestSetFiles(TALVOREN_SHARED_DIR, set)) {
    const std::string name = path.substr(path.rfind('/') + 1);
    Image8 img;
    if (!LoadTestImage(path, &img)) {
      std::printf("%-12s cannot be loaded\n", name.c_str());
      continue;
    }
    const std::vector<double> row = MeasureImage(img, name);
    std::printf("%-12s", name.c_str());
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
#ifdef TALVOREN_QUALITY_THROUGH_ORF
  gHaveDcrawEmu = std::system("command -v dcraw_emu >/dev/null 2>&1") == 0;
  char dir[] = "/tmp/talvoren-demosaic-quality-XXXXXX";
  if (mkdtemp(dir)) gWorkDir = dir;
  std::printf("Path: synthetic ORF files -> raw reader -> stage; LibRaw through %s\n",
              gHaveDcrawEmu ? "dcraw_emu on the same files" : "(dcraw_emu not installed: LibRaw columns 0)");
#else
  std::printf("Path: mosaic -> stage directly; LibRaw through %s\n",
#ifdef TALVOREN_HAVE_LIBRAW
              "a Bayer dump (libraw-dev)"
#else
              "(not available: LibRaw columns 0)"
#endif
  );
#endif
  RunSet("kodak24");
  RunSet("mcmaster18");
#ifdef TALVOREN_QUALITY_THROUGH_ORF
  if (!gWorkDir.empty()) rmdir(gWorkDir.c_str());
#endif
  std::printf("\nFigures of an independent implementation on this data: Kodak24 A 34.59, B 33.94, LibRaw AHD 36.82, "
              "bilinear 29.85; McMaster18 A 34.91, B 34.79, AHD 35.10, bilinear 32.34.\n"
              "LibRaw's AHD judges homogeneity in CIELab through the camera matrix: through an ORF it uses the "
              "model's matrix, through a Bayer dump none, which changes its figures.\n");
  return 0;
}
