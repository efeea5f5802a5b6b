// The application delegate of the window.
#include "app/AppDelegate.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <system_error>

#include <wx/app.h>
#include <wx/evtloop.h>
#include <wx/dialog.h>
#include <wx/dirdlg.h>
#include <wx/filedlg.h>
#include <wx/filedlgcustomize.h>
#include <wx/filename.h>
#include <wx/msgdlg.h>
#include <wx/stdpaths.h>
#include <wx/textctrl.h>

#include <dlfcn.h>

#include "app/AppMenus.h"
#include "app/AppResources.h"
#include "app/LogWindow.h"
#include "app/MainWindow.h"
#include "app/SettingsPanel.h"
#include "jobs/ConversionSettings.h"
#include "jobs/ExternalEdit.h"
#include "jobs/FileIntake.h"
#include "jobs/JobQueue.h"
#include "jobs/JobStatusPresenter.h"
#include "jobs/SettingsKeys.h"
#include "jobs/UserDefaults.h"
#include "platform/Dispatch.h"
#include "platform/Processors.h"
#include "platform/ThreadStart.h"
#include "raw/FileNames.h"
#include "xmp/XmpToolkit.h"

namespace {

constexpr const char* kSettingsTabViewItemKey = "settingsTabViewItem";
constexpr const char* kSettingsTabViewShowingKey = "settingsTabViewShowing";
constexpr const char* kApplicationIconName = "TalvorenQNexalithIcon";

// ---- the system's dialogs ----

// The message dialog being shown, for a dismissal from outside (GTK runs it in a loop of its own).
wxMessageDialog* gShownMessageDialog = nullptr;

int RunMessageDialog(wxWindow* parent, const AppAlert& alert) {
  long style = 0;
  switch (alert.style) {
    case AppAlert::kWarning:
      style = wxICON_WARNING;
      break;
    case AppAlert::kInformational:
      style = wxICON_INFORMATION;
      break;
    case AppAlert::kCritical:
      style = wxICON_ERROR;
      break;
  }
  std::vector<wxString> buttons = alert.buttons;
  if (buttons.empty()) buttons.push_back("OK");
  if (buttons.size() > 3) buttons.resize(3);
  if (buttons.size() == 1) style |= wxOK;
  if (buttons.size() == 2) style |= wxYES_NO | wxYES_DEFAULT;
  if (buttons.size() == 3) style |= wxYES_NO | wxCANCEL | wxYES_DEFAULT;

  wxMessageDialog dialog(parent, alert.description, kApplicationDisplayName, style);
  const wxString detail = AlertDetailText(alert);
  if (!detail.empty()) dialog.SetExtendedMessage(detail);
  if (buttons.size() == 1) dialog.SetOKLabel(buttons[0]);
  if (buttons.size() == 2) dialog.SetYesNoLabels(buttons[0], buttons[1]);
  if (buttons.size() == 3) dialog.SetYesNoCancelLabels(buttons[0], buttons[1], buttons[2]);

  gShownMessageDialog = &dialog;
  const int answer = dialog.ShowModal();
  gShownMessageDialog = nullptr;
  const int last = 1000 + static_cast<int>(buttons.size()) - 1;
  switch (answer) {
    case wxID_OK:
    case wxID_YES:
      return 1000;
    case wxID_NO:
      return std::min(1001, last);
    default:
      // Escape or the window's close box: the last button (the one that changes nothing).
      return last;
  }
}

// The file chooser's button that switches to choosing folders: it ends the file chooser with its own code.
constexpr int kChooseFoldersCode = wxID_HIGHEST + 101;

class ChooseFoldersHook : public wxFileDialogCustomizeHook {
 public:
  explicit ChooseFoldersHook(wxFileDialog& dialog) : mDialog(dialog) {}
  void AddCustomControls(wxFileDialogCustomize& customizer) override {
    wxFileDialogButton* button = customizer.AddButton("Choose Folders...");
    button->Bind(wxEVT_BUTTON, [this](wxCommandEvent&) { mDialog.EndModal(kChooseFoldersCode); });
  }

