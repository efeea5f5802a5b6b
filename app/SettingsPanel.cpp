#include "app/SettingsPanel.h"

#include "app/AppShell.h"

SettingsPanel::SettingsPanel(wxWindow* parent, AppShell& shell) : wxNotebook(parent, wxID_ANY), mShell(shell) {}

void SettingsPanel::setupOptionsPanel() {}

void SettingsPanel::checkKeyDown(wxTextCtrl*) {}

void SettingsPanel::ReduceProcessorUseEvt(wxMenuItem*) {}

void SettingsPanel::BatchOneByOneEvt(wxMenuItem*) {}
