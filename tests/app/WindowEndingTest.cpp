// The real window application ended every way a user or the system ends it: Quit from the menu (its key),
// the window's close button and the termination signals, idle and with jobs queued and running. It must end
// with its expected status (0, or 128 + the signal), keep the files it finished, leave no partial file, and
// draw no sanitizer report.
#include <gtest/gtest.h>

#include <csignal>
#include <string>
#include <vector>

#include "RealWindowSession.h"
#include "support/DngCheck.h"
#include "support/OrfWriter.h"
#include "support/ScratchFolder.h"

#ifdef TALVOREN_APP_PATH

namespace {

using namespace realwindow;
using namespace std::chrono_literals;

enum class Ending {
  kQuitKey,
  kCloseButton,
  kSignal,
  kSignalAtQuestion,  // Quit, then the signal while the remaining-jobs question is shown
};

struct EndingCase {
  const char* name;
  Ending ending;
  bool withJobs;
  int signal = 0;
};

void PrintTo(const EndingCase& c, std::ostream* os) { *os << c.name; }

constexpr const char* kMainWindowTitle = "Talvoren Q-Nexalith";
// Enough files that a batch is still busy when it is ended: one worker converts them one after another.
constexpr int kFilesInBatch = 8;

std::optional<TopWindow> MainWindowOf(Display11& display, pid_t pid) {
  for (const TopWindow& w : display.windowsOf(pid)) {
    if (!w.transient && w.name.rfind(kMainWindowTitle, 0) == 0) return w;
  }
  return std::nullopt;
}

std::optional<TopWindow> DialogOf(Display11& display, pid_t pid) {
  for (const TopWindow& w : display.windowsOf(pid)) {
    if (w.transient) return w;
  }
  return std::nullopt;
}

class WindowEnding : public ::testing::TestWithParam<EndingCase> {
 protected:
  void SetUp() override {
    if (!ToolInstalled("xdotool")) GTEST_SKIP() << "xdotool is not installed";
    ASSERT_FALSE(mScratch.path().empty());
    mPhotos = fs::path(mScratch.path()) / "photos";
    fs::create_directories(mPhotos);
    ASSERT_TRUE(mDisplay.ok());
  }

  // Raw files big enough to take a moment each, named P1010001.ORF ...
  std::vector<std::string> WriteRawFiles(int count) {
    std::vector<std::string> paths;
    for (int i = 1; i <= count; ++i) {
      SyntheticOrf orf;
      orf.width = 2000;
      orf.height = 1500;
      const fs::path path = mPhotos / ("P101000" + std::to_string(i) + ".ORF");
      EXPECT_TRUE(WriteOrf(path.string(), orf));
      paths.push_back(path.string());
    }
    return paths;
  }

  fs::path output() const { return fs::path(mScratch.path()) / "output.txt"; }

  // Starts the program on the files and waits for its window (and, with files, for the first one finished,
  // so that one is done, one running and the rest queued). Its settings and its window's socket are its own,
  // so that the programs of tests running at once never meet.
  std::unique_ptr<ChildProcess> Start(const std::vector<std::string>& files, TopWindow* window) {
    const fs::path runtime = fs::path(mScratch.path()) / "runtime";
    fs::create_directories(runtime);
    fs::permissions(runtime, fs::perms::owner_all, fs::perm_options::replace);
    std::vector<std::string> argv{TALVOREN_APP_PATH};
    argv.insert(argv.end(), files.begin(), files.end());
    auto app = std::make_unique<ChildProcess>(
        argv,
        EnvChanges{{"XDG_CONFIG_HOME", (fs::path(mScratch.path()) / "config").string()},
                   {"XDG_RUNTIME_DIR", runtime.string()},
                   {"NO_AT_BRIDGE", "1"},
                   {"GSETTINGS_BACKEND", "memory"}},
        "", output().string());
    EXPECT_GT(app->pid(), 0);
    std::optional<TopWindow> found;
    EXPECT_TRUE(WaitUntil(
        [&] { return (found = MainWindowOf(mDisplay, app->pid())).has_value() || !app->running(); }, 60s, 20ms));
    EXPECT_TRUE(found.has_value()) << Slurp(output());
    if (found) *window = *found;
    if (!files.empty()) {
      EXPECT_TRUE(
          WaitUntil([&] { return !FilesWithExtension(mPhotos, ".dng").empty() || !app->running(); }, 120s, 20ms));
    }
    return app;
  }

