// The settings panel's pages, its control actions, the key-down commit of its fields, the two choosers and
// the processing toggles.
#include "app/SettingsPanel.h"

#include <cctype>
#include <cstdint>
#include <limits>
#include <string>

#include <wx/dirdlg.h>
#include <wx/filedlg.h>
#include <wx/filename.h>
#include <wx/panel.h>
#include <wx/scrolwin.h>
#include <wx/settings.h>
#include <wx/sizer.h>

#include "app/AppShell.h"
#include "jobs/ConversionSettings.h"
#include "jobs/JobQueue.h"
#include "jobs/SettingsKeys.h"
#include "jobs/UserDefaults.h"
#include "platform/FileAttributes.h"
#include "platform/Processors.h"

namespace {

constexpr int kGap = 6;

// Popup helpers. An index or tag that no item has selects nothing (the stored value is still used as it is).
void SelectIndex(wxChoice* popup, int32_t index) {
  // Any index outside 0 to count−1 shows an empty popup rather than a wrong item. With the
  // two-item RAW popup, stored values 2 and −1 both end here as wxNOT_FOUND. The unsigned cast is
  // reached only after the index is known to be non-negative.
  popup->SetSelection(index >= 0 && static_cast<unsigned>(index) < popup->GetCount() ? index : wxNOT_FOUND);
}

void AppendTagged(wxChoice* popup, const wxString& title, int32_t tag) {
  // The integer tag rides in the item's untyped client data, widened through intptr_t so that
  // TagAt can narrow it back unchanged. The pointer is never dereferenced, and no memory is
  // attached to the item.
  popup->Append(title, reinterpret_cast<void*>(static_cast<intptr_t>(tag)));
}

int32_t TagAt(wxChoice* popup, int index) {
  // Only meaningful on popups filled through AppendTagged, where each item's client data holds a
  // tag and not an address.
  return static_cast<int32_t>(reinterpret_cast<intptr_t>(popup->GetClientData(static_cast<unsigned>(index))));
}

// The tag of the selected item, -1 when nothing is selected.
int32_t SelectedTag(wxChoice* popup) {
  // The result is the tag, not the position, so reordering the items in the list does not change
  // what is stored.
  int index = popup->GetSelection();
  return index == wxNOT_FOUND ? -1 : TagAt(popup, index);
}

void SelectTag(wxChoice* popup, int32_t tag) {
  // A linear search that selects the first item carrying the tag. The popups hold at most seven
  // items, so the cost does not matter.
  for (unsigned i = 0; i < popup->GetCount(); ++i) {
    if (TagAt(popup, static_cast<int>(i)) == tag) {
      popup->SetSelection(static_cast<int>(i));
      return;
    }
  }
  // No item carries the tag, for example a compression tag that is not among the seven listed, so
  // the popup shows nothing selected.
  popup->SetSelection(wxNOT_FOUND);
}

wxChoice* MakePopup(wxWindow* parent, std::initializer_list<const char*> titles) {
  // Items get positions 0, 1, 2… in list order. StoreIndex saves those positions, so inserting or
  // reordering titles changes the meaning of values already stored.
  auto* popup = new wxChoice(parent, wxID_ANY);
  for (const char* title : titles) popup->Append(wxString::FromUTF8(title));
  return popup;
}

// Sets a field's text only when it differs, so that a field being typed in keeps its insertion point.
void ShowText(wxTextCtrl* field, const wxString& text) {
  // ChangeValue, unlike SetValue, sends no wxEVT_TEXT, so loading a field does not schedule a
  // commit back into the defaults.
  if (field->GetValue() != text) {
    field->ChangeValue(text);
    field->SetInsertionPointEnd();
  }
}

// A label and a control in a two-column grid.
void AddRow(wxWindow* page, wxFlexGridSizer* grid, const char* label, wxWindow* control) {
  // The label cell does not grow and hugs the right edge. The control takes proportion 1 and fills
  // its cell, so labels line up against their controls.
  grid->Add(new wxStaticText(page, wxID_ANY, wxString::FromUTF8(label)), 0, wxALIGN_CENTER_VERTICAL | wxALIGN_RIGHT);
  grid->Add(control, 1, wxEXPAND);
}

wxFlexGridSizer* MakeGrid() {
  // Two columns, with kGap between rows and 2*kGap between columns. Only the control column takes
  // extra width.
  auto* grid = new wxFlexGridSizer(2, kGap, 2 * kGap);
  grid->AddGrowableCol(1, 1);
  return grid;
}

// A check box and the text field that it enables, on one row.
wxSizer* CheckWithText(wxCheckBox* box, wxTextCtrl* text) {
  // The check box keeps its natural width, and the text field takes all the room left on the row.
  auto* row = new wxBoxSizer(wxHORIZONTAL);
  row->Add(box, 0, wxALIGN_CENTER_VERTICAL | wxRIGHT, kGap);
  row->Add(text, 1, wxEXPAND);
  return row;
}

// A label, a control and the check box that belongs to it, on one row of a three-column grid.
void AddRow(wxWindow* page, wxFlexGridSizer* grid, const char* label, wxWindow* control, wxWindow* companion) {
  // A flex grid fills its cells row by row, so a row without a companion still needs a third cell.
  // Without the spacer, the next row's label would slide into the companion column.
  AddRow(page, grid, label, control);
  if (companion != nullptr) {
    grid->Add(companion, 0, wxALIGN_CENTER_VERTICAL);
  } else {
    grid->AddSpacer(0);
  }
}

// Label and control, twice on each row.
wxFlexGridSizer* MakePairGrid() {
  // Columns 1 and 3 hold the controls and share any extra width equally. Columns 0 and 2 hold the
  // labels.
  auto* grid = new wxFlexGridSizer(4, kGap, 2 * kGap);
  grid->AddGrowableCol(1, 1);
  grid->AddGrowableCol(3, 1);
  return grid;
}

wxFlexGridSizer* MakeWideGrid() {
  // The third column holds each row's optional companion check box and stays at its natural width.
  auto* grid = new wxFlexGridSizer(3, kGap, 2 * kGap);
  grid->AddGrowableCol(1, 1);
  return grid;
}

// Check boxes side by side.
wxSizer* CheckRow(std::initializer_list<wxCheckBox*> boxes) {
  auto* row = new wxBoxSizer(wxHORIZONTAL);
  // Each box keeps its natural width, with 3*kGap after it, so the group stays packed to the left.
  for (wxCheckBox* box : boxes) row->Add(box, 0, wxALIGN_CENTER_VERTICAL | wxRIGHT, 3 * kGap);
  return row;
}

// How far a page scrolls per step, and how little of it the window may leave showing.
constexpr int kPageScrollStep = 12;
// The height a page asks for at minimum, so the window can shrink well below the page's content
// and let it scroll.
constexpr int kPageMinHeight = 120;

// The page's controls above its two reset buttons. The page scrolls when the window is too short to show
// it whole; it is never narrower than its controls.
wxPanel* FinishPage(wxScrolledWindow* page, wxSizer* content, wxButton* resetGroup, wxButton* resetAll) {
  // The content takes all the spare height, and the buttons sit in a bottom row pushed to the
  // right by the stretch spacer.
  auto* outer = new wxBoxSizer(wxVERTICAL);
  outer->Add(content, 1, wxEXPAND | wxALL, 2 * kGap);
  auto* buttons = new wxBoxSizer(wxHORIZONTAL);
  buttons->AddStretchSpacer();
  buttons->Add(resetGroup, 0, wxRIGHT, kGap);
  buttons->Add(resetAll, 0);
  outer->Add(buttons, 0, wxEXPAND | wxLEFT | wxRIGHT | wxBOTTOM, 2 * kGap);
  page->SetSizer(outer);
  // A horizontal rate of 0 turns off horizontal scrolling. Vertical steps are kPageScrollStep
  // pixels.
  page->SetScrollRate(0, kPageScrollStep);
  // The width is the sizer's minimum plus a vertical scroll bar's width, so a visible scroll bar
  // never covers controls or forces a horizontal one. The height is only kPageMinHeight, and the
  // rest is reached by scrolling.
  page->SetMinSize(wxSize(outer->GetMinSize().x + wxSystemSettings::GetMetric(wxSYS_VSCROLL_X, page),
                          kPageMinHeight));
  return page;
}

wxScrolledWindow* NewPage(wxWindow* book) {
  // wxTAB_TRAVERSAL lets Tab move between the page's controls. Only a vertical scroll bar is ever
  // shown.
  return new wxScrolledWindow(book, wxID_ANY, wxDefaultPosition, wxDefaultSize, wxVSCROLL | wxTAB_TRAVERSAL);
}

// Suggestions only: the combo boxes accept free text, and the stored value is the text itself,
// never a position in this list.
const char* const kNamePartItems[] = {"Original Name",     "Sequence Number",  "Shot Date",
                                      "Shot Time",         "Creation Date",    "Creation Time",
                                      "Modification Date", "Modification Time", "-", "_"};

wxComboBox* MakeNamePart(wxWindow* parent) {
  // wxTE_PROCESS_ENTER makes Return raise wxEVT_TEXT_ENTER, which commits the part at once instead
  // of being used for the dialog's default button.
  auto* box = new wxComboBox(parent, wxID_ANY, wxString(), wxDefaultPosition, wxDefaultSize, 0, nullptr,
                             wxCB_DROPDOWN | wxTE_PROCESS_ENTER);
  for (const char* item : kNamePartItems) box->Append(wxString::FromUTF8(item));
  return box;
}

AppAlert InformationalAlert(const wxString& description, const wxString& suggestion) {
  // Every informational alert here offers a single OK button.
  return {AppAlert::kInformational, description, suggestion, {"OK"}};
}

// Shared by both messages of BatchOneByOneEvt, because the worker count is read only at launch.
constexpr const char* kRelaunchText =
    "Changing this option requires a quit and relaunch of the application to take effect.";

}  // namespace

