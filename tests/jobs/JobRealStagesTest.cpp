// Jobs through the stages this build has, on missing, foreign, broken and synthetic raw files.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <algorithm>
#include <cmath>

#include <filesystem>
#include <fstream>

#include "JobTestSupport.h"
#include "raw/MakerNote.h"
#include "raw/OutputXmp.h"
#include "raw/RawImageContext.h"
#include "support/DngCheck.h"
#include "support/OrfWriter.h"
#include "support/SampleOrf.h"
#include "support/ScratchFolder.h"

namespace {

using jobtest::DefaultOptions;
using jobtest::Harness;


// Runs one job per file with the real stages and returns the lines of each job, by file name.
std::vector<std::string> RunReal(const std::string& path) {
  Harness h;
  // One worker, so every line carries the same tag and the jobs run one after another.
  h.queue->startJobProcessors(1, DefaultJobStageFunctions());
  h.add(DefaultOptions(), path, path + ".dng");
  // EXPECT rather than ASSERT, so that the lines gathered so far are still returned for the caller
  // to compare.
  EXPECT_TRUE(h.finish(std::chrono::seconds(120)));
  return h.lines();
}

// A small synthetic raw file of the default (supported) camera in the words layout, filled with noise.
SyntheticOrf NoiseOrf(uint32_t width, uint32_t height, uint32_t seed) {
  SyntheticOrf orf;
  orf.width = width;
  orf.height = height;
  orf.layout = 34717;
  orf.samples = MakeNoiseSamples(width, height, seed);
  return orf;
}

// Only the file name is kept: for example "/tmp/s/P1.ORF" gives "[T1] P1.ORF".
std::string Prefix(const std::string& path) { return "[T1] " + std::filesystem::path(path).filename().string(); }

TEST(JobRealStages, AMissingFileEndsWithTheGenericLineAndItsCode) {
  ScratchFolder folder;
  // The file is never written, so the reader finds nothing at this path.
  const std::string path = folder.file("MISSING.ORF");
  // The error line, and the reader's reason after it.
  std::vector<std::string> expected{Prefix(path) + ": Loading RAW image...\n",
                                    Prefix(path) + ": ERROR: Unknown error occurred while processing (err=-99).\n" +
                                        Prefix(path) + ": the file cannot be read: no such file or directory\n"};
  // The error line and the reader's reason form one element, so the job delivers them as a single
  // entry after the loading line.
  EXPECT_EQ(RunReal(path), expected);
}

TEST(JobRealStages, AnotherCamerasFileIsAnUnsupportedFormat) {
  ScratchFolder folder;
  const std::string path = folder.file("CANON.ORF");
  SyntheticOrf orf = NoiseOrf(96, 64, 3);
  // Another maker's name is enough for the reader to refuse the file with -1030.
  orf.make = "Canon";
  orf.model = "EOS R5";
  ASSERT_TRUE(WriteOrf(path, orf));
  std::vector<std::string> expected{Prefix(path) + ": Loading RAW image...\n",
                                    Prefix(path) + ": ERROR: Unsupported model or file format (err=-1030).\n" +
                                        Prefix(path) + ": not a raw file of a supported Olympus camera\n"};
  EXPECT_EQ(RunReal(path), expected);
}

TEST(JobRealStages, ASupportedFileRunsEveryStageAndIsSavedAsADng) {
  ScratchFolder folder;
  const std::string path = folder.file("P1.ORF");
  SyntheticOrf orf = NoiseOrf(160, 120, 5);
  ASSERT_TRUE(WriteOrf(path, orf));
  const std::string p = Prefix(path);
  std::vector<std::string> expected{
      p + ": Loading RAW image...\n",
      p + ": RAW processing...\n",
      p + ": Lens correction...\n",
      p + ": Luminance noise reduction stage 1...\n",
      p + ": Color noise reduction...\n",
      p + ": Sharpening...\n",
      p + ": Luminance noise reduction stage 2 ...\n",
      p + ": Saving...\n",
  };
  std::vector<std::string> lines = RunReal(path);
  // The last line is the success line, whose end in parentheses varies, so only its start is
  // compared, through rfind at position 0.
  ASSERT_EQ(lines.size(), expected.size() + 1);
  EXPECT_EQ(std::vector<std::string>(lines.begin(), lines.end() - 1), expected);
  const std::string success = p + ": Success. Saved to \"" + path + ".dng\" (";
  EXPECT_EQ(lines.back().rfind(success, 0), 0u) << lines.back();
  ASSERT_TRUE(std::filesystem::exists(path + ".dng"));
  std::ifstream dng(path + ".dng", std::ios::binary);
  char header[4] = {};
  dng.read(header, 4);
  // "II*\0" is the little-endian TIFF signature that a DNG file begins with.
  EXPECT_EQ(std::string(header, 4), std::string("II*\0", 4));
}

TEST(JobRealStages, AFileWithoutAMakerNoteIsNotSavedBlack) {
  // No maker note means no white-balance record: the image must still come through the colour stages.
  ScratchFolder folder;
  const std::string path = folder.file("NOMAKERNOTE.ORF");
  SyntheticOrf orf = NoiseOrf(160, 120, 9);
  ASSERT_TRUE(WriteOrf(path, orf));
  JobStageFunctions stages = DefaultJobStageFunctions();
  auto save = stages.saveDng;
  // A shared_ptr, so the copy of the lambda that the worker calls writes to the same value that
  // the test reads after finish.
  auto mean = std::make_shared<double>(-1.0);
  stages.saveDng = [save, mean](const wxString& src, wxString* out, RawImageContext* ctx, auto... rest) {
    // The RGB16 plane holds three samples per pixel, so it is averaged over width × height × 3
    // values just before saving.
    const size_t count = static_cast<size_t>(ctx->mWidth) * ctx->mHeight * 3;
    double sum = 0.0;
    for (size_t i = 0; i < count; ++i) sum += ctx->mRgb16Plane[i];
    *mean = sum / static_cast<double>(count);
    return save(src, out, ctx, rest...);
  };
  Harness h;
  h.queue->startJobProcessors(1, stages);
  h.add(DefaultOptions(), path, path + ".dng");
  ASSERT_TRUE(h.finish(std::chrono::seconds(120)));
  // A mean over 1000 on a 16-bit scale shows that the colour stages did not zero the image.
  EXPECT_GT(*mean, 1000.0);
}

TEST(JobRealStages, AnErrorOfTheDngLayerInsideTheSaveIsTheExceptionCodeAndLeavesNoFile) {
  ScratchFolder folder;
  const std::string path = folder.file("P2.ORF");
  SyntheticOrf orf = NoiseOrf(96, 64, 9);
  ASSERT_TRUE(WriteOrf(path, orf));
  // The real stages, with a distortion model whose coefficients no warp opcode accepts.
  JobStageFunctions stages = DefaultJobStageFunctions();
  auto read = stages.readRawFile;
  stages.readRawFile = [read](const wxString& p, RawImageContext* ctx, auto... rest) {
    const int r = read(p, ctx, rest...);
    if (r == 0 && ctx->mDistortionModel == nullptr) {
      // Only after a successful read with no model: calloc zeroes every field, and then one radial
      // coefficient per plane is set to NaN around a centred origin.
      ctx->mDistortionModel = static_cast<LensDistortionModel*>(calloc(1, sizeof(LensDistortionModel)));
      ctx->mDistortionModel->mPlaneMode = 1;
      for (auto& plane : ctx->mDistortionModel->mRadialCoefficients) plane[0] = NAN;
      ctx->mDistortionModel->mCenterX = ctx->mDistortionModel->mCenterY = 0.5;
    }
    return r;
  };
  TalvorenConversionOptionsObject options = DefaultOptions();
  options.mLensCorrectionsType = 0;  // corrections as DNG opcodes
  Harness h;
  h.queue->startJobProcessors(1, stages);
  h.add(options, path, path + ".dng");
  ASSERT_TRUE(h.finish(std::chrono::seconds(120)));
  const std::vector<std::string> lines = h.lines();
  ASSERT_GE(lines.size(), 2u);
  // The job gets as far as saving, and the DNG layer's failure then surfaces as the exception code
  // -8899.
  EXPECT_EQ(lines[lines.size() - 2], Prefix(path) + ": Saving...\n");
  EXPECT_EQ(lines.back(), Prefix(path) + ": ERROR: Unknown error occurred while processing (err=-8899).\n");
  // A failed save must not leave a partial output behind.
  EXPECT_FALSE(std::filesystem::exists(path + ".dng"));
}

TEST(JobRealStages, WorkersSaveTheirImagesSideBySide) {
  ScratchFolder folder;
  Harness h;
  h.queue->startJobProcessors(3, DefaultJobStageFunctions());
  TalvorenConversionOptionsObject options = DefaultOptions();
  options.mPreviewSize = 1;
  options.mBitsPerSample = 10;
  std::vector<std::string> paths;
  for (int i = 0; i < 6; ++i) {
    const std::string path = folder.file("P" + std::to_string(i) + ".ORF");
    // Widths 128, 144 … 208 and distinct seeds give each worker a different image to save at the
    // same time.
    SyntheticOrf orf = NoiseOrf(128 + 16 * i, 96, 20 + i);
    ASSERT_TRUE(WriteOrf(path, orf));
    paths.push_back(path);
    h.add(options, path, path + ".dng");
  }
  ASSERT_TRUE(h.finish(std::chrono::seconds(300)));
  const std::vector<std::string> lines = h.lines();
  for (const std::string& path : paths) {
    SCOPED_TRACE(path);
    // substr(5) drops the five characters of "[T1] ", so the match holds whichever tag a worker
    // gives the line.
    const std::string success = Prefix(path).substr(5) + ": Success. Saved to \"" + path + ".dng\"";
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                            [&](const std::string& l) { return l.find(success) != std::string::npos; }),
              1);
    std::ifstream dng(path + ".dng", std::ios::binary);
    char header[4] = {};
    dng.read(header, 4);
    EXPECT_EQ(std::string(header, 4), std::string("II*\0", 4));
  }
}

