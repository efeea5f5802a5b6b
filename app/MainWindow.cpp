// The main window and its banner.
#include "app/MainWindow.h"

#include <algorithm>
#include <cmath>

#include <wx/display.h>
#include <wx/filename.h>
#include <wx/image.h>
#include <wx/settings.h>
#include <wx/sizer.h>

#include "app/AppDelegate.h"
#include "app/AppResources.h"
#include "app/SettingsPanel.h"
#include "jobs/UserDefaults.h"

namespace {

// Keys in the user defaults: the selected tab's index, written by OnTabChanged, and whether the
// panel is shown, written by toggleSettingsPanel.
constexpr const char* kSettingsTabViewItemKey = "settingsTabViewItem";
constexpr const char* kSettingsTabViewShowingKey = "settingsTabViewShowing";

// The banner's size when its image is missing.
constexpr int kBannerWidth = 640;
constexpr int kBannerHeight = 96;

// One flag for the whole process. The constructor reads it to pick the first image, and layout
// compares the current appearance with it so that the image is reloaded only when the two
// disagree.
bool gDarkBannerShown = false;

// When the resource path is empty or the PNG fails to load, a blank image of kBannerWidth by
// kBannerHeight is returned, so the banner keeps its size.
wxBitmap LoadBannerBitmap(const wxString& name) {
  const wxString path = AppResourcePath(name, "png");
  if (!path.empty()) {
    wxImage image;
    if (image.LoadFile(path, wxBITMAP_TYPE_PNG) && image.IsOk()) return wxBitmap(image);
  }
  wxImage blank(kBannerWidth, kBannerHeight);
  return wxBitmap(blank);
}

}  // namespace

// Compares the lower-cased last extension: "A.ORF" matches, "a.orf.txt" gives "txt" and does not,
// and a name without an extension gives an empty one and does not.
bool IsRawFilePath(const wxString& path) {
  const wxString ext = wxFileName(path).GetExt().Lower();
  return ext == "orf" || ext == "ori";
}

// Keeps order and duplicates; an empty input gives an empty result.
std::vector<wxString> RawFilePaths(const std::vector<wxString>& paths) {
  std::vector<wxString> raw;
  for (const wxString& p : paths) {
    if (IsRawFilePath(p)) raw.push_back(p);
  }
  return raw;
}

// OnData uses this at the drop to refuse a drag that holds no raw file.
wxDragResult DragOperationForPaths(const std::vector<wxString>& paths) {
  return RawFilePaths(paths).empty() ? wxDragNone : wxDragLink;
}

// ---- RawFileDropTarget ----

RawFileDropTarget::RawFileDropTarget(std::function<bool(const std::vector<wxString>&)> perform)
    : mPerform(std::move(perform)) {
  // Drops become link operations unless the source asks for something else.
  SetDefaultAction(wxDragLink);
}

// Always link: the names cannot be read before the drop, so refusing is left to OnData.
wxDragResult RawFileDropTarget::OnEnter(wxCoord, wxCoord, wxDragResult) { return wxDragLink; }

wxDragResult RawFileDropTarget::OnDragOver(wxCoord, wxCoord, wxDragResult) { return wxDragLink; }

// GetData fills the data object from the drag; when that fails, nothing is dropped.
wxDragResult RawFileDropTarget::OnData(wxCoord x, wxCoord y, wxDragResult def) {
  if (!GetData()) return wxDragNone;
  // The names are known only now: a drag without a raw file is refused here.
  const wxArrayString& names = static_cast<wxFileDataObject*>(GetDataObject())->GetFilenames();
  std::vector<wxString> paths(names.begin(), names.end());
  if (DragOperationForPaths(paths) == wxDragNone) return wxDragNone;
  // A taken drop answers with the source's operation; when that is none it answers link instead,
  // so a taken drop never reports none.
  return OnDropFiles(x, y, names) ? (def == wxDragNone ? wxDragLink : def) : wxDragNone;
}

bool RawFileDropTarget::OnDropFiles(wxCoord, wxCoord, const wxArrayString& filenames) {
  std::vector<wxString> paths(filenames.begin(), filenames.end());
  // With no callback set, the drop is not taken.
  return mPerform ? mPerform(paths) : false;
}

// ---- NXLImageBanner ----

NXLImageBanner::NXLImageBanner(wxWindow* parent) : wxStaticBitmap(parent, wxID_ANY, wxNullBitmap) {
  // A new banner starts with the image that the process-wide flag says is shown.
  ShowImage(gDarkBannerShown ? kDarkBannerImageName : kBannerImageName);
  // A system colour change may mean a new light or dark appearance, so layout checks again. Skip
  // lets other handlers see the event too.
  Bind(wxEVT_SYS_COLOUR_CHANGED, [this](wxSysColourChangedEvent& event) {
    layout();
    event.Skip();
  });
}