// Leading whitespace, one optional sign, then digits; the first other character ends the number.
// Worked values: "  42abc" gives 42, "-7" gives −7, "" and "+" give 0, "99999999999" gives
// 2147483647, and "-99999999999" gives −2147483648.
int32_t FieldIntegerValue(const wxString& text) {
  const wxScopedCharBuffer utf8 = text.utf8_str();
  const char* p = utf8.data();
  // A conversion that yields no bytes reads as 0, like an empty field.
  if (p == nullptr) return 0;
  while (*p == ' ' || *p == '\t' || *p == '\n' || *p == '\r') ++p;
  bool negative = false;
  // Only one sign is read, so "--5" stops at the second '-' and gives 0.
  if (*p == '-' || *p == '+') negative = *p++ == '-';
  int64_t value = 0;
  // One more than INT32_MAX, so a saturated negative becomes exactly INT32_MIN after the sign
  // flip.
  constexpr int64_t kLimit = static_cast<int64_t>(std::numeric_limits<int32_t>::max()) + 1;
  for (; std::isdigit(static_cast<unsigned char>(*p)); ++p) {
    // The value never exceeds kLimit before this step, so value*10 plus a digit stays far inside
    // int64_t.
    value = value * 10 + (*p - '0');
    if (value > kLimit) value = kLimit;  // saturate: the digits that follow change nothing
  }
  // Saturated digits give −2147483648 here, which int32_t holds.
  if (negative) value = -value;
  // Only the positive side can overflow: 2147483648 from saturation is clamped to 2147483647.
  if (value > std::numeric_limits<int32_t>::max()) value = std::numeric_limits<int32_t>::max();
  return static_cast<int32_t>(value);
}

// Empty when /usr/bin is missing. An empty start folder then leaves the file dialog at its default
// location.
wxString ApplicationsFolder() {
  // Programs on Linux are executable files; the system's own live here.
  return wxDirExists("/usr/bin") ? wxString("/usr/bin") : wxString();
}

void ShowChooserSheet(wxWindow* parent, const ChooserRequest& request,
                      std::function<void(bool ok, const wxString& path)> onEnd) {
  // The chooser's type is chosen at run time. `chosen` reads the picked path from whichever dialog
  // was made, so the close handler need not know which one it has.
  wxDialog* dialog = nullptr;
  std::function<wxString()> chosen;
  // Both branches pass the caller's prompt and start folder. Only the dialog's kind and its
  // filters differ.
  if (request.chooseFolders) {
    // Folders only, one of them, and the user may make a new one.
    auto* dirs = new wxDirDialog(parent, request.prompt, request.startFolder, wxDD_DEFAULT_STYLE);
    dialog = dirs;
    // The lambda keeps a raw pointer, valid only until the close handler destroys the dialog.
    chosen = [dirs] { return dirs->GetPath(); };
  } else {
    // wxFD_FILE_MUST_EXIST limits the result to an existing file, but any kind of file passes.
    // OnSelectOpenWithApp tests afterwards whether it can be run.
    auto* files = new wxFileDialog(parent, request.prompt, request.startFolder, wxString(), "All files (*)|*",
                                   wxFD_OPEN | wxFD_FILE_MUST_EXIST);
    dialog = files;
    chosen = [files] { return files->GetPath(); };
  }
  // Called once, when the window-modal dialog closes by OK or Cancel. Every outcome goes through
  // this one callback.
  dialog->Bind(wxEVT_WINDOW_MODAL_DIALOG_CLOSED, [dialog, chosen, onEnd](wxWindowModalDialogEvent& event) {
    const bool ok = event.GetReturnCode() == wxID_OK;
    // The path must be read here, while the dialog still exists. After Destroy the captured
    // pointer may no longer be used.
    const wxString path = ok ? chosen() : wxString();
    dialog->Destroy();  // put the chooser away before acting on it
    if (onEnd) onEnd(ok, path);
  });
  // Returns at once, without waiting for the user. The choice arrives later through onEnd, so
  // callers must not expect a path when this call returns.
  dialog->ShowWindowModal();
}

// mChooser starts as ShowChooserSheet, and both choosers are opened through that member rather
// than by calling the function directly.
SettingsPanel::SettingsPanel(wxWindow* parent, AppShell& shell)
    : wxNotebook(parent, wxID_ANY), mShell(shell), mChooser(ShowChooserSheet) {
  // Pages are added in this order, which becomes the tab order: RAW, DNG, File Name, Save To. All
  // four must exist before LoadControls, which dereferences every control pointer.
  BuildRawPage();
  BuildDngPage();
  BuildNamingPage();
  BuildSaveToPage();
  // Shows what the settings hold now (their construction values until they are first loaded).
  LoadControls();
  // Loads of the settings from elsewhere (the resets) and every new example name reach the controls.
  settings().mSettingsLoadedHandler = [this] { LoadControls(); };
  settings().mExampleChangedHandler = [this] { ShowExample(); };
}

SettingsPanel::~SettingsPanel() {
  // The settings object outlives the panel, and both handlers capture `this`. Clearing them keeps
  // a later load or example change from calling into a destroyed panel.
  settings().mSettingsLoadedHandler = nullptr;
  settings().mExampleChangedHandler = nullptr;
}

wxSize SettingsPanel::SizeFromPages(wxSize (*pageSize)(const wxWindow* page)) const {
  wxSize largest;
  // IncTo grows width and height separately, so the result can take its width from one page and
  // its height from another.
  for (size_t i = 0; i < GetPageCount(); ++i) largest.IncTo(pageSize(GetPage(i)));
  // CalcSizeFromPage adds the notebook's own tabs and borders around the largest page.
  return CalcSizeFromPage(largest);
}

wxSize SettingsPanel::naturalSize() const {
  // The size at which no page has to scroll, as opposed to DoGetBestSize, which allows scrolling.
  return SizeFromPages([](const wxWindow* page) {
    // The page's controls whole, beside room for a scroll bar.
    const wxSize content = page->GetSizer() != nullptr ? page->GetSizer()->GetMinSize() : wxSize();
    // The width is the page's minimum, which already includes the scroll bar. The height is the
    // full content height rather than kPageMinHeight.
    return wxSize(page->GetMinSize().x, content.y);
  });
}

wxSize SettingsPanel::DoGetBestSize() const {
  // Every page's minimum height is kPageMinHeight, so this best size is short, and taller content
  // scrolls instead of forcing a tall window.
  return SizeFromPages([](const wxWindow* page) { return page->GetMinSize(); });
}

// The panel keeps no copy of the settings. Every read and write goes through the shell, so the
// panel and the settings cannot drift apart.
ConversionSettings& SettingsPanel::settings() { return mShell.conversionSettings(); }

UserDefaults& SettingsPanel::defaults() { return mShell.userDefaults(); }

// Shorthand for the conversion options inside the shell's settings; many actions write fields of
// this record.
TalvorenConversionOptionsObject& SettingsPanel::options() { return settings().mConversionOptions; }

// ---------------------------------------------------------------------------------------------------------
// Pages.

