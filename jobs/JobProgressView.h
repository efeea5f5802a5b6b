// What the progress and log receivers need of a front end: a log view with its window, a status line with a
// progress bar and a cancel button, and a progress bar on the application's icon. The window and the console
// front end each implement it.
#pragma once

#include <cstdint>
#include <optional>

#include <wx/string.h>

struct LogColour {
  uint8_t red, green, blue;  // out of 255
  bool operator==(const LogColour&) const = default;
};

class JobProgressView {
 public:
  virtual ~JobProgressView() = default;

  // Appends text at the end of the log view (coloured in both fill and stroke when a colour is given) and
  // scrolls so that the end is visible.
  virtual void appendLogText(const wxString& text, const std::optional<LogColour>& colour) = 0;
  virtual bool isLogWindowVisible() const = 0;
  // Shows the log window, as its menu item does.
  virtual void showLogWindow() = 0;

  virtual void setStatusText(const wxString& text) = 0;
  virtual void setCancelButtonEnabled(bool enabled) = 0;
  // The status bar: determinate with a value from 0 to 100, or indeterminate with its animation running.
  virtual void setStatusBarValue(double value) = 0;
  virtual void setStatusBarIndeterminate() = 0;

  // The icon's progress bar (0 to 100) inside a container that can be made transparent or hidden.
  virtual void createDockProgressBar() = 0;
  virtual void setDockProgressValue(double value) = 0;
  virtual void setDockProgressAlpha(double alpha) = 0;
  virtual void setDockProgressHidden(bool hidden) = 0;
  virtual void redrawDockTile() = 0;
};