 private:
  wxFileDialog& mDialog;
};

// The folder a file chooser showed last: the folder of its selection, else its directory.
wxString ShownFolder(const wxFileDialog& dialog) {
  const wxString selected = dialog.GetCurrentlySelectedFilename();
  return selected.empty() ? dialog.GetDirectory() : wxFileName(selected).GetPath();
}

OpenPanelResult RunOpenFileDialog(wxWindow* parent, const wxString& startFolder) {
  // GTK's chooser picks files or folders, never both at once: it picks raw files, and its "Choose
  // Folders..." button goes on to a folder chooser whose folders are searched for raw files.
  wxFileDialog dialog(parent, "Open", startFolder, wxEmptyString,
                      "Olympus raw files (*.orf, *.ori)|*.orf;*.ORF;*.Orf;*.ori;*.ORI;*.Ori",
                      wxFD_OPEN | wxFD_MULTIPLE | wxFD_FILE_MUST_EXIST);
  ChooseFoldersHook hook(dialog);
  dialog.SetCustomizeHook(hook);
  OpenPanelResult result;
  const int answer = dialog.ShowModal();
  if (answer == wxID_OK) {
    wxArrayString paths;
    dialog.GetPaths(paths);
    result.accepted = true;
    result.paths.assign(paths.begin(), paths.end());
    result.currentFolder = dialog.GetDirectory();
  } else if (answer == kChooseFoldersCode) {
    result.currentFolder = ShownFolder(dialog);
    wxDirDialog folders(parent, "Choose Folders", result.currentFolder,
                        wxDD_DEFAULT_STYLE | wxDD_DIR_MUST_EXIST | wxDD_MULTIPLE);
    if (folders.ShowModal() == wxID_OK) {
      wxArrayString paths;
      folders.GetPaths(paths);
      result.accepted = !paths.empty();
      result.paths.assign(paths.begin(), paths.end());
      if (!paths.empty()) {
        wxFileName first = wxFileName::DirName(paths[0]);
        first.RemoveLastDir();
        result.currentFolder = first.GetPath();
      }
    }
  } else {
    // After a cancel, the folder of the last selection is the best knowledge of where the user went.
    result.currentFolder = ShownFolder(dialog);
  }
  if (!result.currentFolder.empty() && !wxFileName::DirExists(result.currentFolder)) result.currentFolder.clear();
  return result;
}

// ---- the main queue drained by the event loop ----

std::atomic<bool> gDrainScheduled{false};

void ScheduleMainQueueDrain(DispatchMainQueue* queue) {
  if (gDrainScheduled.exchange(true)) return;
  wxAppConsole* app = wxAppConsole::GetInstance();
  if (app == nullptr) {
    gDrainScheduled.store(false);
    return;
  }
  app->CallAfter([queue] {
    gDrainScheduled.store(false);
    queue->drain();
  });
}

AppAlert RemainingJobsQuestion() {
  return AppAlert{AppAlert::kInformational, "Processing jobs remain in queue.", "Cancel all processing and quit?",
                  {"Yes", "No"}};
}

AppAlert FatalErrorAlert() {
  return AppAlert{AppAlert::kCritical, "Fatal Error",
                  "Could not allocate threads for processing. Application will now exit.", {"OK"}};
}

// The reason behind the fatal alert, for whoever started the program from a terminal.
void PrintNoThreads(int error) {
  std::fprintf(stderr, "talvoren: a thread for the conversions could not be started (%s)\n",
               ThreadStartFailureText(error).c_str());
}

}  // namespace

