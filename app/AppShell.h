// What the window's parts need of the application: its settings, its job queue, the main window and the
// way alerts and files reach it. The application delegate implements it; tests give their own.
#pragma once

#include <functional>
#include <vector>

#include <wx/frame.h>
#include <wx/string.h>

#include "jobs/FileIntake.h"

class ConversionSettings;
class JobQueue;
class JobStatusPresenter;
class UserDefaults;

class AppShell {
 public:
  virtual ~AppShell() = default;

  virtual ConversionSettings& conversionSettings() = 0;
  virtual UserDefaults& userDefaults() = 0;
  virtual JobQueue& jobQueue() = 0;
  // Holds the errors-only switch of the log.
  virtual JobStatusPresenter& statusPresenter() = 0;
  // The parent of sheets and choosers; may be null (tests without a main window).
  virtual wxFrame* mainWindow() = 0;

  // An alert as a sheet on the main window: window-modal, never blocking the caller. onEnd receives the
  // code of the button chosen: 1000 for the first, 1001 for the second, and so on.
  virtual void showAlertSheet(const AppAlert& alert, std::function<void(int code)> onEnd = {}) = 0;
  // The application's open-files event: hands the paths to file intake on the main thread, later.
  virtual void openFiles(const std::vector<wxString>& paths) = 0;
  // The Open menu command: the open panel.
  virtual void openDocument() = 0;
};
