// A small application shell for the window tests: the settings in a private temporary XDG_CONFIG_HOME with
// every default registered and loaded, a job queue that no worker takes from, a status presenter over a
// view that keeps nothing, and alerts that are recorded and answered from a script.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <wx/checkbox.h>
#include <wx/choice.h>
#include <wx/combobox.h>
#include <wx/frame.h>
#include <wx/radiobox.h>
#include <wx/textctrl.h>

#include "app/AppShell.h"
#include "jobs/ConversionSettings.h"
#include "jobs/JobProgressView.h"
#include "jobs/JobQueue.h"
#include "jobs/JobStatusPresenter.h"
#include "jobs/ProcessingJob.h"
#include "jobs/SettingsKeys.h"
#include "jobs/UserDefaults.h"
#include "platform/Dispatch.h"
#include "platform/NotificationCenter.h"
#include "support/NullProgressView.h"

namespace apptest {


// One alert shown through the shell.
struct RecordedAlert {
  AppAlert alert;
  bool hasEndHandler = false;
};

class AppTestShell : public AppShell {
 public:
  // Makes the temporary config folder and points XDG_CONFIG_HOME at it (restored by the destructor), opens
  // the settings there, registers the defaults and loads them (as a launch does).
  AppTestShell() {
    const char* old = std::getenv("XDG_CONFIG_HOME");
    if (old != nullptr) mOldConfigHome = std::string(old);
    std::string pattern = (std::filesystem::temp_directory_path() / "talvoren-apptest-XXXXXX").string();
    if (::mkdtemp(pattern.data()) != nullptr) mFolder = pattern;
    ::setenv("XDG_CONFIG_HOME", (mFolder / "config").c_str(), 1);
    mDefaults = std::make_unique<UserDefaults>(UserDefaults::DefaultSettingsPath());
    mDefaults->registerDefaults(RegisteredSettingsDefaults());
    mQueue = std::make_unique<JobQueue>(JobNotificationTarget{&mMainQueue, &mCenter});
    mSettings = std::make_unique<ConversionSettings>(*mDefaults, *mQueue);
    mPresenter = std::make_unique<JobStatusPresenter>(*mQueue, mView);
    mSettings->setupOptionsPanel();
  }

  ~AppTestShell() override {
    mPresenter.reset();
    mSettings.reset();
    mQueue->stopProcessing();
    mMainQueue.drain();
    mQueue.reset();
    mDefaults.reset();
    if (mOldConfigHome) {
      ::setenv("XDG_CONFIG_HOME", mOldConfigHome->c_str(), 1);
    } else {
      ::unsetenv("XDG_CONFIG_HOME");
    }
    std::error_code ignored;
    if (!mFolder.empty()) std::filesystem::remove_all(mFolder, ignored);
  }

  AppTestShell(const AppTestShell&) = delete;
  AppTestShell& operator=(const AppTestShell&) = delete;

  ConversionSettings& conversionSettings() override { return *mSettings; }
  UserDefaults& userDefaults() override { return *mDefaults; }
  JobQueue& jobQueue() override { return *mQueue; }
  JobStatusPresenter& statusPresenter() override { return *mPresenter; }
  wxFrame* mainWindow() override { return mMainWindow; }

  // Records the alert; answers at once with the next scripted code (1000 when the script is empty), or
  // keeps the end handler for answerPendingAlert while deferAnswers is set.
  void showAlertSheet(const AppAlert& alert, std::function<void(int code)> onEnd = {}) override {
    alerts.push_back({alert, static_cast<bool>(onEnd)});
    if (deferAnswers) {
      mPending.push_back(std::move(onEnd));
      return;
    }
    int code = 1000;
    if (!scriptedAnswers.empty()) {
      code = scriptedAnswers.front();
      scriptedAnswers.pop_front();
    }
    if (onEnd) onEnd(code);
  }
  // Answers the oldest alert still waiting; false when none waits.
  bool answerPendingAlert(int code) {
    if (mPending.empty()) return false;
    auto onEnd = std::move(mPending.front());
    mPending.pop_front();
    if (onEnd) onEnd(code);
    return true;
  }

