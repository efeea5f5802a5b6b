// The console program on raw images of odd sizes: a few pixels across or down (down to one pixel inside the
// sensor's border), long thin strips, and images with nothing inside that border, under the heaviest settings,
// with every stage off and with the defaults. What can be converted is converted into a sound DNG; what
// cannot is refused before its pixels are read, with the true reason on one line. A file whose directories
// point back at one another is refused with a line that says so.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "ConsoleRunner.h"
#include "ConsoleTestFiles.h"
#include "support/DngCheck.h"
#include "support/OrfWriter.h"
#include "support/SampleOrf.h"

#ifdef TALVOREN_APP_PATH

namespace {

namespace fs = std::filesystem;
using consoletest::CountOf;
using consoletest::RunResult;

struct Size {
  uint32_t width, height;
};

std::string Name(const Size& s) { return "S" + std::to_string(s.width) + "x" + std::to_string(s.height); }

class ConsoleImageSizes : public consoletest::FoldersTest {
 protected:
  // The sample file of the benchmarks at this size: a camera's maker note written for it, whose crop and
  // frame (eight pixels in from each edge) cross on the smallest images.
  void WriteRaw(const Size& size) {
    SyntheticOrf orf;
    orf.layout = 34717;  // any size: the compressed layout needs room to be smaller than the packed one
    SampleOrfSettings settings;
    settings.width = size.width;
    settings.height = size.height;
    settings.makerNote = true;
    FillSampleOrf(settings, orf);
    ASSERT_TRUE(WriteOrf((mPhotos / (Name(size) + ".ORF")).string(), orf));
  }

  RunResult Talvoren(std::vector<std::string> args) {
    consoletest::Run run;
    run.workingFolder = mRoot;
    run.config = mConfig;
    run.args = std::move(args);
    run.killAfter = std::chrono::seconds(300);
    return consoletest::RunTalvoren(run);
  }

