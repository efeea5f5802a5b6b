// The application's menus: Open and Quit, the two processing toggles, the log (show or hide, errors only,
// clear), the acknowledgments, the maker's web pages and the installation of the Lightroom plug-in.
#pragma once

#include <functional>

#include <wx/event.h>
#include <wx/frame.h>
#include <wx/menu.h>
#include <wx/string.h>
#include <wx/textctrl.h>
#include <wx/weakref.h>

class AppShell;
class LogWindow;
class SettingsPanel;

// The id (tag) of the menu item that shows and hides the log.
inline constexpr int kShowLogMenuId = 1100;

// The ids of the other menu items.
enum AppMenuId : int {
  kReduceProcessorUseMenuId = 1200,
  kOneByOneMenuId,
  kOnlyLogErrorsMenuId,
  kClearLogMenuId,
  kAcknowledgmentsMenuId,
  kTechnicalSupportMenuId,
  kCheckForUpdateMenuId,
  kHomePageMenuId,
  kInstallPluginMenuId,
};

// The title of the menu that holds the log's items.
inline constexpr const char* kLogMenuTitle = "Log";

// The maker's web pages.
inline constexpr const char* kTechnicalSupportUrl = "https://www.talvoren-digital.example/support";
inline constexpr const char* kDownloadUrl = "https://www.talvoren-digital.example/download";
inline constexpr const char* kHomePageUrl = "https://www.talvoren-digital.example/";

// The item with the log's tag in the submenu of the bar's menu titled "Log"; null when there is none.
wxMenuItem* FindShowLogMenuItem(wxMenuBar* bar);

class AppMenus : public wxEvtHandler {
 public:
  AppMenus(AppShell& shell, LogWindow& logWindow, SettingsPanel& settingsPanel);
  ~AppMenus() override;

  AppMenus(const AppMenus&) = delete;
  AppMenus& operator=(const AppMenus&) = delete;

  // A new menu bar with every action bound; the main window takes it (SetMenuBar). The errors-only item
  // starts in the state of the status presenter.
  wxMenuBar* CreateMenuBar();
  wxMenuItem* reduceProcessorUtilizationMenuItem();
  wxMenuItem* processImagesOneByOneMenuItem();
  wxMenuItem* showLogMenuItem();
  wxMenuItem* onlyLogErrorsMenuItem();

  // The actions, each with the menu item it comes from. The toggles receive their item in the state it had
  // before the choice and flip it themselves (the menu's own toggling is undone before they run).
  // Refreshes the log item's title ("Hide" while the log window is visible, else "Show"); every item is
  // enabled, so the answer is always true.
  bool validateMenuItem(wxMenuItem* item);
  void OnShowLog(wxMenuItem* item);
  void OnOnlyLogErrors(wxMenuItem* item);
  void OnClearLog(wxMenuItem* item);
  void OnAcknowledgments(wxMenuItem* item);
  void OnSelectTechnicalSupportItem(wxMenuItem* item);
  void OnCheckForUpdate(wxMenuItem* item);
  void OnTalvorenDigitalOnline(wxMenuItem* item);
  void OnInstallLightroomPlugIn(wxMenuItem* item);

  // The acknowledgments window and its text view (created by the first OnAcknowledgments).
  wxFrame* ackWindow() const { return mAckWindow.get(); }
  wxTextCtrl* ackText() const { return mAckText; }

  // Opens a web address; the default browser unless replaced (tests).
  using BrowserOpener = std::function<bool(const wxString& url)>;
  void setBrowserOpener(BrowserOpener opener) { mOpenBrowser = std::move(opener); }

 private:
  void OnMenuOpen(wxMenuEvent& event);
  void OnMenuCommand(wxCommandEvent& event);
  void CreateAckWindow();

  AppShell& mShell;
  LogWindow& mLogWindow;
  SettingsPanel& mSettingsPanel;
  wxMenuBar* mMenuBar = nullptr;
  wxMenuItem* mReduceProcessorUse = nullptr;
  wxMenuItem* mOneByOne = nullptr;
  wxMenuItem* mShowLog = nullptr;
  wxMenuItem* mOnlyErrors = nullptr;
  wxWeakRef<wxFrame> mAckWindow;
  wxTextCtrl* mAckText = nullptr;
  bool mAckTextLoaded = false;
  BrowserOpener mOpenBrowser;
};