  std::optional<TopWindow> WaitForQuestion(ChildProcess& app) {
    std::optional<TopWindow> dialog;
    WaitUntil([&] { return (dialog = DialogOf(mDisplay, app.pid())).has_value() || !app.running(); }, 30s, 20ms);
    return dialog;
  }

  // What every ending leaves: the status, no report, no hidden file, only complete DNG files.
  void ExpectCleanEnd(ChildProcess& app, int expectedStatus, size_t rawFiles) {
    const std::optional<int> status = app.wait(120s);
    const std::string text = Slurp(output());
    ASSERT_TRUE(status.has_value()) << "still running\n" << text;
    EXPECT_EQ(*status, expectedStatus) << "(-1: ended by a signal)\n" << text;
    EXPECT_TRUE(SanitizerReports(text).empty()) << text;
    EXPECT_TRUE(HiddenFiles(mPhotos).empty());
    const std::vector<fs::path> outputs = FilesWithExtension(mPhotos, ".dng");
    if (rawFiles > 0) {
      // Cancelled: the finished files stay, the queued ones were never converted.
      EXPECT_GE(outputs.size(), 1u);
      EXPECT_LT(outputs.size(), rawFiles);
    }
    for (const fs::path& dng : outputs) {
      EXPECT_EQ(CheckDngFile(dng.string()), std::vector<std::string>{}) << dng;
      const ReaderVerdict verdict = ExiftoolValidate(dng.string());
      if (verdict.available) {
        EXPECT_TRUE(verdict.ok) << dng << ": " << verdict.detail;
      }
    }
  }

  ScratchFolder mScratch{"/tmp/talvoren-ending-XXXXXX"};
  fs::path mPhotos;
  Display11 mDisplay;
};

TEST_P(WindowEnding, EndsWithItsStatusKeepingFinishedFilesOnly) {
  const EndingCase& c = GetParam();
  const std::vector<std::string> files = c.withJobs ? WriteRawFiles(kFilesInBatch) : std::vector<std::string>{};
  TopWindow window;
  std::unique_ptr<ChildProcess> app = Start(files, &window);
  ASSERT_TRUE(app->running()) << Slurp(output());

  switch (c.ending) {
    case Ending::kQuitKey:
    case Ending::kCloseButton:
      if (c.ending == Ending::kQuitKey) {
        ASSERT_TRUE(TypeKeys(window.id, "ctrl+q"));
      } else {
        mDisplay.sendCloseRequest(window.id);
      }
      if (c.withJobs) {
        // The remaining-jobs question, answered with its default button ("Yes").
        const std::optional<TopWindow> question = WaitForQuestion(*app);
        ASSERT_TRUE(question.has_value()) << "the question did not appear";
        EXPECT_TRUE(TypeKeys(question->id, "Return"));
      }
      ExpectCleanEnd(*app, 0, files.size());
      break;
    case Ending::kSignal:
      // No question: the signal cancels at once.
      ASSERT_EQ(kill(app->pid(), c.signal), 0);
      ExpectCleanEnd(*app, 128 + c.signal, files.size());
      break;
    case Ending::kSignalAtQuestion: {
      ASSERT_TRUE(TypeKeys(window.id, "ctrl+q"));
      ASSERT_TRUE(WaitForQuestion(*app).has_value()) << "the question did not appear";
      ASSERT_EQ(kill(app->pid(), c.signal), 0);
      ExpectCleanEnd(*app, 128 + c.signal, files.size());
      break;
    }
  }
}

const EndingCase kEndings[] = {
    {"QuitIdle", Ending::kQuitKey, false},
    {"QuitWithJobs", Ending::kQuitKey, true},
    {"CloseIdle", Ending::kCloseButton, false},
    {"CloseWithJobs", Ending::kCloseButton, true},
    {"SigtermIdle", Ending::kSignal, false, SIGTERM},
    {"SigintWithJobs", Ending::kSignal, true, SIGINT},
    {"SigtermWithJobs", Ending::kSignal, true, SIGTERM},
    {"SighupWithJobs", Ending::kSignal, true, SIGHUP},
    {"SigtermAtTheQuestion", Ending::kSignalAtQuestion, true, SIGTERM},
};

INSTANTIATE_TEST_SUITE_P(RealApplication, WindowEnding, ::testing::ValuesIn(kEndings),
                         [](const ::testing::TestParamInfo<EndingCase>& info) { return info.param.name; });

}  // namespace

#endif  // TALVOREN_APP_PATH
