// The console front end.
#include "app/ConsoleFrontEnd.h"

#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <system_error>

#include "dng/DngOutputFile.h"
#include "jobs/ConversionSettings.h"
#include "jobs/ExternalEdit.h"
#include "jobs/FileIntake.h"
#include "jobs/JobProgressView.h"
#include "jobs/JobQueue.h"
#include "jobs/JobStatusPresenter.h"
#include "jobs/SettingsKeys.h"
#include "jobs/UserDefaults.h"
#include "platform/Dispatch.h"
#include "platform/JobMessages.h"
#include "platform/OutsideFile.h"
#include "platform/Processors.h"
#include "platform/TerminationSignals.h"
#include "platform/ThreadStart.h"
#include "raw/FileNames.h"
#include "raw/OutputXmp.h"

namespace {

bool Interrupted() { return TerminationSignalWatcher::firstSignal() != 0; }

// Waits until standard input has a line to read or a termination signal has come; false on the signal.
bool WaitForAnswerOrSignal() {
  pollfd fds[2] = {{STDIN_FILENO, POLLIN, 0}, {TerminationSignalWatcher::signalledDescriptor(), POLLIN, 0}};
  const nfds_t count = fds[1].fd >= 0 ? 2 : 1;
  for (;;) {
    const int n = ::poll(fds, count, -1);
    if (n < 0 && errno == EINTR) continue;
    return n < 0 || (count == 1 || fds[1].revents == 0);
  }
}

// Colour only for a terminal, and never when NO_COLOR is set (to anything but an empty text) or the
// terminal says it cannot show it.
bool UseColour(int descriptor) {
  const char* noColour = std::getenv("NO_COLOR");
  if (noColour != nullptr && *noColour != '\0') return false;
  const char* term = std::getenv("TERM");
  if (term != nullptr && std::strcmp(term, "dumb") == 0) return false;
  return isatty(descriptor) != 0;
}

// Log lines go to standard output, error lines (with the reasons that follow them) to standard error, each
// coloured only on a terminal; the status and progress bar share one line on standard error when it is a
// terminal. Counts converted and failed jobs for the closing summary.
class ConsoleProgressView : public JobProgressView {
 public:
  ConsoleProgressView()
      : mColourOut(UseColour(STDOUT_FILENO)),
        mColourErr(UseColour(STDERR_FILENO)),
        mBarOut(isatty(STDERR_FILENO) != 0) {}

  void appendLogText(const wxString& text, const std::optional<LogColour>& colour) override {
    const bool error = colour == kErrorLogColour;
    if (colour == kSuccessLogColour) ++mConverted;
    // A failed job posts one message with its error line; a cancelled one its "Canceled." line.
    if (error && text.Contains(": ERROR: ")) ++mFailed;
    ClearBar();
    FILE* out = error ? stderr : stdout;
    // File names in it may carry bytes that are not UTF-8: shown as \xFF.
    const std::string utf8 = ReadableUtf8(text);
    if ((error ? mColourErr : mColourOut) && colour) {
      std::fprintf(out, "\033[38;2;%d;%d;%dm%s\033[0m", colour->red, colour->green, colour->blue, utf8.c_str());
    } else {
      std::fputs(utf8.c_str(), out);
    }
    std::fflush(out);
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

  int converted() const { return mConverted; }
  int failed() const { return mFailed; }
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
                 ReadableUtf8(mStatus).c_str());
    std::fflush(stderr);
    mBarShown = true;
  }
  void ClearBar() {
    if (!mBarShown) return;
    std::fputs("\r\033[K", stderr);
    mBarShown = false;
  }

  bool mColourOut;
  bool mColourErr;
  bool mBarOut;
  bool mBarShown = false;
  wxString mStatus;
  double mValue = 0;
  int mConverted = 0;
  int mFailed = 0;
};

// One --set, checked against the key's type and allowed values; the typed value is kept for storing.
struct Assignment {
  wxString key;
  DefaultsType type;
  int32_t integer = 0;
  wxString text;
};

// Settings that hold a file or folder name: their bytes are kept as a name's are, so that a control character
// in them is shown escaped wherever the name is shown.
bool HoldsAName(const wxString& key) {
  return key == "saveToOptions_folderPath" || key == "saveToOptions_saveToSubfolderName" ||
         key == "saveToOptions_openWithAppPath";
}

