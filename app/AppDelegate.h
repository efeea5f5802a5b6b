// The application delegate of the window: brings up the libraries, settings and job infrastructure in
// order, starts the conversion workers, owns the main window, turns the job notifications into the status
// line, the progress bars and the log, asks before quitting while jobs remain and shuts everything down in
// order.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include <wx/event.h>
#include <wx/eventfilter.h>
#include <wx/image.h>
#include <wx/string.h>
#include <wx/weakref.h>

#include "app/AppShell.h"
#include "jobs/JobProgressView.h"
#include "jobs/JobStages.h"

class AppMenus;
class ConversionSettings;
class ExternalEditReconversion;
class FileIntake;
class JobQueue;
class JobStatusPresenter;
class LogWindow;
class NXLMainWindow;
class SettingsPanel;
class UserDefaults;
class wxTextCtrl;
class wxWindow;

// The application's name as the window shows it.
inline constexpr const char* kApplicationDisplayName = "Talvoren Q-Nexalith";

// What the open panel hands back.
struct OpenPanelResult {
  bool accepted = false;            // OK (true) or cancelled
  wxString currentFolder;           // the folder the panel showed last; empty when unknown
  std::vector<wxString> paths;      // the chosen files (and folders), in order
};

// Every way the window asks the user something. The defaults show real dialogs; tests replace them with
// functions that answer at once.
struct WindowDialogs {
  // A window-modal alert on `parent` (may be null); returns the code of the button chosen (1000 for the
  // first, 1001 for the second, ...).
  std::function<int(wxWindow* parent, const AppAlert& alert)> runAlertSheet;
  // The application-modal alert (only the fatal start-up alert runs this way).
  std::function<int(const AppAlert& alert)> runModalAlert;
  // The open panel: several raw files, starting in `startFolder`.
  std::function<OpenPanelResult(wxWindow* parent, const wxString& startFolder)> runOpenPanel;
  // Puts away whatever alert or panel is being shown, as its close box would (may be null).
  std::function<void()> dismissShown;
};

// The text under an alert's description: the file it is about, quoted, then the recovery suggestion.
wxString AlertDetailText(const AppAlert& alert);

// The real dialogs.
WindowDialogs SystemWindowDialogs();
// The dialogs in use, process-wide (the system's unless replaced).
WindowDialogs& CurrentWindowDialogs();

// The icon's progress bar: a bar of 0..100 in a container that may be transparent or hidden.
struct DockProgressState {
  bool created = false;
  double value = 0;
  double alpha = 0;
  bool hidden = false;
  // Whether the bar is seen at all.
  bool visible() const { return created && !hidden && alpha > 0; }
};

// The application icon with the progress bar drawn over its lower part, as the state asks.
wxImage DrawDockTile(const wxImage& icon, const DockProgressState& state);
// The window title: the application's name, followed by the percentage while the icon's bar is seen.
wxString WindowTitleForProgress(const DockProgressState& state);

// How the delegate is built. The defaults are the application's; tests choose their own.
struct AppDelegateConfig {
  // The settings file (empty: the user's).
  wxString settingsPath;
  // The number of physical processor cores (null: the machine's).
  std::function<int()> physicalCoreCount;
  // The stages the workers run (none: the build's).
  std::optional<JobStageFunctions> stages;
  // Makes the job queue (null: a new JobQueue on the process's main queue); a null result means the job
  // infrastructure could not be created.
  std::function<std::unique_ptr<JobQueue>()> makeJobQueue;
  // Asks the event loop to end the application (null: close the windows and leave the main loop).
  std::function<void()> terminateApplication;
};

class AppDelegate : public wxEvtHandler, public AppShell, public JobProgressView {
 public:
  explicit AppDelegate(AppDelegateConfig config = {});
  ~AppDelegate() override;

  AppDelegate(const AppDelegate&) = delete;
  AppDelegate& operator=(const AppDelegate&) = delete;

  // Launch, in this order. Initialises the XMP toolkit (a failure leaves as the toolkit's XMP_Error and
  // nothing after it runs), registers the settings' defaults and creates the job infrastructure.
  void applicationWillFinishLaunching();
  // The main window with its banner, settings panel, status line, menus and log window.
  void createMainWindow();
  // Loads the settings into the record and the panel, restores the panel's state and the menu toggles,
  // subscribes to the job notifications, installs the key-down monitor and starts the workers (or shows the
  // fatal alert and ends the application when the job infrastructure is missing).
  void applicationDidFinishLaunching();

  // Closing the main window: true when it may close now; with jobs remaining asks first and closes the
  // window itself on "Yes".
  bool windowShouldClose();
  // Closing the main window quits the application.
  bool applicationShouldTerminateAfterLastWindowClosed() const { return true; }

