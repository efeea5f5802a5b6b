// The per-image pipeline with stand-in stages: the log lines of whole jobs, task counts, cancelling, the
// error lines and the exception handlers.
#include "jobs/JobProcessorOperation.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <regex>
#include <set>
#include <stdexcept>
#include <thread>

#include "JobTestSupport.h"
#include "platform/JobMessages.h"
#include "platform/StageCancel.h"

namespace {

using jobtest::CallLog;
using jobtest::DefaultOptions;
using jobtest::FakeImage;
using jobtest::Gate;
using jobtest::Harness;
using jobtest::RecordingStages;

// Prefix of every line the first job logs. The tests start one worker, so it is numbered T1, and
// the job's input is kInput. Expected lines are built from it through Line.
const std::string kPrefix = "[T1] IMG_0001.ORF";
const std::string kInput = "/photos/IMG_0001.ORF";
// Planned output of the first job. It shows up in the save and afterSave records and in the
// success line, unless a save stage picks another name.
const std::string kOutput = "/tmp/talvoren-test-out/IMG_0001.dng";

// Runs code before the reader of a job whose file name ends with `suffix`.
void BeforeReading(JobStageFunctions& stages, std::function<void(const wxString&, RawImageContext*)> before) {
  // Keeps the reader that is already installed. The wrapper runs `before` with the path and
  // context for every job, then calls that reader with all its arguments and returns its result.
  // When wrappers are stacked, the one added last runs outermost.
  auto base = stages.readRawFile;
  // The generic `auto... rest` passes on the reader's remaining arguments, such as the
  // RawReadOptions that ReaderOptionsFor captures, without naming their types here.
  stages.readRawFile = [base, before](const wxString& path, RawImageContext* ctx, auto... rest) {
    before(path, ctx);
    return base(path, ctx, rest...);
  };
}

// For example, Line(": Saving...\n") gives "[T1] IMG_0001.ORF: Saving...\n".
std::string Line(const std::string& literal) { return kPrefix + literal; }

// Checks the last log entry's type and text. The elapsed time varies, so the text is matched by a
// pattern rather than compared exactly.
void ExpectSuccessLine(const jobtest::LogEntry& entry, const std::string& output) {
  EXPECT_EQ(entry.type, kLogMessageSuccess);
  // The brackets in the prefix would form a regex character class, so each one gets a backslash:
  // "[T1] ..." becomes "\[T1\] ...". The time must have two decimals, as in "(0.03s total)".
  std::regex pattern(std::regex_replace(kPrefix, std::regex(R"([\[\]])"), R"(\$&)") +
                     R"(: Success\. Saved to ")" + output + R"(" \(\d+\.\d\ds total\)\.\n)");
  EXPECT_TRUE(std::regex_match(entry.text, pattern)) << entry.text;
}

// `calls` is declared before `h`, so on destruction `h` goes first and the call log outlives it.
// The same log is handed to RecordingStages, whose stages write into it.
struct JobRunFixture {
  std::shared_ptr<CallLog> calls = std::make_shared<CallLog>();
  Harness h;
};

// Runs one job with one worker and returns its log.
void RunOneJob(JobRunFixture& run, const TalvorenConversionOptionsObject& options, const JobStageFunctions& stages) {
  // Starting the single worker before adding the job means worker T1 takes it. The ASSERT in this
  // void helper only returns from the helper, so the calling test goes on after a failed finish.
  run.h.queue->startJobProcessors(1, stages);
  run.h.add(options, kInput, kOutput);
  ASSERT_TRUE(run.h.finish());
}

TEST(JobPipeline, ASuccessfulJobWithTheDefaultSettingsPostsEveryStepThenTheSuccessLine) {
  JobRunFixture run;
  RunOneJob(run, DefaultOptions(), RecordingStages(run.calls));
  std::vector<std::string> expected{
      Line(": Loading RAW image...\n"),
      Line(": RAW processing...\n"),
      Line(": Lens correction...\n"),
      Line(": Luminance noise reduction stage 1...\n"),
      Line(": Color noise reduction...\n"),
      Line(": Sharpening...\n"),
      Line(": Luminance noise reduction stage 2 ...\n"),
      Line(": Saving...\n"),
  };
  // The eight progress lines plus one success line. A missing or extra step makes the sizes differ
  // before any text is compared.
  ASSERT_EQ(run.h.log.size(), expected.size() + 1);
  for (size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(run.h.log[i].text, expected[i]);
    EXPECT_EQ(run.h.log[i].type, kLogMessageProgress);
  }
  ExpectSuccessLine(run.h.log.back(), kOutput);

  // Every stage call, in order, as the recording stages write them. The reader gets ca=1 vig=1
  // with the default settings, and the context is freed after afterSave.
  std::vector<std::string> stages{
      "read /photos/IMG_0001.ORF xmp=0 make= model= kw=0: ca=1 vig=1",
      "demosaic 0",
      "lens 111",
      "toFloat 1 1.000000",
      "parameters 200 0 0",
      "toLumaChroma 0.45454544 2 1 1.5",
      "lnr1 200 0.500000",
      "cnr 0.250000 3.000000",
      "sharpen 0 200",
      "wiener 0.000000 0.750000 0.125000",
      "toRgb 2.200000",
      "bitDepth 16",
      "save " + kOutput + " bits=16 opcodes=000 nr=0 xmp=0 reserved=0 overwrite=0 make= model=",
      "afterSave " + kOutput,
      "free",
  };
  EXPECT_EQ(run.calls->calls(), stages);
  // Every notification comes from the worker, the first status from the queue.
  for (const auto& entry : run.h.log) EXPECT_NE(entry.sender, run.h.queue.get());
}

// Each multiplier that is zero, negative, NaN or infinite reaches the luma-chroma conversion as 1,
// while finite positive ones pass unchanged. For example, {2, 1, 0} is recorded as "2 1 1".
TEST(JobPipeline, MissingWhiteBalanceMultipliersReachTheColourStagesAsOne) {
  struct Case {
    float wb[3];
    std::string line;
  };
  const float nan = std::nanf("");
  const Case cases[] = {
      {{0.0f, 0.0f, 0.0f}, "toLumaChroma 0.45454544 1 1 1"},
      {{2.0f, 1.0f, 0.0f}, "toLumaChroma 0.45454544 2 1 1"},
      {{nan, 1.0f, 1.5f}, "toLumaChroma 0.45454544 1 1 1.5"},
      {{-2.0f, 1.0f, INFINITY}, "toLumaChroma 0.45454544 1 1 1"},
  };
  for (const Case& c : cases) {
    JobRunFixture run;
    FakeImage image;
    // Only the white-balance multipliers differ from a default FakeImage, so the recorded
    // luma-chroma line shows how each value was treated.
    std::copy(std::begin(c.wb), std::end(c.wb), image.wb);
    RunOneJob(run, DefaultOptions(), RecordingStages(run.calls, image));
    EXPECT_TRUE(run.calls->contains(c.line)) << c.line;
  }
}

// Maps a failing step's result code to its error line. -1030 gives the unsupported-format text, -1
// the memory text, and other codes (-99, -9902) the unknown-error text. Each failure ends the job
// right after the failing step's progress line.
TEST(JobPipeline, ErrorLinesByResultCode) {
  struct Case {
    const char* name;
    int readResult;
    int demosaicResult;
    std::vector<std::string> lines;
  };
  const Case cases[] = {
      {"unsupported", -1030, 0,
       {Line(": Loading RAW image...\n"), Line(": ERROR: Unsupported model or file format (err=-1030).\n")}},
      {"unreadable", -99, 0,
       {Line(": Loading RAW image...\n"), Line(": ERROR: Unknown error occurred while processing (err=-99).\n")}},
      {"memory", 0, -1,
       {Line(": Loading RAW image...\n"), Line(": RAW processing...\n"),
        Line(": ERROR: Memory error, could not allocate required memory buffer (err=-1).\n")}},
      {"pattern", 0, -9902,
       {Line(": Loading RAW image...\n"), Line(": RAW processing...\n"),
        Line(": ERROR: Unknown error occurred while processing (err=-9902).\n")}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    JobRunFixture run;
    JobStageFunctions stages = RecordingStages(run.calls);
    auto read = stages.readRawFile;
    int readResult = c.readResult;
    stages.readRawFile = [read, readResult](const wxString& p, RawImageContext* ctx, auto... rest) {
      // The recording reader still runs, so the read is logged. Its result is replaced only when
      // the case gives a nonzero code.
      int r = read(p, ctx, rest...);
      return readResult != 0 ? readResult : r;
    };
    int demosaicResult = c.demosaicResult;
    // Demosaic is replaced outright and records nothing. In the read-failure cases it is never
    // reached.
    stages.demosaicRawImage = [demosaicResult](RawImageContext*, int) { return demosaicResult; };
    RunOneJob(run, DefaultOptions(), stages);
    EXPECT_EQ(run.h.lines(), c.lines);
    EXPECT_EQ(run.h.log.back().type, kLogMessageError);
    // No save, no after-save handling; the context is freed all the same.
    EXPECT_FALSE(run.calls->contains("save " + kOutput + " bits=16 opcodes=000 nr=0 xmp=0 reserved=0 overwrite=0 make= model="));
    // rfind(prefix, 0) == 0 means the call starts with that prefix, so no recorded call may begin
    // with "afterSave".
    for (const std::string& call : run.calls->calls()) EXPECT_NE(call.rfind("afterSave", 0), 0u) << call;
    EXPECT_TRUE(run.calls->contains("free"));
  }
}

// With all three levels at 1 and ISO 12800 or more, the job skips float conversion and logs no
// step between lens correction and saving. An 8-bit output adds the bit depth line, calls toFloat
// and bitDepth 8, and skips toRgb. A bit setting of 0 calls bitDepth 12. ISO 12799 takes the
// normal path, which calls deconvolveLight and toRgb and does not call sharpen.
TEST(JobPipeline, FastPathAndSharpeningChoicesByIsoSpeed) {
  struct Case {
    const char* name;
    uint32_t iso;
    int levels;  // the three levels
    int bits;
    std::vector<std::string> middleLines;  // between the lens line and the saving line
    std::vector<std::string> mustCall;
    std::vector<std::string> mustNotCall;
  };
  const Case cases[] = {
      {"fast path at 16 bits", 12800, 1, 16, {}, {}, {"toFloat 1 1.000000", "bitDepth 16"}},
      {"fast path at 8 bits", 12800, 1, 8, {Line(": Bit depth conversion...\n")}, {"toFloat 1 1.000000", "bitDepth 8"},
       {"toRgb 2.200000"}},
      {"fast path keeping 12 raw bits", 25600, 1, 0, {Line(": Bit depth conversion...\n")}, {"bitDepth 12"}, {}},
      {"normal path just below", 12799, 1, 16, {}, {"deconvolveLight 12799", "toRgb 2.200000", "bitDepth 16"},
       {"sharpen 1 12799"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    JobRunFixture run;
    FakeImage image;
    image.isoSpeed = c.iso;
    TalvorenConversionOptionsObject options = DefaultOptions();
    // A chained assignment sets sharpening, luminance and colour noise reduction to the same
    // level.
    options.mSharpeningLevel = options.mLuminanceNoiseReductionLevel = options.mColorNoiseReductionLevel = c.levels;
    options.mBitsPerSample = c.bits;
    RunOneJob(run, options, RecordingStages(run.calls, image));
    std::vector<std::string> expected{Line(": Loading RAW image...\n"), Line(": RAW processing...\n"),
                                      Line(": Lens correction...\n")};
    expected.insert(expected.end(), c.middleLines.begin(), c.middleLines.end());
    expected.push_back(Line(": Saving...\n"));
    std::vector<std::string> lines = run.h.lines();
    // The success line is counted here, then popped so the remaining progress lines can be
    // compared whole. Its variable timing is checked by ExpectSuccessLine.
    ASSERT_EQ(lines.size(), expected.size() + 1);
    lines.pop_back();
    EXPECT_EQ(lines, expected);
    ExpectSuccessLine(run.h.log.back(), kOutput);
    for (const std::string& call : c.mustCall) EXPECT_TRUE(run.calls->contains(call)) << call;
    for (const std::string& call : c.mustNotCall) EXPECT_FALSE(run.calls->contains(call)) << call;
  }
}

TEST(JobPipeline, SharpeningOffAboveTheFastPathIsoSkipsTheLightDeconvolution) {
  JobRunFixture run;
  FakeImage image;
  // 16000 is above the 12800 at which the fast path starts, so only the settings decide the path
  // here.
  image.isoSpeed = 16000;
  TalvorenConversionOptionsObject options = DefaultOptions();
  options.mSharpeningLevel = 1;  // luminance noise reduction stays on: not the fast path
  RunOneJob(run, options, RecordingStages(run.calls, image));
  // With sharpening at 1, neither the light deconvolution nor sharpening may run, even though the
  // ISO is above the fast-path threshold.
  for (const std::string& call : run.calls->calls()) {
    EXPECT_NE(call.rfind("deconvolveLight", 0), 0u);
    EXPECT_NE(call.rfind("sharpen", 0), 0u);
  }
  EXPECT_TRUE(run.calls->contains("lnr1 16000 0.500000"));
}

// Type 0 runs no lens stage, keeps ca=1 vig=1 for the reader and saves with opcodes=111. Type 1
// runs the lens stage and logs its line, with opcodes=000. Type 2 runs no lens stage, passes ca=0
// vig=0 and saves with opcodes=000.
TEST(JobPipeline, LensCorrectionChoiceDecidesTheLineTheReaderFlagsAndTheOpcodes) {
  struct Case {
    int type;
    bool lensLine;
    std::string readSuffix;
    std::string opcodes;
  };
  const Case cases[] = {{0, false, "ca=1 vig=1", "opcodes=111"},
                        {1, true, "ca=1 vig=1", "opcodes=000"},
                        {2, false, "ca=0 vig=0", "opcodes=000"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type);
    JobRunFixture run;
    TalvorenConversionOptionsObject options = DefaultOptions();
    options.mLensCorrectionsType = c.type;
    RunOneJob(run, options, RecordingStages(run.calls));
    std::vector<std::string> lines = run.h.lines();
    EXPECT_EQ(std::count(lines.begin(), lines.end(), Line(": Lens correction...\n")), c.lensLine ? 1 : 0);
    EXPECT_TRUE(run.calls->contains("read " + kInput + " xmp=0 make= model= kw=0: " + c.readSuffix));
    EXPECT_TRUE(run.calls->contains("save " + kOutput + " bits=16 " + c.opcodes +
                                    " nr=0 xmp=0 reserved=0 overwrite=0 make= model="));
    EXPECT_EQ(run.calls->contains("lens 111"), c.lensLine);
  }
}

// An override counts only when its flag is set and its text is non-empty. Empty texts with flags,
// or texts without flags, leave xmp=0 and empty make and model on both the read and the save.
TEST(JobPipeline, OverridesActOnlyWithTheirFlagAndANonEmptyText) {
  struct Case {
    const char* name;
    bool makeFlag;
    const char* make;
    bool modelFlag;
    const char* model;
    bool keywordFlag;
    const char* keywords;
    std::string read;
    std::string saveTail;
  };
  const Case cases[] = {
      {"flags with empty texts", true, "", true, "", true, "", "xmp=0 make= model= kw=0:", "xmp=0 reserved=0 overwrite=0 make= model="},
      {"texts without flags", false, "OM", false, "OM-1", false, "a,b", "xmp=0 make= model= kw=0:", "xmp=0 reserved=0 overwrite=0 make= model="},
      {"both", true, "OM Digital", true, "OM-1", true, "travel,2024", "xmp=1 make=OM Digital model=OM-1 kw=1:travel,2024",
       "xmp=1 reserved=0 overwrite=0 make=OM Digital model=OM-1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    JobRunFixture run;
    TalvorenConversionOptionsObject options = DefaultOptions();
    options.mOverwriteMake = c.makeFlag;
    options.mMake = c.make;
    options.mOverwriteModel = c.modelFlag;
    options.mModel = c.model;
    options.mAppendXmpKeywords = c.keywordFlag;
    options.mKeywords = c.keywords;
    RunOneJob(run, options, RecordingStages(run.calls));
    // On failure, the first recorded call, the read, is printed for comparison.
    EXPECT_TRUE(run.calls->contains("read " + kInput + " " + c.read + " ca=1 vig=1")) << run.calls->calls()[0];
    EXPECT_TRUE(run.calls->contains("save " + kOutput + " bits=16 opcodes=000 nr=0 " + c.saveTail));
  }
}

// Every field of the reader's options, named, so that two settings crossed on the way show.
std::string OptionsText(const RawReadOptions& o) {
  const OutputXmpOptions& x = o.xmp;
  // Booleans print as 0 or 1 through to_string. `levels` is cast to int before printing, and
  // wxStrings are converted through utf8_str.
  std::string text = "makerNote=" + std::to_string(o.copyMakerNote) + " buildXmp=" + std::to_string(o.buildXmp) +
                     " levels=" + std::to_string(static_cast<int>(o.levels));
  text += " dropExif=" + std::to_string(x.dropExif) + " make=" + std::string(x.makeOverride.utf8_str()) +
          " model=" + std::string(x.modelOverride.utf8_str()) + " dropIptc=" + std::to_string(x.dropIptc) +
          " dropCrs=" + std::to_string(x.dropCameraRawSettings) + " kw=" + std::to_string(x.appendKeywords) + ":" +
          std::string(x.keywords.utf8_str());
  text += " zeroSharpness=" + std::to_string(x.zeroSharpness) + " zeroLuma=" + std::to_string(x.zeroLuminanceSmoothing) +
          " zeroColor=" + std::to_string(x.zeroColorNoiseReduction) + " ca=" + std::to_string(x.lateralColorCorrected) +
          " vig=" + std::to_string(x.vignettingCorrected) + " pictureMode=" + std::to_string(x.translatePictureMode);
  return text;
}

// The options the reader gets for one job with these settings.
RawReadOptions ReaderOptionsFor(const TalvorenConversionOptionsObject& settings) {
  JobRunFixture run;
  // Shared with the reader lambda, which runs on the worker thread. The value is read only after
  // RunOneJob has finished the batch.
  auto seen = std::make_shared<RawReadOptions>();
  JobStageFunctions stages = RecordingStages(run.calls);
  // The init-capture keeps the recording reader, so the job still runs through it after the
  // options are copied.
  stages.readRawFile = [read = stages.readRawFile, seen](const wxString& p, RawImageContext* ctx,
                                                         const RawReadOptions& o) {
    *seen = o;
    return read(p, ctx, o);
  };
  RunOneJob(run, settings, stages);
  // If the reader never ran, this returns a default-constructed RawReadOptions.
  return *seen;
}

// Each case changes one setting from the defaults, and its `expect` applies the matching change to
// the default reader options. Comparing the whole text catches a setting that lands in the wrong
// field. For example, preserving EXIF sets buildXmp and clears dropExif, while the camera-raw
// setting only clears dropCameraRawSettings.
TEST(JobPipeline, EachSettingReachesItsOwnFieldOfTheReadersOptions) {
  struct Case {
    const char* name;
    std::function<void(TalvorenConversionOptionsObject&)> set;
    std::function<void(RawReadOptions&)> expect;  // the change from the default settings' options
  };
  const Case cases[] = {
      {"maker note", [](auto& s) { s.mPreserveMakernote = true; }, [](auto& o) { o.copyMakerNote = true; }},
      {"EXIF", [](auto& s) { s.mPreserveExif = true; },
       [](auto& o) { o.buildXmp = true; o.xmp.dropExif = false; }},
      {"IPTC and XMP", [](auto& s) { s.mPreserveIptcXmp = true; },
       [](auto& o) { o.buildXmp = true; o.xmp.dropIptc = false; }},
      {"camera-raw settings", [](auto& s) { s.mPreserveAdobeCameraRawSettings = true; },
       [](auto& o) { o.xmp.dropCameraRawSettings = false; }},
      {"keywords", [](auto& s) { s.mAppendXmpKeywords = true; s.mKeywords = "a,b"; },
       [](auto& o) { o.buildXmp = true; o.xmp.appendKeywords = true; o.xmp.keywords = "a,b"; }},
      {"make", [](auto& s) { s.mOverwriteMake = true; s.mMake = "OM"; }, [](auto& o) { o.xmp.makeOverride = "OM"; }},
      {"model", [](auto& s) { s.mOverwriteModel = true; s.mModel = "OM-1"; },
       [](auto& o) { o.xmp.modelOverride = "OM-1"; }},
      {"host sharpening off", [](auto& s) { s.mDisableLightroomSharpening = true; },
       [](auto& o) { o.xmp.zeroSharpness = true; }},
      {"host luminance smoothing off", [](auto& s) { s.mDisableLightroomLuminanceNR = true; },
       [](auto& o) { o.xmp.zeroLuminanceSmoothing = true; }},
      {"host colour noise reduction off", [](auto& s) { s.mDisableLightroomColorNR = true; },
       [](auto& o) { o.xmp.zeroColorNoiseReduction = true; }},
      {"no chromatic aberration correction", [](auto& s) { s.mUseLensChromaticAberrationCorrection = false; },
       [](auto& o) { o.xmp.lateralColorCorrected = false; }},
      {"no vignetting correction", [](auto& s) { s.mUseLensVignettingCorrection = false; },
       [](auto& o) { o.xmp.vignettingCorrected = false; }},
      {"picture mode as profile", [](auto& s) { s.mTranslateFilmSimulationToCameraProfile = true; },
       [](auto& o) { o.xmp.translatePictureMode = true; }},
  };
  // The baseline itself is pinned down too, so a wrong default cannot hide inside every expected
  // value.
  const RawReadOptions base = ReaderOptionsFor(DefaultOptions());
  EXPECT_EQ(OptionsText(base),
            "makerNote=0 buildXmp=0 levels=" + std::to_string(static_cast<int>(RawLevels::kNormalized)) +
                " dropExif=1 make= model= dropIptc=1 dropCrs=1 kw=0: zeroSharpness=0 zeroLuma=0 zeroColor=0 ca=1"
                " vig=1 pictureMode=0");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TalvorenConversionOptionsObject settings = DefaultOptions();
    c.set(settings);
    RawReadOptions expected = base;
    c.expect(expected);
    EXPECT_EQ(OptionsText(ReaderOptionsFor(settings)), OptionsText(expected));
  }
}

// A 100-character model is saved as its first 63 characters. nr=1 appears only when both host
// noise-reduction settings are turned off.
TEST(JobPipeline, LongOverridesAreCutToTheFieldAndTheNoiseReductionFlagNeedsBothHostSettings) {
  JobRunFixture run;
  TalvorenConversionOptionsObject options = DefaultOptions();
  options.mOverwriteModel = true;
  options.mModel = wxString('M', 100);
  options.mDisableLightroomLuminanceNR = true;
  options.mDisableLightroomColorNR = true;
  RunOneJob(run, options, RecordingStages(run.calls));
  EXPECT_TRUE(run.calls->contains("save " + kOutput + " bits=16 opcodes=000 nr=1 xmp=0 reserved=0 overwrite=0 make= model=" +
                                  std::string(63, 'M')));
}

TEST(JobPipeline, TheSuccessLineAndAfterSaveUseTheNameTheSaveStageChose) {
  JobRunFixture run;
  JobStageFunctions stages = RecordingStages(run.calls);
  // This save stage records nothing. It only replaces the output name with one that differs from
  // the planned path.
  stages.saveDng = [](const wxString&, wxString* output, RawImageContext*, auto...) {
    *output = "/tmp/talvoren-test-out/IMG_0001-2.dng";
    return 0;
  };
  TalvorenConversionOptionsObject options = DefaultOptions();
  run.h.queue->startJobProcessors(1, stages);
  // The planned name contains "Shot Date" and "Shot Time", but the success line and afterSave must
  // use the name the save stage wrote back instead.
  run.h.add(options, kInput, "/tmp/talvoren-test-out/Shot Date/IMG_0001 Shot Time.dng");
  ASSERT_TRUE(run.h.finish());
  ExpectSuccessLine(run.h.log.back(), "/tmp/talvoren-test-out/IMG_0001-2.dng");
  EXPECT_TRUE(run.calls->contains("afterSave /tmp/talvoren-test-out/IMG_0001-2.dng"));
}

// "Shot Date" and "Shot Time" in the planned output are replaced by the date and time text before
// saveDng sees the path, as the expected save record shows.
TEST(JobPipeline, DatePlaceholdersAreResolvedBeforeTheSave) {
  JobRunFixture run;
  run.h.queue->startJobProcessors(1, RecordingStages(run.calls));
  run.h.add(DefaultOptions(), kInput, "/tmp/talvoren-test-out/Shot Date/IMG Shot Time.dng");
  ASSERT_TRUE(run.h.finish());
  EXPECT_TRUE(run.calls->contains(
      "save /tmp/talvoren-test-out/2024-05-06/IMG 07.08.09.dng bits=16 opcodes=000 nr=0 xmp=0 reserved=0 overwrite=0 make= model="));
}

TEST(JobPipeline, AStageThatThrowsGivesTheExceptionCodeAndTheWorkerGoesOn) {
  JobRunFixture run;
  JobStageFunctions stages = RecordingStages(run.calls);
  auto demosaic = stages.demosaicRawImage;
  stages.demosaicRawImage = [demosaic](RawImageContext* ctx, int type) -> int {
    // Only a context whose mIsoSpeed is 100 throws, so only the first job fails while the second
    // completes.
    if (ctx->mIsoSpeed == 100) throw std::runtime_error("stage failure");
    return demosaic(ctx, type);
  };
  // The reader passes through a do-nothing BeforeReading hook before the ISO wrapper below is
  // added on top.
  BeforeReading(stages, [](const wxString&, RawImageContext*) {});
  auto read = stages.readRawFile;
  stages.readRawFile = [read](const wxString& p, RawImageContext* ctx, auto... rest) {
    int r = read(p, ctx, rest...);
    // Set after the inner reader returns, so it overrides whatever that reader stored for the
    // first job.
    if (p.EndsWith("IMG_0001.ORF")) ctx->mIsoSpeed = 100;
    return r;
  };
  run.h.queue->startJobProcessors(1, stages);
  run.h.add(DefaultOptions(), kInput, kOutput);
  run.h.add(DefaultOptions(), "/photos/IMG_0002.ORF", "/tmp/talvoren-test-out/IMG_0002.dng");
  ASSERT_TRUE(run.h.finish());
  std::vector<std::string> lines = run.h.lines();
  ASSERT_GE(lines.size(), 4u);
  EXPECT_EQ(lines[0], Line(": Loading RAW image...\n"));
  EXPECT_EQ(lines[1], Line(": RAW processing...\n"));
  // A throwing step is reported with code -8899 and the unknown-error text. The worker then starts
  // the next job, and each of the two contexts is freed once.
  EXPECT_EQ(lines[2], Line(": ERROR: Unknown error occurred while processing (err=-8899).\n"));
  EXPECT_EQ(lines[3], "[T1] IMG_0002.ORF: Loading RAW image...\n");
  EXPECT_EQ(run.h.log.back().type, kLogMessageSuccess);
  std::vector<std::string> calls = run.calls->calls();
  EXPECT_EQ(std::count(calls.begin(), calls.end(), std::string("free")), 2);
}

// afterSave throws for the first job after its success line is logged. The outer handler reports
// it as an error line with only the worker's tag and no file name. The second job then runs, both
// contexts are freed, and the queue ends with no jobs left.
TEST(JobPipeline, AnExceptionOutsideTheStepsIsReportedAndTheBatchStillCompletes) {
  JobRunFixture run;
  JobStageFunctions stages = RecordingStages(run.calls);
  auto after = stages.afterSave;
  stages.afterSave = [after](const TalvorenProcessingJob& job, const wxString& output) {
    after(job, output);
    if (job.mInputFileName.GetFullName() == "IMG_0001.ORF") throw std::runtime_error("after-save failure");
  };
  run.h.queue->startJobProcessors(1, stages);
  run.h.add(DefaultOptions(), kInput, kOutput);
  run.h.add(DefaultOptions(), "/photos/IMG_0002.ORF", "/tmp/talvoren-test-out/IMG_0002.dng");
  ASSERT_TRUE(run.h.finish());
  std::vector<std::string> lines = run.h.lines();
  auto outer = std::find(lines.begin(), lines.end(),
                         std::string("[T1]: ERROR: Unknown exception thrown during image processing.\n"));
  ASSERT_NE(outer, lines.end());
  // lines() and log share their order and indices, so the position found in lines picks out the
  // matching log entry.
  EXPECT_EQ(run.h.log[outer - lines.begin()].type, kLogMessageError);
  // It follows the first job's success line and precedes the second job.
  ASSERT_NE(outer, lines.begin());
  // The line just before the outer error must start with the first job's success text.
  EXPECT_EQ((outer - 1)->rfind(kPrefix + ": Success.", 0), 0u);
  EXPECT_EQ(*(outer + 1), "[T1] IMG_0002.ORF: Loading RAW image...\n");
  std::vector<std::string> calls = run.calls->calls();
  EXPECT_EQ(std::count(calls.begin(), calls.end(), std::string("free")), 2);
  EXPECT_EQ(run.h.queue->totalProcessingJobs(), 0u);
}

// With two jobs in one batch, the stats must read 50%, one of two completed, once the first job
// has ended, whatever way it ended. That holds only if each ending counts the same number of tasks
// as a full job.
TEST(JobPipeline, EveryJobAddsExactlyTwelveTasksWhateverItsEnd) {
  enum class End { Success, Unsupported, MemoryFailure, Throw, CancelDuringLoad, CancelDuringStepSix, FastPath };
  const End ends[] = {End::Success, End::Unsupported, End::MemoryFailure, End::Throw,
                      End::CancelDuringLoad, End::CancelDuringStepSix, End::FastPath};
  for (End end : ends) {
    SCOPED_TRACE(static_cast<int>(end));
    JobRunFixture run;
    FakeImage image;
    // ISO 20000 combined with all levels at 1 below sends this run down the fast path.
    if (end == End::FastPath) image.isoSpeed = 20000;
    JobStageFunctions stages = RecordingStages(run.calls, image);
    auto nextJobGate = std::make_shared<Gate>();
    auto cancelGate = std::make_shared<Gate>();
    // The second job waits in its reader, so the batch stays open while the counters are read.
    BeforeReading(stages, [nextJobGate, cancelGate, end](const wxString& p, RawImageContext*) {
      if (p.EndsWith("NEXT.ORF")) nextJobGate->arriveAndWait();
      else if (end == End::CancelDuringLoad) cancelGate->arriveAndWait();
    });
    auto read = stages.readRawFile;
    stages.readRawFile = [read, end](const wxString& p, RawImageContext* ctx, auto... rest) {
      int r = read(p, ctx, rest...);
      if (p.EndsWith("NEXT.ORF")) return r;
      // Only the first job's read reports the unsupported format. NEXT keeps the recorder's
      // result.
      return end == End::Unsupported ? -1030 : r;
    };
    // This demosaic records nothing. A context with mIsoSpeed 0 gets 0. Otherwise it returns -1
    // for the memory case, throws std::bad_alloc for the throw case, and returns 0 for every other
    // end.
    stages.demosaicRawImage = [end](RawImageContext* ctx, int) -> int {
      if (ctx->mIsoSpeed == 0) return 0;
      if (end == End::MemoryFailure) return -1;
      if (end == End::Throw) throw std::bad_alloc();
      return 0;
    };
    auto luma = stages.convertRgbToLumaChroma;
    auto firstJob = std::make_shared<std::atomic<bool>>(true);
    stages.convertRgbToLumaChroma = [luma, cancelGate, end, firstJob](RawImageContext* ctx, float e, float r, float g,
                                                                      float b) {
      // exchange(false) returns true only on the first call, so only the first luma-chroma
      // conversion waits on the cancel gate.
      if (end == End::CancelDuringStepSix && firstJob->exchange(false)) cancelGate->arriveAndWait();
      return luma(ctx, e, r, g, b);
    };
    TalvorenConversionOptionsObject options = DefaultOptions();
    if (end == End::FastPath) options.mSharpeningLevel = options.mLuminanceNoiseReductionLevel = options.mColorNoiseReductionLevel = 1;
    // Both jobs are queued before the worker starts, so that they form one batch.
    run.h.add(options, kInput, kOutput);
    run.h.add(options, "/photos/NEXT.ORF", "/tmp/talvoren-test-out/NEXT.dng");
    run.h.queue->startJobProcessors(1, stages);
    if (end == End::CancelDuringLoad || end == End::CancelDuringStepSix) {
      // Once the first job sits at its gate, this worker's current job is cancelled. The gate is
      // opened only after that, so the job sees the cancel when it resumes.
      ASSERT_TRUE(cancelGate->waitForArrivals(1));
      // With one worker, the only operation on the processor queue is that worker.
      auto worker = std::dynamic_pointer_cast<JobProcessorOperation>(run.h.queue->jobProcessorQueue().operations()[0]);
      worker->cancelCurrentJob();
      cancelGate->open();
    }
    // NEXT reaching its reader means the first job has ended, so its tasks are counted while the
    // batch stays open.
    ASSERT_TRUE(nextJobGate->waitForArrivals(1));
    int32_t percent = -1, completed = -1, total = -1;
    run.h.queue->getProcessingStats(&percent, &completed, &total);
    EXPECT_EQ(percent, 50);
    EXPECT_EQ(completed, 1);
    EXPECT_EQ(total, 2);
    // Lets NEXT finish so the batch can close.
    nextJobGate->open();
    ASSERT_TRUE(run.h.finish());
  }
}

// cancelProcessing during the first read drops the three queued jobs at once, so the total reads 0
// before the read returns. The running job then stops with "Canceled." at its next step. If the
// read also fails, its error line comes after the cancel line.
TEST(JobPipeline, CancellingARunningJobStopsItAtItsNextStepWithoutOutput) {
  struct Case {
    const char* name;
    int readResultAfterCancel;
    std::vector<std::string> lines;
  };
  const Case cases[] = {
      {"stage succeeds", 0, {Line(": Loading RAW image...\n"), Line(": Canceled.\n")}},
      {"stage then fails", -1030,
       {Line(": Loading RAW image...\n"), Line(": Canceled.\n"),
        Line(": ERROR: Unsupported model or file format (err=-1030).\n")}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    JobRunFixture run;
    JobStageFunctions stages = RecordingStages(run.calls);
    auto gate = std::make_shared<Gate>();
    auto read = stages.readRawFile;
    int result = c.readResultAfterCancel;
    stages.readRawFile = [read, gate, result](const wxString& p, RawImageContext* ctx, auto... rest) {
      gate->arriveAndWait();
      int r = read(p, ctx, rest...);
      return result != 0 ? result : r;
    };
    run.h.queue->startJobProcessors(1, stages);
    run.h.add(DefaultOptions(), kInput, kOutput);
    // Three more jobs with the harness's default output. They are only there to be dropped by the
    // cancel.
    for (int i = 0; i < 3; ++i) run.h.add(DefaultOptions(), "/photos/QUEUED.ORF");
    ASSERT_TRUE(gate->waitForArrivals(1));
    run.h.queue->cancelProcessing();
    EXPECT_EQ(run.h.queue->totalProcessingJobs(), 0u);
    gate->open();
    ASSERT_TRUE(run.h.finish());
    EXPECT_EQ(run.h.lines(), c.lines);
    // The second entry is the cancel line, logged with the cancelled type rather than as an error.
    EXPECT_EQ(run.h.log[1].type, kLogMessageCanceled);
    std::vector<std::string> calls = run.calls->calls();
    ASSERT_EQ(calls.size(), 2u);  // the read, then the clean-up: the queued jobs were destroyed unseen
    EXPECT_EQ(calls[1], "free");
  }
}

// A running stage learns of its job's cancel (it need not finish first): one that stops for it ends the job as
// cancelled, without an error line, and the next stage does not run.
TEST(JobPipeline, ARunningStageSeesTheCancelAndStopsWithoutAnErrorLine) {
  JobRunFixture run;
  JobStageFunctions stages = RecordingStages(run.calls);
  auto gate = std::make_shared<Gate>();
  // Starts at -1, so a stage that never reaches the store leaves a value the check at the end
  // rejects.
  auto sawCancel = std::make_shared<std::atomic<int>>(-1);
  auto demosaic = stages.demosaicRawImage;
  stages.demosaicRawImage = [demosaic, gate, sawCancel](RawImageContext* ctx, int t) {
    const bool before = StageCancelled();
    gate->arriveAndWait();
    // Stores 1 only if the flag was clear before waiting and set after, which shows the cancel
    // reached the stage while it was running.
    sawCancel->store(!before && StageCancelled() ? 1 : 0);
    demosaic(ctx, t);
    // Returning kStageCancelled ends the job as cancelled. The lens stage that would follow never
    // runs.
    return StageCancelled() ? kStageCancelled : 0;
  };
  run.h.queue->startJobProcessors(1, stages);
  run.h.add(DefaultOptions(), kInput, kOutput);
  ASSERT_TRUE(gate->waitForArrivals(1));
  run.h.queue->cancelProcessing();
  gate->open();
  ASSERT_TRUE(run.h.finish());
  EXPECT_EQ(sawCancel->load(), 1);
  EXPECT_EQ(run.h.lines(),
            (std::vector<std::string>{Line(": Loading RAW image...\n"), Line(": RAW processing...\n"),
                                      Line(": Canceled.\n")}));
  EXPECT_EQ(run.h.log.back().type, kLogMessageCanceled);
  for (const std::string& call : run.calls->calls()) EXPECT_NE(call.rfind("lens", 0), 0u) << call;
}

// A cancel issued while saveDng is waiting does not interrupt it. The job still logs success and
// runs afterSave.
TEST(JobPipeline, ACancelDuringTheSaveDoesNotStopIt) {
  JobRunFixture run;
  JobStageFunctions stages = RecordingStages(run.calls);
  auto gate = std::make_shared<Gate>();
  auto save = stages.saveDng;
  stages.saveDng = [save, gate](const wxString& s, wxString* o, RawImageContext* c, auto... rest) {
    gate->arriveAndWait();
    return save(s, o, c, rest...);
  };
  run.h.queue->startJobProcessors(1, stages);
  run.h.add(DefaultOptions(), kInput, kOutput);
  ASSERT_TRUE(gate->waitForArrivals(1));
  run.h.queue->cancelProcessing();
  gate->open();
  ASSERT_TRUE(run.h.finish());
  ExpectSuccessLine(run.h.log.back(), kOutput);
  EXPECT_TRUE(run.calls->contains("afterSave " + kOutput));
}

// stopProcessing blocks while a stage is held at the gate and returns once the stage and all three
// workers have ended. Afterwards the processor queue holds no operations.
TEST(JobPipeline, StopProcessingWaitsForTheRunningStageAndTheWorkersToEnd) {
  JobRunFixture run;
  JobStageFunctions stages = RecordingStages(run.calls);
  auto gate = std::make_shared<Gate>();
  auto demosaic = stages.demosaicRawImage;
  stages.demosaicRawImage = [demosaic, gate](RawImageContext* ctx, int t) {
    gate->arriveAndWait();
    return demosaic(ctx, t);
  };
  run.h.queue->startJobProcessors(3, stages);
  run.h.add(DefaultOptions(), kInput, kOutput);
  ASSERT_TRUE(gate->waitForArrivals(1));
  std::atomic<bool> stopped{false};
  std::thread stopper([&] {
    run.h.queue->stopProcessing();
    stopped = true;
  });
  // Gives the stopper time to return early. Still finding it blocked after 50 ms shows it waits
  // for the held stage.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(stopped.load());
  gate->open();
  stopper.join();
  EXPECT_TRUE(stopped.load());
  EXPECT_EQ(run.h.queue->jobProcessorQueue().operationCount(), 0u);
  // finish() is not called in this test, so the main queue is drained by hand before the log is
  // read.
  run.h.mainQueue.drain();
  std::vector<std::string> expected{Line(": Loading RAW image...\n"), Line(": RAW processing...\n"),
                                    Line(": Canceled.\n")};
  // Any of the three workers may have taken the job.
  std::vector<std::string> lines = run.h.lines();
  // Any of the three workers may have run the job, so its tag is normalised to T1, for example
  // "[T3] " becomes "[T1] ".
  for (std::string& line : lines) line = std::regex_replace(line, std::regex(R"(^\[T[123]\] )"), "[T1] ");
  EXPECT_EQ(lines, expected);
}

TEST(JobPipeline, WithoutASaveStageTheJobFailsInsteadOfReportingSuccess) {
  JobRunFixture run;
  JobStageFunctions stages = RecordingStages(run.calls);
  // With no save stage, the job fails with code -1999 instead of reporting success, and afterSave
  // is not called.
  stages.saveDng = nullptr;
  RunOneJob(run, DefaultOptions(), stages);
  EXPECT_EQ(run.h.lines().back(), Line(": ERROR: Unknown error occurred while processing (err=-1999).\n"));
  EXPECT_FALSE(run.calls->contains("afterSave " + kOutput));
}

// What the stages report on the worker's thread follows the job's error line, one line each with the job's
// prefix, in the same message; a job that succeeds keeps its warnings as ordinary lines before its success.
TEST(JobPipeline, TheStagesReasonsFollowTheErrorLineOrPrecedeTheSuccessLine) {
  {
    JobRunFixture run;
    JobStageFunctions stages = RecordingStages(run.calls);
    stages.readRawFile = [](const wxString&, RawImageContext*, auto...) {
      // A message reported on the worker thread before a failure is appended to the error line in
      // the same log entry, with the job's prefix.
      ReportJobMessage("raw data is truncated or corrupt");
      return -1030;
    };
    RunOneJob(run, DefaultOptions(), stages);
    EXPECT_EQ(run.h.lines(), (std::vector<std::string>{
                                 Line(": Loading RAW image...\n"),
                                 Line(": ERROR: Unsupported model or file format (err=-1030).\n") +
                                     Line(": raw data is truncated or corrupt\n"),
                             }));
  }
  {
    JobRunFixture run;
    JobStageFunctions stages = RecordingStages(run.calls);
    auto save = stages.saveDng;
    // The message uses the output name, and the recording save still runs before the stage returns
    // -1090.
    stages.saveDng = [save](const wxString& source, wxString* output, auto... rest) {
      ReportJobMessage("could not write \"" + std::string(output->utf8_str()) + "\": no space left on device");
      save(source, output, rest...);
      return -1090;
    };
    RunOneJob(run, DefaultOptions(), stages);
    EXPECT_EQ(run.h.lines().back(), Line(": ERROR: Unknown error occurred while processing (err=-1090).\n") +
                                        Line(": could not write \"" + kOutput + "\": no space left on device\n"));
  }
  {
    JobRunFixture run;
    JobStageFunctions stages = RecordingStages(run.calls);
    BeforeReading(stages, [](const wxString&, RawImageContext*) {
      // Reported before the read of a job that then succeeds. It stays a separate progress line,
      // just before the success line.
      ReportJobMessage("sidecar \"/photos/IMG_0001.ORF.xmp\" left out: its XML nests too deeply");
    });
    RunOneJob(run, DefaultOptions(), stages);
    const std::vector<std::string> lines = run.h.lines();
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(lines[lines.size() - 2],
              Line(": sidecar \"/photos/IMG_0001.ORF.xmp\" left out: its XML nests too deeply\n"));
    EXPECT_EQ(run.h.log[lines.size() - 2].type, kLogMessageProgress);
    ExpectSuccessLine(run.h.log.back(), kOutput);
  }
}

// A job whose output folder failed the check at planning ends at once: no stage runs, all twelve tasks are
// counted, and its error line names the folder and the reason.
TEST(JobPipeline, AJobBoundForAFolderThatCannotBeWrittenEndsAtOnce) {
  JobRunFixture run;
  run.h.queue->startJobProcessors(1, RecordingStages(run.calls));
  // Built directly rather than through the harness, so mOutputFolderProblem can be set before the
  // job is queued.
  auto* job = new TalvorenProcessingJob(DefaultOptions(), wxFileName(kInput), wxFileName(kOutput), false);
  job->mOutputFolderProblem = "cannot write to the folder \"/tmp/talvoren-test-out\": permission denied";
  run.h.queue->addJobToProcessingQueue(job);
  ASSERT_TRUE(run.h.finish());
  // Code -1095 with the folder reason appended in the same entry. That entry is the only line
  // logged, and the only recorded call is "free".
  const std::string expected = Line(": ERROR: Unknown error occurred while processing (err=-1095).\n") +
                               Line(": cannot write to the folder \"/tmp/talvoren-test-out\": permission denied\n");
  EXPECT_EQ(run.h.lines(), std::vector<std::string>{expected});
  EXPECT_EQ(run.calls->calls(), std::vector<std::string>{"free"}) << "nothing read, nothing saved";
}

TEST(JobPipeline, WorkersAreNumberedInTheirLines) {
  JobRunFixture run;
  JobStageFunctions stages = RecordingStages(run.calls);
  auto gate = std::make_shared<Gate>();
  // Each reader waits until both have arrived, so each of the two workers must hold one of the two
  // jobs.
  BeforeReading(stages, [gate](const wxString&, RawImageContext*) { gate->arriveAndWait(); });
  run.h.queue->startJobProcessors(2, stages);
  run.h.add(DefaultOptions(), "/photos/A.ORF");
  run.h.add(DefaultOptions(), "/photos/B.ORF");
  ASSERT_TRUE(gate->waitForArrivals(2));
  // Releases both waiting readers.
  gate->open(2);
  ASSERT_TRUE(run.h.finish());
  std::set<std::string> loading;
  for (const std::string& line : run.h.lines())
    if (line.find(": Loading RAW image...") != std::string::npos) loading.insert(line.substr(0, 5));
  EXPECT_EQ(loading, (std::set<std::string>{"[T1] ", "[T2] "}));
}

}  // namespace
