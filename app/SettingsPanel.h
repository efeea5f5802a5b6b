// The settings panel: the tabs of conversion, naming and save-to controls. Each control writes its setting
// and the current option record at once; loading and resets put the settings back into the controls.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include <wx/button.h>
#include <wx/checkbox.h>
#include <wx/choice.h>
#include <wx/combobox.h>
#include <wx/menuitem.h>
#include <wx/notebook.h>
#include <wx/radiobox.h>
#include <wx/stattext.h>
#include <wx/textctrl.h>

class AppShell;
class ConversionSettings;
class UserDefaults;
struct TalvorenConversionOptionsObject;

// What a chooser sheet asks for: a folder (folders only, new folders allowed) or a file, with its prompt
// and the folder it starts in (empty: the chooser's own choice).
struct ChooserRequest {
  bool chooseFolders = false;
  wxString prompt;
  wxString startFolder;
};

// Shows a chooser as a sheet on `parent` (may be null) and calls onEnd once it is put away: with true and
// the chosen path on OK, with false on cancel. Tests replace it to answer without a person.
using ChooserPresenter = std::function<void(wxWindow* parent, const ChooserRequest& request,
                                            std::function<void(bool ok, const wxString& path)> onEnd)>;

// The window's chooser: wxDirDialog or wxFileDialog, window-modal.
void ShowChooserSheet(wxWindow* parent, const ChooserRequest& request,
                      std::function<void(bool ok, const wxString& path)> onEnd);

// The folder the application chooser starts in: the system's programs folder.
wxString ApplicationsFolder();

// An integer typed into a field, read like a number field does: leading blanks, an optional sign and the
// digits up to the first other character; 0 when there are none; kept within 32 bits.
int32_t FieldIntegerValue(const wxString& text);

class SettingsPanel : public wxNotebook {
 public:
  // The cells of the save-to radio box, by row.
  static constexpr int kSaveToOriginalRadio = 0;
  static constexpr int kSaveToSubfolderWithOriginalRadio = 1;
  static constexpr int kSaveToFolderRadio = 2;

  SettingsPanel(wxWindow* parent, AppShell& shell);
  ~SettingsPanel() override;

  // Loads the settings into the option record, the naming and save-to fields and the controls. The panel
  // also follows every other load of the settings (the resets) on its own.
  void setupOptionsPanel();
  // Commits the text of the field being edited (after a key typed in the main window). The panel's own
  // fields also commit each change of their text through this, shortly after the change. Any other window
  // changes nothing.
  void checkKeyDown(wxTextCtrl* field);
  void checkKeyDown(wxWindow* field);
  // The two processing toggles of the menus. The item shows the setting; wx may already have flipped a
  // check item when its command arrives, so the stored setting tells which way the toggle goes.
  void ReduceProcessorUseEvt(wxMenuItem* item);
  void BatchOneByOneEvt(wxMenuItem* item);

  // The reset buttons: each removes its group of settings (all four groups for ResetAllEvt) so that the
  // registered defaults show through, then loads them again.
  void ResetRawOptionsEvt();
  void ResetDngOptionsEvt();
  void ResetFileNamingEvt();
  void ResetSaveToEvt();
  void ResetAllEvt();

  // Rebuilds the example name and shows it with the next sequence number.
  void updateFileNameExampleText();

  // Replaces the chooser (tests).
  void setChooserPresenter(ChooserPresenter presenter) { mChooser = std::move(presenter); }

  // The panel's size when it shows its tallest page whole. Its best size is the smallest it may be made
  // instead: as wide as the widest page, and as tall as a page that scrolls needs.
  wxSize naturalSize() const;

  // Control actions: each reads its control, writes its key and the record field at once.
  void OnChooseRawProcess();
  void OnCombinePixelShift();
  void OnChooseSharpening();
  void OnDisableLightroomSharpening();
  void OnChooseBaselineSharpness();
  void OnChooseLuminanceNoiseReduction();
  void OnDisableLightroomLuminanceNR();
  void OnChooseColorNoiseReduction();
  void OnDisableLightroomColorNR();
  void OnChooseBaselineNoise();
  void OnChooseLensCorrections();
  void OnLensDistortionChange();
  void OnLensChromaticAberrationChange();
  void OnLensVignettingChange();
  void OnDngCameraProfileChange();
  void OnDngCompressionOptionChange();
  void OnPreviewSizeChange();
  void OnPreviewQualityChange();
  void OnPreserveOriginalFileDateChange();
  void OnLockDngChange();
  void OnDngExifChange();
  void OnDngOverwriteMakeChange();
  void OnDngMakeTextChange();
  void OnDngOverwriteModelChange();
  void OnDngModelTextChange();
  void OnDngMakernoteChange();
  void OnDngTranslateFilmSimChange();
  void OnDngIptcXmpChange();
  void OnAcrSettingsChange();
  void OnDngXmpKeywordsChange();
  void OnKeywordsTextChange();
  // Naming.
  void OnFileNamePart1Selection();
  void OnFileNamePart2Selection();
  void OnFileNamePart3Selection();
  void OnFileNamePart4Selection();
  void OnFileNameCaseChange();
  void OnFileNameExtChange();
  void OnFileNameDateFormatChange();
  void OnFileNameDateSeparatorChange();
  void OnFileNameSequenceStartChange();
  void OnFileNameSequenceIncrementChange();
  void OnFileNameSequenceDigitsChange();
  // Save to and open with.
  void OnSelectSaveToFolder();
  void OnSelectUseFolder();
  void OnPreserveSubfoldersChange();
  void OnOpenWithChange();
  void OnSelectOpenWithApp();

