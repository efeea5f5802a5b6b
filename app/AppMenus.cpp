/*
 * Builds the application's menu bar and sends every menu command through OnMenuCommand, which
 * switches on the item's id and calls the matching action on this object, the shell, the log
 * window or the settings panel. CreateMenuBar must run first: it stores the item pointers that the
 * accessors and OnMenuOpen use. Each time a menu opens, the log item's Show/Hide label is
 * refreshed. The toggle actions flip their check item themselves, after OnMenuCommand has undone
 * the flip the menu already made. The acknowledgments window is created on first use, held by a
 * weak reference, and hidden rather than destroyed when a close can be vetoed.
 */
#include "app/AppMenus.h"

#include <wx/ffile.h>
#include <wx/log.h>
#include <wx/sizer.h>
#include <wx/utils.h>

#include "app/AppResources.h"
#include "app/AppShell.h"
#include "app/LogWindow.h"
#include "app/PluginInstaller.h"
#include "app/SettingsPanel.h"
#include "jobs/JobStatusPresenter.h"

namespace {

// The acknowledgments as UTF-8 text from the resources; empty when missing or unreadable.
wxString LoadAcknowledgmentsText() {
  // An empty path means the resource was not found, so no open is attempted.
  const wxString path = AppResourcePath("AckWindowText", "txt");
  if (path.empty()) return wxString();
  const wxLogNull quiet;  // an unreadable text leaves the window empty
  wxFFile file(path, "rb");
  wxString text;
  // A failed open and a failed UTF-8 decode both give empty text, so the window never shows half a
  // file.
  if (!file.IsOpened() || !file.ReadAll(&text, wxConvUTF8)) return wxString();
  return text;
}

}  // namespace

wxMenuItem* FindShowLogMenuItem(wxMenuBar* bar) {
  if (bar == nullptr) return nullptr;
  // The menu is found by its title, so CreateMenuBar must append the log menu under kLogMenuTitle
  // for this lookup to succeed.
  const int index = bar->FindMenu(kLogMenuTitle);
  if (index == wxNOT_FOUND) return nullptr;
  return bar->GetMenu(static_cast<size_t>(index))->FindItem(kShowLogMenuId);
}

AppMenus::AppMenus(AppShell& shell, LogWindow& logWindow, SettingsPanel& settingsPanel)
    : mShell(shell),
      mLogWindow(logWindow),
      mSettingsPanel(settingsPanel),
      mOpenBrowser([](const wxString& url) { return wxLaunchDefaultBrowser(url); }) {}

AppMenus::~AppMenus() {
  // The weak reference becomes null once wx destroys the frame. Only a frame without a parent is
  // destroyed here; a parented frame goes when its parent is destroyed.
  if (wxFrame* ack = mAckWindow.get(); ack != nullptr && ack->GetParent() == nullptr) ack->Destroy();
}

wxMenuBar* AppMenus::CreateMenuBar() {
  auto* file = new wxMenu();
  file->Append(wxID_OPEN, "&Open...\tCtrl+O");
  file->AppendSeparator();
  file->Append(wxID_EXIT, "&Quit\tCtrl+Q");

  auto* processing = new wxMenu();
  mReduceProcessorUse = processing->AppendCheckItem(kReduceProcessorUseMenuId, "Reduce Processor Utilization");
  mOneByOne = processing->AppendCheckItem(kOneByOneMenuId, "Process Images One by One");

  auto* log = new wxMenu();
  mShowLog = log->Append(kShowLogMenuId, "Show");
  mOnlyErrors = log->AppendCheckItem(kOnlyLogErrorsMenuId, "Only Errors");
  log->AppendSeparator();
  log->Append(kClearLogMenuId, "Clear Log");
  // The check mark starts from the presenter's current setting, so it matches the log filter
  // already in effect.
  mOnlyErrors->Check(mShell.statusPresenter().logOnlyErrors());

  auto* help = new wxMenu();
  help->Append(kAcknowledgmentsMenuId, "Acknowledgments");
  help->AppendSeparator();
  help->Append(kTechnicalSupportMenuId, "Technical Support");
  help->Append(kCheckForUpdateMenuId, "Check for Update");
  help->Append(kHomePageMenuId, "Talvoren Digital Online");
  help->AppendSeparator();
  help->Append(kInstallPluginMenuId, "Install Lightroom Plug-in");

  mMenuBar = new wxMenuBar();
  mMenuBar->Append(file, "&File");
  mMenuBar->Append(processing, "&Processing");
  mMenuBar->Append(log, kLogMenuTitle);
  mMenuBar->Append(help, "&Help");
  // OnMenuCommand later casts the event object to wxMenu to find the chosen item in it.
  for (wxMenu* menu : {file, processing, log, help}) {
    menu->Bind(wxEVT_MENU, &AppMenus::OnMenuCommand, this);
    menu->Bind(wxEVT_MENU_OPEN, &AppMenus::OnMenuOpen, this);
  }
  // Gives the log item a label that matches the log window's visibility when the bar is built.
  validateMenuItem(mShowLog);
  return mMenuBar;
}

wxMenuItem* AppMenus::reduceProcessorUtilizationMenuItem() { return mReduceProcessorUse; }

wxMenuItem* AppMenus::processImagesOneByOneMenuItem() { return mOneByOne; }

wxMenuItem* AppMenus::showLogMenuItem() { return mShowLog; }

wxMenuItem* AppMenus::onlyLogErrorsMenuItem() { return mOnlyErrors; }

bool AppMenus::validateMenuItem(wxMenuItem* item) {
  if (item != nullptr && item->GetId() == kShowLogMenuId) {
    item->SetItemLabel(mLogWindow.isLogWindowVisible() ? "Hide" : "Show");
  }
  return true;
}

