#include "app/LogWindow.h"

#include <wx/colour.h>
#include <wx/sizer.h>
#include <wx/wupdlock.h>

#include "raw/FileNames.h"

LogWindow::LogWindow(wxWindow* parent)
    : wxFrame(parent, wxID_ANY, "Log", wxDefaultPosition, wxSize(640, 420),
              wxDEFAULT_FRAME_STYLE | wxFRAME_FLOAT_ON_PARENT) {
  mLogText = new wxTextCtrl(this, wxID_ANY, wxString(), wxDefaultPosition, wxDefaultSize,
                            wxTE_MULTILINE | wxTE_READONLY | wxTE_RICH2);
  mLogText->SetName("logText");
  auto* sizer = new wxBoxSizer(wxVERTICAL);
  sizer->Add(mLogText, 1, wxEXPAND);
  SetSizer(sizer);
  Bind(wxEVT_CLOSE_WINDOW, &LogWindow::OnClose, this);
}

void LogWindow::appendLogText(const wxString& text, const std::optional<LogColour>& colour) {
  {
    wxWindowUpdateLocker batch(mLogText);
    const wxTextAttr plain = mLogText->GetDefaultStyle();
    if (colour) {
      wxTextAttr coloured(plain);
      coloured.SetTextColour(wxColour(colour->red, colour->green, colour->blue));
      mLogText->SetDefaultStyle(coloured);
    }
    mLogText->AppendText(ReadableText(text));  // a file name's bytes that are not UTF-8 shown as \xFF
    if (colour) mLogText->SetDefaultStyle(plain);
  }
  mLogText->ShowPosition(mLogText->GetLastPosition());
}

void LogWindow::clearLog() {
  wxWindowUpdateLocker batch(mLogText);
  mLogText->Clear();
}

bool LogWindow::isLogWindowVisible() const { return IsShown(); }

void LogWindow::showLogWindow() {
  Show();
  Raise();
}

void LogWindow::hideLogWindow() { Close(); }

void LogWindow::OnClose(wxCloseEvent& event) {
  // The window belongs to the application for its whole run: closing it hides it. When the application
  // forces the close (its parent goes away), the window is destroyed as usual.
  if (event.CanVeto()) {
    event.Veto();
    Hide();
    return;
  }
  event.Skip();
}