// Checks KEY=VALUE (bytes as given: a folder's path may carry bytes that are not UTF-8, as file names may);
// prints why it is refused and returns false.
bool CheckAssignment(const UserDefaults& defaults, const std::string& bytes, Assignment* out) {
  const wxString assignment = TextFromValueBytes(bytes);
  wxString key = assignment.BeforeFirst('=');
  if (assignment.Find('=') == wxNOT_FOUND || key.empty()) {
    std::fprintf(stderr, "talvoren: --set needs KEY=VALUE, not \"%s\"\n", ReadableUtf8(assignment).c_str());
    return false;
  }
  const wxString value = HoldsAName(key) ? TextFromBytes(std::string_view(bytes).substr(bytes.find('=') + 1))
                                         : assignment.AfterFirst('=');
  const RegisteredDefault* d = defaults.registeredDefault(key);
  if (d == nullptr) {
    std::fprintf(stderr, "talvoren: unknown setting \"%s\" (talvoren --settings lists them)\n", ReadableUtf8(key).c_str());
    return false;
  }
  out->key = key;
  out->type = d->type;
  switch (d->type) {
    case DefaultsType::kInteger: {
      long v = 0;
      if (!value.ToLong(&v) || v < INT32_MIN || v > INT32_MAX) {
        std::fprintf(stderr, "talvoren: setting \"%s\" takes a whole number, not \"%s\"; allowed: %s\n",
                     key.utf8_str().data(), ReadableUtf8(value).c_str(),
                     DescribeAllowedSettingValues(*d).utf8_str().data());
        return false;
      }
      if (!IsAllowedSettingValue(key, static_cast<int32_t>(v))) {
        std::fprintf(stderr, "talvoren: setting \"%s\" cannot be %ld; allowed: %s\n", key.utf8_str().data(), v,
                     DescribeAllowedSettingValues(*d).utf8_str().data());
        return false;
      }
      out->integer = static_cast<int32_t>(v);
      return true;
    }
    case DefaultsType::kBool: {
      wxString lower = value.Lower();
      bool on = lower == "yes" || lower == "true" || lower == "1";
      bool off = lower == "no" || lower == "false" || lower == "0";
      if (!on && !off) {
        std::fprintf(stderr, "talvoren: setting \"%s\" takes YES or NO, not \"%s\"\n", key.utf8_str().data(),
                     ReadableUtf8(value).c_str());
        return false;
      }
      out->integer = on ? 1 : 0;
      return true;
    }
    case DefaultsType::kString:
    case DefaultsType::kUrl:
      out->text = value;
      return true;
  }
  return false;
}

bool StoreAssignment(UserDefaults& defaults, const Assignment& a) {
  switch (a.type) {
    case DefaultsType::kInteger: return defaults.setInteger(a.integer, a.key);
    case DefaultsType::kBool: return defaults.setBool(a.integer != 0, a.key);
    case DefaultsType::kString: return defaults.setString(a.text, a.key);
    case DefaultsType::kUrl: return defaults.setURL(a.text, a.key);
  }
  return false;
}

// A value as --set takes it: numbers, YES or NO, texts in quotes.
wxString ShownValue(const UserDefaults& defaults, const RegisteredDefault& d, bool registered) {
  const wxString key = wxString::FromUTF8(d.key);
  switch (d.type) {
    case DefaultsType::kInteger:
      return wxString::Format("%d", registered ? d.integerValue : defaults.integerForKey(key));
    case DefaultsType::kBool:
      return (registered ? d.integerValue != 0 : defaults.boolForKey(key)) ? "YES" : "NO";
    case DefaultsType::kString: {
      wxString text = registered ? wxString::FromUTF8(d.stringValue != nullptr ? d.stringValue : "")
                                 : defaults.stringForKey(key);
      text.Replace("\n", "\\x0A");  // one line a setting, as every other control character is shown
      return "\"" + text + "\"";
    }
    case DefaultsType::kUrl:
      return "\"" + (registered ? wxString() : defaults.URLForKey(key)) + "\"";
  }
  return wxString();
}

// `talvoren --settings`: every key with its current value, its default and what it allows.
void PrintSettings(const UserDefaults& defaults) {
  std::printf("Settings in %s:\n", ReadableUtf8(defaults.path()).c_str());
  for (const SettingsKey& k : AllSettingsKeys()) {
    const RegisteredDefault& d = k.value;
    std::printf("%s=%s\n    default %s; allowed: %s\n", d.key, ReadableUtf8(ShownValue(defaults, d, false)).c_str(),
                ReadableUtf8(ShownValue(defaults, d, true)).c_str(), DescribeAllowedSettingValues(d).utf8_str().data());
  }
}