  enum class TerminateReply { kTerminateNow, kTerminateCancel, kTerminateLater };
  // Quitting: now when no job remains; otherwise asks and answers later through
  // replyToApplicationShouldTerminate.
  TerminateReply applicationShouldTerminate();
  void replyToApplicationShouldTerminate(bool shouldTerminate);
  // The Quit command: asks applicationShouldTerminate and ends the application when it may.
  void terminate();
  bool terminationRequested() const { return mTerminationRequested; }
  // Ending on a termination signal: no question; an alert or panel being shown is put away, the queue
  // emptied, the running jobs stopped (their saves abandoned by the caller), then the application ends.
  void terminateWithoutAsking();
  // Shutdown: the key-down monitor, the workers, the windows' ties and the XMP toolkit, in this order.
  void applicationWillTerminate();
  // The main window has closed: the application ends.
  void mainWindowClosed();
  // Deletes the main window (with the log window) and the menus now, whether or not a close has scheduled
  // them for later; the end of the application calls it before the delegate goes.
  void destroyWindows();

  // AppShell.
  ConversionSettings& conversionSettings() override;
  UserDefaults& userDefaults() override;
  JobQueue& jobQueue() override;
  JobStatusPresenter& statusPresenter() override;
  wxFrame* mainWindow() override;
  void showAlertSheet(const AppAlert& alert, std::function<void(int code)> onEnd = {}) override;
  void openFiles(const std::vector<wxString>& paths) override;
  void openDocument() override;

  // The window's actions.
  void applicationOpenOnMain(const std::vector<wxString>& paths);
  void onCancelProcessing();

  // JobProgressView: the log goes to the log window, the status to the main window's status line, the
  // icon's bar to the window's icon and title.
  void appendLogText(const wxString& text, const std::optional<LogColour>& colour) override;
  bool isLogWindowVisible() const override;
  void showLogWindow() override;
  void setStatusText(const wxString& text) override;
  void setCancelButtonEnabled(bool enabled) override;
  void setStatusBarValue(double value) override;
  void setStatusBarIndeterminate() override;
  void createDockProgressBar() override;
  void setDockProgressValue(double value) override;
  void setDockProgressAlpha(double alpha) override;
  void setDockProgressHidden(bool hidden) override;
  void redrawDockTile() override;

  // The parts, for the window and for tests (null before createMainWindow).
  NXLMainWindow* window() const { return mMainWindow.get(); }
  LogWindow* logWindow() const { return mLogWindow.get(); }
  SettingsPanel* settingsPanel() const;
  AppMenus* menus() const { return mMenus.get(); }
  FileIntake* fileIntake() const { return mFileIntake.get(); }
  const DockProgressState& dockProgress() const { return mDock; }
  bool hasJobQueue() const { return mJobQueue != nullptr; }
  // What the key-down monitor calls with the field being edited (the settings panel's commit unless
  // replaced).
  void setKeyDownCommit(std::function<void(wxTextCtrl*)> commit) { mKeyDownCommit = std::move(commit); }

 private:
  class KeyDownMonitor;

  // Alerts, the open panel and the remaining-jobs questions run one at a time, each after the caller
  // has returned.
  void EnqueueSheet(std::function<void()> run);
  void ScheduleNextSheet();
  void RunNextSheet();
  void AskRemainingJobsQuestion(std::function<void(bool yes)> onAnswer);
  // Shows the cancelling state, lets the window draw it, then stops the workers.
  void StopProcessingShowingUI();
  void EndApplication();
  void OnKeyDownInMainWindow(wxTextCtrl* field);
  void InstallMainQueueWakeUp();
  void RemoveMainQueueWakeUp();

  AppDelegateConfig mConfig;
  bool mXmpMetaInitialised = false;
  bool mXmpFilesInitialised = false;
  bool mLaunched = false;
  bool mTerminated = false;
  bool mTerminationRequested = false;
  bool mCloseConfirmed = false;
  bool mTerminateQuestionPending = false;

  std::unique_ptr<UserDefaults> mUserDefaults;
  std::unique_ptr<JobQueue> mJobQueue;
  std::unique_ptr<ConversionSettings> mSettings;
  std::unique_ptr<JobStatusPresenter> mPresenter;
  std::unique_ptr<ExternalEditReconversion> mExternalEdits;
  std::unique_ptr<FileIntake> mFileIntake;

  wxWeakRef<NXLMainWindow> mMainWindow;
  wxWeakRef<LogWindow> mLogWindow;
  std::unique_ptr<AppMenus> mMenus;

  std::unique_ptr<KeyDownMonitor> mKeyEventMonitor;
  std::function<void(wxTextCtrl*)> mKeyDownCommit;

  std::deque<std::function<void()>> mPendingSheets;
  bool mSheetRunning = false;
  bool mSheetScheduled = false;
  bool mEndWhenSheetEnds = false;

  DockProgressState mDock;
  wxImage mApplicationIcon;
};
