// Every kind of DNG the converter writes passes our conformance check and exiftool's validation: the real
// stages run over a synthetic raw file with a maker note (levels, white balance, crops, lens models) for every
// compression choice x preview choice x lens-correction mode x camera-profile choice, at a size whose raw
// image fills its tiles and at one whose edge tiles reach beyond it.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "JobTestSupport.h"
#include "jobs/ConversionSettings.h"
#include "raw/OutputXmp.h"
#include "support/DngCheck.h"
#include "support/DngReaders.h"
#include "support/OrfWriter.h"
#include "support/SampleOrf.h"
#include "support/ScratchFolder.h"

namespace {

using jobtest::DefaultOptions;
using jobtest::Harness;

struct SizeCase {
  const char* name;
  uint32_t rawWidth, rawHeight;
  bool partialTiles;  // the raw image's edge tiles reach beyond it (every tiled choice)
};

// The reader keeps the raw size less a 2-pixel border: 128 x 96 is one whole tile for every tiled choice;
// 520 x 150 needs two or three tiles across, none of which ends at the image's edges.
const SizeCase kSizes[] = {
    {"whole_tiles", 132, 100, false},
    {"edge_tiles", 524, 154, true},
};

const int kCompressionChoices[] = {25, 50, 60, 70, 80, 90, 100};
const int kPreviewChoices[] = {0, 1};
const int kLensModes[] = {0, 1, 2};  // opcodes, pixels, off
const int kProfileChoices[] = {0, 1, 2, 3};

struct Output {
  std::string path;
  int compression, preview, lens, profile;
  std::string Describe() const {
    return "choice " + std::to_string(compression) + ", previews " + std::to_string(preview) + ", lens mode " +
           std::to_string(lens) + ", profile " + std::to_string(profile);
  }
};

SyntheticOrf OrfWithMakerNote(const SizeCase& size) {
  SyntheticOrf orf;
  orf.model = "E-M1MarkIII";  // a model with both kinds of profile
  SampleOrfSettings settings;
  settings.width = size.rawWidth;
  settings.height = size.rawHeight;
  settings.seed = 7;
  settings.makerNote = true;
  FillSampleOrf(settings, orf);
  return orf;
}

TalvorenConversionOptionsObject OptionsFor(const Output& out) {
  TalvorenConversionOptionsObject o = DefaultOptions();
  const CompressionChoice choice = CompressionFromPopupTag(out.compression);
  o.mBitsPerSample = choice.bitsPerSample;
  o.mCompressionType = choice.compressionType;
  o.mPreviewSize = out.preview;
  o.mLensCorrectionsType = out.lens;
  o.mCameraProfileType = out.profile;
  // Everything the file can carry: EXIF, the maker note as private data, the XMP packet.
  o.mPreserveExif = true;
  o.mPreserveMakernote = true;
  o.mPreserveIptcXmp = true;
  o.mSharpeningLevel = 1;
  o.mLuminanceNoiseReductionLevel = 1;
  o.mColorNoiseReductionLevel = 1;
  return o;
}

bool Has(const std::vector<uint16_t>& codes, uint16_t code) {
  return std::find(codes.begin(), codes.end(), code) != codes.end();
}

class DngConformance : public ::testing::TestWithParam<SizeCase> {
 public:
  static void SetUpTestSuite() { ASSERT_TRUE(InitializeXmpToolkit()); }
};

TEST_P(DngConformance, EveryWrittenFilePassesOurCheckAndExiftool) {
  const SizeCase& size = GetParam();
  ScratchFolder folder;
  ASSERT_FALSE(folder.path().empty());
  const std::string orf = folder.file("P1010001.ORF");
  ASSERT_TRUE(WriteOrf(orf, OrfWithMakerNote(size)));

  std::vector<Output> outputs;
  Harness h;
  h.queue->startJobProcessors(4, DefaultJobStageFunctions());
  for (int c : kCompressionChoices)
    for (int p : kPreviewChoices)
      for (int l : kLensModes)
        for (int t : kProfileChoices) {
          Output out{folder.file("c" + std::to_string(c) + "_p" + std::to_string(p) + "_l" + std::to_string(l) + "_t" +
                                 std::to_string(t) + ".dng"),
                     c, p, l, t};
          h.add(OptionsFor(out), orf, out.path);
          outputs.push_back(out);
        }
  ASSERT_TRUE(h.finish(std::chrono::seconds(600)));

  std::vector<std::string> paths;
  for (const Output& out : outputs) {
    SCOPED_TRACE(out.Describe());
    DngLayout layout;
    const std::vector<std::string> faults = CheckDngFile(out.path, &layout);
    EXPECT_TRUE(faults.empty()) << ::testing::PrintToString(faults);
    paths.push_back(out.path);
    // The combination took the path it names.
    const CompressionChoice choice = CompressionFromPopupTag(out.compression);
    const bool lossy = choice.bitsPerSample == 8 && (choice.compressionType == 3 || choice.compressionType == 4);
    EXPECT_EQ(layout.rawCompression, choice.compressionType == 0 ? 1u : lossy ? 34892u : 7u);
    EXPECT_EQ(layout.rawBitsPerSample, choice.bitsPerSample ? static_cast<uint32_t>(choice.bitsPerSample) : 12u);
    EXPECT_EQ(layout.thumbnailInIfd0, out.preview != 0);
    EXPECT_EQ(layout.previews, out.preview != 0 ? 2u : 0u);
    EXPECT_EQ(layout.rawTiled, choice.compressionType != 0);
    if (layout.rawTiled) {
      EXPECT_EQ(layout.partialEdgeTiles, size.partialTiles);
    }
    const bool opcodes = out.lens == 0;
    EXPECT_EQ(Has(layout.rawTags, 51022), opcodes);
    EXPECT_EQ(layout.profileName.rfind("Talvoren Standard", 0) == 0, out.profile == 1 || out.profile == 3)
        << layout.profileName;
    EXPECT_TRUE(Has(layout.ifd0Tags, 34665)) << "EXIF IFD";
    EXPECT_TRUE(Has(layout.ifd0Tags, 50740)) << "maker note as private data";
  }

  const std::vector<ReaderVerdict> verdicts = ExiftoolValidateAll(paths);
  bool checked = false;
  for (size_t i = 0; i < verdicts.size(); ++i) {
    if (!verdicts[i].available) continue;
    checked = true;
    EXPECT_TRUE(verdicts[i].ok) << outputs[i].Describe() << "\n" << verdicts[i].detail;
  }
  if (!checked) GTEST_SKIP() << "exiftool is not installed: only our own check ran";
}

INSTANTIATE_TEST_SUITE_P(Sizes, DngConformance, ::testing::ValuesIn(kSizes),
                         [](const ::testing::TestParamInfo<SizeCase>& info) { return std::string(info.param.name); });

}  // namespace
