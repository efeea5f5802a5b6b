// The window application: the wx application object whose start and end run the delegate's launch and
// termination. Files named on the command line, or handed over by a later start of the window, reach it as
// the open-files event.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <wx/app.h>
#include <wx/string.h>

class AppDelegate;
class WindowInstance;

// Makes this start the session's window, or hands `files` to the window already running. Returns the exit
// status when this process is done (0: the running window took the files), nothing when it goes on to open
// the window itself.
std::optional<int> ClaimSessionWindow(const std::vector<wxString>& files);
class TerminationSignalWatcher;

class WindowApp : public wxApp {
 public:
  WindowApp();
  ~WindowApp() override;

  // The files to open once the window is up (set before the application starts).
  static void SetOpenFilesArguments(std::vector<wxString> paths);

  // The session's window socket, served once the window is up (set before the application starts).
  static void SetWindowInstance(std::unique_ptr<WindowInstance> instance);

  // Whether the application got as far as its own start (false when the GUI library failed first).
  static bool InitStarted();
  // 128 + the number of the termination signal that ended the application; 0 when none did.
  static int SignalExitStatus();

  bool OnInit() override;
  int OnExit() override;

  AppDelegate* delegate() const { return mDelegate.get(); }

 private:
  void OnTerminationSignal(int signal);
  // A later start's files, on the main thread.
  void OnHandedOverFiles(const std::vector<std::string>& paths, const std::function<void(bool)>& accept);

  std::unique_ptr<AppDelegate> mDelegate;
  std::unique_ptr<WindowInstance> mInstance;
  // Last, so that it goes first: its thread posts to this application.
  std::unique_ptr<TerminationSignalWatcher> mSignals;
};
