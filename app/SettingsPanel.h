// The settings panel: the tabs of conversion, naming and save-to controls. Each control writes its setting
// and the current option record at once.
#pragma once

#include <wx/menuitem.h>
#include <wx/notebook.h>
#include <wx/textctrl.h>

class AppShell;

class SettingsPanel : public wxNotebook {
 public:
  SettingsPanel(wxWindow* parent, AppShell& shell);

  // Loads the settings into the option record, the naming and save-to fields and the controls.
  void setupOptionsPanel();
  // Commits the text of the field being edited after a key typed in the main window.
  void checkKeyDown(wxTextCtrl* field);
  // The two processing toggles of the menus.
  void ReduceProcessorUseEvt(wxMenuItem* item);
  void BatchOneByOneEvt(wxMenuItem* item);

 private:
  AppShell& mShell;
};