// A function-local static returned by reference, so callers can replace the test. An empty
// function makes layout treat the appearance as light.
std::function<bool()>& NXLImageBanner::appearanceIsDark() {
  static std::function<bool()> test = [] { return wxSystemSettings::GetAppearance().IsDark(); };
  return test;
}

bool NXLImageBanner::darkBannerShown() { return gDarkBannerShown; }

wxString NXLImageBanner::currentImageName() const { return mImageName; }

void NXLImageBanner::ShowImage(const wxString& name) {
  mImageName = name;
  SetBitmap(LoadBannerBitmap(name));
}

void NXLImageBanner::layout() {
  const bool dark = appearanceIsDark() ? appearanceIsDark()() : false;
  // Only a change of appearance reloads the image; calling again with the same appearance does
  // nothing.
  if (dark && !gDarkBannerShown) {
    ShowImage(kDarkBannerImageName);
    gDarkBannerShown = true;
  } else if (!dark && gDarkBannerShown) {
    ShowImage(kBannerImageName);
    gDarkBannerShown = false;
  }
}

bool NXLImageBanner::performDragOperation(const std::vector<wxString>& paths) {
  // Forwards to the top-level window only when it is an NXLMainWindow; that window's answer is not
  // passed on, and false is returned in every case.
  if (auto* window = dynamic_cast<NXLMainWindow*>(wxGetTopLevelParent(this))) window->performDragOperation(paths);
  return false;
}

// ---- NXLMainWindow ----

NXLMainWindow::NXLMainWindow(AppDelegate& delegate)
    : wxFrame(nullptr, wxID_ANY, kApplicationDisplayName, wxDefaultPosition, wxDefaultSize,
              wxDEFAULT_FRAME_STYLE),
      mDelegate(delegate),
      mPulseTimer(this) {
  // The sizer must be set before MeasureContentHeights, which reads it through GetSizer.
  auto* content = new wxBoxSizer(wxVERTICAL);

  mBanner = new NXLImageBanner(this);
  content->Add(mBanner, 0, wxALIGN_CENTER_HORIZONTAL);

  auto* disclosureRow = new wxBoxSizer(wxHORIZONTAL);
  mShowHideSettingsButton = new wxToggleButton(this, wxID_ANY, wxString::FromUTF8("\xE2\x96\xBE"), wxDefaultPosition,
                                               wxDefaultSize, wxBU_EXACTFIT);
  // The window starts with the panel shown: the disclosure button is on and the labelled button,
  // which stands for the opposite state, is off.
  mShowHideSettingsButton->SetValue(true);
  mShowHideSettingsText = new wxToggleButton(this, wxID_ANY, "Hide Settings", wxDefaultPosition, wxDefaultSize,
                                             wxBU_EXACTFIT | wxBORDER_NONE);
  mShowHideSettingsText->SetValue(false);
  disclosureRow->Add(mShowHideSettingsButton, 0, wxALIGN_CENTER_VERTICAL | wxRIGHT, 4);
  disclosureRow->Add(mShowHideSettingsText, 0, wxALIGN_CENTER_VERTICAL);
  content->Add(disclosureRow, 0, wxLEFT | wxRIGHT | wxTOP, 8);

  mSettingsPanel = new SettingsPanel(this, delegate);
  content->Add(mSettingsPanel, 1, wxEXPAND | wxLEFT | wxRIGHT | wxTOP, 8);

  auto* statusRow = new wxBoxSizer(wxHORIZONTAL);
  // Without auto-resize, a longer status text does not change the row's layout.
  mStatusText = new wxStaticText(this, wxID_ANY, "Idle", wxDefaultPosition, wxDefaultSize, wxST_NO_AUTORESIZE);
  // Range 100, to match the 0–100 clamp in setStatusBarValue.
  mStatusProgressBar = new wxGauge(this, wxID_ANY, 100, wxDefaultPosition, wxSize(180, -1),
                                   wxGA_HORIZONTAL | wxGA_SMOOTH);
  mCancelJobsButton = new wxButton(this, wxID_ANY, "Cancel");
  mCancelJobsButton->Disable();
  statusRow->Add(mStatusText, 1, wxALIGN_CENTER_VERTICAL | wxRIGHT, 8);
  statusRow->Add(mStatusProgressBar, 0, wxALIGN_CENTER_VERTICAL | wxRIGHT, 8);
  statusRow->Add(mCancelJobsButton, 0, wxALIGN_CENTER_VERTICAL);
  content->Add(statusRow, 0, wxEXPAND | wxALL, 8);

  SetSizer(content);
  // Starts at the full height, then ApplyPanelState cuts it to what the screen has room for.
  MeasureContentHeights();
  SetClientSize(wxSize(mContentMinWidth, mContentMaxHeight));
  ApplyPanelState(true);

  // Two targets: the window's opens the files directly, and the banner's goes through
  // NXLImageBanner::performDragOperation back to this window.
  mDropTarget = new RawFileDropTarget([this](const std::vector<wxString>& paths) {
    return performDragOperation(paths);
  });
  SetDropTarget(mDropTarget);
  mBannerDropTarget = new RawFileDropTarget([this](const std::vector<wxString>& paths) {
    return mBanner->performDragOperation(paths);
  });
  mBanner->SetDropTarget(mBannerDropTarget);

  mShowHideSettingsButton->Bind(wxEVT_TOGGLEBUTTON, &NXLMainWindow::OnDisclosureClicked, this);
  mShowHideSettingsText->Bind(wxEVT_TOGGLEBUTTON, &NXLMainWindow::OnLabelClicked, this);
  // Page changes from notebooks nested in the panel also arrive here; OnTabChanged filters them
  // out.
  mSettingsPanel->Bind(wxEVT_NOTEBOOK_PAGE_CHANGED, &NXLMainWindow::OnTabChanged, this);
  mCancelJobsButton->Bind(wxEVT_BUTTON, [this](wxCommandEvent&) { mDelegate.onCancelProcessing(); });
  // Bound to the timer's id, so only mPulseTimer pulses the gauge.
  Bind(wxEVT_TIMER, [this](wxTimerEvent&) { mStatusProgressBar->Pulse(); }, mPulseTimer.GetId());
  Bind(wxEVT_CLOSE_WINDOW, &NXLMainWindow::OnClose, this);
  Bind(wxEVT_MENU, &NXLMainWindow::OnQuit, this, wxID_EXIT);

  // Matches the banner to the current appearance once the window is built.
  mBanner->layout();
}