// Puts away every dialog being shown as if it had been closed by its window's close box: the message dialog
// through GTK, whose own loop runs it (the function is looked up in the GTK that wx has loaded: GTK's headers
// are not needed for one call), wx's dialogs (the choosers) by ending their modal loops.
void DismissShownDialogs() {
  if (gShownMessageDialog != nullptr && gShownMessageDialog->GetHandle() != nullptr) {
    using DialogResponse = void (*)(void* dialog, int responseId);
    constexpr int kGtkResponseDeleteEvent = -4;
    static const auto respond = reinterpret_cast<DialogResponse>(dlsym(RTLD_DEFAULT, "gtk_dialog_response"));
    if (respond != nullptr) respond(gShownMessageDialog->GetHandle(), kGtkResponseDeleteEvent);
  }
  for (wxWindow* window : wxTopLevelWindows) {
    if (auto* dialog = dynamic_cast<wxDialog*>(window); dialog != nullptr && dialog->IsModal()) {
      dialog->EndModal(wxID_CANCEL);
    }
  }
}

WindowDialogs SystemWindowDialogs() {
  WindowDialogs dialogs;
  dialogs.runAlertSheet = RunMessageDialog;
  dialogs.runModalAlert = [](const AppAlert& alert) { return RunMessageDialog(nullptr, alert); };
  dialogs.runOpenPanel = RunOpenFileDialog;
  dialogs.dismissShown = DismissShownDialogs;
  return dialogs;
}

WindowDialogs& CurrentWindowDialogs() {
  static WindowDialogs dialogs = SystemWindowDialogs();
  return dialogs;
}

wxImage DrawDockTile(const wxImage& icon, const DockProgressState& state) {
  wxImage tile = icon.Copy();
  if (!tile.IsOk() || !state.visible()) return tile;
  if (!tile.HasAlpha()) tile.InitAlpha();
  const int w = tile.GetWidth();
  const int h = tile.GetHeight();
  // The bar's geometry on a 128-pixel tile, scaled to the icon: a container 20 high, 10 above the bottom
  // edge, with round ends; the bar inside it from 5 to w - 5.
  const double s = h / 128.0;
  const double containerTop = h - (10 + 20) * s;
  const double containerBottom = h - 10 * s;
  const double radius = 10 * s;
  const double barLeft = 5 * s, barRight = w - 5 * s;
  const double barTop = containerTop + 6 * s, barBottom = containerBottom - 6 * s;
  const double value = std::clamp(state.value, 0.0, 100.0);
  const double fillRight = barLeft + (barRight - barLeft) * value / 100.0;
  const double alpha = std::clamp(state.alpha, 0.0, 1.0);

  unsigned char* rgb = tile.GetData();
  unsigned char* a = tile.GetAlpha();
  for (int y = 0; y < h; ++y) {
    const double cy = y + 0.5;
    if (cy < containerTop || cy >= containerBottom) continue;
    for (int x = 0; x < w; ++x) {
      const double cx = x + 0.5;
      // Round ends of the container.
      const double mid = (containerTop + containerBottom) / 2;
      if (cx < radius || cx > w - radius) {
        const double ex = cx < radius ? radius : w - radius;
        if ((cx - ex) * (cx - ex) + (cy - mid) * (cy - mid) > radius * radius) continue;
      }
      int colour = 0;  // the container is black
      if (cy >= barTop && cy < barBottom && cx >= barLeft && cx < barRight) colour = cx < fillRight ? 200 : 70;
      const size_t i = static_cast<size_t>(y) * w + x;
      for (int c = 0; c < 3; ++c) {
        rgb[i * 3 + c] = static_cast<unsigned char>(std::lround(colour * alpha + rgb[i * 3 + c] * (1 - alpha)));
      }
      a[i] = static_cast<unsigned char>(std::lround(255 * alpha + a[i] * (1 - alpha)));
    }
  }
  return tile;
}

wxString AlertDetailText(const AppAlert& alert) {
  if (alert.file.empty()) return alert.recoverySuggestion;
  const wxString file = wxString::Format("%s%s%s", wxString::FromUTF8("\xE2\x80\x9C"), ReadableText(alert.file),
                                         wxString::FromUTF8("\xE2\x80\x9D"));
  return alert.recoverySuggestion.empty() ? file : file + "\n\n" + alert.recoverySuggestion;
}

