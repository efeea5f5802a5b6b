// The console front end.
#include "app/ConsoleFrontEnd.h"

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <memory>

#include "jobs/ConversionSettings.h"
#include "jobs/FileIntake.h"
#include "jobs/JobProgressView.h"
#include "jobs/JobQueue.h"
#include "jobs/JobStatusPresenter.h"
#include "jobs/SettingsKeys.h"
#include "jobs/UserDefaults.h"
#include "platform/Dispatch.h"
#include "platform/Processors.h"
#include "raw/OutputXmp.h"

namespace {

std::atomic<bool> gInterrupted{false};

void OnInterrupt(int) { gInterrupted.store(true); }

// Log lines go to standard output (coloured on a terminal); the status and progress bar share one line on
// standard error when it is a terminal.
class ConsoleProgressView : public JobProgressView {
 public:
  ConsoleProgressView() : mColourOut(isatty(STDOUT_FILENO) != 0), mBarOut(isatty(STDERR_FILENO) != 0) {}

  void appendLogText(const wxString& text, const std::optional<LogColour>& colour) override {
    if (colour == kErrorLogColour) ++mErrorLines;
    ClearBar();
    const wxScopedCharBuffer utf8 = text.utf8_str();
    if (mColourOut && colour) {
      std::printf("\033[38;2;%d;%d;%dm%s\033[0m", colour->red, colour->green, colour->blue, utf8.data());
    } else {
      std::fputs(utf8.data(), stdout);
    }
    std::fflush(stdout);
    DrawBar();
  }
  bool isLogWindowVisible() const override { return true; }
  void showLogWindow() override {}
  void setStatusText(const wxString& text) override {
    mStatus = text;
    DrawBar();
  }
  void setCancelButtonEnabled(bool) override {}
  void setStatusBarValue(double value) override {
    mValue = value;
    DrawBar();
  }
  void setStatusBarIndeterminate() override {}
  void createDockProgressBar() override {}
  void setDockProgressValue(double) override {}
  void setDockProgressAlpha(double) override {}
  void setDockProgressHidden(bool) override {}
  void redrawDockTile() override {}

  int errorLines() const { return mErrorLines; }
  void Finish() { ClearBar(); }

 private:
  void DrawBar() {
    if (!mBarOut || mStatus.empty()) return;
    constexpr int kWidth = 30;
    int filled = static_cast<int>(mValue / 100.0 * kWidth + 0.5);
    if (filled < 0) filled = 0;
    if (filled > kWidth) filled = kWidth;
    std::fprintf(stderr, "\r\033[K[%s%s] %3d%% %s", std::string(filled, '#').c_str(),
                 std::string(kWidth - filled, '-').c_str(), static_cast<int>(mValue + 0.5),
                 mStatus.utf8_str().data());
    std::fflush(stderr);
    mBarShown = true;
  }
  void ClearBar() {
    if (!mBarShown) return;
    std::fputs("\r\033[K", stderr);
    mBarShown = false;
  }

  bool mColourOut;
  bool mBarOut;
  bool mBarShown = false;
  wxString mStatus;
  double mValue = 0;
  int mErrorLines = 0;
};

// Writes a user default from KEY=VALUE with the key's registered type; false with a message otherwise.
bool ApplySetting(UserDefaults& defaults, const wxString& assignment) {
  wxString key = assignment.BeforeFirst('=');
  if (assignment.Find('=') == wxNOT_FOUND || key.empty()) {
    std::fprintf(stderr, "talvoren: --set needs KEY=VALUE, not \"%s\"\n", assignment.utf8_str().data());
    return false;
  }
  wxString value = assignment.AfterFirst('=');
  const RegisteredDefault* d = defaults.registeredDefault(key);
  if (d == nullptr) {
    std::fprintf(stderr, "talvoren: unknown setting \"%s\"\n", key.utf8_str().data());
    return false;
  }
  switch (d->type) {
    case DefaultsType::kInteger: {
      long v = 0;
      if (!value.ToLong(&v) || v < INT32_MIN || v > INT32_MAX) {
        std::fprintf(stderr, "talvoren: setting \"%s\" takes a whole number, not \"%s\"\n", key.utf8_str().data(),
                     value.utf8_str().data());
        return false;
      }
      return defaults.setInteger(static_cast<int32_t>(v), key);
    }
    case DefaultsType::kBool: {
      wxString lower = value.Lower();
      bool on = lower == "yes" || lower == "true" || lower == "1";
      bool off = lower == "no" || lower == "false" || lower == "0";
      if (!on && !off) {
        std::fprintf(stderr, "talvoren: setting \"%s\" takes YES or NO, not \"%s\"\n", key.utf8_str().data(),
                     value.utf8_str().data());
        return false;
      }
      return defaults.setBool(on, key);
    }
    case DefaultsType::kString:
      return defaults.setString(value, key);
    case DefaultsType::kUrl:
      return defaults.setURL(value, key);
  }
  return false;
}

}  // namespace