// Shows the panel for a moment to read the sizer's minimum in both states, then restores its
// visibility.
void NXLMainWindow::MeasureContentHeights() {
  wxSizer* sizer = GetSizer();
  const bool wasShown = mSettingsPanel->IsShown();
  mSettingsPanel->Show(true);
  // With the panel at its smallest (its pages scrolling), then folded away.
  const wxSize shown = sizer->GetMinSize();
  mSettingsPanel->Show(false);
  const wxSize folded = sizer->GetMinSize();
  mSettingsPanel->Show(wasShown);
  // The shown minimum plus the height the panel lacks to show its pages whole. For example, shown
  // 400, natural 500, effective minimum 300 gives a maximum of 600.
  mContentMaxHeight = shown.y + mSettingsPanel->naturalSize().y - mSettingsPanel->GetEffectiveMinSize().y;
  mContentMinHeight = folded.y;
  mShownMinHeight = shown.y;
  // The wider of the two states, so either fits.
  mContentMinWidth = std::max(shown.x, folded.x);
}

int NXLMainWindow::RoomForContentHeight() const {
  // The screen's work area (without the desktop's panels) less the window's title bar and menu bar.
  const wxRect area = wxDisplay(this).GetClientArea();
  // Subtracts the frame's decorations (outer height minus client height). Area 900, outer 700,
  // client 650: 900 − 50 = 850.
  return area.height - (GetSize().y - GetClientSize().y);
}

void NXLMainWindow::KeepOnScreen() {
  const wxRect area = wxDisplay(this).GetClientArea();
  const wxRect frame = GetScreenRect();
  // Moves the window up by the overflow, but never above the area's top. Area bottom 899, frame y
  // 500, bottom 1000: the new y is 500 − 101 = 399.
  if (frame.GetBottom() <= area.GetBottom()) return;
  Move(frame.x, std::max(area.y, frame.y - (frame.GetBottom() - area.GetBottom())));
}

bool NXLMainWindow::performDragOperation(const std::vector<wxString>& paths) {
  // Even when no raw file is among the paths, the drop counts as taken.
  std::vector<wxString> raw = RawFilePaths(paths);
  if (!raw.empty()) mDelegate.openFiles(raw);
  return true;
}

bool NXLMainWindow::settingsPanelShown() const { return mSettingsPanel->IsShown(); }

