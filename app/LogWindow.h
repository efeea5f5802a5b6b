// The conversion log: a window with a read-only text view that the log notifications fill. Closing the window
// only hides it; the text stays until it is cleared.
#pragma once

#include <optional>

#include <wx/event.h>
#include <wx/frame.h>
#include <wx/string.h>
#include <wx/textctrl.h>

#include "jobs/JobProgressView.h"

class LogWindow : public wxFrame {
 public:
  explicit LogWindow(wxWindow* parent);

  // Appends the text at the end (in the colour when one is given, else without attributes) and scrolls so
  // that the end is visible.
  void appendLogText(const wxString& text, const std::optional<LogColour>& colour);
  // Deletes the whole text in one batch.
  void clearLog();
  bool isLogWindowVisible() const;
  // Brings the window to the front.
  void showLogWindow();
  // Closes the window, which hides it.
  void hideLogWindow();

  wxTextCtrl* logText() const { return mLogText; }

 private:
  void OnClose(wxCloseEvent& event);

  wxTextCtrl* mLogText = nullptr;
};