wxString WindowTitleForProgress(const DockProgressState& state) {
  if (!state.visible()) return kApplicationDisplayName;
  const long percent = std::lround(std::clamp(state.value, 0.0, 100.0));
  return wxString::Format("%s %s %ld%%", kApplicationDisplayName, wxString::FromUTF8("\xE2\x80\x94"), percent);
}

// The key-down monitor: sees every key-down event before its window does and lets it pass unchanged.
class AppDelegate::KeyDownMonitor : public wxEventFilter {
 public:
  explicit KeyDownMonitor(AppDelegate& delegate) : mDelegate(delegate) { wxEvtHandler::AddFilter(this); }
  ~KeyDownMonitor() override { wxEvtHandler::RemoveFilter(this); }

  int FilterEvent(wxEvent& event) override {
    if (event.GetEventType() == wxEVT_KEY_DOWN) {
      if (auto* field = dynamic_cast<wxTextCtrl*>(event.GetEventObject())) mDelegate.OnKeyDownInMainWindow(field);
    }
    return Event_Skip;
  }

 private:
  AppDelegate& mDelegate;
};

AppDelegate::AppDelegate(AppDelegateConfig config) : mConfig(std::move(config)) {}

AppDelegate::~AppDelegate() {
  // Nothing queued for this delegate may run once it is gone.
  DeletePendingEvents();
  mPendingSheets.clear();
  if (!mTerminated) applicationWillTerminate();
  // The windows refer to the delegate and to the settings, the queue and the menus below: they go first.
  destroyWindows();
  mFileIntake.reset();
  mExternalEdits.reset();
  mPresenter.reset();
  mSettings.reset();
  mJobQueue.reset();
}

// ---- launch ----

void AppDelegate::applicationWillFinishLaunching() {
  // The XMP toolkit: the core first, then file access, which needs the core.
  if (!SXMPMeta::Initialize()) throw XMP_Error(kXMPErr_InternalFailure, "The XMP toolkit core failed to start.");
  mXmpMetaInitialised = true;
  // Toolkits built for Linux accept no other options: there is no local text encoding to convert.
  if (!SXMPFiles::Initialize(kXMPFiles_IgnoreLocalText)) {
    throw XMP_Error(kXMPErr_InternalFailure, "The XMP toolkit file access failed to start.");
  }
  mXmpFilesInitialised = true;

  mUserDefaults = std::make_unique<UserDefaults>(mConfig.settingsPath.empty() ? UserDefaults::DefaultSettingsPath()
                                                                              : mConfig.settingsPath);
  mUserDefaults->registerDefaults(RegisteredSettingsDefaults());
  mUserDefaults->registerAllowedValues(IsAllowedSettingValue);
  if (!mUserDefaults->readProblem().empty()) {
    std::fprintf(stderr, "talvoren: %s\n", ReadableUtf8(mUserDefaults->readProblem()).c_str());
  }
  for (const wxString& problem : mUserDefaults->valueProblems()) {
    std::fprintf(stderr, "talvoren: %s\n", ReadableUtf8(problem).c_str());
  }
  // A change that cannot be stored is said once, in the program's words, in the log as well (the settings
  // panel's changes and the sequence number are stored as they happen, from more than one thread).
  mUserDefaults->setWriteProblemHandler([this](const wxString& line) {
    std::fprintf(stderr, "talvoren: %s\n", ReadableUtf8(line).c_str());
    if (mJobQueue) {
      PostJobLogNotification(mJobQueue->notificationTarget(), this, nullptr, LogLineToUtf8(line + "\n"),
                             kLogMessageError);
    }
  });

  // The semaphore, the job-data queue and the workers' operation queue live in the job queue.
  try {
    mJobQueue = mConfig.makeJobQueue ? mConfig.makeJobQueue() : std::make_unique<JobQueue>();
  } catch (const std::system_error& error) {
    PrintNoThreads(error.code().value());
    mJobQueue.reset();
  } catch (...) {
    mJobQueue.reset();
  }
  if (mJobQueue) {
    mSettings = std::make_unique<ConversionSettings>(*mUserDefaults, *mJobQueue);
    mPresenter = std::make_unique<JobStatusPresenter>(*mJobQueue, *this);
    // An external editor's file is traced back to its raw file; its questions are sheets too.
    mExternalEdits = std::make_unique<ExternalEditReconversion>(
        *mSettings, *mJobQueue, [this](const AppAlert& alert) { showAlertSheet(alert); },
        [this](const AppAlert& alert, std::function<void(int)> onEnd) { showAlertSheet(alert, std::move(onEnd)); });
    mFileIntake = std::make_unique<FileIntake>(
        *mSettings, *mJobQueue, [this](const AppAlert& alert) { showAlertSheet(alert); },
        [this](const wxFileName& dropped) { mExternalEdits->handleExternalEdit(dropped); });
    InstallMainQueueWakeUp();
  }
}