  // Raw processing.
  wxChoice* rawProcessPopupMenu = nullptr;
  wxCheckBox* combinePixelShiftCheckbox = nullptr;
  wxChoice* sharpeningPopupMenu = nullptr;
  wxCheckBox* disableLightroomSharpeningCheckbox = nullptr;
  wxChoice* dngBaselineSharpnessPopupMenu = nullptr;
  wxChoice* luminanceNoiseReductionPopupMenu = nullptr;
  wxCheckBox* disableLightroomLuminanceNRCheckbox = nullptr;
  wxChoice* colorNoiseReductionPopupMenu = nullptr;
  wxCheckBox* disableLightroomColorNRCheckbox = nullptr;
  wxChoice* dngBaselineNoisePopupMenu = nullptr;
  wxChoice* lensCorrectionsPopupMenu = nullptr;
  wxCheckBox* lensDistortionCheckbox = nullptr;
  wxCheckBox* lensChromaticAberrationCheckbox = nullptr;
  wxCheckBox* lensVignettingCheckbox = nullptr;

  // DNG output and metadata. The two tagged popups keep each item's tag as its client data.
  wxChoice* cameraProfilePopup = nullptr;
  wxChoice* compressionPopup = nullptr;
  wxCheckBox* preserveOriginalFileDate = nullptr;
  wxCheckBox* lockDngCheckbox = nullptr;
  wxCheckBox* exifCheckbox = nullptr;
  wxCheckBox* overwriteMakeCheckbox = nullptr;
  wxTextCtrl* makeText = nullptr;
  wxCheckBox* overwriteModelCheckbox = nullptr;
  wxTextCtrl* modelText = nullptr;
  wxCheckBox* makernoteCheckbox = nullptr;
  wxCheckBox* translateFilmSimCheckbox = nullptr;
  wxCheckBox* iptcXmpCheckbox = nullptr;
  wxCheckBox* acrSettingsCheckbox = nullptr;
  wxCheckBox* xmpKeywordsCheckbox = nullptr;
  wxTextCtrl* xmpKeywordsText = nullptr;
  wxChoice* previewSizePopup = nullptr;
  wxChoice* previewQualityPopup = nullptr;

  // Output naming.
  wxComboBox* fileNamePart1 = nullptr;
  wxComboBox* fileNamePart2 = nullptr;
  wxComboBox* fileNamePart3 = nullptr;
  wxComboBox* fileNamePart4 = nullptr;
  wxChoice* fileNameCasePopup = nullptr;
  wxChoice* fileNameExtPopup = nullptr;
  wxChoice* dateFormatPopup = nullptr;
  wxChoice* dateSeparatorPopup = nullptr;
  wxTextCtrl* sequenceStartText = nullptr;
  wxTextCtrl* sequenceIncrementText = nullptr;
  wxChoice* sequenceDigitsPopup = nullptr;
  wxStaticText* fileNameExampleText = nullptr;

  // Save to and open with.
  wxRadioBox* saveToLocationMatrix = nullptr;
  wxTextCtrl* saveToSubfolderNameText = nullptr;
  wxTextCtrl* saveToFolderPathText = nullptr;
  wxButton* selectSaveToFolderButton = nullptr;
  wxCheckBox* preserveSubfoldersCheckbox = nullptr;
  wxCheckBox* openWithEnabledCheckbox = nullptr;
  wxTextCtrl* openWithAppPathText = nullptr;
  wxButton* selectOpenWithAppButton = nullptr;

  // The reset buttons: one for each page's group, and "Reset All" on every page.
  wxButton* resetRawOptionsButton = nullptr;
  wxButton* resetDngOptionsButton = nullptr;
  wxButton* resetFileNamingButton = nullptr;
  wxButton* resetSaveToButton = nullptr;
  std::vector<wxButton*> resetAllButtons;

 protected:
  wxSize DoGetBestSize() const override;

 private:
  // The largest of the pages' sizes, each given by `pageSize`, as the panel's size.
  wxSize SizeFromPages(wxSize (*pageSize)(const wxWindow* page)) const;
  void BuildRawPage();
  void BuildDngPage();
  void BuildNamingPage();
  void BuildSaveToPage();
  wxButton* MakeResetAllButton(wxWindow* page);

  // Puts the record and the naming and save-to fields into the controls.
  void LoadControls();
  // Shows the example name and the next sequence number.
  void ShowExample();
  void EnableSaveToControls(int32_t location);

  void StoreIndex(wxChoice* popup, const char* key, int32_t* field);
  void StoreState(wxCheckBox* box, const char* key, bool* field);
  void StoreText(wxTextCtrl* text, const char* key, wxString* field);
  void CommitNamePart(wxComboBox* box, const char* key, wxString* field);
  void CommitSequenceStart();
  void CommitSequenceIncrement();
  // Commits a field of the panel after a change of its text, once the change has been handled.
  void ScheduleCommit(wxWindow* field);

  ConversionSettings& settings();
  UserDefaults& defaults();
  TalvorenConversionOptionsObject& options();

  AppShell& mShell;
  ChooserPresenter mChooser;
};