void SettingsPanel::BuildRawPage() {
  auto* page = NewPage(this);
  // Each setting's Lightroom check box stands beside its popup, which keeps the page short.
  auto* grid = MakeWideGrid();

  // The stored value is the item's position: Method A is 0 and Method B is 1. The same holds for
  // every popup built by MakePopup on these pages.
  rawProcessPopupMenu = MakePopup(page, {"Method A", "Method B"});
  rawProcessPopupMenu->Bind(wxEVT_CHOICE, [this](wxCommandEvent&) { OnChooseRawProcess(); });
  combinePixelShiftCheckbox = new wxCheckBox(page, wxID_ANY, "Combine pixel-shift shots");
  combinePixelShiftCheckbox->Bind(wxEVT_CHECKBOX, [this](wxCommandEvent&) { OnCombinePixelShift(); });
  // Three-argument AddRow: popup in the middle column, its check box in the third.
  AddRow(page, grid, "RAW processing:", rawProcessPopupMenu, combinePixelShiftCheckbox);

  // Positions 0 to 4 stand for Default, Off, Low, Medium and High. Both noise reduction popups
  // below use the same five-item order.
  sharpeningPopupMenu = MakePopup(page, {"Default", "Off", "Low", "Medium", "High"});
  sharpeningPopupMenu->Bind(wxEVT_CHOICE, [this](wxCommandEvent&) { OnChooseSharpening(); });
  disableLightroomSharpeningCheckbox = new wxCheckBox(page, wxID_ANY, "Turn off Lightroom sharpening");
  disableLightroomSharpeningCheckbox->Bind(wxEVT_CHECKBOX,
                                           [this](wxCommandEvent&) { OnDisableLightroomSharpening(); });
  AddRow(page, grid, "Sharpening:", sharpeningPopupMenu, disableLightroomSharpeningCheckbox);
  dngBaselineSharpnessPopupMenu =
      MakePopup(page, {"None", "Camera default", "1.00", "1.25", "1.50", "1.75", "2.00"});
  dngBaselineSharpnessPopupMenu->Bind(wxEVT_CHOICE, [this](wxCommandEvent&) { OnChooseBaselineSharpness(); });
  // No companion: a spacer fills the third cell so that the next row starts in the label column.
  AddRow(page, grid, "DNG baseline sharpness:", dngBaselineSharpnessPopupMenu, nullptr);

  luminanceNoiseReductionPopupMenu = MakePopup(page, {"Default", "Off", "Low", "Medium", "High"});
  luminanceNoiseReductionPopupMenu->Bind(wxEVT_CHOICE,
                                         [this](wxCommandEvent&) { OnChooseLuminanceNoiseReduction(); });
  disableLightroomLuminanceNRCheckbox = new wxCheckBox(page, wxID_ANY, "Turn off Lightroom luminance smoothing");
  disableLightroomLuminanceNRCheckbox->Bind(wxEVT_CHECKBOX,
                                            [this](wxCommandEvent&) { OnDisableLightroomLuminanceNR(); });
  AddRow(page, grid, "Luminance noise reduction:", luminanceNoiseReductionPopupMenu,
         disableLightroomLuminanceNRCheckbox);
  colorNoiseReductionPopupMenu = MakePopup(page, {"Default", "Off", "Low", "Medium", "High"});
  colorNoiseReductionPopupMenu->Bind(wxEVT_CHOICE, [this](wxCommandEvent&) { OnChooseColorNoiseReduction(); });
  disableLightroomColorNRCheckbox = new wxCheckBox(page, wxID_ANY, "Turn off Lightroom color noise reduction");
  disableLightroomColorNRCheckbox->Bind(wxEVT_CHECKBOX, [this](wxCommandEvent&) { OnDisableLightroomColorNR(); });
  AddRow(page, grid, "Color noise reduction:", colorNoiseReductionPopupMenu, disableLightroomColorNRCheckbox);
  dngBaselineNoisePopupMenu = MakePopup(page, {"None", "Camera default", "0.50", "0.75", "1.00", "2.00", "3.00"});
  dngBaselineNoisePopupMenu->Bind(wxEVT_CHOICE, [this](wxCommandEvent&) { OnChooseBaselineNoise(); });
  AddRow(page, grid, "DNG baseline noise:", dngBaselineNoisePopupMenu, nullptr);

  // Positions: 0 writes DNG opcodes, 1 applies the corrections to the image, 2 turns them off.
  lensCorrectionsPopupMenu = MakePopup(page, {"Write as DNG opcodes", "Apply to the image", "None"});
  lensCorrectionsPopupMenu->Bind(wxEVT_CHOICE, [this](wxCommandEvent&) { OnChooseLensCorrections(); });
  AddRow(page, grid, "Lens corrections:", lensCorrectionsPopupMenu, nullptr);
  lensDistortionCheckbox = new wxCheckBox(page, wxID_ANY, "Distortion");
  lensDistortionCheckbox->Bind(wxEVT_CHECKBOX, [this](wxCommandEvent&) { OnLensDistortionChange(); });
  lensChromaticAberrationCheckbox = new wxCheckBox(page, wxID_ANY, "Chromatic aberration");
  lensChromaticAberrationCheckbox->Bind(wxEVT_CHECKBOX,
                                        [this](wxCommandEvent&) { OnLensChromaticAberrationChange(); });
  lensVignettingCheckbox = new wxCheckBox(page, wxID_ANY, "Vignetting");
  lensVignettingCheckbox->Bind(wxEVT_CHECKBOX, [this](wxCommandEvent&) { OnLensVignettingChange(); });
  // An empty label cell, the three lens check boxes under the popup, and an empty companion cell
  // keep the three-column grid aligned.
  grid->AddSpacer(0);
  grid->Add(CheckRow({lensDistortionCheckbox, lensChromaticAberrationCheckbox, lensVignettingCheckbox}), 0,
            wxALIGN_CENTER_VERTICAL);
  grid->AddSpacer(0);

  resetRawOptionsButton = new wxButton(page, wxID_ANY, "Reset RAW Settings");
  resetRawOptionsButton->Bind(wxEVT_BUTTON, [this](wxCommandEvent&) { ResetRawOptionsEvt(); });
  // Each page has its own Reset All button; all of them call the same ResetAllEvt.
  AddPage(FinishPage(page, grid, resetRawOptionsButton, MakeResetAllButton(page)), "RAW");
}

