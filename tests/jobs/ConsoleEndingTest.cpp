// The console front end ended by the signals a user or the system sends, and killed outright in the middle of
// saves: every signal cancels the batch as Quit does, keeps the finished files and exits with 128 + its number;
// a kill leaves nothing under a final name but complete DNG files, and the next run clears what it left.
#include <gtest/gtest.h>

#include <csignal>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "support/ChildProcess.h"
#include "support/DngCheck.h"
#include "support/DngReaders.h"
#include "support/FileText.h"
#include "support/OrfWriter.h"
#include "support/RunLeftovers.h"
#include "support/ScratchFolder.h"

#ifdef TALVOREN_APP_PATH

namespace {

using namespace testprocess;
using namespace std::chrono_literals;

constexpr const char* kTemporaryMarker = ".talvoren-save-";

class ConsoleEnding : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(mScratch.path().empty());
    mPhotos = fs::path(mScratch.path()) / "photos";
    fs::create_directories(mPhotos);
  }

  // count raw files of the given size, P1010001.ORF ...
  std::vector<std::string> WriteRawFiles(int count, uint32_t width, uint32_t height) {
    SyntheticOrf orf;
    orf.width = width;
    orf.height = height;
    const std::vector<uint8_t> bytes = BuildOrf(orf);
    std::vector<std::string> paths;
    for (int i = 1; i <= count; ++i) {
      char name[32];
      std::snprintf(name, sizeof name, "P101%04d.ORF", i);
      paths.push_back((mPhotos / name).string());
      EXPECT_TRUE(WriteBytes(paths.back(), bytes));
    }
    return paths;
  }

  std::unique_ptr<ChildProcess> Run(const std::vector<std::string>& files) {
    std::vector<std::string> argv{TALVOREN_APP_PATH, "--batch"};
    argv.insert(argv.end(), files.begin(), files.end());
    return std::make_unique<ChildProcess>(argv, EnvChanges{{"XDG_CONFIG_HOME", config().string()}}, "",
                                          output().string());
  }

  bool SaveInProgress() const {
    for (const fs::path& hidden : HiddenFiles(mPhotos)) {
      if (hidden.filename().string().find(kTemporaryMarker) != std::string::npos) return true;
    }
    return false;
  }

  // Every file under a .dng name is a complete DNG file: it passes our check and exiftool's.
  void ExpectOnlyCompleteDngFiles(const std::set<fs::path>& alreadyChecked, std::set<fs::path>* checked) {
    for (const fs::path& dng : FilesWithExtension(mPhotos, ".dng")) {
      if (alreadyChecked.count(dng) != 0) continue;
      EXPECT_GT(fs::file_size(dng), 0u) << dng << " is empty: a reservation";
      EXPECT_EQ(CheckDngFile(dng.string()), std::vector<std::string>{}) << dng;
      const ReaderVerdict verdict = ExiftoolValidate(dng.string());
      if (verdict.available) {
        EXPECT_TRUE(verdict.ok) << dng << ": " << verdict.detail;
      }
      if (checked != nullptr) checked->insert(dng);
    }
  }

  fs::path config() const { return fs::path(mScratch.path()) / "config"; }
  fs::path output() const { return fs::path(mScratch.path()) / "output.txt"; }

  ScratchFolder mScratch{"/tmp/talvoren-console-ending-XXXXXX"};
  fs::path mPhotos;
};

TEST_F(ConsoleEnding, EachSignalCancelsKeepsTheFinishedFilesAndExitsWith128PlusIt) {
  for (int signal : {SIGINT, SIGTERM, SIGHUP}) {
    SCOPED_TRACE(strsignal(signal));
    fs::remove_all(mPhotos);
    fs::create_directories(mPhotos);
    const std::vector<std::string> files = WriteRawFiles(8, 2000, 1500);
    std::unique_ptr<ChildProcess> app = Run(files);
    // One file finished, one running, the rest queued.
    ASSERT_TRUE(
        WaitUntil([&] { return !FilesWithExtension(mPhotos, ".dng").empty() || !app->running(); }, 120s, 20ms));
    ASSERT_TRUE(app->running()) << Slurp(output());
    ASSERT_EQ(kill(app->pid(), signal), 0);

    const std::optional<int> status = app->wait(60s);
    const std::string text = Slurp(output());
    ASSERT_TRUE(status.has_value()) << text;
    EXPECT_EQ(*status, 128 + signal) << text;
    EXPECT_TRUE(SanitizerReports(text).empty()) << text;
    EXPECT_TRUE(HiddenFiles(mPhotos).empty());
    const size_t converted = FilesWithExtension(mPhotos, ".dng").size();
    EXPECT_GE(converted, 1u);
    EXPECT_LT(converted, files.size());
    EXPECT_EQ(text.find("ERROR"), std::string::npos) << text;
    ExpectOnlyCompleteDngFiles({}, nullptr);
  }
}

