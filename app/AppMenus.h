// The application's menus: Open, the log, the acknowledgments, the maker's web pages, the plug-in
// installation and the two processing toggles.
#pragma once

#include <wx/event.h>
#include <wx/menu.h>

class AppShell;
class LogWindow;
class SettingsPanel;

// The id (tag) of the menu item that shows and hides the log.
inline constexpr int kShowLogMenuId = 1100;

class AppMenus : public wxEvtHandler {
 public:
  AppMenus(AppShell& shell, LogWindow& logWindow, SettingsPanel& settingsPanel);

  // A new menu bar with every action bound; the main window takes it (SetMenuBar).
  wxMenuBar* CreateMenuBar();
  wxMenuItem* reduceProcessorUtilizationMenuItem();
  wxMenuItem* processImagesOneByOneMenuItem();
  wxMenuItem* showLogMenuItem();

 private:
  AppShell& mShell;
  LogWindow& mLogWindow;
  SettingsPanel& mSettingsPanel;
  wxMenuItem* mReduceProcessorUse = nullptr;
  wxMenuItem* mOneByOne = nullptr;
  wxMenuItem* mShowLog = nullptr;
};
