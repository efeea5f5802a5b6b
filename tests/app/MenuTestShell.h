// A small application shell for the menu, log and plug-in tests: real settings in a temporary settings file,
// a job queue with the status presenter (showing into a log window when one is given), alerts recorded
// instead of shown, and the Open command counted.
#pragma once

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include <wx/filename.h>
#include <wx/frame.h>
#include <wx/string.h>

#include "app/AppShell.h"
#include "app/LogWindow.h"
#include "jobs/ConversionSettings.h"
#include "jobs/JobQueue.h"
#include "jobs/JobStatusPresenter.h"
#include "jobs/SettingsKeys.h"
#include "jobs/UserDefaults.h"
#include "support/NullProgressView.h"
#include "support/ScratchFolder.h"

// The shared scratch folder, with its paths as wx strings.
class WxScratchFolder {
 public:
  WxScratchFolder() : mFolder((wxFileName::GetTempDir() + "/talvoren-w3-XXXXXX").ToStdString()),
                      mPath(wxString(mFolder.path())) {}

  const wxString& path() const { return mPath; }
  wxString operator/(const wxString& leaf) const { return mPath + "/" + leaf; }

 private:
  ScratchFolder mFolder;
  wxString mPath;
};

// Sets an environment variable for the scope and puts the previous value back.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const wxString& value) : mName(name) {
    if (const char* old = std::getenv(name)) mOld = std::string(old);
    setenv(name, value.utf8_str(), 1);
  }
  ~ScopedEnv() {
    if (mOld) {
      setenv(mName.c_str(), mOld->c_str(), 1);
    } else {
      unsetenv(mName.c_str());
    }
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string mName;
  std::optional<std::string> mOld;
};

// The presenter's view: log calls go to the log window when there is one; the rest is dropped.
class LogOnlyProgressView : public NullProgressView {
 public:
  LogWindow* log = nullptr;
  int showLogCalls = 0;

  void appendLogText(const wxString& text, const std::optional<LogColour>& colour) override {
    if (log != nullptr) log->appendLogText(text, colour);
  }
  bool isLogWindowVisible() const override { return log != nullptr && log->isLogWindowVisible(); }
  void showLogWindow() override {
    ++showLogCalls;
    if (log != nullptr) log->showLogWindow();
  }
};

class MenuTestShell : public AppShell {
 public:
  MenuTestShell()
      : mDefaults(std::make_unique<UserDefaults>(mSettingsFolder / "settings.json")),
        mSettings(std::make_unique<ConversionSettings>(*mDefaults, mJobQueue)),
        mPresenter(mJobQueue, view) {
    mDefaults->registerDefaults(RegisteredSettingsDefaults());
  }

  ConversionSettings& conversionSettings() override { return *mSettings; }
  UserDefaults& userDefaults() override { return *mDefaults; }
  JobQueue& jobQueue() override { return mJobQueue; }
  JobStatusPresenter& statusPresenter() override { return mPresenter; }
  wxFrame* mainWindow() override { return main; }
  void showAlertSheet(const AppAlert& alert, std::function<void(int)> onEnd) override {
    alerts.push_back(alert);
    alertsWithEndHandler += onEnd ? 1 : 0;
    if (onEnd) onEnd(1000);
  }
  void openFiles(const std::vector<wxString>& paths) override { opened.insert(opened.end(), paths.begin(), paths.end()); }
  void openDocument() override { ++openDocumentCalls; }

  LogOnlyProgressView view;
  wxFrame* main = nullptr;
  std::vector<AppAlert> alerts;
  int alertsWithEndHandler = 0;
  std::vector<wxString> opened;
  int openDocumentCalls = 0;

 private:
  WxScratchFolder mSettingsFolder;
  JobQueue mJobQueue;
  std::unique_ptr<UserDefaults> mDefaults;
  std::unique_ptr<ConversionSettings> mSettings;
  JobStatusPresenter mPresenter;
};