// The overwrite question of an external editor's file, on the terminal: "y" or "yes" answers the first
// button ("Yes"), anything else, an empty line, end of input or Ctrl-C the second ("No"). Without a terminal
// on standard input nobody can answer, so the file is left alone and a line says so.
int AskOnTerminal(const AppAlert& question, const wxString& path) {
  const int no = kAlertFirstButtonCode + 1;
  const std::string file = ReadableUtf8(path);
  if (isatty(STDIN_FILENO) == 0) {
    std::fprintf(stderr, "%s: left \"%s\" as it was (standard input is not a terminal, so the answer is No)\n",
                 question.description.utf8_str().data(), file.c_str());
    return no;
  }
  std::fprintf(stderr, "%s: \"%s\"\n%s [y/N] ", question.description.utf8_str().data(), file.c_str(),
               question.recoverySuggestion.utf8_str().data());
  std::fflush(stderr);
  char line[256];
  // A signal while waiting, or the end of the input, answers No.
  if (!WaitForAnswerOrSignal() || std::fgets(line, sizeof line, stdin) == nullptr) {
    std::fputc('\n', stderr);
    line[0] = '\0';
  } else if (std::strchr(line, '\n') == nullptr) {
    // The rest of an overlong answer would otherwise answer the next question.
    for (int c = std::getchar(); c != EOF && c != '\n'; c = std::getchar()) {
    }
  }
  const wxString answer = wxString::FromUTF8(line).Strip(wxString::both).Lower();
  if (answer == "y" || answer == "yes") return kAlertFirstButtonCode;
  std::fprintf(stderr, "Left \"%s\" as it was.\n", file.c_str());
  return no;
}

// One line on standard error for a file or folder that gives nothing to convert.
void PrintArgumentError(const wxString& path, const wxString& reason) {
  std::fprintf(stderr, "talvoren: cannot convert \"%s\": %s\n", ReadableUtf8(path).c_str(), ReadableUtf8(reason).c_str());
  std::fflush(stderr);
}

wxString ErrorText(int errorNumber) { return wxString::FromUTF8(SystemErrorText(errorNumber)); }

bool CanRead(const wxString& path) { return ::access(path.fn_str(), R_OK) == 0; }

}  // namespace

ArgumentIntake CheckArguments(const std::vector<std::string>& files) {
  ArgumentIntake intake;
  for (const std::string& argument : files) {
    const wxString given(argument.c_str(), wxConvFile);
    const wxString path = AbsolutePath(given);
    struct stat st {};
    if (given.empty() || ::stat(path.fn_str(), &st) != 0) {
      PrintArgumentError(given, given.empty() ? ErrorText(ENOENT) : ErrorText(errno));
      ++intake.failed;
      continue;
    }
    if (S_ISDIR(st.st_mode)) {
      std::vector<FolderProblem> problems;
      const std::vector<wxString> found = ExpandOpenPanelSelection({path}, &problems);
      // The walk names folders by their real path.
      char* resolved = ::realpath(path.fn_str(), nullptr);
      const wxString real = resolved != nullptr ? wxString(resolved, wxConvFile) : path;
      std::free(resolved);
      bool folderItselfFailed = false;
      for (const FolderProblem& problem : problems) {
        if (problem.folder == real || problem.folder == path) {
          PrintArgumentError(given, "the folder cannot be read: " + ErrorText(problem.error));
          folderItselfFailed = true;
          break;
        }
        std::fprintf(stderr, "talvoren: left out the folder \"%s\": %s\n", ReadableUtf8(problem.folder).c_str(),
                     ErrorText(problem.error).utf8_str().data());
        ++intake.skipped;
      }
      if (folderItselfFailed) {
        ++intake.failed;
        continue;
      }
      if (found.empty()) {
        PrintArgumentError(given, "no raw files (ORF, ORI) in the folder or its subfolders");
        ++intake.failed;
        continue;
      }
      for (const wxString& file : found) {
        std::string why;
        if (!CanRead(file)) {
          PrintArgumentError(file, ErrorText(errno));
          ++intake.failed;
        } else if (!IsRegularOutsideFile(file.fn_str(), &why)) {
          PrintArgumentError(file, wxString::FromUTF8(why));
          ++intake.failed;
        } else {
          intake.paths.push_back(file);
        }
      }
      continue;
    }
    if (!CanRead(path)) {
      PrintArgumentError(given, ErrorText(errno));
      ++intake.failed;
      continue;
    }
    if (std::string why; !IsRegularOutsideFile(path.fn_str(), &why)) {
      PrintArgumentError(given, wxString::FromUTF8(why));
      ++intake.failed;
      continue;
    }
    const wxString ext = wxFileName(path).GetExt().Lower();
    if (ext == "orf" || ext == "ori" || ext == "dng" || ext == "tif" || ext == "tiff") {
      intake.paths.push_back(path);  // an editor's TIFF or DNG is traced back to its raw file on intake
    } else {
      PrintArgumentError(given, "not a raw file (ORF or ORI)");
      ++intake.failed;
    }
  }
  return intake;
}

