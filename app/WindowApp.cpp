// The window application.
#include "app/WindowApp.h"

#include <cstdio>
#include <cstdlib>
#include <utility>

#include <wx/image.h>
#include <wx/log.h>

#include "app/AppDelegate.h"
#include "app/MainWindow.h"
#include "app/WindowInstance.h"
#include "dng/DngOutputFile.h"
#include "platform/TerminationSignals.h"
#include "platform/ThreadStart.h"
#include "raw/FileNames.h"
#include "xmp/XmpToolkit.h"

namespace {

std::vector<wxString>& OpenFilesArguments() {
  static std::vector<wxString> paths;
  return paths;
}

std::unique_ptr<WindowInstance>& PendingWindowInstance() {
  static std::unique_ptr<WindowInstance> instance;
  return instance;
}

bool gInitStarted = false;
int gSignalExitStatus = 0;

// How long a start waits for a window that is starting or ending before it gives up.
constexpr std::chrono::seconds kHandOverPatience(30);

}  // namespace

std::optional<int> ClaimSessionWindow(const std::vector<wxString>& files) {
  std::string why;
  const std::string folder = WindowInstanceFolder(std::getenv("XDG_RUNTIME_DIR"), "/tmp", &why);
  if (folder.empty()) {
    std::fprintf(stderr, "talvoren: no private folder for the window's socket (%s); this window will not take "
                 "files from later starts\n", why.c_str());
    return std::nullopt;
  }
  std::vector<std::string> paths;
  for (const wxString& file : files) paths.emplace_back(file.fn_str());
  auto instance = std::make_unique<WindowInstance>(folder);
  switch (instance->claim(AbsolutePaths(paths), kHandOverPatience)) {
    case WindowInstance::Claim::kPrimary:
      WindowApp::SetWindowInstance(std::move(instance));
      return std::nullopt;
    case WindowInstance::Claim::kHandedOver:
      return 0;
    case WindowInstance::Claim::kNoAnswer:
      std::fprintf(stderr, "talvoren: the window already open did not answer; the files were not opened\n");
      return 1;
    case WindowInstance::Claim::kFailed:
      break;
  }
  std::fprintf(stderr, "talvoren: the window's socket in %s cannot be set up; this window will not take files "
               "from later starts\n", folder.c_str());
  return std::nullopt;
}

bool WindowApp::InitStarted() { return gInitStarted; }

int WindowApp::SignalExitStatus() { return gSignalExitStatus; }

WindowApp::WindowApp() = default;

WindowApp::~WindowApp() = default;

void WindowApp::SetOpenFilesArguments(std::vector<wxString> paths) { OpenFilesArguments() = std::move(paths); }

void WindowApp::SetWindowInstance(std::unique_ptr<WindowInstance> instance) {
  PendingWindowInstance() = std::move(instance);
}

bool WindowApp::OnInit() {
  gInitStarted = true;
  // SIGINT, SIGTERM and SIGHUP end the application as Quit does, without its question. On the watcher's
  // thread only the saves are abandoned (so that no worker waits on one); the rest runs on the main thread.
  mSignals = std::make_unique<TerminationSignalWatcher>([this](int signal) {
    AbandonDngSaves();
    CallAfter([this, signal] { OnTerminationSignal(signal); });
  });
  // The toolkit has put in a conversion of file names of its own, which follows G_FILENAME_ENCODING and the
  // locale; the names handed over keep their bytes as they do everywhere else.
  UseByteExactFileNames();
  SetAppName("talvoren");
  SetAppDisplayName(kApplicationDisplayName);
  wxInitAllImageHandlers();
  // The window tells the user about files in its own alerts and the log; the library's own messages are
  // for the console, never a message box of their own.
  delete wxLog::SetActiveTarget(new wxLogStderr());

  mDelegate = std::make_unique<AppDelegate>();
  try {
    mDelegate->applicationWillFinishLaunching();
  } catch (const XMP_Error& error) {
    // The launch is abandoned: the libraries the converter needs did not start.
    std::fprintf(stderr, "talvoren: the XMP toolkit could not be initialised (%d: %s)\n",
                 static_cast<int>(error.GetID()), error.GetErrMsg() != nullptr ? error.GetErrMsg() : "");
    mDelegate.reset();
    return false;
  }
  mDelegate->createMainWindow();
  mDelegate->applicationDidFinishLaunching();
  if (mDelegate->terminationRequested()) {
    mDelegate->applicationWillTerminate();
    mDelegate.reset();
    return false;
  }
  if (!OpenFilesArguments().empty()) mDelegate->openFiles(OpenFilesArguments());
  mInstance = std::move(PendingWindowInstance());
  if (mInstance) {
    const int error = mInstance->serve([this](std::vector<std::string> paths, std::function<void(bool)> accept) {
      CallAfter([this, paths = std::move(paths), accept = std::move(accept)] { OnHandedOverFiles(paths, accept); });
    });
    if (error != 0) {
      std::fprintf(stderr, "talvoren: no thread for the window's socket (%s); this window will not take files from "
                   "later starts\n", ThreadStartFailureText(error).c_str());
    }
  }
  return true;
}

void WindowApp::OnHandedOverFiles(const std::vector<std::string>& paths, const std::function<void(bool)>& accept) {
  NXLMainWindow* window = mDelegate ? mDelegate->window() : nullptr;
  if (window == nullptr || mDelegate->terminationRequested()) {
    // On the way out: the later start opens a window of its own once this one has let go.
    accept(false);
    return;
  }
  std::vector<wxString> files;
  for (const std::string& p : paths) files.emplace_back(p.c_str(), wxConvFile);
  if (!files.empty()) mDelegate->openFiles(files);
  if (window->IsIconized()) window->Iconize(false);
  window->Raise();
  accept(true);
}

void WindowApp::OnTerminationSignal(int signal) {
  if (gSignalExitStatus != 0) return;  // already ending
  gSignalExitStatus = ExitStatusForSignal(signal);
  if (mDelegate) {
    mDelegate->terminateWithoutAsking();
  } else {
    ExitMainLoop();
  }
}

int WindowApp::OnExit() {
  // The next start opens its own window from now on.
  mInstance.reset();
  PendingWindowInstance().reset();
  if (mDelegate) {
    // The workers and the toolkit end first, then the windows, which refer to the delegate, then the
    // delegate itself.
    mDelegate->applicationWillTerminate();
    mDelegate->destroyWindows();
    mDelegate.reset();
  }
  return wxApp::OnExit();
}