const char* ConsoleUsageText() {
  return "Usage: talvoren --batch [--set KEY=VALUE ...] FILE_OR_FOLDER ...\n"
         "       talvoren --version | --help\n"
         "\n"
         "Converts Olympus raw files (ORF, ORI) to DNG with the saved settings and exits when every file is\n"
         "done. Folders are searched for raw files, including their subfolders (hidden entries are skipped).\n"
         "Files are named and placed by the naming and save-to settings.\n"
         "\n"
         "  --batch          convert without a window (also the default when no display is available)\n"
         "  --set KEY=VALUE  store a setting before converting, e.g. --set dngOptions_previewSize=0;\n"
         "                   integers, YES/NO and texts by the setting's type; unknown keys are refused\n"
         "  --version        print the version\n"
         "  --help           print this text\n"
         "\n"
         "Settings are kept in $XDG_CONFIG_HOME/talvoren/settings.ini (~/.config/talvoren/settings.ini).\n"
         "Exit status: 0 every file converted, 1 a file failed or was not supported, 2 a usage error,\n"
         "130 interrupted (Ctrl-C cancels the remaining jobs).\n";
}

int RunConsoleFrontEnd(const std::vector<wxString>& args) {
  std::vector<wxString> settingsToApply;
  std::vector<wxString> inputs;
  for (size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "--batch") continue;
    if (args[i] == "--set") {
      if (i + 1 >= args.size()) {
        std::fprintf(stderr, "talvoren: --set needs KEY=VALUE\n");
        return 2;
      }
      settingsToApply.push_back(args[++i]);
    } else if (args[i].StartsWith("--set=")) {
      settingsToApply.push_back(args[i].Mid(6));
    } else if (args[i].StartsWith("--")) {
      std::fprintf(stderr, "talvoren: unknown option \"%s\"\n%s", args[i].utf8_str().data(), ConsoleUsageText());
      return 2;
    } else {
      inputs.push_back(args[i]);
    }
  }

  // Libraries first, as the application does at launch.
  if (!InitializeXmpToolkit()) {
    std::fprintf(stderr, "talvoren: the XMP Toolkit could not be initialised\n");
    return 2;
  }

  UserDefaults defaults(UserDefaults::DefaultSettingsPath());
  defaults.registerDefaults(RegisteredSettingsDefaults());
  for (const wxString& s : settingsToApply) {
    if (!ApplySetting(defaults, s)) return 2;
  }
  if (inputs.empty()) return 0;

  JobQueue queue;
  ConversionSettings settings(defaults, queue);
  settings.setupOptionsPanel();
  SetReduceProcessorUse(defaults.boolForKey(kReduceProcessorUseKey));
  int cores = PhysicalCoreCount();
  int workers = (defaults.boolForKey(kBatchImagesOneByOneKey) || cores < 1) ? 1 : cores;

  ConsoleProgressView view;
  JobStatusPresenter presenter(queue, view);
  presenter.subscribe();
  queue.startJobProcessors(workers);

  int unsupported = 0;
  FileIntake intake(settings, queue, [&](const AppAlert& alert) {
    ++unsupported;
    std::fprintf(stderr, "%s %s\n", alert.description.utf8_str().data(), alert.recoverySuggestion.utf8_str().data());
  });
  intake.openFiles(ExpandOpenPanelSelection(inputs), true, -1);

  struct sigaction action {};
  action.sa_handler = OnInterrupt;
  sigemptyset(&action.sa_mask);
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);

  DispatchMainQueue& main = DispatchGetMainQueue();
  bool cancelled = false;
  main.runUntil(
      [&] {
        if (gInterrupted.load() && !cancelled) {
          cancelled = true;
          queue.cancelProcessing();
        }
        return queue.totalProcessingJobs() == 0;
      },
      std::chrono::hours(24 * 365));
  queue.stopProcessing();
  main.drain();
  presenter.unsubscribe();
  view.Finish();

  if (cancelled) return 130;
  return (view.errorLines() > 0 || unsupported > 0) ? 1 : 0;
}