const char* ConsoleSynopsisText() {
  return "Usage: talvoren --batch [--set KEY=VALUE ...] [--] FILE_OR_FOLDER ...\n"
         "       talvoren --set KEY=VALUE ...\n"
         "       talvoren --settings\n"
         "       talvoren [FILE ...]\n"
         "       talvoren --version | --help\n";
}

const char* ConsoleUsageText() {
  static const std::string text = std::string(ConsoleSynopsisText()) +
         "\n"
         "Converts Olympus raw files (ORF, ORI) to DNG with the saved settings and exits when every file is\n"
         "done. Folders are searched for raw files, including their subfolders (hidden entries are skipped).\n"
         "Files are named and placed by the naming and save-to settings.\n"
         "A TIFF or DNG file that an editor made from a converted image, named after its raw file (for example\n"
         "P1010001-TalvorenEdit.tif beside P1010001.ORF), is replaced by a fresh conversion of that raw file,\n"
         "keeping its name: a DNG marked -TalvorenEdit at once, any other file after a \"y\" on the terminal\n"
         "(it is left alone when standard input is not a terminal). Folders are searched for raw files only.\n"
         "Without --batch the window opens (it needs a display), with the files named on the command line\n"
         "queued as if they had been dropped on it; when the window is already open, they go to it.\n"
         "\n"
         "  --batch          convert without a window\n"
         "  --set KEY=VALUE  store a setting (before converting, with --batch), e.g.\n"
         "                   --set dngOptions_previewSize=0; a value the setting does not allow is refused\n"
         "                   and nothing is stored\n"
         "  --settings       list every setting with its value, its default and the values it allows\n"
         "  --version        print the version\n"
         "  --help           print this text\n"
         "  --               end of the options: every argument after it is a file or folder\n"
         "\n"
         "Settings are kept in $XDG_CONFIG_HOME/talvoren/settings.ini (~/.config/talvoren/settings.ini).\n"
         "Log lines go to standard output and error lines to standard error, coloured only on a terminal and\n"
         "not when NO_COLOR is set; a batch ends with a line counting the files converted, failed and skipped.\n"
         "Exit status: 0 every file converted, 1 a file or an argument failed or there was nothing to convert,\n"
         "2 a usage error, 128 + the signal's number when interrupted (Ctrl-C: 130), terminated (143) or hung up\n"
         "(129): the running conversions are abandoned, the remaining jobs cancelled and the finished files kept;\n"
         "141 the same way when standard output or error is closed under it (as by | head).\n";
  return text.c_str();
}