void AppDelegate::createMainWindow() {
  // Without the job infrastructure the launch ends with the fatal alert: no window is made.
  if (mMainWindow || !mJobQueue) return;
  mMainWindow = new NXLMainWindow(*this);
  mLogWindow = new LogWindow(mMainWindow.get());
  if (SettingsPanel* panel = settingsPanel()) {
    mMenus = std::make_unique<AppMenus>(*this, *mLogWindow, *panel);
    mMainWindow->SetMenuBar(mMenus->CreateMenuBar());
  }
  mKeyDownCommit = [this](wxTextCtrl* field) {
    if (SettingsPanel* panel = settingsPanel()) panel->checkKeyDown(field);
  };

  const wxString iconPath = AppResourcePath(kApplicationIconName, "png");
  if (!iconPath.empty()) mApplicationIcon.LoadFile(iconPath, wxBITMAP_TYPE_PNG);
  if (mApplicationIcon.IsOk()) {
    wxIcon icon;
    icon.CopyFromBitmap(wxBitmap(mApplicationIcon));
    mMainWindow->SetIcon(icon);
  }
}

void AppDelegate::applicationDidFinishLaunching() {
  // Everything below needs the job infrastructure: without it only the fatal alert remains.
  if (!mJobQueue) {
    WindowDialogs& dialogs = CurrentWindowDialogs();
    if (dialogs.runModalAlert) dialogs.runModalAlert(FatalErrorAlert());
    EndApplication();
    return;
  }
  UserDefaults& defaults = *mUserDefaults;

  // 1. The settings into the option record, the naming and save-to fields and the controls.
  if (SettingsPanel* panel = settingsPanel()) {
    panel->setupOptionsPanel();
  } else {
    mSettings->setupOptionsPanel();
  }

  // 2, 3. The selected tab and whether the panel is shown.
  if (mMainWindow) {
    mMainWindow->selectSettingsTab(defaults.integerForKey(kSettingsTabViewItemKey));
    mMainWindow->restoreSettingsPanel(defaults.boolForKey(kSettingsTabViewShowingKey));
  }

  // 4. The log shows every line after each launch; a new queue's counters are zero.
  mPresenter->setLogOnlyErrors(false);

  // 5. Reduce processor use: the menu item and the process-wide flag.
  const bool reduce = defaults.boolForKey(kReduceProcessorUseKey);
  if (mMenus && mMenus->reduceProcessorUtilizationMenuItem()) mMenus->reduceProcessorUtilizationMenuItem()->Check(reduce);
  SetReduceProcessorUse(reduce);

  // 6. Physical cores (one when they cannot be counted).
  const int cores = mConfig.physicalCoreCount ? mConfig.physicalCoreCount() : PhysicalCoreCount();

  // 7. One image at a time.
  const bool oneByOne = defaults.boolForKey(kBatchImagesOneByOneKey);
  if (mMenus && mMenus->processImagesOneByOneMenuItem()) mMenus->processImagesOneByOneMenuItem()->Check(oneByOne);

  // 8. The job notifications.
  mPresenter->subscribe();

  // 9. The key-down monitor.
  mKeyEventMonitor = std::make_unique<KeyDownMonitor>(*this);

  // 10. The workers, then the window. Fewer workers than asked for do the same work; none at all is the
  // fatal alert.
  const int workers = (oneByOne || cores < 1) ? 1 : cores;
  const JobQueue::WorkerStart start =
      mJobQueue->startJobProcessors(workers, mConfig.stages ? *mConfig.stages : DefaultJobStageFunctions());
  if (start.started == 0) {
    PrintNoThreads(start.error);
    WindowDialogs& dialogs = CurrentWindowDialogs();
    if (dialogs.runModalAlert) dialogs.runModalAlert(FatalErrorAlert());
    EndApplication();
    return;
  }
  mLaunched = true;
  if (mMainWindow) {
    mMainWindow->Show();
    mMainWindow->Raise();
  }
}