void SettingsPanel::BuildDngPage() {
  auto* page = NewPage(this);
  auto* grid = MakeGrid();

  cameraProfilePopup = new wxChoice(page, wxID_ANY);
  // Tags are not in list order: the items carry 1, 0, 3 and 2. Loading and storing go through the
  // tags, so the order shown can change freely.
  AppendTagged(cameraProfilePopup, "Talvoren Standard", 1);
  AppendTagged(cameraProfilePopup, "Adobe Standard", 0);
  AppendTagged(cameraProfilePopup, "Talvoren Standard, keep Lightroom's profile choice", 3);
  AppendTagged(cameraProfilePopup, "Adobe Standard, keep Lightroom's profile choice", 2);
  cameraProfilePopup->Bind(wxEVT_CHOICE, [this](wxCommandEvent&) { OnDngCameraProfileChange(); });
  AddRow(page, grid, "Camera profile:", cameraProfilePopup);

  compressionPopup = new wxChoice(page, wxID_ANY);
  // Tags rise with file size: 25 to 100. CompressionFromPopupTag turns the chosen tag into a bit
  // depth and a compression type.
  AppendTagged(compressionPopup, "8-bit, lossy JPEG (smaller)", 25);
  AppendTagged(compressionPopup, "8-bit, lossy JPEG (finer)", 50);
  AppendTagged(compressionPopup, "8-bit, lossless", 60);
  AppendTagged(compressionPopup, "10-bit, lossless", 70);
  AppendTagged(compressionPopup, "Original bit depth, lossless", 80);
  AppendTagged(compressionPopup, "16-bit, lossless", 90);
  AppendTagged(compressionPopup, "16-bit, uncompressed", 100);
  compressionPopup->Bind(wxEVT_CHOICE, [this](wxCommandEvent&) { OnDngCompressionOptionChange(); });
  AddRow(page, grid, "Bit depth and compression:", compressionPopup);

  // Positions 0 to 3 run from no preview to full size. Quality uses positions 0 to 2.
  previewSizePopup = MakePopup(page, {"None", "Medium (1024 pixels)", "Large (1920 pixels)", "Full size"});
  previewSizePopup->Bind(wxEVT_CHOICE, [this](wxCommandEvent&) { OnPreviewSizeChange(); });
  previewQualityPopup = MakePopup(page, {"Normal", "High", "Maximum"});
  previewQualityPopup->Bind(wxEVT_CHOICE, [this](wxCommandEvent&) { OnPreviewQualityChange(); });
  // Size and quality share one row. The size popup and the quality popup each take half the width
  // left after the "Quality:" label.
  auto* preview = new wxBoxSizer(wxHORIZONTAL);
  preview->Add(previewSizePopup, 1, wxALIGN_CENTER_VERTICAL | wxRIGHT, 2 * kGap);
  preview->Add(new wxStaticText(page, wxID_ANY, "Quality:"), 0, wxALIGN_CENTER_VERTICAL | wxRIGHT, 2 * kGap);
  preview->Add(previewQualityPopup, 1, wxALIGN_CENTER_VERTICAL);
  // A hand-built row: label and sizer fill the two grid cells in the same way AddRow would.
  grid->Add(new wxStaticText(page, wxID_ANY, "Preview:"), 0, wxALIGN_CENTER_VERTICAL | wxALIGN_RIGHT);
  grid->Add(preview, 1, wxEXPAND);

  preserveOriginalFileDate = new wxCheckBox(page, wxID_ANY, "Keep the original file's dates");
  preserveOriginalFileDate->Bind(wxEVT_CHECKBOX, [this](wxCommandEvent&) { OnPreserveOriginalFileDateChange(); });
  lockDngCheckbox = new wxCheckBox(page, wxID_ANY, "Lock the DNG file");
  lockDngCheckbox->Bind(wxEVT_CHECKBOX, [this](wxCommandEvent&) { OnLockDngChange(); });
  exifCheckbox = new wxCheckBox(page, wxID_ANY, "Keep EXIF data");
  exifCheckbox->Bind(wxEVT_CHECKBOX, [this](wxCommandEvent&) { OnDngExifChange(); });
  makernoteCheckbox = new wxCheckBox(page, wxID_ANY, "Keep the maker note");
  makernoteCheckbox->Bind(wxEVT_CHECKBOX, [this](wxCommandEvent&) { OnDngMakernoteChange(); });
  iptcXmpCheckbox = new wxCheckBox(page, wxID_ANY, "Keep IPTC and XMP metadata");
  iptcXmpCheckbox->Bind(wxEVT_CHECKBOX, [this](wxCommandEvent&) { OnDngIptcXmpChange(); });
  acrSettingsCheckbox = new wxCheckBox(page, wxID_ANY, "Keep Camera Raw settings");
  acrSettingsCheckbox->Bind(wxEVT_CHECKBOX, [this](wxCommandEvent&) { OnAcrSettingsChange(); });
  translateFilmSimCheckbox = new wxCheckBox(page, wxID_ANY, "Picture mode as the camera profile name");
  translateFilmSimCheckbox->Bind(wxEVT_CHECKBOX, [this](wxCommandEvent&) { OnDngTranslateFilmSimChange(); });
  // The check boxes two to a row, in columns.
  auto* files = new wxFlexGridSizer(2, kGap, 3 * kGap);
  // Two check boxes in a two-column flex grid make exactly one row.
  files->Add(preserveOriginalFileDate);
  files->Add(lockDngCheckbox);
  grid->Add(new wxStaticText(page, wxID_ANY, "Files:"), 0, wxALIGN_CENTER_VERTICAL | wxALIGN_RIGHT);
  grid->Add(files, 0, wxALIGN_CENTER_VERTICAL);
  // Five boxes in two columns give three rows, with the last holding only one box.
  auto* metadata = new wxFlexGridSizer(2, kGap, 3 * kGap);
  for (wxCheckBox* box : {exifCheckbox, makernoteCheckbox, iptcXmpCheckbox, acrSettingsCheckbox,
                          translateFilmSimCheckbox}) {
    metadata->Add(box);
  }
  // Top-aligned because the metadata block is several rows tall; a centred label would float
  // beside the middle row.
  grid->Add(new wxStaticText(page, wxID_ANY, "Metadata:"), 0, wxALIGN_TOP | wxALIGN_RIGHT);
  grid->Add(metadata, 0);

  // The check box label names the field beside it. Checking the box allows the make to be
  // overwritten, and it enables the field.
  overwriteMakeCheckbox = new wxCheckBox(page, wxID_ANY, "Make:");
  overwriteMakeCheckbox->Bind(wxEVT_CHECKBOX, [this](wxCommandEvent&) { OnDngOverwriteMakeChange(); });
  // The field is enabled only while its check box is on: LoadControls and OnDngOverwriteMakeChange
  // both keep that rule.
  makeText = new wxTextCtrl(page, wxID_ANY, wxString(), wxDefaultPosition, wxDefaultSize, wxTE_PROCESS_ENTER);
  overwriteModelCheckbox = new wxCheckBox(page, wxID_ANY, "Model:");
  overwriteModelCheckbox->Bind(wxEVT_CHECKBOX, [this](wxCommandEvent&) { OnDngOverwriteModelChange(); });
  modelText = new wxTextCtrl(page, wxID_ANY, wxString(), wxDefaultPosition, wxDefaultSize, wxTE_PROCESS_ENTER);
  xmpKeywordsCheckbox = new wxCheckBox(page, wxID_ANY, "Keywords:");
  xmpKeywordsCheckbox->Bind(wxEVT_CHECKBOX, [this](wxCommandEvent&) { OnDngXmpKeywordsChange(); });
  xmpKeywordsText = new wxTextCtrl(page, wxID_ANY, wxString(), wxDefaultPosition, wxDefaultSize, wxTE_PROCESS_ENTER);
  xmpKeywordsText->SetToolTip("Keywords separated by commas");
  // Return commits at once, through the same stores that the scheduled commit uses.
  makeText->Bind(wxEVT_TEXT_ENTER, [this](wxCommandEvent&) { OnDngMakeTextChange(); });
  modelText->Bind(wxEVT_TEXT_ENTER, [this](wxCommandEvent&) { OnDngModelTextChange(); });
  xmpKeywordsText->Bind(wxEVT_TEXT_ENTER, [this](wxCommandEvent&) { OnKeywordsTextChange(); });
  // Every change of text, including each keystroke, schedules a commit, so the value is saved even
  // if Return is never pressed.
  for (wxTextCtrl* field : {makeText, modelText, xmpKeywordsText}) {
    // `field` is captured so checkKeyDown can tell by identity which of the three fields changed.
    field->Bind(wxEVT_TEXT, [this, field](wxCommandEvent&) { ScheduleCommit(field); });
  }

  auto* content = new wxBoxSizer(wxVERTICAL);
  content->Add(grid, 0, wxEXPAND);
  content->AddSpacer(2 * kGap);
  auto* makeAndModel = new wxBoxSizer(wxHORIZONTAL);
  makeAndModel->Add(CheckWithText(overwriteMakeCheckbox, makeText), 1, wxEXPAND | wxRIGHT, 3 * kGap);
  makeAndModel->Add(CheckWithText(overwriteModelCheckbox, modelText), 1, wxEXPAND);
  content->Add(makeAndModel, 0, wxEXPAND | wxBOTTOM, kGap);
  content->Add(CheckWithText(xmpKeywordsCheckbox, xmpKeywordsText), 0, wxEXPAND);
  resetDngOptionsButton = new wxButton(page, wxID_ANY, "Reset DNG Settings");
  resetDngOptionsButton->Bind(wxEVT_BUTTON, [this](wxCommandEvent&) { ResetDngOptionsEvt(); });
  AddPage(FinishPage(page, content, resetDngOptionsButton, MakeResetAllButton(page)), "DNG");
}

void SettingsPanel::BuildNamingPage() {
  auto* page = NewPage(this);
  // Two settings to a row: the page stays short enough for a small screen.
  auto* grid = MakePairGrid();

  fileNamePart1 = MakeNamePart(page);
  fileNamePart2 = MakeNamePart(page);
  fileNamePart3 = MakeNamePart(page);
  fileNamePart4 = MakeNamePart(page);
  // Member-function pointers let one loop bind all four combo boxes, each to its own part's
  // action.
  const std::pair<wxComboBox*, void (SettingsPanel::*)()> parts[] = {
      {fileNamePart1, &SettingsPanel::OnFileNamePart1Selection},
      {fileNamePart2, &SettingsPanel::OnFileNamePart2Selection},
      {fileNamePart3, &SettingsPanel::OnFileNamePart3Selection},
      {fileNamePart4, &SettingsPanel::OnFileNamePart4Selection}};
  const char* const labels[] = {"Name part 1:", "Name part 2:", "Name part 3:", "Name part 4:"};
  for (int i = 0; i < 4; ++i) {
    wxComboBox* box = parts[i].first;
    auto action = parts[i].second;
    // Picking a suggestion from the list commits that part and rebuilds the example.
    box->Bind(wxEVT_COMBOBOX, [this, action](wxCommandEvent&) { (this->*action)(); });
    // Return in the text part commits in the same way as a pick.
    box->Bind(wxEVT_TEXT_ENTER, [this, action](wxCommandEvent&) { (this->*action)(); });
    // Typing commits through checkKeyDown after the combo box has finished its own handling of the
    // change.
    box->Bind(wxEVT_TEXT, [this, box](wxCommandEvent&) { ScheduleCommit(box); });
    AddRow(page, grid, labels[i], box);
  }

  // Positions: 0 leaves the case as it is, 1 is upper case, 2 is lower case. The extension popup
  // has 0 for ".dng" and 1 for ".DNG".
  fileNameCasePopup = MakePopup(page, {"Leave as is", "UPPER CASE", "lower case"});
  fileNameCasePopup->Bind(wxEVT_CHOICE, [this](wxCommandEvent&) { OnFileNameCaseChange(); });
  AddRow(page, grid, "Case:", fileNameCasePopup);
  fileNameExtPopup = MakePopup(page, {".dng", ".DNG"});
  fileNameExtPopup->Bind(wxEVT_CHOICE, [this](wxCommandEvent&) { OnFileNameExtChange(); });
  AddRow(page, grid, "Extension:", fileNameExtPopup);
  // Twelve formats, stored by position from 0 ("Month Day Year") to 11 ("Day").
  dateFormatPopup = MakePopup(page, {"Month Day Year", "Month Day YY", "Year Month Day", "YY Month Day",
                                     "Day Month Year", "Day Month YY", "Month Year", "Month YY", "Year", "YY",
                                     "Month", "Day"});
  dateFormatPopup->Bind(wxEVT_CHOICE, [this](wxCommandEvent&) { OnFileNameDateFormatChange(); });
  AddRow(page, grid, "Date format:", dateFormatPopup);
  dateSeparatorPopup = MakePopup(page, {"None", "_ (underscore)", ". (period)", "- (hyphen)"});
  dateSeparatorPopup->Bind(wxEVT_CHOICE, [this](wxCommandEvent&) { OnFileNameDateSeparatorChange(); });
  AddRow(page, grid, "Date separator:", dateSeparatorPopup);

  // The field holds text, not a number. CommitSequenceStart parses it with FieldIntegerValue and
  // rewrites it when the value is out of range.
  sequenceStartText = new wxTextCtrl(page, wxID_ANY, wxString(), wxDefaultPosition, wxDefaultSize, wxTE_PROCESS_ENTER);
  sequenceStartText->Bind(wxEVT_TEXT_ENTER, [this](wxCommandEvent&) { OnFileNameSequenceStartChange(); });
  // Each keystroke commits, so clearing the field shows "0" as soon as the scheduled commit runs.
  sequenceStartText->Bind(wxEVT_TEXT, [this](wxCommandEvent&) { ScheduleCommit(sequenceStartText); });
  AddRow(page, grid, "Sequence start:", sequenceStartText);
  sequenceIncrementText =
      new wxTextCtrl(page, wxID_ANY, wxString(), wxDefaultPosition, wxDefaultSize, wxTE_PROCESS_ENTER);
  sequenceIncrementText->Bind(wxEVT_TEXT_ENTER, [this](wxCommandEvent&) { OnFileNameSequenceIncrementChange(); });
  sequenceIncrementText->Bind(wxEVT_TEXT, [this](wxCommandEvent&) { ScheduleCommit(sequenceIncrementText); });
  AddRow(page, grid, "Sequence increment:", sequenceIncrementText);
  // Positions 0 to 7: 0 adds no leading zeros, and 1 to 7 pad to 2 to 8 digits.
  sequenceDigitsPopup = MakePopup(page, {"No leading zeros", "2 digits", "3 digits", "4 digits", "5 digits",
                                         "6 digits", "7 digits", "8 digits"});
  sequenceDigitsPopup->Bind(wxEVT_CHOICE, [this](wxCommandEvent&) { OnFileNameSequenceDigitsChange(); });
  AddRow(page, grid, "Sequence digits:", sequenceDigitsPopup);

  // No autoresize, with ellipsis in the middle, so a long example name never widens the page; the
  // start and end of the name stay visible.
  fileNameExampleText = new wxStaticText(page, wxID_ANY, wxString(), wxDefaultPosition, wxDefaultSize,
                                         wxST_NO_AUTORESIZE | wxST_ELLIPSIZE_MIDDLE);
  // Centred on its row like the labels, as wide as its column.
  auto* example = new wxBoxSizer(wxVERTICAL);
  // The stretch spacers above and below centre the one-line text vertically in a cell that may be
  // taller.
  example->AddStretchSpacer();
  example->Add(fileNameExampleText, 0, wxEXPAND);
  example->AddStretchSpacer();
  grid->Add(new wxStaticText(page, wxID_ANY, "Example:"), 0, wxALIGN_CENTER_VERTICAL | wxALIGN_RIGHT);
  grid->Add(example, 1, wxEXPAND);

  resetFileNamingButton = new wxButton(page, wxID_ANY, "Reset File Naming");
  resetFileNamingButton->Bind(wxEVT_BUTTON, [this](wxCommandEvent&) { ResetFileNamingEvt(); });
  AddPage(FinishPage(page, grid, resetFileNamingButton, MakeResetAllButton(page)), "File Name");
}