  fs::path Dng(const Size& s) const { return mPhotos / (Name(s) + ".dng"); }

};

TEST_F(ConsoleImageSizes, ImagesOfAFewPixelsAcrossOrDownAreConverted) {
  const std::vector<Size> sizes = {{5, 5},   {6, 7},  {8, 8},     {9, 40},     {13, 40},   {40, 13},  {32, 32},
                                   {35, 35}, {128, 8}, {20000, 8}, {8, 20000}, {20000, 5}, {5, 3000}, {64, 64}};
  for (const Size& s : sizes) WriteRaw(s);
  struct Settings {
    const char* name;
    std::vector<std::string> set;
  };
  const Settings groups[] = {
      {"every stage at its most",
       {"rawOptions_sharpeningLevel=4", "rawOptions_luminanceNoiseReductionLevel=4",
        "rawOptions_colorNoiseReductionLevel=4", "rawOptions_lensCorrectionsType=1", "dngOptions_previewSize=3",
        "dngOptions_previewQuality=2"}},
      {"every stage off",
       {"rawOptions_sharpeningLevel=1", "rawOptions_luminanceNoiseReductionLevel=1",
        "rawOptions_colorNoiseReductionLevel=1", "rawOptions_lensCorrectionsType=2", "dngOptions_previewSize=0"}},
      {"the defaults, method B, lossy 8 bits, lens opcodes",
       {"rawOptions_sharpeningLevel=0", "rawOptions_luminanceNoiseReductionLevel=0",
        "rawOptions_colorNoiseReductionLevel=0", "rawOptions_rawProcessType=1", "rawOptions_lensCorrectionsType=0",
        "dngOptions_compressionType=3", "dngOptions_bitDepth=3", "dngOptions_previewSize=2"}},
  };
  for (const Settings& group : groups) {
    SCOPED_TRACE(group.name);
    for (const Size& s : sizes) fs::remove(Dng(s));
    std::vector<std::string> args{"--batch"};
    for (const std::string& setting : group.set) {
      args.push_back("--set");
      args.push_back(setting);
    }
    args.push_back(mPhotos.string());
    const RunResult result = Talvoren(args);
    EXPECT_EQ(result.status, 0) << result.out << result.err;
    EXPECT_EQ(CountOf(result.out, "Done: " + std::to_string(sizes.size()) + " converted, 0 failed, 0 skipped."), 1u)
        << result.out << result.err;
    for (const Size& s : sizes) {
      SCOPED_TRACE(Name(s));
      ASSERT_TRUE(fs::exists(Dng(s))) << result.out << result.err;
      EXPECT_EQ(CheckDngFile(Dng(s).string()), std::vector<std::string>{});
    }
  }
}

TEST_F(ConsoleImageSizes, ImagesWithNothingInsideTheBorderAreRefusedWithTheirSize) {
  const std::vector<Size> sizes = {{4, 4}, {1, 1}, {4, 300}, {300, 4}, {2, 20000}};
  for (const Size& s : sizes) WriteRaw(s);
  const RunResult result = Talvoren({"--batch", mPhotos.string()});
  EXPECT_EQ(result.status, 1) << result.out << result.err;
  for (const Size& s : sizes) {
    SCOPED_TRACE(Name(s));
    const std::string prefix = "] " + Name(s) + ".ORF: ";
    EXPECT_EQ(CountOf(result.err, prefix + "ERROR: Unsupported model or file format (err=-1030)."), 1u) << result.err;
    EXPECT_EQ(CountOf(result.err, prefix + "image " + std::to_string(s.width) + " \u00D7 " + std::to_string(s.height) +
                                      " is smaller than 5 \u00D7 5 pixels\n"),
              1u)
        << result.err;
    EXPECT_FALSE(fs::exists(Dng(s)));
  }
  EXPECT_EQ(CountOf(result.err, "not a raw file of a supported Olympus camera"), 0u) << result.err;
}

// The EXIF pointer of the first directory leads back to that directory: the EXIF tags (the colour filter
// pattern among them) are never found.
TEST_F(ConsoleImageSizes, AnExifPointerBackToTheFirstDirectoryIsNamed) {
  SyntheticOrf orf;
  orf.width = 96;
  orf.height = 64;
  OrfLayoutInfo info;
  std::vector<uint8_t> bytes = BuildOrf(orf, &info);
  // IFD0 of a little-endian file: its entry count, then twelve bytes an entry, the value field last.
  ASSERT_EQ(orf.header.substr(0, 2), "II");
  const uint32_t entries = bytes[info.ifd0Offset] | bytes[info.ifd0Offset + 1] << 8;
  bool patched = false;
  for (uint32_t i = 0; i < entries; ++i) {
    uint8_t* entry = bytes.data() + info.ifd0Offset + 2 + 12 * i;
    if ((entry[0] | entry[1] << 8) != 0x8769) continue;
    for (int b = 0; b < 4; ++b) entry[8 + b] = static_cast<uint8_t>(info.ifd0Offset >> (8 * b));
    patched = true;
  }
  ASSERT_TRUE(patched);
  ASSERT_TRUE(WriteBytes((mPhotos / "P1010001.ORF").string(), bytes));

  const RunResult result = Talvoren({"--batch", mPhotos.string()});
  EXPECT_EQ(result.status, 1) << result.out << result.err;
  EXPECT_EQ(CountOf(result.err, "P1010001.ORF: ERROR: Unsupported model or file format (err=-1030).\n"), 1u)
      << result.err;
  EXPECT_EQ(CountOf(result.err,
                    "P1010001.ORF: the EXIF directory pointer leads back to a directory already read, so the colour "
                    "filter pattern that the EXIF directory holds is missing\n"),
            1u)
      << result.err;
  EXPECT_FALSE(fs::exists(mPhotos / "P1010001.dng"));
}

}  // namespace

#endif  // TALVOREN_APP_PATH
