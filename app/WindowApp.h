// The window application: the wx application object whose start and end run the delegate's launch and
// termination. Files named on the command line reach it as the open-files event.
#pragma once

#include <memory>
#include <vector>

#include <wx/app.h>
#include <wx/string.h>

class AppDelegate;

class WindowApp : public wxApp {
 public:
  WindowApp();
  ~WindowApp() override;

  // The files to open once the window is up (set before the application starts).
  static void SetOpenFilesArguments(std::vector<wxString> paths);

  // Whether the application got as far as its own start (false when the GUI library failed first).
  static bool InitStarted();

  bool OnInit() override;
  int OnExit() override;

  AppDelegate* delegate() const { return mDelegate.get(); }

 private:
  std::unique_ptr<AppDelegate> mDelegate;
};