int RunConsoleFrontEnd(const CommandLine& line) {
  // Libraries first, as the application does at launch.
  if (!InitializeXmpToolkit()) {
    std::fprintf(stderr, "talvoren: the XMP Toolkit could not be initialised\n");
    return 2;
  }

  UserDefaults defaults(UserDefaults::DefaultSettingsPath());
  defaults.registerDefaults(RegisteredSettingsDefaults());
  defaults.registerAllowedValues(IsAllowedSettingValue);
  if (!defaults.readProblem().empty()) std::fprintf(stderr, "talvoren: %s\n", ReadableUtf8(defaults.readProblem()).c_str());
  for (const wxString& problem : defaults.valueProblems()) {
    std::fprintf(stderr, "talvoren: %s\n", ReadableUtf8(problem).c_str());
  }
  // Every value is checked before any is stored: a refused one leaves the settings as they were.
  std::vector<Assignment> assignments;
  for (const std::string& text : line.assignments) {
    Assignment a;
    if (!CheckAssignment(defaults, text, &a)) return 2;
    assignments.push_back(a);
  }
  for (const Assignment& a : assignments) {
    if (!StoreAssignment(defaults, a)) {
      std::fprintf(stderr, "talvoren: the setting \"%s\" could not be stored in %s: %s\n", a.key.utf8_str().data(),
                   ReadableUtf8(defaults.path()).c_str(), ReadableUtf8(defaults.writeProblem()).c_str());
      return 1;
    }
  }
  // From here on a change that cannot be stored (the sequence number) is said once, in the program's words.
  defaults.setWriteProblemHandler(
      [](const wxString& line) { std::fprintf(stderr, "talvoren: %s\n", ReadableUtf8(line).c_str()); });
  if (line.showSettings) {
    PrintSettings(defaults);
    return 0;
  }
  if (line.files.empty()) return 0;  // only settings to store

  ArgumentIntake arguments = CheckArguments(line.files);

  // Where not even one conversion can have its thread (the process at its limit on processes and threads),
  // one line says so and why, and the files count as failed.
  const auto noThreads = [&](int error) {
    std::fprintf(stderr, "talvoren: no file can be converted: a thread for the conversions could not be started (%s)\n",
                 ThreadStartFailureText(error).c_str());
    std::printf("Done: 0 converted, %d failed, %d skipped.\n",
                static_cast<int>(arguments.paths.size()) + arguments.failed, arguments.skipped);
    std::fflush(stdout);
    return 1;
  };
  std::unique_ptr<JobQueue> ownQueue;
  try {
    ownQueue = std::make_unique<JobQueue>();
  } catch (const std::system_error& error) {
    return noThreads(error.code().value());
  }
  JobQueue& queue = *ownQueue;
  ConversionSettings settings(defaults, queue);
  settings.setupOptionsPanel();
  SetReduceProcessorUse(defaults.boolForKey(kReduceProcessorUseKey));
  int cores = PhysicalCoreCount();
  int workers = (defaults.boolForKey(kBatchImagesOneByOneKey) || cores < 1) ? 1 : cores;

  ConsoleProgressView view;
  JobStatusPresenter presenter(queue, view);
  presenter.subscribe();
  if (const JobQueue::WorkerStart start = queue.startJobProcessors(workers); start.started == 0) {
    presenter.unsubscribe();
    return noThreads(start.error);
  }

  // Before the files are taken in, so that Ctrl-C at an overwrite question answers it "No" and cancels. On
  // the watcher's thread only the running saves are abandoned (none is published after the signal); the loop
  // below, woken, cancels the rest on the main thread.
  TerminationSignalWatcher signals([](int) {
    AbandonDngSaves();
    DispatchGetMainQueue().async([] {});
  });

  int unsupported = 0;
  int declined = 0;
  AlertPresenter printAlert = [&](const AppAlert& alert) {
    ++unsupported;
    std::fprintf(stderr, "%s %s\n", alert.description.utf8_str().data(), alert.recoverySuggestion.utf8_str().data());
  };
  wxString externalEditPath;  // the editor's file whose question or alert is being shown
  ExternalEditReconversion externalEdits(
      settings, queue,
      [&](const AppAlert& alert) {
        printAlert(alert);
        std::fprintf(stderr, "  (\"%s\")\n", ReadableUtf8(externalEditPath).c_str());
      },
      [&](const AppAlert& question, std::function<void(int)> onEnd) {
        const int answer = Interrupted() ? kAlertFirstButtonCode + 1 : AskOnTerminal(question, externalEditPath);
        if (answer != kAlertFirstButtonCode) ++declined;
        onEnd(answer);
      });
  FileIntake intake(settings, queue, printAlert, [&](const wxFileName& file) {
    externalEditPath = file.GetFullPath();
    externalEdits.handleExternalEdit(file);
  });
  intake.openFiles(arguments.paths, true, -1);

  DispatchMainQueue& main = DispatchGetMainQueue();
  bool cancelled = false;
  main.runUntil(
      [&] {
        if (Interrupted() && !cancelled) {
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

  const int converted = view.converted();
  const int failed = view.failed() + arguments.failed + unsupported;
  const int queued = static_cast<int>(queue.jobsQueued());
  const int notRun = queued - view.converted() - view.failed();  // cancelled before or while running
  const int skipped = arguments.skipped + declined + (notRun > 0 ? notRun : 0);
  std::printf("Done: %d converted, %d failed, %d skipped.\n", converted, failed, skipped);
  std::fflush(stdout);

  if (cancelled) return ExitStatusForSignal(TerminationSignalWatcher::firstSignal());
  // A run in which nothing was queued and nobody declined anything had nothing to convert.
  const bool nothingToDo = queued == 0 && declined == 0;
  return (failed > 0 || nothingToDo) ? 1 : 0;
}