void AppDelegate::OnKeyDownInMainWindow(wxTextCtrl* field) {
  if (!mMainWindow || field == nullptr || wxGetTopLevelParent(field) != mMainWindow.get()) return;
  // After the key has reached the field.
  wxWeakRef<wxTextCtrl> target(field);
  CallAfter([this, target] {
    if (target && mKeyDownCommit) mKeyDownCommit(target.get());
  });
}

void AppDelegate::InstallMainQueueWakeUp() {
  DispatchMainQueue* queue = mJobQueue->notificationTarget().mainQueue;
  if (queue == nullptr) return;
  queue->setWakeUpHandler([queue] { ScheduleMainQueueDrain(queue); });
  // Blocks that arrived before the handler.
  if (queue->pendingCount() > 0) ScheduleMainQueueDrain(queue);
}

void AppDelegate::RemoveMainQueueWakeUp() {
  if (!mJobQueue) return;
  if (DispatchMainQueue* queue = mJobQueue->notificationTarget().mainQueue) queue->setWakeUpHandler(nullptr);
}

// ---- sheets ----

void AppDelegate::EnqueueSheet(std::function<void()> run) {
  mPendingSheets.push_back(std::move(run));
  ScheduleNextSheet();
}

void AppDelegate::ScheduleNextSheet() {
  if (mSheetScheduled || mSheetRunning || mPendingSheets.empty()) return;
  mSheetScheduled = true;
  CallAfter([this] {
    mSheetScheduled = false;
    RunNextSheet();
  });
}

void AppDelegate::RunNextSheet() {
  if (mSheetRunning || mPendingSheets.empty()) return;
  std::function<void()> run = std::move(mPendingSheets.front());
  mPendingSheets.pop_front();
  mSheetRunning = true;
  run();
  mSheetRunning = false;
  if (mEndWhenSheetEnds) {
    terminateWithoutAsking();
    return;
  }
  ScheduleNextSheet();
}

void AppDelegate::showAlertSheet(const AppAlert& alert, std::function<void(int code)> onEnd) {
  EnqueueSheet([this, alert, onEnd = std::move(onEnd)] {
    WindowDialogs& dialogs = CurrentWindowDialogs();
    const int code = dialogs.runAlertSheet ? dialogs.runAlertSheet(mainWindow(), alert) : 1000;
    if (onEnd) onEnd(code);
  });
}

void AppDelegate::AskRemainingJobsQuestion(std::function<void(bool yes)> onAnswer) {
  showAlertSheet(RemainingJobsQuestion(), [onAnswer = std::move(onAnswer)](int code) { onAnswer(code == 1000); });
}

// ---- closing and quitting ----

void AppDelegate::StopProcessingShowingUI() {
  mJobQueue->stopProcessingUI();
  // Let the window draw the cancelling state before the wait for the workers.
  if (mMainWindow) mMainWindow->Update();
  if (wxEventLoopBase* loop = wxEventLoopBase::GetActive()) loop->YieldFor(wxEVT_CATEGORY_UI);
  mJobQueue->stopProcessing();
}

