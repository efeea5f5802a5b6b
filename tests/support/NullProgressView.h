// A progress view that keeps nothing, for tests that need a presenter but look at other things. Tests that
// watch some of the calls derive from it and override those.
#pragma once

#include "jobs/JobProgressView.h"

class NullProgressView : public JobProgressView {
 public:
  explicit NullProgressView(bool logWindowVisible = false) : mLogWindowVisible(logWindowVisible) {}

  void appendLogText(const wxString&, const std::optional<LogColour>&) override {}
  bool isLogWindowVisible() const override { return mLogWindowVisible; }
  void showLogWindow() override {}
  void setStatusText(const wxString&) override {}
  void setCancelButtonEnabled(bool) override {}
  void setStatusBarValue(double) override {}
  void setStatusBarIndeterminate() override {}
  void createDockProgressBar() override {}
  void setDockProgressValue(double) override {}
  void setDockProgressAlpha(double) override {}
  void setDockProgressHidden(bool) override {}
  void redrawDockTile() override {}

 private:
  bool mLogWindowVisible;
};