TEST(JobRealStages, SixteenFilesOnFourWorkersCancelledPartWay) {
  // Files with maker notes and every metadata option on, so that the workers build their output XMP (the XMP
  // Toolkit's TIFF handler) and take their power assertions at the same time.
  ASSERT_TRUE(InitializeXmpToolkit());  // as every front end does at launch
  ScratchFolder folder;
  Harness h;
  h.queue->startJobProcessors(4, DefaultJobStageFunctions());
  TalvorenConversionOptionsObject options = DefaultOptions();
  options.mPreserveExif = true;
  options.mPreserveMakernote = true;
  options.mPreserveIptcXmp = true;
  options.mPreviewSize = 1;
  std::vector<std::string> paths;
  for (int i = 0; i < 16; ++i) {
    const std::string path = folder.file("P" + std::to_string(100 + i) + ".ORF");
    SyntheticOrf orf;
    SampleOrfSettings sample;
    sample.width = 320;
    sample.height = 240;
    sample.seed = static_cast<uint32_t>(i + 1);
    sample.makerNote = true;
    FillSampleOrf(sample, orf);
    ASSERT_TRUE(WriteOrf(path, orf));
    paths.push_back(path);
    h.add(options, path, folder.file("P" + std::to_string(100 + i) + ".dng"));
  }
  auto count = [&](const std::string& text) {
    const std::vector<std::string> lines = h.lines();
    return std::count_if(lines.begin(), lines.end(),
                         [&](const std::string& l) { return l.find(text) != std::string::npos; });
  };
  // A few done, the rest running or queued: cancel.
  ASSERT_TRUE(h.mainQueue.runUntil([&] { return count(": Success.") >= 4; }, std::chrono::seconds(300)));
  h.queue->cancelProcessing();
  ASSERT_TRUE(h.finish(std::chrono::seconds(300)));

  const long saved = count(": Success.");
  EXPECT_GE(saved, 4);
  // Fewer than sixteen saved shows that the cancel stopped some jobs before they were saved.
  EXPECT_LT(saved, 16);
  EXPECT_EQ(count("ERROR"), 0);
  int32_t percent = -1, completed = -1, total = -1;
  h.queue->getProcessingStats(&percent, &completed, &total);
  // After the cancel and the last running job, the batch counters are back to zero.
  EXPECT_EQ(total, 0);
  long outputs = 0;
  for (const auto& entry : std::filesystem::directory_iterator(folder.path())) {
    const std::string name = entry.path().filename().string();
    // A name starting with '.' is taken as a leftover temporary file from an interrupted save.
    EXPECT_NE(name[0], '.') << "a temporary file was left: " << name;
    if (entry.path().extension() != ".dng") continue;
    ++outputs;
    EXPECT_EQ(CheckDngFile(entry.path().string()), std::vector<std::string>{}) << name;
  }
  // Every success line must match exactly one finished DNG, and CheckDngFile must report no
  // problems for it.
  EXPECT_EQ(outputs, saved);
}

TEST(JobRealStages, BrokenRawFilesEndWithAnErrorLine) {
  const std::filesystem::path folder = std::filesystem::path(TALVOREN_SHARED_DIR) / "testdata" / "bad-orf";
  // The test is skipped, not failed, when the shared data folder is absent.
  if (!std::filesystem::is_directory(folder)) GTEST_SKIP() << "no shared test data at " << folder;
  int files = 0;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    // Only the lowercase ".orf" extension is picked up from the folder.
    if (entry.path().extension() != ".orf") continue;
    ++files;
    SCOPED_TRACE(entry.path().string());
    std::vector<std::string> lines = RunReal(entry.path().string());
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], Prefix(entry.path().string()) + ": Loading RAW image...\n");
    EXPECT_EQ(lines[1].rfind(Prefix(entry.path().string()) + ": ERROR: ", 0), 0u) << lines[1];
  }
  // Guards against a folder that held no matching files and so passed without testing anything.
  EXPECT_GT(files, 0);
}

}  // namespace
