// External editors' files: the search for the raw file behind them, the decision between queuing at once
// and asking, the answers, and the tricks that must never turn the raw file into the output.
#include "jobs/ExternalEdit.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "SettingsTestSupport.h"
#include "support/FileText.h"

namespace {

namespace fs = std::filesystem;
using settingstest::SettingsFixture;

std::vector<std::string> FolderNames(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

class ExternalEditTest : public SettingsFixture {
 protected:
  void SetUp() override {
    SettingsFixture::SetUp();
    photos = folder / "photos";
    fs::create_directories(photos);
    reconversion = std::make_unique<ExternalEditReconversion>(
        *settings, *queue, [this](const AppAlert& a) { alerts.push_back(a); },
        [this](const AppAlert& q, std::function<void(int)> onEnd) {
          questions.push_back(q);
          pending.push_back(std::move(onEnd));
        });
    intake = std::make_unique<FileIntake>(*settings, *queue, [this](const AppAlert& a) { alerts.push_back(a); },
                                          [this](const wxFileName& f) { reconversion->handleExternalEdit(f); });
  }
  void TearDown() override {
    pending.clear();
    intake.reset();
    reconversion.reset();
    SettingsFixture::TearDown();
  }
  wxString Touch(const fs::path& p, const std::string& contents = "x") {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << contents;
    return wxString(p.string().c_str(), wxConvFile);
  }

  fs::path photos;
  std::unique_ptr<ExternalEditReconversion> reconversion;
  std::unique_ptr<FileIntake> intake;
  std::vector<AppAlert> alerts;
  std::vector<AppAlert> questions;
  std::vector<std::function<void(int)>> pending;  // the questions' completions, answered by the tests
};

// Which step finds which raw file, for the names an editor or a cataloguing host produces.
TEST_F(ExternalEditTest, TheSearchFindsTheRawFileByTheFirstStepThatMatches) {
  struct Case {
    const char* dropped;
    std::vector<const char*> present;  // files beside it
    int step;                          // 0: nothing found
    const char* found;
  };
  const Case cases[] = {
      {"P1010001-TalvorenEdit.dng", {"P1010001.ORF"}, 1, "P1010001.ORF"},
      {"P1010001-TalvorenEdit.tif", {"P1010001.orf"}, 1, "P1010001.orf"},
      {"P1010001-TalvorenEdit-2.tiff", {"P1010001.ORF"}, 1, "P1010001.ORF"},
      {"P1010001.tif", {"P1010001.ORF"}, 1, "P1010001.ORF"},
      {"P1010001-Edit-2.tif", {"P1010001.ORF"}, 4, "P1010001.ORF"},
      {"P1010001-Edit-2.tif", {"P1010001-Edit.ORF"}, 5, "P1010001-Edit.ORF"},
      {"P1010001_v1.dng", {"P1010001.ORF"}, 6, "P1010001.ORF"},
      {"P1_a_b.tif", {"P1_a.orf"}, 7, "P1_a.orf"},
      {"x-y--z.tif", {"x-y.orf"}, 8, "x-y.orf"},
      {"a--b--c.tif", {"a--b.orf"}, 9, "a--b.orf"},
      {"x_y__z.tif", {"x_y.orf"}, 10, "x_y.orf"},
      {"a__b__c.tif", {"a__b.orf"}, 11, "a__b.orf"},
      {"P1010001 -edit.tif", {"P1010001.ORF"}, 12, "P1010001.ORF"},
      {"P1010001 (2).tif", {"P1010001.ORF"}, 13, "P1010001.ORF"},
      {"A (b c).tif", {"A.orf"}, 14, "A.orf"},
      {"-P1010001.tif", {".orf"}, 5, ".orf"},
      // The marker without its dash, or in another case, is no marker for the search.
      {"P1010001talvorenedit.tif", {"P1010001.ORF"}, 0, ""},
      // Only ".orf" (and ".ORF") is tried: a raw file with the extension ORI, or in mixed case, is not found.
      {"P1010001-TalvorenEdit.tif", {"P1010001.ORI", "P1010001.ori"}, 0, ""},
      {"P1010001-TalvorenEdit.tif", {"P1010001.Orf"}, 0, ""},
      // A folder of that name is not a raw file.
      {"P1010001-TalvorenEdit.tif", {"P1010001.ORF/"}, 0, ""},
      {"nothing.tif", {}, 0, ""},
      // Names beyond ASCII, as the file system holds them.
      {"\u00CEle de R\u00E9-TalvorenEdit.dng", {"\u00CEle de R\u00E9.ORF"}, 1, "\u00CEle de R\u00E9.ORF"},
      {"\u00CEle de R\u00E9 (2).tif", {"\u00CEle de R\u00E9.ORF"}, 13, "\u00CEle de R\u00E9.ORF"},
  };
  int index = 0;
  for (const Case& c : cases) {
    const fs::path dir = photos / ("case" + std::to_string(index++));
    fs::create_directories(dir);
    for (const char* name : c.present) {
      const std::string n(name);
      if (!n.empty() && n.back() == '/') {
        fs::create_directories(dir / n.substr(0, n.size() - 1));
      } else {
        Touch(dir / n);
      }
    }
    const wxFileName dropped(Touch(dir / c.dropped));
    const std::optional<ExternalEditRawFile> found = FindExternalEditRawFile(dropped);
    if (c.step == 0) {
      EXPECT_FALSE(found) << c.dropped << " found " << found->rawFile.GetFullPath();
      continue;
    }
    ASSERT_TRUE(found) << c.dropped;
    EXPECT_EQ(found->step, c.step) << c.dropped;
    EXPECT_EQ(found->rawFile.GetFullPath(), wxString((dir / c.found).string().c_str(), wxConvFile)) << c.dropped;
  }
}

TEST_F(ExternalEditTest, CandidatesComeInStepOrderAndSkipStepsWhoseSeparatorIsMissing) {
  const wxFileName dropped("/p/a--b--c.tif");
  std::vector<std::pair<int, std::string>> tried;
  for (const ExternalEditCandidate& c : ExternalEditCandidates(dropped)) tried.emplace_back(c.step, c.path);
  const std::vector<std::pair<int, std::string>> expected = {
      {1, "/p/a--b--c.orf"}, {1, "/p/a--b--c.ORF"},  // the four forms of step 1 are the same bytes here
      {2, "/p/a--b--c.orf"}, {2, "/p/a--b--c.ORF"},
      {4, "/p/a.orf"},       {4, "/p/a.ORF"},        // no marker: step 3 is skipped
      {5, "/p/a--b-.orf"},   {5, "/p/a--b-.ORF"},    // no underscore: steps 6, 7, 10 and 11 are skipped
      {8, "/p/a.orf"},       {8, "/p/a.ORF"},
      {9, "/p/a--b.orf"},    {9, "/p/a--b.ORF"},     // no " -": step 12 is skipped
      {13, "/p/a--b-.orf"},  {13, "/p/a--b-.ORF"},   // no " (": step 14 is skipped
  };
  EXPECT_EQ(tried, expected);

  // A separator at the very start does not count for the first-occurrence steps, and does for the last.
  tried.clear();
  for (const ExternalEditCandidate& c : ExternalEditCandidates(wxFileName("/p/-P1010001.tif"))) {
    if (c.step >= 3) tried.emplace_back(c.step, c.path);
  }
  const std::vector<std::pair<int, std::string>> leadingDash = {
      {5, "/p/.orf"}, {5, "/p/.ORF"}, {13, "/p/.orf"}, {13, "/p/.ORF"}};
  EXPECT_EQ(tried, leadingDash);

  // Step 1 cuts the whole path before the first marker, even one in a folder name; step 3 only the name.
  tried.clear();
  for (const ExternalEditCandidate& c : ExternalEditCandidates(wxFileName("/p/Trip-TalvorenEdit/P1-TalvorenEdit.tif"))) {
    if (c.path.find(".orf") != std::string::npos && c.step <= 3) tried.emplace_back(c.step, c.path);
  }
  const std::vector<std::pair<int, std::string>> markerInFolder = {
      {1, "/p/Trip.orf"}, {2, "/p/Trip-TalvorenEdit/P1-TalvorenEdit.orf"}, {3, "/p/Trip-TalvorenEdit/P1.orf"}};
  EXPECT_EQ(tried, markerInFolder);

  // A name without a folder is searched for where it is, relative to the working folder.
  tried.clear();
  for (const ExternalEditCandidate& c : ExternalEditCandidates(wxFileName("P1-TalvorenEdit.tif"))) {
    if (c.step <= 3) tried.emplace_back(c.step, c.path);
  }
  const std::vector<std::pair<int, std::string>> relative = {
      {1, "P1.orf"}, {1, "P1.ORF"}, {2, "P1-TalvorenEdit.orf"}, {2, "P1-TalvorenEdit.ORF"}, {3, "P1.orf"}, {3, "P1.ORF"}};
  EXPECT_EQ(tried, relative);
}

TEST_F(ExternalEditTest, StepOneAlsoTriesTheStandardizedPath) {
  struct Case {
    const char* path;
    const char* standardized;
  };
  const char* home = std::getenv("HOME");
  const std::string saved = home != nullptr ? home : "";
  setenv("HOME", "/home/photographer", 1);
  const Case cases[] = {
      {"~/Pictures/P1.tif", "/home/photographer/Pictures/P1.tif"},
      {"~", "/home/photographer"},
      {"/a//b/./c/../P1.tif", "/a/b/P1.tif"},
      {"/../a/P1.tif", "/a/P1.tif"},
      {"a/../../b/P1.tif", "../b/P1.tif"},
      {"./P1.tif", "P1.tif"},
      {"/a/b/", "/a/b"},
      {"/", "/"},
  };
  for (const Case& c : cases) EXPECT_EQ(StandardizePath(c.path), wxString(c.standardized)) << c.path;

  std::vector<std::string> stepOne;
  for (const ExternalEditCandidate& c : ExternalEditCandidates(wxFileName("~/x/../P1-TalvorenEdit.tif"))) {
    if (c.step == 1) stepOne.push_back(c.path);
  }
  const std::vector<std::string> expected = {"~/x/../P1.orf", "~/x/../P1.ORF", "/home/photographer/P1.orf",
                                             "/home/photographer/P1.ORF"};
  EXPECT_EQ(stepOne, expected);
  if (saved.empty()) {
    unsetenv("HOME");
  } else {
    setenv("HOME", saved.c_str(), 1);
  }
}

TEST_F(ExternalEditTest, AMarkedDngIsQueuedAtOnceOverItselfWithoutNamingOrNumber) {
  settings->mFileNamePart2 = "-";
  settings->mFileNamePart3 = "Sequence Number";
  settings->mSaveToLocation = 1;  // a save-to folder that must not apply
  settings->mConversionOptions.mPreviewSize = 2;
  const int32_t sequence = queue->sequenceStart();
  const wxString raw = Touch(photos / "P1010001.ORF");
  const wxString dropped = Touch(photos / "P1010001-TalvorenEdit.dng", "edited");

  intake->openFiles({dropped}, true, -1);
  EXPECT_TRUE(questions.empty());
  EXPECT_TRUE(alerts.empty());
  auto jobs = TakeJobs();
  ASSERT_EQ(jobs.size(), 1u);
  EXPECT_EQ(jobs[0]->mInputFileName.GetFullPath(), raw);
  EXPECT_EQ(jobs[0]->mOutputFileName.GetFullPath(), dropped);
  EXPECT_TRUE(jobs[0]->mOverwriteExternalEdit);
  EXPECT_EQ(jobs[0]->mPreviewSize, 2);
  EXPECT_EQ(queue->sequenceStart(), sequence) << "a re-conversion takes no sequence number";
  EXPECT_FALSE(fs::exists(photos / "TalvorenExports"));
  EXPECT_EQ(Slurp(photos / "P1010001-TalvorenEdit.dng"), "edited");
}

TEST_F(ExternalEditTest, WhichFilesAreQueuedAtOnceAndWhichAsk) {
  struct Case {
    const char* dropped;
    bool atOnce;
  };
  const Case cases[] = {
      {"P1010001-TalvorenEdit.dng", true},  {"P1010001-TalvorenEdit.DNG", true},
      {"P1010001_TalvorenEdit.dng", true},  // the marker's test ignores the dash
      {"P1010001-TalvorenEdit.tif", false}, {"P1010001-TalvorenEdit.TIFF", false},
      {"P1010001_v1.dng", false},           {"P1010001-talvorenedit.dng", false},
      {"P1010001.dng", false},
  };
  Touch(photos / "P1010001.ORF");
  for (const Case& c : cases) {
    questions.clear();
    pending.clear();
    const uint64_t before = queue->totalProcessingJobs();
    intake->openFiles({Touch(photos / c.dropped)}, true, -1);
    EXPECT_EQ(queue->totalProcessingJobs() - before, c.atOnce ? 1u : 0u) << c.dropped;
    EXPECT_EQ(questions.size(), c.atOnce ? 0u : 1u) << c.dropped;
  }
}

TEST_F(ExternalEditTest, TheQuestionAndItsAnswers) {
  const wxString raw = Touch(photos / "P1010001.ORF", "raw");
  const wxString tif = Touch(photos / "P1010001-TalvorenEdit.tif", "tiff");
  const std::vector<std::string> before = FolderNames(photos);

  intake->openFiles({tif}, true, -1);
  ASSERT_EQ(questions.size(), 1u);
  EXPECT_EQ(questions[0].style, AppAlert::kInformational);
  EXPECT_EQ(questions[0].description, "Overwrite External Edit Image");
  EXPECT_EQ(questions[0].recoverySuggestion,
            "An associated ORF was found for this TIFF image. Do you want to process the ORF and overwrite this "
            "TIFF with the converted DNG?");
  EXPECT_EQ(questions[0].buttons, (std::vector<wxString>{"Yes", "No"}));
  EXPECT_EQ(queue->totalProcessingJobs(), 0u) << "nothing is queued while the question is open";

  // "No" (and any code but the first button's) leaves everything as it was.
  for (int code : {1001, 0, -1}) {
    pending.clear();
    questions.clear();
    intake->openFiles({tif}, true, -1);
    ASSERT_EQ(pending.size(), 1u);
    pending[0](code);
    EXPECT_EQ(queue->totalProcessingJobs(), 0u) << code;
  }
  EXPECT_EQ(FolderNames(photos), before);
  EXPECT_EQ(Slurp(photos / "P1010001-TalvorenEdit.tif"), "tiff");
  EXPECT_EQ(Slurp(photos / "P1010001.ORF"), "raw");

  // "Yes" queues the job, once even when the completion is called again.
  pending.clear();
  intake->openFiles({tif}, true, -1);
  ASSERT_EQ(pending.size(), 1u);
  pending[0](kAlertFirstButtonCode);
  pending[0](kAlertFirstButtonCode);
  auto jobs = TakeJobs();
  ASSERT_EQ(jobs.size(), 1u);
  EXPECT_EQ(jobs[0]->mInputFileName.GetFullPath(), raw);
  EXPECT_EQ(jobs[0]->mOutputFileName.GetFullPath(), tif);
  EXPECT_TRUE(jobs[0]->mOverwriteExternalEdit);

  // A question that is never answered frees its job with its completion; a missing job does nothing.
  const uint64_t queued = queue->totalProcessingJobs();
  intake->openFiles({tif}, true, -1);
  pending.clear();
  reconversion->overwriteExternalEditSheetDidEnd(ExternalEditOverwriteQuestion(), kAlertFirstButtonCode, nullptr);
  EXPECT_EQ(queue->totalProcessingJobs(), queued);
}

TEST_F(ExternalEditTest, OptionsAreThoseInForceWhenTheFileArrivedNotWhenAnswered) {
  Touch(photos / "P1010001.ORF");
  settings->mConversionOptions.mBitsPerSample = 10;
  intake->openFiles({Touch(photos / "P1010001.tif")}, true, -1);
  settings->mConversionOptions.mBitsPerSample = 16;
  ASSERT_EQ(pending.size(), 1u);
  pending[0](kAlertFirstButtonCode);
  auto jobs = TakeJobs();
  ASSERT_EQ(jobs.size(), 1u);
  EXPECT_EQ(jobs[0]->mBitsPerSample, 10);
}

TEST_F(ExternalEditTest, SeveralFilesEachGetTheirOwnQuestionAndAMissingRawFileDoesNotStopTheRest) {
  Touch(photos / "P1.ORF");
  Touch(photos / "P2.ORF");
  const wxString first = Touch(photos / "P1-edit.tif");
  const wxString orphan = Touch(photos / "Q9-TalvorenEdit.tif");
  const wxString second = Touch(photos / "P2_v2.dng");
  const wxString rawFile = Touch(photos / "P3.ORF");

  intake->openFiles({first, orphan, second, rawFile}, true, -1);
  ASSERT_EQ(alerts.size(), 1u);
  EXPECT_EQ(alerts[0].style, AppAlert::kWarning);
  EXPECT_EQ(alerts[0].description, "File Open Error");
  EXPECT_EQ(alerts[0].recoverySuggestion, "Unable to find an associated ORF file for external edit TIFF image.");
  EXPECT_EQ(alerts[0].buttons, (std::vector<wxString>{"OK"}));
  EXPECT_EQ(alerts[0].file, orphan);
  ASSERT_EQ(questions.size(), 2u);
  EXPECT_EQ(questions[0].file, first);
  EXPECT_EQ(questions[1].file, second);
  EXPECT_EQ(queue->totalProcessingJobs(), 1u) << "the raw file after them is queued";

  pending[1](kAlertFirstButtonCode);  // answered out of order, as sheets may be
  pending[0](1001);
  auto jobs = TakeJobs();
  ASSERT_EQ(jobs.size(), 2u);
  EXPECT_EQ(jobs[0]->mInputFileName.GetFullName(), "P3.ORF");
  EXPECT_FALSE(jobs[0]->mOverwriteExternalEdit);
  EXPECT_EQ(jobs[1]->mInputFileName.GetFullName(), "P2.ORF");
  EXPECT_EQ(jobs[1]->mOutputFileName.GetFullPath(), second);
}

TEST_F(ExternalEditTest, WithoutSomeoneToAskAnUnmarkedFileIsLeftAlone) {
  ExternalEditReconversion silent(*settings, *queue, {}, {});
  Touch(photos / "P1.ORF");
  silent.handleExternalEdit(wxFileName(Touch(photos / "P1-edit.tif")));
  silent.handleExternalEdit(wxFileName(Touch(photos / "Q1-edit.tif")));  // no raw file, no alert presenter
  EXPECT_EQ(queue->totalProcessingJobs(), 0u);
  silent.handleExternalEdit(wxFileName(Touch(photos / "P1-TalvorenEdit.dng")));
  EXPECT_EQ(queue->totalProcessingJobs(), 1u);
}

// The dropped file is the output: it must never be, or lead to, the raw file itself.
TEST_F(ExternalEditTest, TheRawFileItselfIsNeverTakenForTheEditorsFile) {
  Touch(photos / "P1.ORF", "raw");
  // A link named like a marked DNG that points at the raw file, the same file under a second name, and the raw
  // file handed over directly.
  fs::create_symlink(photos / "P1.ORF", photos / "P1-TalvorenEdit.dng");
  fs::create_hard_link(photos / "P1.ORF", photos / "P1.orf.dng");
  ASSERT_EQ(::link((photos / "P1.ORF").c_str(), (photos / "P1.tif").c_str()), 0);
  for (const char* name : {"P1-TalvorenEdit.dng", "P1.orf.dng", "P1.tif", "P1.ORF"}) {
    alerts.clear();
    reconversion->handleExternalEdit(wxFileName(wxString((photos / name).string())));
    EXPECT_EQ(queue->totalProcessingJobs(), 0u) << name;
    EXPECT_TRUE(questions.empty()) << name;
    ASSERT_EQ(alerts.size(), 1u) << name;
    EXPECT_EQ(alerts[0].description, "File Open Error") << name;
  }
  EXPECT_EQ(Slurp(photos / "P1.ORF"), "raw");
}

}  // namespace
