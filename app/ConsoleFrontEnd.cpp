// The console front end.
#include "app/ConsoleFrontEnd.h"

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <memory>

#include "jobs/ConversionSettings.h"
#include "jobs/ExternalEdit.h"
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

// The overwrite question of an external editor's file, on the terminal: "y" or "yes" answers the first
// button ("Yes"), anything else, an empty line, end of input or Ctrl-C the second ("No"). Without a terminal
// on standard input nobody can answer, so the file is left alone and a line says so.
int AskOnTerminal(const AppAlert& question, const wxString& path) {
  const int no = kAlertFirstButtonCode + 1;
  const wxScopedCharBuffer file = path.utf8_str();
  if (isatty(STDIN_FILENO) == 0) {
    std::fprintf(stderr, "%s: left \"%s\" as it was (standard input is not a terminal, so the answer is No)\n",
                 question.description.utf8_str().data(), file.data());
    return no;
  }
  std::fprintf(stderr, "%s: \"%s\"\n%s [y/N] ", question.description.utf8_str().data(), file.data(),
               question.recoverySuggestion.utf8_str().data());
  std::fflush(stderr);
  char line[256];
  if (std::fgets(line, sizeof line, stdin) == nullptr) {
    std::fputc('\n', stderr);
    line[0] = '\0';
  } else if (std::strchr(line, '\n') == nullptr) {
    // The rest of an overlong answer would otherwise answer the next question.
    for (int c = std::getchar(); c != EOF && c != '\n'; c = std::getchar()) {
    }
  }
  const wxString answer = wxString::FromUTF8(line).Strip(wxString::both).Lower();
  if (answer == "y" || answer == "yes") return kAlertFirstButtonCode;
  std::fprintf(stderr, "Left \"%s\" as it was.\n", file.data());
  return no;
}

}  // namespace

const char* ConsoleUsageText() {
  return "Usage: talvoren --batch [--set KEY=VALUE ...] FILE_OR_FOLDER ...\n"
         "       talvoren [FILE ...]\n"
         "       talvoren --version | --help\n"
         "\n"
         "Converts Olympus raw files (ORF, ORI) to DNG with the saved settings and exits when every file is\n"
         "done. Folders are searched for raw files, including their subfolders (hidden entries are skipped).\n"
         "Files are named and placed by the naming and save-to settings.\n"
         "A TIFF or DNG file that an editor made from a converted image, named after its raw file (for example\n"
         "P1010001-TalvorenEdit.tif beside P1010001.ORF), is replaced by a fresh conversion of that raw file,\n"
         "keeping its name: a DNG marked -TalvorenEdit at once, any other file after a \"y\" on the terminal\n"
         "(it is left alone when standard input is not a terminal). Folders are searched for raw files only.\n"
         "Without --batch the window opens (it needs a display), with the files named on the command line\n"
         "queued as if they had been dropped on it.\n"
         "\n"
         "  --batch          convert without a window\n"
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

  // Before the files are taken in, so that Ctrl-C at an overwrite question answers it "No" and cancels.
  struct sigaction action {};
  action.sa_handler = OnInterrupt;
  sigemptyset(&action.sa_mask);
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);

  int unsupported = 0;
  AlertPresenter printAlert = [&](const AppAlert& alert) {
    ++unsupported;
    std::fprintf(stderr, "%s %s\n", alert.description.utf8_str().data(), alert.recoverySuggestion.utf8_str().data());
  };
  wxString externalEditPath;  // the editor's file whose question or alert is being shown
  ExternalEditReconversion externalEdits(
      settings, queue,
      [&](const AppAlert& alert) {
        printAlert(alert);
        std::fprintf(stderr, "  (\"%s\")\n", externalEditPath.utf8_str().data());
      },
      [&](const AppAlert& question, std::function<void(int)> onEnd) {
        onEnd(gInterrupted.load() ? kAlertFirstButtonCode + 1 : AskOnTerminal(question, externalEditPath));
      });
  FileIntake intake(settings, queue, printAlert, [&](const wxFileName& file) {
    externalEditPath = file.GetFullPath();
    externalEdits.handleExternalEdit(file);
  });
  intake.openFiles(ExpandOpenPanelSelection(inputs), true, -1);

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