void SettingsPanel::BuildSaveToPage() {
  auto* page = NewPage(this);
  auto* content = new wxBoxSizer(wxVERTICAL);

  // Row positions 0, 1 and 2 are the location values that OnSelectSaveToFolder stores.
  const wxString locations[] = {"Beside the original", "In a subfolder beside the original", "In this folder"};
  // One column, so the three choices stack vertically.
  saveToLocationMatrix = new wxRadioBox(page, wxID_ANY, "Save to", wxDefaultPosition, wxDefaultSize, 3, locations,
                                        1, wxRA_SPECIFY_COLS);
  saveToLocationMatrix->Bind(wxEVT_RADIOBOX, [this](wxCommandEvent&) { OnSelectSaveToFolder(); });
  content->Add(saveToLocationMatrix, 0, wxEXPAND | wxBOTTOM, kGap);

  auto* grid = MakeGrid();
  // No Return handling here; the subfolder name is committed only through ScheduleCommit.
  saveToSubfolderNameText = new wxTextCtrl(page, wxID_ANY);
  saveToSubfolderNameText->Bind(wxEVT_TEXT, [this](wxCommandEvent&) { ScheduleCommit(saveToSubfolderNameText); });
  AddRow(page, grid, "Subfolder name:", saveToSubfolderNameText);

  // The folder's path is set only by the chooser.
  saveToFolderPathText = new wxTextCtrl(page, wxID_ANY, wxString(), wxDefaultPosition, wxDefaultSize, wxTE_READONLY);
  // The only way to set the folder path, because the field next to it is read-only.
  selectSaveToFolderButton = new wxButton(page, wxID_ANY, "Choose...");
  selectSaveToFolderButton->Bind(wxEVT_BUTTON, [this](wxCommandEvent&) { OnSelectUseFolder(); });
  auto* folderRow = new wxBoxSizer(wxHORIZONTAL);
  folderRow->Add(saveToFolderPathText, 1, wxALIGN_CENTER_VERTICAL | wxRIGHT, kGap);
  folderRow->Add(selectSaveToFolderButton, 0, wxALIGN_CENTER_VERTICAL);
  grid->Add(new wxStaticText(page, wxID_ANY, "Folder:"), 0, wxALIGN_CENTER_VERTICAL | wxALIGN_RIGHT);
  grid->Add(folderRow, 1, wxEXPAND);
  preserveSubfoldersCheckbox = new wxCheckBox(page, wxID_ANY, "Keep the subfolders of opened folders");
  preserveSubfoldersCheckbox->Bind(wxEVT_CHECKBOX, [this](wxCommandEvent&) { OnPreserveSubfoldersChange(); });
  // An empty label cell puts the check box under the folder row.
  AddRow(page, grid, "", preserveSubfoldersCheckbox);
  content->Add(grid, 0, wxEXPAND | wxBOTTOM, 3 * kGap);

  // Its state enables or disables the path field and the Choose button beside it.
  openWithEnabledCheckbox = new wxCheckBox(page, wxID_ANY, "Open the DNG file with:");
  openWithEnabledCheckbox->Bind(wxEVT_CHECKBOX, [this](wxCommandEvent&) { OnOpenWithChange(); });
  // Read-only: only OnSelectOpenWithApp writes it, after its execution test has passed.
  openWithAppPathText = new wxTextCtrl(page, wxID_ANY, wxString(), wxDefaultPosition, wxDefaultSize, wxTE_READONLY);
  selectOpenWithAppButton = new wxButton(page, wxID_ANY, "Choose...");
  selectOpenWithAppButton->Bind(wxEVT_BUTTON, [this](wxCommandEvent&) { OnSelectOpenWithApp(); });
  auto* openRow = new wxBoxSizer(wxHORIZONTAL);
  openRow->Add(openWithEnabledCheckbox, 0, wxALIGN_CENTER_VERTICAL | wxRIGHT, kGap);
  openRow->Add(openWithAppPathText, 1, wxALIGN_CENTER_VERTICAL | wxRIGHT, kGap);
  openRow->Add(selectOpenWithAppButton, 0, wxALIGN_CENTER_VERTICAL);
  content->Add(openRow, 0, wxEXPAND);

  resetSaveToButton = new wxButton(page, wxID_ANY, "Reset Save To");
  resetSaveToButton->Bind(wxEVT_BUTTON, [this](wxCommandEvent&) { ResetSaveToEvt(); });
  AddPage(FinishPage(page, content, resetSaveToButton, MakeResetAllButton(page)), "Save To");
}

// Called once per page, so there are four such buttons. Each is kept in resetAllButtons and calls
// the same ResetAllEvt.
wxButton* SettingsPanel::MakeResetAllButton(wxWindow* page) {
  auto* button = new wxButton(page, wxID_ANY, "Reset All");
  button->Bind(wxEVT_BUTTON, [this](wxCommandEvent&) { ResetAllEvt(); });
  resetAllButtons.push_back(button);
  return button;
}

// ---------------------------------------------------------------------------------------------------------
// Loading.

void SettingsPanel::setupOptionsPanel() {
  // The settings load the record and the fields, rebuild the example, and hand back to LoadControls.
  settings().setupOptionsPanel();
}

// The resets remove their keys and load the settings again, which brings the controls along.
void SettingsPanel::ResetRawOptionsEvt() { settings().ResetRawOptionsEvt(); }
// Each of these only forwards. The settings reload afterwards, and mSettingsLoadedHandler then
// brings the controls up to date.
void SettingsPanel::ResetDngOptionsEvt() { settings().ResetDngOptionsEvt(); }
void SettingsPanel::ResetFileNamingEvt() { settings().ResetFileNamingEvt(); }
void SettingsPanel::ResetSaveToEvt() { settings().ResetSaveToEvt(); }
void SettingsPanel::ResetAllEvt() { settings().ResetAllEvt(); }