  void openFiles(const std::vector<wxString>& paths) override {
    openedFiles.insert(openedFiles.end(), paths.begin(), paths.end());
  }
  void openDocument() override { ++openDocumentCount; }

  // Opens the settings file anew with the defaults registered (what a relaunch would read), without
  // touching the shell's own settings objects.
  std::unique_ptr<UserDefaults> ReopenedDefaults() const {
    auto reopened = std::make_unique<UserDefaults>(mDefaults->path());
    reopened->registerDefaults(RegisteredSettingsDefaults());
    return reopened;
  }

  // Takes every queued job off the queue (no worker runs here).
  std::vector<std::unique_ptr<TalvorenProcessingJob>> TakeJobs() {
    std::vector<std::unique_ptr<TalvorenProcessingJob>> jobs;
    while (mQueue->totalProcessingJobs() > jobs.size()) {
      jobs.emplace_back(mQueue->removeJobFromProcessingQueue());
      if (!jobs.back()) break;
    }
    return jobs;
  }

  const std::filesystem::path& folder() const { return mFolder; }
  void setMainWindow(wxFrame* frame) { mMainWindow = frame; }

  std::vector<RecordedAlert> alerts;
  std::deque<int> scriptedAnswers;
  bool deferAnswers = false;
  std::vector<wxString> openedFiles;
  int openDocumentCount = 0;

 private:
  std::filesystem::path mFolder;
  std::optional<std::string> mOldConfigHome;
  DispatchMainQueue mMainQueue;
  NotificationCenter mCenter;
  NullProgressView mView;
  std::unique_ptr<UserDefaults> mDefaults;
  std::unique_ptr<JobQueue> mQueue;
  std::unique_ptr<ConversionSettings> mSettings;
  std::unique_ptr<JobStatusPresenter> mPresenter;
  wxFrame* mMainWindow = nullptr;
  std::deque<std::function<void(int)>> mPending;
};

}  // namespace apptest

// Control events as the user's actions send them, delivered to the control's own handlers.

namespace apptest {

inline void SendCommand(wxWindow* control, wxEventType type, int value = 0) {
  wxCommandEvent event(type, control->GetId());
  event.SetEventObject(control);
  event.SetInt(value);
  control->HandleWindowEvent(event);
}

// Picks the item at `index` of a popup.
inline void ChooseIndex(wxChoice* popup, int index) {
  popup->SetSelection(index);
  SendCommand(popup, wxEVT_CHOICE, index);
}

// Picks the item of a popup whose client data is `tag`; false when no item has it.
inline bool ChooseTag(wxChoice* popup, int tag) {
  for (unsigned i = 0; i < popup->GetCount(); ++i) {
    if (reinterpret_cast<intptr_t>(popup->GetClientData(i)) == tag) {
      ChooseIndex(popup, static_cast<int>(i));
      return true;
    }
  }
  return false;
}

inline int SelectedTag(wxChoice* popup) {
  int index = popup->GetSelection();
  return index == wxNOT_FOUND ? -1 : static_cast<int>(reinterpret_cast<intptr_t>(popup->GetClientData(index)));
}

inline void Click(wxCheckBox* box, bool on) {
  box->SetValue(on);
  SendCommand(box, wxEVT_CHECKBOX, on ? 1 : 0);
}

// Puts text into a field without a change event, then presses Return in it.
inline void EnterText(wxTextEntry* entry, wxWindow* control, const wxString& text) {
  entry->ChangeValue(text);
  SendCommand(control, wxEVT_TEXT_ENTER);
}

// Picks (or types) a combo box's text, then sends the selection event.
inline void ChooseComboText(wxComboBox* box, const wxString& text) {
  box->ChangeValue(text);
  SendCommand(box, wxEVT_COMBOBOX);
}

inline void ChooseRadio(wxRadioBox* box, int row) {
  box->SetSelection(row);
  SendCommand(box, wxEVT_RADIOBOX, row);
}

}  // namespace apptest
