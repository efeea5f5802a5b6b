// The main window: the banner, the settings panel that folds away under a disclosure button, and the status
// line with its progress bar and cancel button. Raw files dropped on the window or its banner are opened.
#pragma once

#include <functional>
#include <vector>

#include <wx/bitmap.h>
#include <wx/bookctrl.h>
#include <wx/button.h>
#include <wx/dnd.h>
#include <wx/frame.h>
#include <wx/gauge.h>
#include <wx/statbmp.h>
#include <wx/stattext.h>
#include <wx/string.h>
#include <wx/timer.h>
#include <wx/tglbtn.h>

class AppDelegate;
class SettingsPanel;

// The names of the banner images.
inline constexpr const char* kBannerImageName = "TalvorenQNexalithBanner";
inline constexpr const char* kDarkBannerImageName = "TalvorenQNexalithBannerDark";

// Whether a path names a raw file by its extension: "orf" or "ori", in any case.
bool IsRawFilePath(const wxString& path);
// The dragged paths that name raw files, in the order given.
std::vector<wxString> RawFilePaths(const std::vector<wxString>& paths);
// The operation a drag of these paths gets: a link when at least one is a raw file, else none.
wxDragResult DragOperationForPaths(const std::vector<wxString>& paths);

// File names dragged onto a window. Entering and moving show the link operation (the names are only known
// at the drop); the drop hands the names to `perform`, whose result says whether the drop was taken.
class RawFileDropTarget : public wxFileDropTarget {
 public:
  explicit RawFileDropTarget(std::function<bool(const std::vector<wxString>&)> perform);

  wxDragResult OnEnter(wxCoord x, wxCoord y, wxDragResult def) override;
  wxDragResult OnDragOver(wxCoord x, wxCoord y, wxDragResult def) override;
  wxDragResult OnData(wxCoord x, wxCoord y, wxDragResult def) override;
  bool OnDropFiles(wxCoord x, wxCoord y, const wxArrayString& filenames) override;

 private:
  std::function<bool(const std::vector<wxString>&)> mPerform;
};

// The banner at the top of the window: the light or the dark image by the system's appearance.
class NXLImageBanner : public wxStaticBitmap {
 public:
  explicit NXLImageBanner(wxWindow* parent);

  // Looks at the appearance and changes the image when it no longer fits (only then).
  void layout();
  // The banner's drop: handed to its window.
  bool performDragOperation(const std::vector<wxString>& paths);

  // Whether the dark image is shown (one flag for the process, as there is one banner).
  static bool darkBannerShown();
  // The appearance test (the system's unless replaced).
  static std::function<bool()>& appearanceIsDark();
  // The name of the image shown now.
  wxString currentImageName() const;

 private:
  void ShowImage(const wxString& name);

  wxString mImageName;
};

class NXLMainWindow : public wxFrame {
 public:
  NXLMainWindow(AppDelegate& delegate);

  // The drop on the window (or handed over by the banner): the raw files among the paths, in order, go to
  // the application's open-files event. True (taken) whether or not any was a raw file.
  bool performDragOperation(const std::vector<wxString>& paths);

  // The disclosure button's action: folds or unfolds the settings panel by the button's state, stores the
  // state and keeps the window's top edge in place.
  void toggleSettingsPanel();
  // Shows or folds the panel at launch, without storing anything.
  void restoreSettingsPanel(bool shown);
  bool settingsPanelShown() const;
  // The content heights with the panel folded (the minimum) and shown whole (the maximum). Shown, the window
  // is as tall as the screen allows up to the maximum, and never below a height at which the pages scroll.
  int contentMinHeight() const { return mContentMinHeight; }
  int contentMaxHeight() const { return mContentMaxHeight; }
  int shownMinHeight() const { return mShownMinHeight; }
  // Selects the settings tab by its index (without storing it); out-of-range indexes are ignored.
  void selectSettingsTab(int index);

  // The status line.
  void setStatusText(const wxString& text);
  void setCancelButtonEnabled(bool enabled);
  void setStatusBarValue(double value);
  void setStatusBarIndeterminate();
  bool statusBarIndeterminate() const { return mPulseTimer.IsRunning(); }

  NXLImageBanner* banner() const { return mBanner; }
  SettingsPanel* settingsPanel() const { return mSettingsPanel; }
  wxToggleButton* showHideSettingsButton() const { return mShowHideSettingsButton; }
  wxToggleButton* showHideSettingsText() const { return mShowHideSettingsText; }
  wxStaticText* statusText() const { return mStatusText; }
  wxGauge* statusProgressBar() const { return mStatusProgressBar; }
  wxButton* cancelJobsButton() const { return mCancelJobsButton; }
  RawFileDropTarget* dropTarget() const { return mDropTarget; }
  RawFileDropTarget* bannerDropTarget() const { return mBannerDropTarget; }

 private:
  void MeasureContentHeights();
  // The content height the screen's work area leaves room for.
  int RoomForContentHeight() const;
  // Moves the window up when its bottom edge is below the screen's work area.
  void KeepOnScreen();
  // Shows or hides the panel and gives the window the content height for that state; the top edge stays.
  void ApplyPanelState(bool shown);
  void OnDisclosureClicked(wxCommandEvent& event);
  void OnLabelClicked(wxCommandEvent& event);
  void OnTabChanged(wxBookCtrlEvent& event);
  void OnClose(wxCloseEvent& event);
  void OnQuit(wxCommandEvent& event);

  AppDelegate& mDelegate;
  NXLImageBanner* mBanner = nullptr;
  wxToggleButton* mShowHideSettingsButton = nullptr;
  wxToggleButton* mShowHideSettingsText = nullptr;
  SettingsPanel* mSettingsPanel = nullptr;
  wxStaticText* mStatusText = nullptr;
  wxGauge* mStatusProgressBar = nullptr;
  wxButton* mCancelJobsButton = nullptr;
  RawFileDropTarget* mDropTarget = nullptr;        // owned by the window
  RawFileDropTarget* mBannerDropTarget = nullptr;  // owned by the banner
  wxTimer mPulseTimer;
  int mContentMinHeight = 0;
  int mContentMaxHeight = 0;
  int mShownMinHeight = 0;
  int mContentMinWidth = 0;
};