// Copies the settings into the controls. SetValue, SetSelection and ChangeValue send no change
// events, so loading never writes back into the defaults. Every control pointer must already
// exist.
void SettingsPanel::LoadControls() {
  ConversionSettings& s = settings();
  const TalvorenConversionOptionsObject& o = s.mConversionOptions;

  // Raw processing.
  SelectIndex(rawProcessPopupMenu, o.mRawProcessType);
  // Check boxes and popups are set unconditionally, because setting them does not disturb typing.
  combinePixelShiftCheckbox->SetValue(o.mCombinePixelShift);
  SelectIndex(sharpeningPopupMenu, o.mSharpeningLevel);
  disableLightroomSharpeningCheckbox->SetValue(o.mDisableLightroomSharpening);
  SelectIndex(dngBaselineSharpnessPopupMenu, o.mBaselineSharpnessFlag);
  SelectIndex(luminanceNoiseReductionPopupMenu, o.mLuminanceNoiseReductionLevel);
  disableLightroomLuminanceNRCheckbox->SetValue(o.mDisableLightroomLuminanceNR);
  SelectIndex(colorNoiseReductionPopupMenu, o.mColorNoiseReductionLevel);
  disableLightroomColorNRCheckbox->SetValue(o.mDisableLightroomColorNR);
  SelectIndex(dngBaselineNoisePopupMenu, o.mBaselineNoiseFlag);
  SelectIndex(lensCorrectionsPopupMenu, o.mLensCorrectionsType);
  lensDistortionCheckbox->SetValue(o.mUseLensDistortionCorrection);
  lensChromaticAberrationCheckbox->SetValue(o.mUseLensChromaticAberrationCorrection);
  lensVignettingCheckbox->SetValue(o.mUseLensVignettingCorrection);

  // Camera profile and compression (the loaded tag: none selected for an unknown older depth).
  SelectTag(cameraProfilePopup, o.mCameraProfileType);
  // Read from the settings' own tag, because the options hold only the derived bit depth and
  // compression type, not the popup choice.
  SelectTag(compressionPopup, s.mCompressionPopupTag);

  // Previews and the DNG check boxes; the texts are enabled by their check boxes.
  SelectIndex(previewSizePopup, o.mPreviewSize);
  SelectIndex(previewQualityPopup, o.mPreviewQuality);
  preserveOriginalFileDate->SetValue(o.mPreserveOriginalFileDate);
  lockDngCheckbox->SetValue(o.mLockOutputFile);
  exifCheckbox->SetValue(o.mPreserveExif);
  overwriteMakeCheckbox->SetValue(o.mOverwriteMake);
  overwriteModelCheckbox->SetValue(o.mOverwriteModel);
  makernoteCheckbox->SetValue(o.mPreserveMakernote);
  translateFilmSimCheckbox->SetValue(o.mTranslateFilmSimulationToCameraProfile);
  iptcXmpCheckbox->SetValue(o.mPreserveIptcXmp);
  acrSettingsCheckbox->SetValue(o.mPreserveAdobeCameraRawSettings);
  xmpKeywordsCheckbox->SetValue(o.mAppendXmpKeywords);
  // Each text field's enabled state follows its check box's stored flag, the same rule the check
  // box actions apply.
  makeText->Enable(o.mOverwriteMake);
  modelText->Enable(o.mOverwriteModel);
  xmpKeywordsText->Enable(o.mAppendXmpKeywords);

  // Keywords, make and model.
  ShowText(xmpKeywordsText, o.mKeywords);
  ShowText(makeText, o.mMake);
  ShowText(modelText, o.mModel);

  // Naming.
  fileNamePart1->ChangeValue(s.mFileNamePart1);
  fileNamePart2->ChangeValue(s.mFileNamePart2);
  fileNamePart3->ChangeValue(s.mFileNamePart3);
  fileNamePart4->ChangeValue(s.mFileNamePart4);
  SelectIndex(fileNameCasePopup, s.mCaseFormat);
  SelectIndex(fileNameExtPopup, s.mExtFormat);
  SelectIndex(dateFormatPopup, s.mDateFormat);
  SelectIndex(dateSeparatorPopup, s.mSeparatorFormat);
  // Only the increment is shown here. The start field is refreshed by ShowExample, each time the
  // example is rebuilt.
  ShowText(sequenceIncrementText, wxString::Format("%d", s.mSequenceIncrement));
  SelectIndex(sequenceDigitsPopup, s.mSequenceDigits);
  // Called directly as well, so the example matches the settings even when no example change
  // follows this load.
  ShowExample();

  // Save to and open with.
  saveToLocationMatrix->SetSelection(s.mSaveToLocation == 1   ? kSaveToSubfolderWithOriginalRadio
                                     : s.mSaveToLocation == 2 ? kSaveToFolderRadio
                                                              : kSaveToOriginalRadio);
  // Location 1 maps to the subfolder radio and 2 to the folder radio; any other value shows
  // "beside the original" and is treated as 0 here.
  EnableSaveToControls(s.mSaveToLocation);
  ShowText(saveToSubfolderNameText, s.mSaveToSubfolderName);
  ShowText(saveToFolderPathText, s.mSaveToFolderPath);
  preserveSubfoldersCheckbox->SetValue(s.mPreserveSubfolders);
  openWithEnabledCheckbox->SetValue(s.mOpenWithApp);
  // The path field and the Choose button follow the open-with check box, as in OnOpenWithChange.
  openWithAppPathText->Enable(s.mOpenWithApp);
  selectOpenWithAppButton->Enable(s.mOpenWithApp);
  ShowText(openWithAppPathText, s.mOpenWithAppPath);
}

// Location 1 enables only the subfolder name. Location 2 enables the folder path, its chooser and
// the subfolder check box. Location 0, or any other value, disables all four.
void SettingsPanel::EnableSaveToControls(int32_t location) {
  saveToSubfolderNameText->Enable(location == 1);
  saveToFolderPathText->Enable(location == 2);
  selectSaveToFolderButton->Enable(location == 2);
  preserveSubfoldersCheckbox->Enable(location == 2);
}

// The panel builds no name itself; the result arrives through mExampleChangedHandler.
void SettingsPanel::updateFileNameExampleText() {
  // The settings rebuild it and hand back to ShowExample.
  settings().updateFileNameExampleText();
}

// Runs after each rebuild of the example. The sequence start is shown here as well, since it comes
// back with the example.
void SettingsPanel::ShowExample() {
  const ConversionSettings& s = settings();
  fileNameExampleText->SetLabelText(s.mFileNameExampleText);
  // ShowText leaves the field alone when it already matches, so a commit made while typing does
  // not move the insertion point.
  ShowText(sequenceStartText, wxString::Format("%d", s.mSequenceStartText));
}

// ---------------------------------------------------------------------------------------------------------
// Actions: the control, then the key, then the field.

void SettingsPanel::StoreIndex(wxChoice* popup, const char* key, int32_t* field) {
  // An empty popup stores −1 in the defaults and in the field, and SelectIndex later shows −1 as
  // nothing selected.
  const int32_t index = popup->GetSelection();  // wxNOT_FOUND is -1
  defaults().setInteger(index, key);
  *field = index;
}

void SettingsPanel::StoreState(wxCheckBox* box, const char* key, bool* field) {
  const bool on = box->IsChecked();
  defaults().setBool(on, key);
  *field = on;
}

// The same store as the one behind the Return and the scheduled commits, so all three ways write
// the same key and field.
void SettingsPanel::StoreText(wxTextCtrl* text, const char* key, wxString* field) {
  const wxString value = text->GetValue();
  defaults().setString(value, key);
  *field = value;
}

// The key strings tie each control to its stored default. The text-field keys appear again in
// checkKeyDown, and both places must stay identical or the two commit paths write different
// entries.
void SettingsPanel::OnChooseRawProcess() {
  StoreIndex(rawProcessPopupMenu, "rawOptions_rawProcessType", &options().mRawProcessType);
}
void SettingsPanel::OnCombinePixelShift() {
  StoreState(combinePixelShiftCheckbox, "rawOptions_combinePixelShift", &options().mCombinePixelShift);
}
void SettingsPanel::OnChooseSharpening() {
  StoreIndex(sharpeningPopupMenu, "rawOptions_sharpeningLevel", &options().mSharpeningLevel);
}
void SettingsPanel::OnDisableLightroomSharpening() {
  StoreState(disableLightroomSharpeningCheckbox, "rawOptions_disableLightroomSharpening",
             &options().mDisableLightroomSharpening);
}
void SettingsPanel::OnChooseBaselineSharpness() {
  StoreIndex(dngBaselineSharpnessPopupMenu, "rawOptions_baselineSharpnessFlag", &options().mBaselineSharpnessFlag);
}
void SettingsPanel::OnChooseLuminanceNoiseReduction() {
  StoreIndex(luminanceNoiseReductionPopupMenu, "rawOptions_luminanceNoiseReductionLevel",
             &options().mLuminanceNoiseReductionLevel);
}
void SettingsPanel::OnDisableLightroomLuminanceNR() {
  StoreState(disableLightroomLuminanceNRCheckbox, "rawOptions_disableLightroomLuminanceNR",
             &options().mDisableLightroomLuminanceNR);
}
void SettingsPanel::OnChooseColorNoiseReduction() {
  StoreIndex(colorNoiseReductionPopupMenu, "rawOptions_colorNoiseReductionLevel",
             &options().mColorNoiseReductionLevel);
}
void SettingsPanel::OnDisableLightroomColorNR() {
  StoreState(disableLightroomColorNRCheckbox, "rawOptions_disableLightroomColorNR",
             &options().mDisableLightroomColorNR);
}
void SettingsPanel::OnChooseBaselineNoise() {
  StoreIndex(dngBaselineNoisePopupMenu, "rawOptions_baselineNoiseFlag", &options().mBaselineNoiseFlag);
}
void SettingsPanel::OnChooseLensCorrections() {
  StoreIndex(lensCorrectionsPopupMenu, "rawOptions_lensCorrectionsType", &options().mLensCorrectionsType);
}
void SettingsPanel::OnLensDistortionChange() {
  StoreState(lensDistortionCheckbox, "rawOptions_useLensDistortionCorrection",
             &options().mUseLensDistortionCorrection);
}
void SettingsPanel::OnLensChromaticAberrationChange() {
  StoreState(lensChromaticAberrationCheckbox, "rawOptions_useLensChromaticAberrationCorrection",
             &options().mUseLensChromaticAberrationCorrection);
}
void SettingsPanel::OnLensVignettingChange() {
  StoreState(lensVignettingCheckbox, "rawOptions_useLensVignettingCorrection",
             &options().mUseLensVignettingCorrection);
}