bool AppDelegate::windowShouldClose() {
  if (mCloseConfirmed || !mJobQueue || mJobQueue->totalProcessingJobs() == 0) return true;
  AskRemainingJobsQuestion([this](bool yes) {
    if (!yes) return;
    StopProcessingShowingUI();
    mCloseConfirmed = true;
    if (mMainWindow) mMainWindow->Close();
  });
  return false;
}

void AppDelegate::mainWindowClosed() { EndApplication(); }

AppDelegate::TerminateReply AppDelegate::applicationShouldTerminate() {
  if (!mJobQueue || mJobQueue->totalProcessingJobs() == 0) return TerminateReply::kTerminateNow;
  if (mTerminateQuestionPending) return TerminateReply::kTerminateLater;
  mTerminateQuestionPending = true;
  AskRemainingJobsQuestion([this](bool yes) {
    mTerminateQuestionPending = false;
    if (yes) StopProcessingShowingUI();
    replyToApplicationShouldTerminate(yes);
  });
  return TerminateReply::kTerminateLater;
}

void AppDelegate::replyToApplicationShouldTerminate(bool shouldTerminate) {
  if (shouldTerminate) EndApplication();
}

void AppDelegate::terminate() {
  if (applicationShouldTerminate() == TerminateReply::kTerminateNow) EndApplication();
}

void AppDelegate::terminateWithoutAsking() {
  if (mTerminationRequested) return;
  // Questions not yet shown are dropped; one being shown is put away first (its own loop must end before
  // the application's can).
  mPendingSheets.clear();
  if (mSheetRunning) {
    // The sheet's runner comes back here once the sheet is put away.
    mEndWhenSheetEnds = true;
    WindowDialogs& dialogs = CurrentWindowDialogs();
    if (dialogs.dismissShown) dialogs.dismissShown();
    return;
  }
  if (mJobQueue && mLaunched) StopProcessingShowingUI();
  EndApplication();
}

void AppDelegate::EndApplication() {
  if (mTerminationRequested) return;
  mTerminationRequested = true;
  if (mConfig.terminateApplication) {
    mConfig.terminateApplication();
    return;
  }
  if (mMainWindow && (wxTheApp == nullptr || !wxTheApp->IsScheduledForDestruction(mMainWindow.get()))) {
    mMainWindow->Destroy();
  }
  if (wxTheApp != nullptr) wxTheApp->ExitMainLoop();
}

void AppDelegate::applicationWillTerminate() {
  if (mTerminated) return;
  mTerminated = true;
  // 1. The key-down monitor.
  mKeyEventMonitor.reset();
  // 2. The workers (the queue is emptied, running jobs stop at their next step, all workers end).
  if (mJobQueue) mJobQueue->stopProcessing();
  if (mPresenter) mPresenter->unsubscribe();
  RemoveMainQueueWakeUp();
  // 3. The icon's bar.
  mDock = DockProgressState();
  // 4, 5. The XMP toolkit's file access, then its core.
  if (mXmpFilesInitialised) SXMPFiles::Terminate();
  if (mXmpMetaInitialised) SXMPMeta::Terminate();
  mXmpFilesInitialised = false;
  mXmpMetaInitialised = false;
}

void AppDelegate::destroyWindows() {
  // A window closed or quit from is only scheduled for deletion at the next idle time, which never comes
  // once the event loop has ended: it is taken off that list and deleted now. The log window is the main
  // window's child and goes with it.
  auto deleteNow = [](wxWindow* window) {
    wxPendingDelete.DeleteObject(window);
    delete window;
  };
  if (mMainWindow) deleteNow(mMainWindow.get());
  if (mLogWindow) deleteNow(mLogWindow.get());  // a log window of its own (it is the main window's child)
  mMenus.reset();
}

// ---- AppShell ----

ConversionSettings& AppDelegate::conversionSettings() { return *mSettings; }

