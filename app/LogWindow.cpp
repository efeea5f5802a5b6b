#include "app/LogWindow.h"

LogWindow::LogWindow(wxWindow* parent) : wxFrame(parent, wxID_ANY, "Log") {}

void LogWindow::appendLogText(const wxString&, const std::optional<LogColour>&) {}

void LogWindow::clearLog() {}

bool LogWindow::isLogWindowVisible() const { return IsShown(); }

void LogWindow::showLogWindow() { Show(); }