void SettingsPanel::OnDngCameraProfileChange() {
  // The tag, not the position, goes to the defaults and the options; nothing selected stores −1.
  const int32_t tag = SelectedTag(cameraProfilePopup);
  defaults().setInteger(tag, "dngOptions_cameraProfileType");
  options().mCameraProfileType = tag;
}

// The stored value is the popup tag. The options get the bit depth and compression derived from
// it, and the settings keep the tag so that LoadControls can select it again.
void SettingsPanel::OnDngCompressionOptionChange() {
  const int32_t tag = SelectedTag(compressionPopup);
  defaults().setInteger(tag, "dngOptions_compressionOption");
  // Example: tag 90, "16-bit, lossless", sets both bitsPerSample and compressionType from a single
  // choice.
  const CompressionChoice choice = CompressionFromPopupTag(tag);
  options().mBitsPerSample = choice.bitsPerSample;
  options().mCompressionType = choice.compressionType;
  // Without this, the next LoadControls would select the previous compression again.
  settings().mCompressionPopupTag = tag;
}

void SettingsPanel::OnPreviewSizeChange() {
  StoreIndex(previewSizePopup, "dngOptions_previewSize", &options().mPreviewSize);
}
void SettingsPanel::OnPreviewQualityChange() {
  StoreIndex(previewQualityPopup, "dngOptions_previewQuality", &options().mPreviewQuality);
}
void SettingsPanel::OnPreserveOriginalFileDateChange() {
  StoreState(preserveOriginalFileDate, "dngOptions_preserveOriginalFileDate", &options().mPreserveOriginalFileDate);
}
void SettingsPanel::OnLockDngChange() {
  StoreState(lockDngCheckbox, "dngOptions_lockOutputFile", &options().mLockOutputFile);
}
void SettingsPanel::OnDngExifChange() {
  StoreState(exifCheckbox, "dngOptions_preserveExif", &options().mPreserveExif);
}
void SettingsPanel::OnDngOverwriteMakeChange() {
  StoreState(overwriteMakeCheckbox, "dngOptions_overwriteMake", &options().mOverwriteMake);
  // The field follows its check box at once; its text is kept and stored even while it is
  // disabled.
  makeText->Enable(options().mOverwriteMake);
}
// Reached by Return. Typing in the field reaches the same store through checkKeyDown.
void SettingsPanel::OnDngMakeTextChange() { StoreText(makeText, "dngOptions_make", &options().mMake); }
void SettingsPanel::OnDngOverwriteModelChange() {
  StoreState(overwriteModelCheckbox, "dngOptions_overwriteModel", &options().mOverwriteModel);
  modelText->Enable(options().mOverwriteModel);
}
void SettingsPanel::OnDngModelTextChange() { StoreText(modelText, "dngOptions_model", &options().mModel); }
void SettingsPanel::OnDngMakernoteChange() {
  StoreState(makernoteCheckbox, "dngOptions_preserveMakernote", &options().mPreserveMakernote);
}
void SettingsPanel::OnDngTranslateFilmSimChange() {
  StoreState(translateFilmSimCheckbox, "dngOptions_translateFilmSimulationToCameraProfile",
             &options().mTranslateFilmSimulationToCameraProfile);
}
void SettingsPanel::OnDngIptcXmpChange() {
  StoreState(iptcXmpCheckbox, "dngOptions_preserveIptcXmp", &options().mPreserveIptcXmp);
}
void SettingsPanel::OnAcrSettingsChange() {
  StoreState(acrSettingsCheckbox, "dngOptions_preserveAdobeCameraRawSettings",
             &options().mPreserveAdobeCameraRawSettings);
}
void SettingsPanel::OnDngXmpKeywordsChange() {
  StoreState(xmpKeywordsCheckbox, "dngOptions_appendKeywords", &options().mAppendXmpKeywords);
  xmpKeywordsText->Enable(options().mAppendXmpKeywords);
}
void SettingsPanel::OnKeywordsTextChange() {
  StoreText(xmpKeywordsText, "dngOptions_xmpKeywords", &options().mKeywords);
}

// Naming: each action is followed by a new example.

void SettingsPanel::CommitNamePart(wxComboBox* box, const char* key, wxString* field) {
  // Whatever is in the box, a suggestion or free text, is stored as it stands, empty included.
  const wxString value = box->GetValue();
  defaults().setString(value, key);
  *field = value;
}

// Each part's action stores first and rebuilds the example after, so the example always reflects
// the new part.
void SettingsPanel::OnFileNamePart1Selection() {
  CommitNamePart(fileNamePart1, "fileNameOptions_part1", &settings().mFileNamePart1);
  updateFileNameExampleText();
}
void SettingsPanel::OnFileNamePart2Selection() {
  CommitNamePart(fileNamePart2, "fileNameOptions_part2", &settings().mFileNamePart2);
  updateFileNameExampleText();
}
void SettingsPanel::OnFileNamePart3Selection() {
  CommitNamePart(fileNamePart3, "fileNameOptions_part3", &settings().mFileNamePart3);
  updateFileNameExampleText();
}
void SettingsPanel::OnFileNamePart4Selection() {
  CommitNamePart(fileNamePart4, "fileNameOptions_part4", &settings().mFileNamePart4);
  updateFileNameExampleText();
}
void SettingsPanel::OnFileNameCaseChange() {
  StoreIndex(fileNameCasePopup, "fileNameOptions_caseFormat", &settings().mCaseFormat);
  updateFileNameExampleText();
}
void SettingsPanel::OnFileNameExtChange() {
  StoreIndex(fileNameExtPopup, "fileNameOptions_extFormat", &settings().mExtFormat);
  updateFileNameExampleText();
}
void SettingsPanel::OnFileNameDateFormatChange() {
  StoreIndex(dateFormatPopup, "fileNameOptions_dateFormat", &settings().mDateFormat);
  updateFileNameExampleText();
}
void SettingsPanel::OnFileNameDateSeparatorChange() {
  StoreIndex(dateSeparatorPopup, "fileNameOptions_separatorFormat", &settings().mSeparatorFormat);
  updateFileNameExampleText();
}
void SettingsPanel::OnFileNameSequenceDigitsChange() {
  StoreIndex(sequenceDigitsPopup, "fileNameOptions_sequenceDigits", &settings().mSequenceDigits);
  updateFileNameExampleText();
}

// The two sequence fields commit as the key-down path does, so that a start below 0 or an increment below 1
// never reaches the settings by either way.
void SettingsPanel::OnFileNameSequenceStartChange() {
  // Return in the start field; typing takes the same commit through checkKeyDown.
  CommitSequenceStart();
  updateFileNameExampleText();
}
void SettingsPanel::OnFileNameSequenceIncrementChange() {
  CommitSequenceIncrement();
  updateFileNameExampleText();
}

// Out-of-range input is corrected in the field as well as in the value. Examples: "-5" and "abc"
// both become "0", "12x" stores 12, and "00" is shown as "0".
void SettingsPanel::CommitSequenceStart() {
  int32_t value = FieldIntegerValue(sequenceStartText->GetValue());
  // A start of 0 also takes this branch, which only normalises text such as "00"; ShowText does
  // nothing when the field already reads "0".
  if (value <= 0) {
    // Rewriting the text sends no wxEVT_TEXT, because ShowText uses ChangeValue, so no second
    // commit is scheduled.
    ShowText(sequenceStartText, "0");
    value = 0;
  }
  // Stores it under its key on the job-data queue.
  mShell.jobQueue().setSequenceStart(value);
}

// Values of 0 and below become 1 and the field is rewritten. Examples: "0" and "-3" store 1, "7"
// stores 7, and "99999999999" stores 2147483647.
void SettingsPanel::CommitSequenceIncrement() {
  int32_t value = FieldIntegerValue(sequenceIncrementText->GetValue());
  if (value <= 0) {
    value = 1;
    ShowText(sequenceIncrementText, "1");
  }
  // The value goes to three places: the settings, the defaults, and the queue's copy.
  settings().mSequenceIncrement = value;
  defaults().setInteger(value, "fileNameOptions_sequenceIncrement");
  // The queue advances the number by its own copy of the increment.
  JobQueue& queue = mShell.jobQueue();
  // The queue's current start is passed back unchanged, so only the increment changes there.
  queue.loadSequenceSettings(queue.sequenceStart(), value);
}