UserDefaults& AppDelegate::userDefaults() { return *mUserDefaults; }

JobQueue& AppDelegate::jobQueue() { return *mJobQueue; }

JobStatusPresenter& AppDelegate::statusPresenter() { return *mPresenter; }

wxFrame* AppDelegate::mainWindow() { return mMainWindow.get(); }

SettingsPanel* AppDelegate::settingsPanel() const { return mMainWindow ? mMainWindow->settingsPanel() : nullptr; }

void AppDelegate::openFiles(const std::vector<wxString>& paths) {
  CallAfter([this, paths] { applicationOpenOnMain(paths); });
}

void AppDelegate::applicationOpenOnMain(const std::vector<wxString>& paths) {
  if (mFileIntake) mFileIntake->openFiles(paths, true, -1);
}

void AppDelegate::openDocument() {
  EnqueueSheet([this] {
    if (!mUserDefaults) return;
    wxString start = mUserDefaults->URLForKey(kLastOpenedImageDirectoryKey);
    if (start.empty()) {
      const wxString pictures = wxStandardPaths::Get().GetUserDir(wxStandardPaths::Dir_Pictures);
      if (!pictures.empty() && wxFileName::DirExists(pictures)) start = pictures;
    }
    WindowDialogs& dialogs = CurrentWindowDialogs();
    if (!dialogs.runOpenPanel) return;
    const OpenPanelResult result = dialogs.runOpenPanel(mainWindow(), start);
    // The folder is remembered whether the user chose or cancelled.
    if (!result.currentFolder.empty()) mUserDefaults->setURL(result.currentFolder, kLastOpenedImageDirectoryKey);
    if (!result.accepted) return;
    openFiles(ExpandOpenPanelSelection(result.paths));
  });
}

void AppDelegate::onCancelProcessing() {
  if (mJobQueue) mJobQueue->cancelProcessing();
}

// ---- JobProgressView ----

void AppDelegate::appendLogText(const wxString& text, const std::optional<LogColour>& colour) {
  if (mLogWindow) mLogWindow->appendLogText(text, colour);
}

bool AppDelegate::isLogWindowVisible() const { return mLogWindow && mLogWindow->isLogWindowVisible(); }

void AppDelegate::showLogWindow() {
  // As the log menu's show item does, when the menus are there.
  if (mMenus && mMainWindow) {
    if (wxMenuItem* item = FindShowLogMenuItem(mMainWindow->GetMenuBar())) {
      mMenus->OnShowLog(item);
      return;
    }
  }
  if (mLogWindow) mLogWindow->showLogWindow();
}

void AppDelegate::setStatusText(const wxString& text) {
  if (mMainWindow) mMainWindow->setStatusText(text);
}

void AppDelegate::setCancelButtonEnabled(bool enabled) {
  if (mMainWindow) mMainWindow->setCancelButtonEnabled(enabled);
}

void AppDelegate::setStatusBarValue(double value) {
  if (mMainWindow) mMainWindow->setStatusBarValue(value);
}

void AppDelegate::setStatusBarIndeterminate() {
  if (mMainWindow) mMainWindow->setStatusBarIndeterminate();
}

void AppDelegate::createDockProgressBar() {
  mDock = DockProgressState();
  mDock.created = true;
}

void AppDelegate::setDockProgressValue(double value) { mDock.value = value; }

void AppDelegate::setDockProgressAlpha(double alpha) { mDock.alpha = alpha; }

void AppDelegate::setDockProgressHidden(bool hidden) { mDock.hidden = hidden; }

void AppDelegate::redrawDockTile() {
  if (!mMainWindow) return;
  mMainWindow->SetTitle(WindowTitleForProgress(mDock));
  if (mApplicationIcon.IsOk()) {
    wxIcon icon;
    icon.CopyFromBitmap(wxBitmap(DrawDockTile(mApplicationIcon, mDock)));
    mMainWindow->SetIcon(icon);
  }
}
