#include "app/AppMenus.h"

AppMenus::AppMenus(AppShell& shell, LogWindow& logWindow, SettingsPanel& settingsPanel)
    : mShell(shell), mLogWindow(logWindow), mSettingsPanel(settingsPanel) {}

wxMenuBar* AppMenus::CreateMenuBar() {
  auto* bar = new wxMenuBar();
  auto* processing = new wxMenu();
  mReduceProcessorUse = processing->AppendCheckItem(wxID_ANY, "Reduce Processor Utilization");
  mOneByOne = processing->AppendCheckItem(wxID_ANY, "Process Images One by One");
  bar->Append(processing, "Processing");
  auto* window = new wxMenu();
  mShowLog = window->Append(kShowLogMenuId, "Show");
  bar->Append(window, "Window");
  return bar;
}

wxMenuItem* AppMenus::reduceProcessorUtilizationMenuItem() { return mReduceProcessorUse; }

wxMenuItem* AppMenus::processImagesOneByOneMenuItem() { return mOneByOne; }

wxMenuItem* AppMenus::showLogMenuItem() { return mShowLog; }