// CallAfter runs the commit on a later pass of the event loop, after the control has finished
// handling its change; a commit that rewrites the text therefore does not interfere with the
// control's own update.
void SettingsPanel::ScheduleCommit(wxWindow* field) {
  // After the field has finished its own handling of the change: the commit may rewrite the field's text.
  CallAfter([this, field] { checkKeyDown(field); });
}

// Widening to wxWindow lets the same dispatch compare text fields and combo boxes by identity.
void SettingsPanel::checkKeyDown(wxTextCtrl* field) { checkKeyDown(static_cast<wxWindow*>(field)); }

// Chooses the store by which field changed. A field not in the list commits nothing, but the
// example is still rebuilt.
void SettingsPanel::checkKeyDown(wxWindow* field) {
  ConversionSettings& s = settings();
  // A null field commits nothing and only rebuilds the example.
  if (field == nullptr) {
    // nothing to commit
  } else if (field == modelText) {
    StoreText(modelText, "dngOptions_model", &s.mConversionOptions.mModel);
  } else if (field == makeText) {
    StoreText(makeText, "dngOptions_make", &s.mConversionOptions.mMake);
  } else if (field == xmpKeywordsText) {
    StoreText(xmpKeywordsText, "dngOptions_xmpKeywords", &s.mConversionOptions.mKeywords);
  } else if (field == fileNamePart1) {
    CommitNamePart(fileNamePart1, "fileNameOptions_part1", &s.mFileNamePart1);
  } else if (field == fileNamePart2) {
    CommitNamePart(fileNamePart2, "fileNameOptions_part2", &s.mFileNamePart2);
  } else if (field == fileNamePart3) {
    CommitNamePart(fileNamePart3, "fileNameOptions_part3", &s.mFileNamePart3);
  } else if (field == fileNamePart4) {
    CommitNamePart(fileNamePart4, "fileNameOptions_part4", &s.mFileNamePart4);
  } else if (field == sequenceStartText) {
    CommitSequenceStart();
  } else if (field == sequenceIncrementText) {
    CommitSequenceIncrement();
  } else if (field == saveToSubfolderNameText) {
    StoreText(saveToSubfolderNameText, "saveToOptions_saveToSubfolderName", &s.mSaveToSubfolderName);
  }
  // Runs after every commit, even for make, model or keywords, which take no part in the file
  // name.
  updateFileNameExampleText();
}

// Save to and open with.

void SettingsPanel::OnSelectSaveToFolder() {
  // Positions 0, 1 and 2 are the three radio rows.
  const int row = saveToLocationMatrix->GetSelection();
  // Rows 1 and 2 are kept. Row 0 and any other value, wxNOT_FOUND included, become 0, "beside the
  // original", so only 0, 1 or 2 is ever stored.
  const int32_t location = (row == 1 || row == 2) ? row : 0;
  settings().mSaveToLocation = location;
  defaults().setInteger(location, "saveToOptions_saveToLocation");
  EnableSaveToControls(location);
}

// The chooser is window-modal. This returns at once, and the folder is applied in the callback.
void SettingsPanel::OnSelectUseFolder() {
  ChooserRequest request;
  request.chooseFolders = true;
  request.prompt = "Select Folder";
  // Only an existing folder is offered as the start; otherwise the dialog opens at its default
  // location.
  if (wxDirExists(settings().mSaveToFolderPath)) request.startFolder = settings().mSaveToFolderPath;
  // The callback runs only after the sheet has closed.
  mChooser(mShell.mainWindow(), request, [this](bool ok, const wxString& path) {
    // An empty path with OK is treated like Cancel.
    if (!ok || path.empty()) return;  // cancel changes nothing
    saveToFolderPathText->ChangeValue(path);
    saveToFolderPathText->SetToolTip(path);
    // The field, its tool tip, the settings and the defaults all take the same path, so the full
    // path can be read even when the field is too narrow to show it.
    settings().mSaveToFolderPath = path;
    defaults().setString(path, "saveToOptions_folderPath");
  });
}

void SettingsPanel::OnPreserveSubfoldersChange() {
  StoreState(preserveSubfoldersCheckbox, "saveToOptions_preserveSubfolders", &settings().mPreserveSubfolders);
}

// The flag is written to both the settings and the conversion options, so both copies stay equal.
void SettingsPanel::OnOpenWithChange() {
  const bool on = openWithEnabledCheckbox->IsChecked();
  settings().mOpenWithApp = on;
  defaults().setBool(on, "saveToOptions_openWithApp");
  // The conversion options carry their own copy of the flag; without this line the two copies
  // would disagree.
  settings().mConversionOptions.mOpenWithApp = on;
  openWithAppPathText->Enable(on);
  selectOpenWithAppButton->Enable(on);
}

// The start folder is /usr/bin, or the dialog's default location when that folder is missing.
void SettingsPanel::OnSelectOpenWithApp() {
  ChooserRequest request;
  request.chooseFolders = false;
  request.prompt = "Select Application";
  request.startFolder = ApplicationsFolder();
  mChooser(mShell.mainWindow(), request, [this](bool ok, const wxString& path) {
    if (!ok || path.empty()) return;
    // The chooser cannot limit itself to programs here, so a file that cannot be run is turned away.
    // The same test as the opening after a save: a regular file that this process may execute.
    if (!IsExecutableFile(std::string(path.fn_str()))) {
      // A rejected file changes nothing: the field, the defaults and both stored paths keep their
      // previous values.
      mShell.showAlertSheet({AppAlert::kWarning, "Not an Application",
                             "The chosen file cannot be run as a program. Choose a program file to open the "
                             "converted images with.",
                             {"OK"}});
      return;
    }
    // Only a file that passed the test reaches here. Its path goes to the field, the defaults and
    // both copies in the settings and options.
    openWithAppPathText->ChangeValue(path);
    openWithAppPathText->SetToolTip(path);
    defaults().setString(path, "saveToOptions_openWithAppPath");
    settings().mOpenWithAppPath = path;
    settings().mConversionOptions.mOpenWithAppPath = path;
  });
}

// ---------------------------------------------------------------------------------------------------------
// Processing toggles.

void SettingsPanel::ReduceProcessorUseEvt(wxMenuItem* item) {
  // A toggle driven by the stored flag, not by the menu item. The item may be null, and its check
  // mark only mirrors the new value.
  if (defaults().boolForKey(kReduceProcessorUseKey)) {
    // Turning the option off shows no alert.
    if (item != nullptr) item->Check(false);
    defaults().setBool(false, kReduceProcessorUseKey);
    // Full processor use takes effect without a relaunch.
    SetReduceProcessorUse(false);
    return;
  }
  // The new value is stored before the processors are limited, so the defaults and the running
  // limit agree.
  if (item != nullptr) item->Check(true);
  defaults().setBool(true, kReduceProcessorUseKey);
  // Every stage that starts from now on counts half the processors, in running jobs too.
  SetReduceProcessorUse(true);
  // The explanation is shown only when the option is switched on.
  mShell.showAlertSheet(InformationalAlert(
      "Reduce Processor Utilization",
      "This option will slow processing times significantly, but will allow your system to remain more "
      "responsive while running large batch jobs which may take a long time to complete. After completing work "
      "in other software you can switch this option off to return to full speed operation."));
}

// Like ReduceProcessorUseEvt, the stored flag decides the direction and a null item is allowed.
// Here both directions show an alert, because neither change takes effect before a relaunch.
void SettingsPanel::BatchOneByOneEvt(wxMenuItem* item) {
  // The worker count is decided at launch only: the change takes effect after a relaunch.
  if (defaults().boolForKey(kBatchImagesOneByOneKey)) {
    if (item != nullptr) item->Check(false);
    defaults().setBool(false, kBatchImagesOneByOneKey);
    // Switching off: the alert repeats the relaunch notice and says that images will again be
    // loaded and saved asynchronously.
    mShell.showAlertSheet(InformationalAlert(
        "Batch Images Across All Processors",
        wxString(kRelaunchText) + "\n\nMultiple images will now be loaded and saved asynchronously."));
    return;
  }
  // Switching on stores true and then explains the slower one-by-one mode.
  if (item != nullptr) item->Check(true);
  defaults().setBool(true, kBatchImagesOneByOneKey);
  // The relaunch notice comes first, followed by the trade-offs of one-by-one processing.
  mShell.showAlertSheet(InformationalAlert(
      "Batch Images One by One",
      wxString(kRelaunchText) +
          "\n\nThis option may slow processing times, but should allow your system to remain more responsive "
          "while processing multiple images, especially for disk access. With this option enabled images will be "
          "processed singly, one after another, rather than having multiple images process simultaneously across "
          "available processor cores. Each image will still take full advantage of multiple cores for "
          "processing, but multiple images will no longer be loaded or saved asynchronously."));
}