// Started as nohup or a script's background job starts it, with SIGHUP and SIGINT ignored: the terminal going
// away or a Ctrl-C meant for the shell's foreground job leaves the batch running to its end; SIGTERM still
// ends it.
TEST_F(ConsoleEnding, SignalsItsParentIgnoresStayIgnored) {
  const std::vector<std::string> files = WriteRawFiles(4, 2000, 1500);
  for (const bool terminate : {false, true}) {
    SCOPED_TRACE(terminate ? "then SIGTERM" : "SIGHUP and SIGINT only");
    for (const fs::path& dng : FilesWithExtension(mPhotos, ".dng")) fs::remove(dng);
    std::signal(SIGHUP, SIG_IGN);
    std::signal(SIGINT, SIG_IGN);
    std::unique_ptr<ChildProcess> app = Run(files);
    std::signal(SIGHUP, SIG_DFL);
    std::signal(SIGINT, SIG_DFL);
    ASSERT_TRUE(
        WaitUntil([&] { return !FilesWithExtension(mPhotos, ".dng").empty() || !app->running(); }, 120s, 20ms));
    ASSERT_TRUE(app->running()) << Slurp(output());
    ASSERT_EQ(kill(app->pid(), SIGHUP), 0);
    ASSERT_EQ(kill(app->pid(), SIGINT), 0);
    if (terminate) {
      ASSERT_EQ(kill(app->pid(), SIGTERM), 0);
    }
    const std::optional<int> status = app->wait(120s);
    const std::string text = Slurp(output());
    ASSERT_TRUE(status.has_value()) << text;
    EXPECT_EQ(*status, terminate ? 128 + SIGTERM : 0) << text;
    EXPECT_TRUE(HiddenFiles(mPhotos).empty());
    if (!terminate) {
      EXPECT_EQ(FilesWithExtension(mPhotos, ".dng").size(), files.size()) << text;
      EXPECT_NE(text.find("Done: 4 converted, 0 failed, 0 skipped."), std::string::npos) << text;
    }
  }
}

TEST_F(ConsoleEnding, ASignalDuringASaveAbandonsItAndPublishesNothing) {
  // A large image, so that its save lasts a while once its temporary file appears. A save may still end
  // between the look at the folder and the signal's arrival: one abandoned save in three tries is required.
  const std::vector<std::string> files = WriteRawFiles(1, 4000, 3000);
  bool abandoned = false;
  for (int attempt = 0; attempt < 3 && !abandoned; ++attempt) {
    for (const fs::path& dng : FilesWithExtension(mPhotos, ".dng")) fs::remove(dng);
    std::unique_ptr<ChildProcess> app = Run(files);
    ASSERT_TRUE(WaitUntil([&] { return SaveInProgress() || !app->running(); }, 120s, 1ms));
    ASSERT_EQ(kill(app->pid(), SIGTERM), 0);
    const std::optional<int> status = app->wait(60s);
    const std::string text = Slurp(output());
    ASSERT_TRUE(status.has_value()) << text;
    EXPECT_EQ(*status, 128 + SIGTERM) << text;
    EXPECT_EQ(text.find("ERROR"), std::string::npos) << text;
    EXPECT_TRUE(HiddenFiles(mPhotos).empty());
    ExpectOnlyCompleteDngFiles({}, nullptr);
    const bool published = !FilesWithExtension(mPhotos, ".dng").empty();
    EXPECT_EQ(published, text.find(": Success.") != std::string::npos) << text;
    if (!published) {
      EXPECT_NE(text.find(": Canceled."), std::string::npos) << text;
      EXPECT_NE(text.find("Done: 0 converted, 0 failed, 1 skipped."), std::string::npos) << text;
      abandoned = true;
    }
  }
  EXPECT_TRUE(abandoned) << "every save went on to publish its file after the signal";
}

TEST_F(ConsoleEnding, SavesKilledAtRandomMomentsLeaveOnlyCompleteFilesAndTheNextRunClearsUp) {
  constexpr int kKills = 50;
  // Small images: each run is short, but its save still takes a moment to hit.
  const std::vector<std::string> files = WriteRawFiles(kKills, 1024, 768);
  std::mt19937 random(20240501);
  std::set<fs::path> checked;
  int killedDuringSave = 0;
  for (int i = 0; i < kKills; ++i) {
    std::unique_ptr<ChildProcess> app = Run({files[i]});
    // Wait for the save to begin (its temporary file appears), then kill somewhere inside it.
    WaitUntil([&] { return SaveInProgress() || !app->running(); }, 60s, 1ms);
    std::this_thread::sleep_for(std::chrono::microseconds(std::uniform_int_distribution<int>(0, 40000)(random)));
    if (kill(app->pid(), SIGKILL) == 0) {
      const std::optional<int> status = app->wait(30s);
      ASSERT_TRUE(status.has_value());
      if (*status == -1) ++killedDuringSave;
    }
    ExpectOnlyCompleteDngFiles(checked, &checked);
    for (const fs::path& hidden : HiddenFiles(mPhotos)) {
      EXPECT_NE(hidden.filename().string().find(kTemporaryMarker), std::string::npos) << hidden;
    }
  }
  // Most runs were caught inside their save, and those left their temporary files.
  EXPECT_GE(killedDuringSave, kKills / 2);
  const size_t stale = HiddenFiles(mPhotos).size();
  EXPECT_GE(stale, 1u);

  // A file whose save was killed: the next run writes it under the planned name and removes every stale
  // temporary file in the folder.
  std::string unconverted;
  for (const std::string& file : files) {
    if (!fs::exists(fs::path(file).replace_extension(".dng"))) {
      unconverted = file;
      break;
    }
  }
  ASSERT_FALSE(unconverted.empty());
  std::unique_ptr<ChildProcess> app = Run({unconverted});
  const std::optional<int> status = app->wait(120s);
  const std::string text = Slurp(output());
  ASSERT_TRUE(status.has_value()) << text;
  EXPECT_EQ(*status, 0) << text;
  const fs::path planned = fs::path(unconverted).replace_extension(".dng");
  EXPECT_NE(text.find("Saved to \"" + planned.string() + "\""), std::string::npos) << text;
  EXPECT_TRUE(HiddenFiles(mPhotos).empty()) << stale << " stale files before";
  ExpectOnlyCompleteDngFiles(checked, &checked);
}

}  // namespace

#endif  // TALVOREN_APP_PATH