void NXLMainWindow::ApplyPanelState(bool shown) {
  // wx places windows by their top-left corner: giving the window its new content height leaves the top
  // edge where it is. Shown, the panel takes the height it needs to show its pages whole, as far as the
  // screen has room; on a smaller screen its pages scroll.
  const wxPoint origin = GetPosition();
  mSettingsPanel->Show(shown);
  // Example with max 600 and shown minimum 400: room 450 gives 450, room 800 gives 600, and room
  // 300 gives 400, after which KeepOnScreen moves the window up.
  const int height = shown ? std::min(mContentMaxHeight, std::max(RoomForContentHeight(), mShownMinHeight))
                           : mContentMinHeight;
  // The old limits go first: the new minimum may lie above the old maximum.
  SetMaxClientSize(wxDefaultSize);
  SetMinClientSize(wxSize(mContentMinWidth, shown ? mShownMinHeight : mContentMinHeight));
  SetMaxClientSize(wxSize(-1, shown ? mContentMaxHeight : mContentMinHeight));
  // Keeps a width the user widened beyond the minimum.
  SetClientSize(wxSize(std::max(GetClientSize().x, mContentMinWidth), height));
  // Resizing can move the window; putting back the old origin keeps the top edge in place.
  if (GetPosition() != origin) Move(origin);
  // Only when the bottom would leave the screen does the top edge give way.
  KeepOnScreen();
  Layout();
}

void NXLMainWindow::toggleSettingsPanel() {
  // The click has already flipped the button, so its value is the state wanted. The state is
  // stored before the panel changes.
  const bool show = mShowHideSettingsButton->GetValue();
  mDelegate.userDefaults().setBool(show, kSettingsTabViewShowingKey);
  mShowHideSettingsText->SetValue(!show);
  mShowHideSettingsButton->SetLabel(wxString::FromUTF8(show ? "\xE2\x96\xBE" : "\xE2\x96\xB8"));
  mShowHideSettingsText->SetLabel(show ? "Hide Settings" : "Show Settings");
  ApplyPanelState(show);
}

void NXLMainWindow::restoreSettingsPanel(bool shown) {
  // The menu bar and the loaded settings may have changed the sizes since the window was built.
  MeasureContentHeights();
  mShowHideSettingsButton->SetValue(shown);
  mShowHideSettingsText->SetValue(!shown);
  mShowHideSettingsButton->SetLabel(wxString::FromUTF8(shown ? "\xE2\x96\xBE" : "\xE2\x96\xB8"));
  mShowHideSettingsText->SetLabel(shown ? "Hide Settings" : "Show Settings");
  ApplyPanelState(shown);
}

void NXLMainWindow::selectSettingsTab(int index) {
  // Negative indexes and indexes past the last page are ignored.
  if (index < 0 || static_cast<size_t>(index) >= mSettingsPanel->GetPageCount()) return;
  mSettingsPanel->ChangeSelection(static_cast<size_t>(index));
}

void NXLMainWindow::OnDisclosureClicked(wxCommandEvent&) { toggleSettingsPanel(); }

void NXLMainWindow::OnLabelClicked(wxCommandEvent&) {
  // The labelled button stands for the opposite state of the disclosure button.
  mShowHideSettingsButton->SetValue(!mShowHideSettingsText->GetValue());
  toggleSettingsPanel();
}

void NXLMainWindow::OnTabChanged(wxBookCtrlEvent& event) {
  // Skip first, so the event is processed normally even when it is not stored.
  event.Skip();
  if (event.GetEventObject() != mSettingsPanel) return;  // a notebook inside the panel
  const int index = event.GetSelection();
  // A negative selection (no page) is not stored.
  if (index >= 0) mDelegate.userDefaults().setInteger(index, kSettingsTabViewItemKey);
}

void NXLMainWindow::OnClose(wxCloseEvent& event) {
  // A close that cannot be vetoed goes ahead even when the delegate refuses.
  if (event.CanVeto() && !mDelegate.windowShouldClose()) {
    event.Veto();
    return;
  }
  // Stopped before Destroy, so no pulse reaches the gauge as it goes away.
  mPulseTimer.Stop();
  Destroy();
  if (mDelegate.applicationShouldTerminateAfterLastWindowClosed()) mDelegate.mainWindowClosed();
}

void NXLMainWindow::OnQuit(wxCommandEvent&) { mDelegate.terminate(); }

void NXLMainWindow::setStatusText(const wxString& text) { mStatusText->SetLabel(text); }

void NXLMainWindow::setCancelButtonEnabled(bool enabled) { mCancelJobsButton->Enable(enabled); }

void NXLMainWindow::setStatusBarValue(double value) {
  // A value stops the pulsing. It is rounded and clamped: 42.6 gives 43, −3 gives 0, 150 gives
  // 100.
  mPulseTimer.Stop();
  int v = static_cast<int>(std::lround(value));
  if (v < 0) v = 0;
  if (v > 100) v = 100;
  mStatusProgressBar->SetValue(v);
}

void NXLMainWindow::setStatusBarIndeterminate() {
  // One pulse at once; the 100 ms timer keeps it going until setStatusBarValue stops it. The
  // running check avoids restarting the timer.
  mStatusProgressBar->Pulse();
  if (!mPulseTimer.IsRunning()) mPulseTimer.Start(100);
}
