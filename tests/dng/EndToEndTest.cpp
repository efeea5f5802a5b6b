// Synthetic Olympus raw files through the converter's stages (read, demosaic, bit depth, save) into DNG files,
// and every file through the independent readers: exiftool's structure check, LibRaw's decoder (whose pixels
// must follow ours), and the darktable and RawTherapee renderers.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <future>
#include <string>
#include <vector>

#include "dng/SaveDng.h"
#include "process/BitDepth.h"
#include "process/Demosaic.h"
#include "process/PlaneConversions.h"
#include "raw/RawFileReader.h"
#include "raw/RawImageContext.h"
#include "support/DngReaders.h"
#include "support/MakerNoteWriter.h"
#include "support/OrfWriter.h"
#include "xmp/XmpToolkit.h"

namespace {

namespace fs = std::filesystem;

// One camera body as the tests write it: raw layout, byte order, pattern, size, maker note.
struct ModelRow {
  const char* name;
  const char* make;
  const char* model;
  uint16_t layout;
  CfaLayout cfa;
  const char* header;
  uint32_t width, height;
  bool makerNote;  // a typical maker note (levels, white balance, crops, lens data): lens opcodes are written
};

// The small rows are one tile wide; their inner width (the raw width less the reader's 2-pixel border) is a
// multiple of 16, so that the tile is exactly as wide as the image. LibRaw misplaces the pixels of a tile that
// is wider than the whole image (it wraps each row at the image width), which no real camera size meets.
const ModelRow kModels[] = {
    {"EM1III_compressed", "OLYMPUS CORPORATION", "E-M1MarkIII", 34716, CfaLayout::kRGGB, "IIRO", 132, 100, true},
    {"EM10IV_words", "OLYMPUS CORPORATION", "E-M10MarkIV", 34717, CfaLayout::kBGGR, "IIRS", 100, 72, false},
    {"EPL5_groups", "OLYMPUS IMAGING CORP.", "E-PL5", 34718, CfaLayout::kGRBG, "MMOR", 116, 70, false},
    {"TG6_compressed", "OLYMPUS CORPORATION", "TG-6", 34716, CfaLayout::kGBRG, "IIRO", 84, 64, false},
    // High resolution: wider than 8000 raw pixels (several tiles across), kept to a few rows.
    {"EM1X_highres", "OLYMPUS CORPORATION", "E-M1X", 34716, CfaLayout::kRGGB, "IIRO", 8064, 40, false},
};

struct OutputCase {
  const char* name;
  int bits;
  int compression;  // 0 uncompressed, 1 lossless JPEG, 3 lossy JPEG
};

const OutputCase kOutputs[] = {
    {"uncompressed16", 16, 0},
    {"uncompressed12", 12, 0},
    {"losslessJpeg16", 16, 1},
    {"lossy8", 8, 3},
};

class ScratchFolder {
 public:
  ScratchFolder() {
    std::string pattern = (fs::temp_directory_path() / "talvoren-e2e-XXXXXX").string();
    if (mkdtemp(pattern.data()) != nullptr) path_ = pattern;
  }
  ~ScratchFolder() {
    std::error_code ignored;
    if (!path_.empty() && std::getenv("TALVOREN_KEEP_TEST_FILES") == nullptr) fs::remove_all(path_, ignored);
  }
  const std::string& path() const { return path_; }
  std::string File(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

SyntheticOrf MakeOrf(const ModelRow& row) {
  SyntheticOrf orf;
  orf.header = row.header;
  orf.make = row.make;
  orf.model = row.model;
  orf.width = row.width;
  orf.height = row.height;
  orf.layout = row.layout;
  orf.cfa = row.cfa;
  orf.samples = row.layout == 34716 ? MakeSceneSamples(row.width, row.height, 11)
                                    : MakeSceneSamples(row.width, row.height, 11, 256, 4000, 40);
  if (row.makerNote) {
    testsupport::OlympusMakerNoteValues v = testsupport::TypicalOlympusMakerNoteValues();
    v.cropLeft = 4;
    v.cropTop = 4;
    v.cropWidth = row.width - 8;
    v.cropHeight = row.height - 8;
    v.aspectFrame = std::vector<uint16_t>{4, 2, static_cast<uint16_t>(row.width - 13), static_cast<uint16_t>(row.height - 11)};
    const testsupport::MakerNoteWriter note =
        testsupport::BuildOlympusMakerNote(v, testsupport::MakerNoteForm::kOlympus, row.header[0] == 'M');
    orf.makerNote = [note](uint32_t at) { return note.Build(at); };
  }
  return orf;
}

// What the converter produced for one output, and the pixels it saved (linear, before the bit-depth stage).
struct Converted {
  int status = -1;
  wxString writtenPath;
  int32_t width = 0, height = 0;
  std::vector<uint16_t> linear;  // width x height x 3 after demosaicing, black subtracted
};

// Read, demosaic, bit depth, save: the pipeline's fast path with the given output.
Converted Convert(const std::string& orfPath, const std::string& dngPath, const ModelRow& row, const OutputCase& out,
                  int previewSize) {
  Converted result;
  RawImageContext ctx;
  int r = ReadRawFile(wxString::FromUTF8(orfPath), &ctx, {.copyMakerNote = true, .buildXmp = true});
  EXPECT_EQ(r, 0) << "read";
  if (r == 0) r = DemosaicRawImage(&ctx, 0);
  EXPECT_EQ(r, 0) << "demosaic";
  if (r == 0) {
    result.width = ctx.mWidth;
    result.height = ctx.mHeight;
    const size_t n = static_cast<size_t>(ctx.mWidth) * ctx.mHeight * 3;
    result.linear.assign(ctx.mRgb16Plane, ctx.mRgb16Plane + n);
    for (size_t i = 0; i < n; ++i) {
      const uint16_t black = ctx.mBlackLevels[i % 3];
      result.linear[i] = result.linear[i] > black ? result.linear[i] - black : 0;
    }
    if (out.bits != 16) {
      r = ConvertRgb16ToFloatPlanes(&ctx, true, 1.0f);
      if (r == 0) r = ConvertToOutputBitDepth(&ctx, out.bits);
      EXPECT_EQ(r, 0) << "bit depth";
    }
  }
  if (r == 0) {
    wxString outPath = wxString::FromUTF8(dngPath);
    r = SaveDng(wxString::FromUTF8(orfPath), outPath, &ctx, 0, out.bits, out.compression, row.makerNote,
                row.makerNote, row.makerNote, 1, 1, 0, true, true, true, 0, previewSize, 1, false);
    result.writtenPath = outPath;
  }
  result.status = r;
  FreeRawImageContext(&ctx);
  return result;
}

// The correlation of LibRaw's decoded channel with ours: the DNG's levels and linearization table may scale
// and offset the values, but the picture must be the same.
double Correlation(const std::vector<uint16_t>& ours, const std::vector<uint16_t>& theirs, int channel) {
  double sx = 0, sy = 0, sxx = 0, syy = 0, sxy = 0;
  size_t n = 0;
  for (size_t i = channel; i < ours.size() && i < theirs.size(); i += 3, ++n) {
    const double x = ours[i], y = theirs[i];
    sx += x;
    sy += y;
    sxx += x * x;
    syy += y * y;
    sxy += x * y;
  }
  if (n == 0) return 0;
  const double cov = sxy - sx * sy / n, vx = sxx - sx * sx / n, vy = syy - sy * sy / n;
  return vx > 0 && vy > 0 ? cov / std::sqrt(vx * vy) : 0;
}

std::string Missing(const std::vector<ReaderVerdict>& verdicts, const std::vector<const char*>& names) {
  std::string missing;
  for (size_t i = 0; i < verdicts.size(); ++i)
    if (!verdicts[i].available) missing += std::string(missing.empty() ? "" : ", ") + names[i];
  return missing;
}

// Every reader on one file. Returns the tools that are not installed.
std::string CheckWithReaders(const std::string& dng, const std::string& work, const Converted& converted,
                             const ModelRow& row, const OutputCase& out) {
  const bool lossy = out.compression == 3;
  // The four tools run at the same time, each in its own folder; their verdicts are judged here.
  DecodedImage image;
  auto exifRun = std::async(std::launch::async, [&] { return ExiftoolValidate(dng); });
  auto librawRun = std::async(std::launch::async, [&] { return LibRawDecode(dng, work, &image, "-c 0 -t 0"); });
  auto darktableRun = std::async(std::launch::async, [&] { return DarktableRender(dng, work); });
  auto rawtherapeeRun = std::async(std::launch::async, [&] { return RawTherapeeRender(dng, work); });
  const ReaderVerdict exif = exifRun.get();
  if (exif.available) {
    EXPECT_TRUE(exif.ok) << exif.detail;
  }

  const ReaderVerdict libraw = librawRun.get();
  if (libraw.available) {
    EXPECT_TRUE(libraw.ok) << libraw.detail;
    EXPECT_EQ(image.samplesPerPixel, 3u);
    EXPECT_EQ(image.width, static_cast<uint32_t>(converted.width));
    EXPECT_EQ(image.height, static_cast<uint32_t>(converted.height));
    // The lens opcodes stay out of opcode list 2, where LibRaw looks for the polynomial maps of lossy data
    // (a list 2 without them gives it an empty curve and a black picture): lossy files with lens opcodes
    // decode like those without.
    if (image.width == static_cast<uint32_t>(converted.width) && image.height == static_cast<uint32_t>(converted.height)) {
      for (int c = 0; c < 3; ++c) {
        EXPECT_GT(Correlation(converted.linear, image.samples, c), lossy ? 0.97 : 0.995) << "channel " << c;
      }
    }
  }

  const ReaderVerdict darktable = darktableRun.get();
  if (darktable.available) {
    std::vector<std::string> known;
    // The raw file's own metadata (Make, Model, EXIF) is read only from files with the "IIRO" header; without
    // Make rawspeed cannot identify the file and the other loader renders it. Open: reported with the issue.
    if (std::string(row.header) != "IIRO") known.push_back("Failed to find MAKE entry");
    EXPECT_TRUE(OkApartFrom(darktable, known)) << darktable.detail;
  }

  const ReaderVerdict rawtherapee = rawtherapeeRun.get();
  if (rawtherapee.available) {
    // It opens every kind; what it shows of each is the rendered-tone test's matter.
    EXPECT_TRUE(rawtherapee.ok) << rawtherapee.detail;
  }
  return Missing({exif, libraw, darktable, rawtherapee}, {"exiftool", "dcraw_emu", "darktable-cli", "rawtherapee-cli"});
}

class EndToEnd : public ::testing::TestWithParam<std::tuple<ModelRow, OutputCase>> {
 public:
  static void SetUpTestSuite() {
    ASSERT_TRUE(SXMPMeta::Initialize());
    ASSERT_TRUE(SXMPFiles::Initialize(kXMPFiles_IgnoreLocalText));
  }
};

TEST_P(EndToEnd, ConvertedFilesOpenInEveryReader) {
  const ModelRow& row = std::get<0>(GetParam());
  const OutputCase& out = std::get<1>(GetParam());
  ScratchFolder folder;
  ASSERT_FALSE(folder.path().empty());
  const std::string orf = folder.File("P1010001.ORF");
  ASSERT_TRUE(WriteOrf(orf, MakeOrf(row)));

  std::string missing;
  for (int previewSize : {0, 1}) {
    SCOPED_TRACE(previewSize ? "with previews" : "without previews");
    const std::string dng = folder.File("P1010001.dng");
    const Converted converted = Convert(orf, dng, row, out, previewSize);
    ASSERT_EQ(converted.status, 0);
    // The second save finds the first one's file and takes the next name.
    EXPECT_EQ(converted.writtenPath, wxString::FromUTF8(previewSize ? folder.File("P1010001-2.dng") : dng));
    missing = CheckWithReaders(std::string(converted.writtenPath.utf8_str()), folder.path(), converted, row, out);
  }
  if (!missing.empty()) GTEST_SKIP() << "not installed, so not checked: " << missing;
}

std::string CaseName(const ::testing::TestParamInfo<std::tuple<ModelRow, OutputCase>>& info) {
  return std::string(std::get<0>(info.param).name) + "_" + std::get<1>(info.param).name;
}

INSTANTIATE_TEST_SUITE_P(ModelsAndOutputs, EndToEnd,
                         ::testing::Combine(::testing::ValuesIn(kModels), ::testing::ValuesIn(kOutputs)), CaseName);

// The readers' verdicts mean something: a converted file cut in half is refused by each of them.
TEST(EndToEndReaders, RefuseATruncatedOutput) {
  ASSERT_TRUE(SXMPMeta::Initialize());
  ScratchFolder folder;
  const ModelRow& row = kModels[1];
  const std::string orf = folder.File("P1010001.ORF");
  ASSERT_TRUE(WriteOrf(orf, MakeOrf(row)));
  const Converted converted = Convert(orf, folder.File("P1010001.dng"), row, kOutputs[2], 0);
  ASSERT_EQ(converted.status, 0);
  const std::string dng = std::string(converted.writtenPath.utf8_str());
  fs::resize_file(dng, fs::file_size(dng) / 2);

  std::string missing;
  const ReaderVerdict exif = ExiftoolValidate(dng);
  if (exif.available) {
    EXPECT_FALSE(exif.ok) << exif.detail;
  }
  DecodedImage image;
  const ReaderVerdict libraw = LibRawDecode(dng, folder.path(), &image, "-c 0 -t 0");
  if (libraw.available && libraw.ok && image.width == static_cast<uint32_t>(converted.width) &&
      image.height == static_cast<uint32_t>(converted.height)) {
    // LibRaw fills what it cannot read without a word: the picture no longer matches.
    double worst = 1;
    for (int c = 0; c < 3; ++c) worst = std::min(worst, Correlation(converted.linear, image.samples, c));
    EXPECT_LT(worst, 0.995);
  }
  const ReaderVerdict darktable = DarktableRender(dng, folder.path());
  if (darktable.available) {
    EXPECT_FALSE(darktable.ok) << darktable.detail;
  }
  const ReaderVerdict rawtherapee = RawTherapeeRender(dng, folder.path());
  if (rawtherapee.available) {
    EXPECT_FALSE(rawtherapee.ok) << rawtherapee.detail;
  }
  missing = Missing({exif, libraw, darktable, rawtherapee}, {"exiftool", "dcraw_emu", "darktable-cli", "rawtherapee-cli"});
  if (!missing.empty()) GTEST_SKIP() << "not installed, so not checked: " << missing;
}

}  // namespace
