// The conversion log: a panel with a text view that the log notifications fill.
#pragma once

#include <optional>

#include <wx/frame.h>
#include <wx/string.h>

#include "jobs/JobProgressView.h"

class LogWindow : public wxFrame {
 public:
  explicit LogWindow(wxWindow* parent);

  // Appends the text at the end (coloured when a colour is given) and scrolls to it.
  void appendLogText(const wxString& text, const std::optional<LogColour>& colour);
  void clearLog();
  bool isLogWindowVisible() const;
  void showLogWindow();
};