void AppMenus::OnShowLog(wxMenuItem* item) {
  if (mLogWindow.isLogWindowVisible()) {
    if (item != nullptr) item->SetItemLabel("Show");
    mLogWindow.hideLogWindow();
  } else {
    if (item != nullptr) item->SetItemLabel("Hide");
    mLogWindow.showLogWindow();
  }
}

void AppMenus::OnOnlyLogErrors(wxMenuItem* item) {
  if (item == nullptr) return;
  // The item arrives in its state before the click, so negating that state gives the new one. For
  // example, an item that was unchecked yields on == true.
  const bool on = !item->IsChecked();
  item->Check(on);
  mShell.statusPresenter().setLogOnlyErrors(on);
}

void AppMenus::OnClearLog(wxMenuItem*) { mLogWindow.clearLog(); }

void AppMenus::OnAcknowledgments(wxMenuItem*) {
  // This also rebuilds the window after the weak reference was cleared by the frame's destruction.
  if (mAckWindow.get() == nullptr) CreateAckWindow();
  if (!mAckTextLoaded) {
    mAckTextLoaded = true;
    mAckText->SetValue(LoadAcknowledgmentsText());
    // Scrolls the freshly loaded text back to its start.
    mAckText->SetInsertionPoint(0);
  }
  mAckWindow->Show();
  mAckWindow->Raise();
  mAckText->SetFocus();
}

void AppMenus::OnSelectTechnicalSupportItem(wxMenuItem*) { mOpenBrowser(kTechnicalSupportUrl); }

void AppMenus::OnCheckForUpdate(wxMenuItem*) { mOpenBrowser(kDownloadUrl); }

void AppMenus::OnTalvorenDigitalOnline(wxMenuItem*) { mOpenBrowser(kHomePageUrl); }

void AppMenus::OnInstallLightroomPlugIn(wxMenuItem*) { InstallLightroomPlugIn(mShell); }

void AppMenus::CreateAckWindow() {
  auto* window = new wxFrame(mShell.mainWindow(), wxID_ANY, "Acknowledgments", wxDefaultPosition, wxSize(560, 440));
  mAckText = new wxTextCtrl(window, wxID_ANY, wxString(), wxDefaultPosition, wxDefaultSize,
                            wxTE_MULTILINE | wxTE_READONLY | wxTE_RICH2);
  mAckText->SetName("ackText");
  auto* sizer = new wxBoxSizer(wxVERTICAL);
  sizer->Add(mAckText, 1, wxEXPAND);
  window->SetSizer(sizer);
  // Like the log, the window stays for the whole run: closing it hides it.
  window->Bind(wxEVT_CLOSE_WINDOW, [window](wxCloseEvent& event) {
    // A close that can be vetoed, such as the user's close button, only hides the window. A close
    // that cannot be vetoed goes ahead and destroys it.
    if (event.CanVeto()) {
      event.Veto();
      window->Hide();
    } else {
      event.Skip();
    }
  });
  mAckWindow = window;
  // A new window needs its text again (the previous one went with its parent).
  mAckTextLoaded = false;
}

void AppMenus::OnMenuOpen(wxMenuEvent& event) {
  if (wxMenu* menu = event.GetMenu(); menu != nullptr) {
    // Only the log item's label changes, but every item of the opened menu is passed through.
    for (wxMenuItem* item : menu->GetMenuItems()) validateMenuItem(item);
  } else {
    validateMenuItem(mShowLog);
  }
  // Skipping lets other handlers see the menu-open event as well.
  event.Skip();
}

void AppMenus::OnMenuCommand(wxCommandEvent& event) {
  auto* menu = dynamic_cast<wxMenu*>(event.GetEventObject());
  wxMenuItem* item = menu != nullptr ? menu->FindItem(event.GetId()) : nullptr;
  // The menu has already flipped a check item when the command arrives; the toggles flip it themselves.
  auto undoToggle = [&] {
    // event.IsChecked() is the state after the menu's flip, so checking its negation restores the
    // earlier state. For example, an unchecked item the menu just checked gets Check(false).
    if (item != nullptr && item->IsCheckable()) item->Check(!event.IsChecked());
  };
  switch (event.GetId()) {
    case wxID_OPEN:
      mShell.openDocument();
      break;
    case wxID_EXIT:
      // Quitting asks the main window to close, which asks about remaining jobs first.
      if (wxFrame* main = mShell.mainWindow(); main != nullptr) main->Close();
      break;
    case kReduceProcessorUseMenuId:
      undoToggle();
      mSettingsPanel.ReduceProcessorUseEvt(item);
      break;
    case kOneByOneMenuId:
      undoToggle();
      mSettingsPanel.BatchOneByOneEvt(item);
      break;
    case kShowLogMenuId:
      OnShowLog(item);
      break;
    case kOnlyLogErrorsMenuId:
      undoToggle();
      OnOnlyLogErrors(item);
      break;
    case kClearLogMenuId:
      OnClearLog(item);
      break;
    case kAcknowledgmentsMenuId:
      OnAcknowledgments(item);
      break;
    case kTechnicalSupportMenuId:
      OnSelectTechnicalSupportItem(item);
      break;
    case kCheckForUpdateMenuId:
      OnCheckForUpdate(item);
      break;
    case kHomePageMenuId:
      OnTalvorenDigitalOnline(item);
      break;
    case kInstallPluginMenuId:
      OnInstallLightroomPlugIn(item);
      break;
    default:
      // Ids not listed here are passed on to other handlers.
      event.Skip();
      break;
  }
}
