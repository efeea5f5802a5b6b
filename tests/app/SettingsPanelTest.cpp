// The settings panel's controls: every action writes its key and the record at once, loading puts stored
// values into the controls (with the compression popup's two mappings), and the enabling rules.
#include "app/SettingsPanel.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>

#include <wx/app.h>
#include <wx/frame.h>

#include "AppTestShell.h"
#include "jobs/FileIntake.h"

namespace {

using apptest::AppTestShell;
using apptest::ChooseComboText;
using apptest::ChooseIndex;
using apptest::ChooseRadio;
using apptest::ChooseTag;
using apptest::Click;
using apptest::EnterText;
using apptest::SelectedTag;
using O = TalvorenConversionOptionsObject;

// Each test gets its own shell, frame and panel, so values written by one test never reach the
// next; the panel is reached through the raw pointers below and is never deleted on its own.
class SettingsPanelTest : public ::testing::Test {
 protected:
  // The shell is built first because the panel keeps a reference to it, and setupOptionsPanel runs
  // once so every control starts from the stored or registered values before a test acts.
  void SetUp() override {
    shell = std::make_unique<AppTestShell>();
    frame = new wxFrame(nullptr, wxID_ANY, "settings");
    shell->setMainWindow(frame);
    panel = new SettingsPanel(frame, *shell);
    panel->setupOptionsPanel();
  }
  // Deleting the frame also destroys the panel as its child window, so this runs before the shell
  // is reset and the panel never outlives the shell it refers to.
  void TearDown() override {
    delete frame;
    shell.reset();
  }

  ConversionSettings& settings() { return shell->conversionSettings(); }
  // The record is the options object held inside the conversion settings, so reading it here
  // always shows what the panel's handlers last wrote.
  O& record() { return settings().mConversionOptions; }
  UserDefaults& defaults() { return shell->userDefaults(); }

  // Owned here, unlike the frame and panel, which belong to the window hierarchy and go with the
  // frame in TearDown.
  std::unique_ptr<AppTestShell> shell;
  wxFrame* frame = nullptr;
  SettingsPanel* panel = nullptr;
};

// Both overloads turn a value into text so every table row can compare a single string, whatever
// the field's type; for example 11 becomes "11".
wxString Text(int value) { return wxString::Format("%d", value); }
// Booleans become "1" or "0", matching how the rows spell stored and expected booleans.
wxString Text(bool value) { return value ? "1" : "0"; }

// What a new launch reads under a key, as text.
wxString StoredText(const UserDefaults& d, const char* key, DefaultsType type) {
  // kInteger narrows the stored integer to int before formatting; any other type, kString
  // included, is read as a string.
  switch (type) {
    case DefaultsType::kInteger: return Text(static_cast<int>(d.integerForKey(key)));
    case DefaultsType::kBool: return Text(d.boolForKey(key));
    default: return d.stringForKey(key);
  }
}

// One row per control: act drives the control as a user would, key and type say where and how the
// value is stored, and field reads the value back from memory for comparison with fieldValue.
struct ControlCase {
  const char* name;
  std::function<void(SettingsPanel&)> act;
  const char* key;
  DefaultsType type;
  wxString stored;                                      // what the key holds afterwards
  std::function<wxString(ConversionSettings&)> field;   // the record's or the settings' field, as text
  // The expected text of field after act, which is not always the same as stored, as the
  // compression and open-with rows show.
  wxString fieldValue;
};

// Short aliases that keep each row of the table on as few lines as possible.
constexpr DefaultsType kInt = DefaultsType::kInteger;
constexpr DefaultsType kBool = DefaultsType::kBool;
constexpr DefaultsType kStr = DefaultsType::kString;

// Every value differs from the registered default, so each row proves a write.
std::vector<ControlCase> ControlCases() {
  using P = SettingsPanel;
  // Takes any member pointer into the options object and returns a reader that formats that member
  // through Text, so one helper serves both int and bool members.
  auto rec = [](auto member) {
    return [member](ConversionSettings& s) { return Text(s.mConversionOptions.*member); };
  };
  // For string members of the options object, which need no formatting and are returned as they
  // are.
  auto recText = [](wxString O::*member) { return [member](ConversionSettings& s) { return s.mConversionOptions.*member; }; };
  // Same as rec but for members of the conversion settings themselves, used by the file-naming and
  // save-to rows.
  auto set = [](auto member) { return [member](ConversionSettings& s) { return Text(s.*member); }; };
  // String members of the conversion settings, returned without formatting.
  auto setText = [](wxString ConversionSettings::*member) { return [member](ConversionSettings& s) { return s.*member; }; };
  // Rows follow the panel's pages in order: raw options, output-file options, file naming, then
  // save-to; the model row uses a non-ASCII value so a UTF-8 round trip through the stored file is
  // also covered.
  return {
      {"raw process", [](P& p) { ChooseIndex(p.rawProcessPopupMenu, 1); }, "rawOptions_rawProcessType", kInt, "1",
       rec(&O::mRawProcessType), "1"},
      {"combine pixel shift", [](P& p) { Click(p.combinePixelShiftCheckbox, false); }, "rawOptions_combinePixelShift",
       kBool, "0", rec(&O::mCombinePixelShift), "0"},
      {"sharpening", [](P& p) { ChooseIndex(p.sharpeningPopupMenu, 3); }, "rawOptions_sharpeningLevel", kInt, "3",
       rec(&O::mSharpeningLevel), "3"},
      {"lightroom sharpening", [](P& p) { Click(p.disableLightroomSharpeningCheckbox, false); },
       "rawOptions_disableLightroomSharpening", kBool, "0", rec(&O::mDisableLightroomSharpening), "0"},
      {"baseline sharpness", [](P& p) { ChooseIndex(p.dngBaselineSharpnessPopupMenu, 4); },
       "rawOptions_baselineSharpnessFlag", kInt, "4", rec(&O::mBaselineSharpnessFlag), "4"},
      {"luminance noise", [](P& p) { ChooseIndex(p.luminanceNoiseReductionPopupMenu, 2); },
       "rawOptions_luminanceNoiseReductionLevel", kInt, "2", rec(&O::mLuminanceNoiseReductionLevel), "2"},
      {"lightroom luminance", [](P& p) { Click(p.disableLightroomLuminanceNRCheckbox, false); },
       "rawOptions_disableLightroomLuminanceNR", kBool, "0", rec(&O::mDisableLightroomLuminanceNR), "0"},
      {"color noise", [](P& p) { ChooseIndex(p.colorNoiseReductionPopupMenu, 4); },
       "rawOptions_colorNoiseReductionLevel", kInt, "4", rec(&O::mColorNoiseReductionLevel), "4"},
      {"lightroom color", [](P& p) { Click(p.disableLightroomColorNRCheckbox, false); },
       "rawOptions_disableLightroomColorNR", kBool, "0", rec(&O::mDisableLightroomColorNR), "0"},
      {"baseline noise", [](P& p) { ChooseIndex(p.dngBaselineNoisePopupMenu, 5); }, "rawOptions_baselineNoiseFlag",
       kInt, "5", rec(&O::mBaselineNoiseFlag), "5"},
      {"lens corrections", [](P& p) { ChooseIndex(p.lensCorrectionsPopupMenu, 2); }, "rawOptions_lensCorrectionsType",
       kInt, "2", rec(&O::mLensCorrectionsType), "2"},
      {"distortion", [](P& p) { Click(p.lensDistortionCheckbox, false); }, "rawOptions_useLensDistortionCorrection",
       kBool, "0", rec(&O::mUseLensDistortionCorrection), "0"},
      {"chromatic aberration", [](P& p) { Click(p.lensChromaticAberrationCheckbox, false); },
       "rawOptions_useLensChromaticAberrationCorrection", kBool, "0", rec(&O::mUseLensChromaticAberrationCorrection),
       "0"},
      {"vignetting", [](P& p) { Click(p.lensVignettingCheckbox, false); }, "rawOptions_useLensVignettingCorrection",
       kBool, "0", rec(&O::mUseLensVignettingCorrection), "0"},
      {"camera profile", [](P& p) { ChooseTag(p.cameraProfilePopup, 3); }, "dngOptions_cameraProfileType", kInt, "3",
       rec(&O::mCameraProfileType), "3"},
      {"compression", [](P& p) { ChooseTag(p.compressionPopup, 50); }, "dngOptions_compressionOption", kInt, "50",
       [](ConversionSettings& s) {
         // One tag sets two record fields, so they are joined as bits/compression; tag 50 must
         // give 8 bits and compression 3, read back as "8/3".
         return Text(s.mConversionOptions.mBitsPerSample) + "/" + Text(s.mConversionOptions.mCompressionType);
       },
       "8/3"},
      {"preview size", [](P& p) { ChooseIndex(p.previewSizePopup, 3); }, "dngOptions_previewSize", kInt, "3",
       rec(&O::mPreviewSize), "3"},
      {"preview quality", [](P& p) { ChooseIndex(p.previewQualityPopup, 2); }, "dngOptions_previewQuality", kInt, "2",
       rec(&O::mPreviewQuality), "2"},
      {"file dates", [](P& p) { Click(p.preserveOriginalFileDate, true); }, "dngOptions_preserveOriginalFileDate",
       kBool, "1", rec(&O::mPreserveOriginalFileDate), "1"},
      {"lock", [](P& p) { Click(p.lockDngCheckbox, true); }, "dngOptions_lockOutputFile", kBool, "1",
       rec(&O::mLockOutputFile), "1"},
      {"exif", [](P& p) { Click(p.exifCheckbox, false); }, "dngOptions_preserveExif", kBool, "0",
       rec(&O::mPreserveExif), "0"},
      {"overwrite make", [](P& p) { Click(p.overwriteMakeCheckbox, true); }, "dngOptions_overwriteMake", kBool, "1",
       rec(&O::mOverwriteMake), "1"},
      {"make", [](P& p) { EnterText(p.makeText, p.makeText, "Acme"); }, "dngOptions_make", kStr, "Acme",
       recText(&O::mMake), "Acme"},
      {"overwrite model", [](P& p) { Click(p.overwriteModelCheckbox, true); }, "dngOptions_overwriteModel", kBool,
       "1", rec(&O::mOverwriteModel), "1"},
      {"model", [](P& p) { EnterText(p.modelText, p.modelText, wxString::FromUTF8("X-1 \xC3\xA9")); }, "dngOptions_model", kStr,
       wxString::FromUTF8("X-1 \xC3\xA9"), recText(&O::mModel), wxString::FromUTF8("X-1 \xC3\xA9")},
      {"maker note", [](P& p) { Click(p.makernoteCheckbox, false); }, "dngOptions_preserveMakernote", kBool, "0",
       rec(&O::mPreserveMakernote), "0"},
      {"picture mode", [](P& p) { Click(p.translateFilmSimCheckbox, true); },
       "dngOptions_translateFilmSimulationToCameraProfile", kBool, "1",
       rec(&O::mTranslateFilmSimulationToCameraProfile), "1"},
      {"iptc xmp", [](P& p) { Click(p.iptcXmpCheckbox, false); }, "dngOptions_preserveIptcXmp", kBool, "0",
       rec(&O::mPreserveIptcXmp), "0"},
      {"camera raw settings", [](P& p) { Click(p.acrSettingsCheckbox, false); },
       "dngOptions_preserveAdobeCameraRawSettings", kBool, "0", rec(&O::mPreserveAdobeCameraRawSettings), "0"},
      {"append keywords", [](P& p) { Click(p.xmpKeywordsCheckbox, true); }, "dngOptions_appendKeywords", kBool, "1",
       rec(&O::mAppendXmpKeywords), "1"},
      {"keywords", [](P& p) { EnterText(p.xmpKeywordsText, p.xmpKeywordsText, "bird, heron"); },
       "dngOptions_xmpKeywords", kStr, "bird, heron", recText(&O::mKeywords), "bird, heron"},
      {"name part 1", [](P& p) { ChooseComboText(p.fileNamePart1, "Shot Date"); }, "fileNameOptions_part1", kStr,
       "Shot Date", setText(&ConversionSettings::mFileNamePart1), "Shot Date"},
      {"name part 2", [](P& p) { ChooseComboText(p.fileNamePart2, "_"); }, "fileNameOptions_part2", kStr, "_",
       setText(&ConversionSettings::mFileNamePart2), "_"},
      {"name part 3", [](P& p) { ChooseComboText(p.fileNamePart3, "Sequence Number"); }, "fileNameOptions_part3",
       kStr, "Sequence Number", setText(&ConversionSettings::mFileNamePart3), "Sequence Number"},
      {"name part 4", [](P& p) { EnterText(p.fileNamePart4, p.fileNamePart4, "-web"); }, "fileNameOptions_part4",
       kStr, "-web", setText(&ConversionSettings::mFileNamePart4), "-web"},
      {"case", [](P& p) { ChooseIndex(p.fileNameCasePopup, 2); }, "fileNameOptions_caseFormat", kInt, "2",
       set(&ConversionSettings::mCaseFormat), "2"},
      {"extension", [](P& p) { ChooseIndex(p.fileNameExtPopup, 1); }, "fileNameOptions_extFormat", kInt, "1",
       set(&ConversionSettings::mExtFormat), "1"},
      {"date format", [](P& p) { ChooseIndex(p.dateFormatPopup, 11); }, "fileNameOptions_dateFormat", kInt, "11",
       set(&ConversionSettings::mDateFormat), "11"},
      {"date separator", [](P& p) { ChooseIndex(p.dateSeparatorPopup, 3); }, "fileNameOptions_separatorFormat",
       kInt, "3", set(&ConversionSettings::mSeparatorFormat), "3"},
      {"sequence start", [](P& p) { EnterText(p.sequenceStartText, p.sequenceStartText, "12"); },
       "fileNameOptions_sequenceStart", kInt, "12", [](ConversionSettings& s) { return Text(s.mSequenceStartText); },
       "12"},
      {"sequence increment", [](P& p) { EnterText(p.sequenceIncrementText, p.sequenceIncrementText, "3"); },
       "fileNameOptions_sequenceIncrement", kInt, "3", set(&ConversionSettings::mSequenceIncrement), "3"},
      {"sequence digits", [](P& p) { ChooseIndex(p.sequenceDigitsPopup, 4); }, "fileNameOptions_sequenceDigits",
       kInt, "4", set(&ConversionSettings::mSequenceDigits), "4"},
      {"save to location", [](P& p) { ChooseRadio(p.saveToLocationMatrix, 2); }, "saveToOptions_saveToLocation",
       kInt, "2", set(&ConversionSettings::mSaveToLocation), "2"},
      {"subfolder name", [](P& p) {
         p.saveToSubfolderNameText->SetValue("Developed");  // committed shortly after the change
         // The subfolder text is set directly instead of through EnterText, and processing pending
         // events lets the queued commit run, so the key and field are written before the row's
         // checks.
         wxTheApp->ProcessPendingEvents();
       },
       "saveToOptions_saveToSubfolderName", kStr, "Developed", setText(&ConversionSettings::mSaveToSubfolderName),
       "Developed"},
      {"preserve subfolders", [](P& p) { Click(p.preserveSubfoldersCheckbox, true); },
       "saveToOptions_preserveSubfolders", kBool, "1", set(&ConversionSettings::mPreserveSubfolders), "1"},
      {"open with", [](P& p) { Click(p.openWithEnabledCheckbox, true); }, "saveToOptions_openWithApp", kBool, "1",
       [](ConversionSettings& s) { return Text(s.mOpenWithApp) + Text(s.mConversionOptions.mOpenWithApp); }, "11"},
  };
}

// Rows run in order against one panel, so each act also sees the state left by the rows before it.
TEST_F(SettingsPanelTest, EveryControlWritesItsKeyAndItsFieldAtOnce) {
  for (const ControlCase& c : ControlCases()) {
    SCOPED_TRACE(c.name);
    // Guards against a row whose target equals the current stored value, since the later check
    // would then pass without any write having happened.
    ASSERT_NE(StoredText(defaults(), c.key, c.type), c.stored) << "the row must change the value";
    c.act(*panel);
    // The in-memory field must change at once, without a reload of the panel.
    EXPECT_EQ(c.field(settings()), c.fieldValue);
    // Written to the settings file at once: a new launch reads it.
    EXPECT_EQ(StoredText(*shell->ReopenedDefaults(), c.key, c.type), c.stored);
  }
}

// Nothing is stored before SetUp, so every control shows a registered default; compression tag 80
// maps to 0 bits and compression 1 in the record.
TEST_F(SettingsPanelTest, AFreshUserSeesTheRegisteredDefaults) {
  EXPECT_EQ(SelectedTag(panel->compressionPopup), 80);
  EXPECT_EQ(record().mBitsPerSample, 0);
  EXPECT_EQ(record().mCompressionType, 1);
  EXPECT_EQ(SelectedTag(panel->cameraProfilePopup), 1);
  EXPECT_EQ(panel->rawProcessPopupMenu->GetSelection(), 0);
  EXPECT_EQ(panel->dngBaselineSharpnessPopupMenu->GetSelection(), 1);
  EXPECT_EQ(panel->lensCorrectionsPopupMenu->GetSelection(), 1);
  EXPECT_EQ(panel->previewSizePopup->GetSelection(), 1);
  EXPECT_EQ(panel->sequenceDigitsPopup->GetSelection(), 1);
  EXPECT_TRUE(panel->combinePixelShiftCheckbox->IsChecked());
  EXPECT_TRUE(panel->exifCheckbox->IsChecked());
  EXPECT_FALSE(panel->lockDngCheckbox->IsChecked());
  // The make and model texts hold their default text even while their override boxes are unchecked
  // and the texts disabled.
  EXPECT_EQ(panel->makeText->GetValue(), "generic");
  EXPECT_EQ(panel->modelText->GetValue(), "camera");
  EXPECT_FALSE(panel->makeText->IsEnabled());
  EXPECT_EQ(panel->fileNamePart1->GetValue(), "Original Name");
  // With the default naming parts only the original name and a lower-case extension appear in the
  // example.
  EXPECT_EQ(panel->fileNameExampleText->GetLabelText(), "MyImageName.dng");
  EXPECT_EQ(panel->sequenceStartText->GetValue(), "1");
  EXPECT_EQ(panel->sequenceIncrementText->GetValue(), "1");
  EXPECT_EQ(panel->saveToLocationMatrix->GetSelection(), SettingsPanel::kSaveToOriginalRadio);
  EXPECT_EQ(panel->saveToSubfolderNameText->GetValue(), "TalvorenExports");
  EXPECT_FALSE(panel->openWithEnabledCheckbox->IsChecked());
  // The panel is a notebook with four pages, the same count as the reset-all buttons checked
  // further down.
  EXPECT_EQ(panel->GetPageCount(), 4u);
}

// Values are stored first and only then loaded, so this checks the load path alone, without any
// control events.
TEST_F(SettingsPanelTest, LoadingPutsStoredValuesIntoTheControls) {
  UserDefaults& d = defaults();
  d.setInteger(1, "rawOptions_rawProcessType");
  d.setBool(false, "rawOptions_combinePixelShift");
  d.setInteger(4, "rawOptions_sharpeningLevel");
  d.setInteger(6, "rawOptions_baselineSharpnessFlag");
  d.setInteger(3, "rawOptions_luminanceNoiseReductionLevel");
  d.setInteger(2, "rawOptions_colorNoiseReductionLevel");
  d.setInteger(0, "rawOptions_baselineNoiseFlag");
  d.setInteger(0, "rawOptions_lensCorrectionsType");
  d.setBool(false, "rawOptions_useLensVignettingCorrection");
  d.setInteger(2, "dngOptions_cameraProfileType");
  d.setInteger(60, "dngOptions_compressionOption");
  d.setInteger(0, "dngOptions_previewSize");
  d.setInteger(1, "dngOptions_previewQuality");
  d.setBool(true, "dngOptions_lockOutputFile");
  d.setBool(true, "dngOptions_overwriteModel");
  d.setString("Pen", "dngOptions_model");
  d.setBool(true, "dngOptions_appendKeywords");
  d.setString("travel", "dngOptions_xmpKeywords");
  d.setString("Original Name", "fileNameOptions_part1");
  d.setString("-", "fileNameOptions_part2");
  d.setString("Sequence Number", "fileNameOptions_part3");
  d.setInteger(1, "fileNameOptions_caseFormat");
  d.setInteger(1, "fileNameOptions_extFormat");
  d.setInteger(2, "fileNameOptions_sequenceDigits");
  d.setInteger(7, "fileNameOptions_sequenceStart");
  d.setInteger(5, "fileNameOptions_sequenceIncrement");
  d.setInteger(1, "saveToOptions_saveToLocation");
  d.setString("Out", "saveToOptions_saveToSubfolderName");
  d.setString("/tmp/dng", "saveToOptions_folderPath");
  d.setBool(true, "saveToOptions_openWithApp");
  d.setString("/usr/bin/true", "saveToOptions_openWithAppPath");

  // Called a second time on the same panel, so loading must overwrite the values SetUp already
  // placed in the controls.
  panel->setupOptionsPanel();

  EXPECT_EQ(panel->rawProcessPopupMenu->GetSelection(), 1);
  EXPECT_FALSE(panel->combinePixelShiftCheckbox->IsChecked());
  EXPECT_EQ(panel->sharpeningPopupMenu->GetSelection(), 4);
  EXPECT_EQ(panel->dngBaselineSharpnessPopupMenu->GetSelection(), 6);
  EXPECT_EQ(panel->luminanceNoiseReductionPopupMenu->GetSelection(), 3);
  EXPECT_EQ(panel->colorNoiseReductionPopupMenu->GetSelection(), 2);
  EXPECT_EQ(panel->dngBaselineNoisePopupMenu->GetSelection(), 0);
  EXPECT_EQ(panel->lensCorrectionsPopupMenu->GetSelection(), 0);
  EXPECT_FALSE(panel->lensVignettingCheckbox->IsChecked());
  // Distortion was not stored, so it keeps its registered default even though the neighbouring
  // vignetting key was set to false.
  EXPECT_TRUE(panel->lensDistortionCheckbox->IsChecked());
  EXPECT_EQ(SelectedTag(panel->cameraProfilePopup), 2);
  // Stored tag 60 is shown as is, and the record gets 8 bits with compression 1, the same pair the
  // older depth 3 gives in the compression table below.
  EXPECT_EQ(SelectedTag(panel->compressionPopup), 60);
  EXPECT_EQ(record().mBitsPerSample, 8);
  EXPECT_EQ(record().mCompressionType, 1);
  EXPECT_EQ(panel->previewSizePopup->GetSelection(), 0);
  EXPECT_EQ(panel->previewQualityPopup->GetSelection(), 1);
  EXPECT_TRUE(panel->lockDngCheckbox->IsChecked());
  EXPECT_TRUE(panel->overwriteModelCheckbox->IsChecked());
  // A stored override flag that is true enables its text during loading, not only when its box is
  // clicked.
  EXPECT_TRUE(panel->modelText->IsEnabled());
  EXPECT_EQ(panel->modelText->GetValue(), "Pen");
  EXPECT_TRUE(panel->xmpKeywordsText->IsEnabled());
  EXPECT_EQ(panel->xmpKeywordsText->GetValue(), "travel");
  EXPECT_EQ(panel->fileNamePart2->GetValue(), "-");
  EXPECT_EQ(panel->fileNamePart3->GetValue(), "Sequence Number");
  EXPECT_EQ(panel->fileNameCasePopup->GetSelection(), 1);
  EXPECT_EQ(panel->fileNameExtPopup->GetSelection(), 1);
  EXPECT_EQ(panel->sequenceDigitsPopup->GetSelection(), 2);
  EXPECT_EQ(panel->sequenceStartText->GetValue(), "7");
  EXPECT_EQ(panel->sequenceIncrementText->GetValue(), "5");
  // Part 1 gives MyImageName, part 2 gives -, part 3 gives the sequence number 7 padded to three
  // digits by digits index 2, and case index 1 and extension index 1 turn the name and the
  // extension upper case.
  EXPECT_EQ(panel->fileNameExampleText->GetLabelText(), "MYIMAGENAME-007.DNG");
  // A stored location of 1 selects the subfolder-with-original row.
  EXPECT_EQ(panel->saveToLocationMatrix->GetSelection(), SettingsPanel::kSaveToSubfolderWithOriginalRadio);
  EXPECT_EQ(panel->saveToSubfolderNameText->GetValue(), "Out");
  EXPECT_EQ(panel->saveToFolderPathText->GetValue(), "/tmp/dng");
  EXPECT_TRUE(panel->openWithEnabledCheckbox->IsChecked());
  EXPECT_EQ(panel->openWithAppPathText->GetValue(), "/usr/bin/true");
  // Loading fills the record too, not only the controls, so the open-with flag and path reach
  // later conversions without any click.
  EXPECT_TRUE(record().mOpenWithApp);
  EXPECT_EQ(record().mOpenWithAppPath, "/usr/bin/true");
}

// Integer popups are loaded as indexes, so an index past either end leaves no row selected while
// the record keeps the stored number unchanged.
TEST_F(SettingsPanelTest, StoredIndexesOutsideAPopupSelectNothingButReachTheRecordAsTheyAre) {
  defaults().setInteger(9, "rawOptions_sharpeningLevel");
  defaults().setInteger(-2, "fileNameOptions_dateFormat");
  defaults().setInteger(7, "dngOptions_cameraProfileType");
  panel->setupOptionsPanel();
  EXPECT_EQ(panel->sharpeningPopupMenu->GetSelection(), wxNOT_FOUND);
  EXPECT_EQ(record().mSharpeningLevel, 9);
  EXPECT_EQ(panel->dateFormatPopup->GetSelection(), wxNOT_FOUND);
  EXPECT_EQ(settings().mDateFormat, -2);
  // Even with date format -2 the record's date pattern is %Y%m%d.
  EXPECT_EQ(record().mDateFormatString, "%Y%m%d");
  // SelectedTag gives -1 when no item carries the stored tag, here 7.
  EXPECT_EQ(SelectedTag(panel->cameraProfilePopup), -1);
  EXPECT_EQ(record().mCameraProfileType, 7);
}

// One loading scenario for the compression popup: the three stored integers, then what the popup
// and the record must show.
struct CompressionLoadCase {
  int option;        // "dngOptions_compressionOption"; 0 = never chosen
  int olderDepth;    // "dngOptions_bitDepth"
  int olderType;     // "dngOptions_compressionType"
  int shownTag;      // -1: nothing selected
  // Bits per sample the record must hold after loading.
  int bits;
  // Compression type the record must hold after loading.
  int compression;
};

TEST_F(SettingsPanelTest, TheCompressionPopupShowsTheChosenTagOrTheOlderPairOfKeys) {
  // A known tag wins over the older keys: 100 with older depth 3 still gives 16/0. Tags 55, -4 and
  // 0 with older depth 0 all show 80 with 0/1. With tag 0, depth 1 shows 90 when the older type is
  // 1 and 100 otherwise, keeping the older type (0 or 4); depth 2 shows 70 with 10/1, depth 3
  // shows 60 with 8/1, and depth 7 selects nothing, giving 0 bits with the older type 3.
  const CompressionLoadCase cases[] = {
      {25, 0, 1, 25, 8, 4},  {50, 0, 1, 50, 8, 3},   {100, 3, 1, 100, 16, 0}, {55, 0, 1, 80, 0, 1},
      {-4, 0, 1, 80, 0, 1},  {0, 0, 1, 80, 0, 1},    {0, 1, 1, 90, 16, 1},    {0, 1, 0, 100, 16, 0},
      {0, 1, 4, 100, 16, 4}, {0, 2, 0, 70, 10, 1},   {0, 3, 0, 60, 8, 1},     {0, 7, 3, -1, 0, 3},
  };
  // Each case overwrites all three keys and reloads, so values from the previous case cannot leak
  // into the next.
  for (const CompressionLoadCase& c : cases) {
    SCOPED_TRACE(testing::Message() << "option " << c.option << " depth " << c.olderDepth << " type " << c.olderType);
    defaults().setInteger(c.option, "dngOptions_compressionOption");
    defaults().setInteger(c.olderDepth, "dngOptions_bitDepth");
    defaults().setInteger(c.olderType, "dngOptions_compressionType");
    panel->setupOptionsPanel();
    EXPECT_EQ(SelectedTag(panel->compressionPopup), c.shownTag);
    EXPECT_EQ(record().mBitsPerSample, c.bits);
    EXPECT_EQ(record().mCompressionType, c.compression);
    // Loading never writes the popup's key.
    EXPECT_EQ(defaults().integerForKey("dngOptions_compressionOption"), c.option);
  }
}

// Jobs keep the options that were in force when their file was queued, so a popup change applies
// only to files opened after it.
TEST_F(SettingsPanelTest, CompressionTag25ReachesFilesQueuedLaterWhileQueuedOnesKeepTheirOwn) {
  // Two small files inside the shell's folder stand in for raw input; only their names and their
  // presence are relied on.
  const std::filesystem::path photos = shell->folder() / "photos";
  std::filesystem::create_directories(photos);
  std::ofstream(photos / "P1010001.ORF") << "raw";
  std::ofstream(photos / "P1010002.ORF") << "raw";
  // Alerts are ignored here, since the test only checks the queued jobs.
  FileIntake intake(settings(), shell->jobQueue(), [](const AppAlert&) {});

  // The first file is queued while compression is still the default 80, giving 0 bits and
  // compression 1.
  intake.openFiles({wxString((photos / "P1010001.ORF").string())}, true, -1);
  // ChooseTag reports whether the tag exists in the popup; a false result would make the checks
  // that follow meaningless, hence ASSERT.
  ASSERT_TRUE(ChooseTag(panel->compressionPopup, 25));
  EXPECT_EQ(defaults().integerForKey("dngOptions_compressionOption"), 25);
  EXPECT_EQ(record().mBitsPerSample, 8);
  EXPECT_EQ(record().mCompressionType, 4);
  // Queued after tag 25 was chosen, so this job must carry 8 bits with compression 4.
  intake.openFiles({wxString((photos / "P1010002.ORF").string())}, true, -1);

  // Each job took an output name with sequence numbers 1 and 2 in turn, so the start text shown
  // afterwards is 3.
  auto jobs = shell->TakeJobs();
  ASSERT_EQ(jobs.size(), 2u);
  EXPECT_EQ(jobs[0]->mBitsPerSample, 0);
  EXPECT_EQ(jobs[0]->mCompressionType, 1);
  EXPECT_EQ(jobs[1]->mBitsPerSample, 8);
  EXPECT_EQ(jobs[1]->mCompressionType, 4);
  // Each output name took a number, and the example shows the next one.
  EXPECT_EQ(panel->sequenceStartText->GetValue(), "3");
}

// Each override box is the only thing that enables its text; unchecking disables the text but
// never clears it.
TEST_F(SettingsPanelTest, OverrideTextsAreEnabledExactlyByTheirCheckBoxesAndKeepTheirText) {
  struct Pair {
    wxCheckBox* box;
    wxTextCtrl* text;
  };
  // Make, model and keywords texts, each paired with the box that enables it.
  const Pair pairs[] = {{panel->overwriteMakeCheckbox, panel->makeText},
                        {panel->overwriteModelCheckbox, panel->modelText},
                        {panel->xmpKeywordsCheckbox, panel->xmpKeywordsText}};
  for (const Pair& p : pairs) {
    // All three boxes are unchecked by default, so every text starts disabled.
    EXPECT_FALSE(p.text->IsEnabled());
    Click(p.box, true);
    EXPECT_TRUE(p.text->IsEnabled());
    // Text can be entered only while the box is checked, which is why the box is clicked on before
    // typing.
    EnterText(p.text, p.text, "kept");
    Click(p.box, false);
    EXPECT_FALSE(p.text->IsEnabled());
    EXPECT_EQ(p.text->GetValue(), "kept");
  }
  // The typed make reaches the record even though its override flag ends up false.
  EXPECT_EQ(record().mMake, "kept");
  EXPECT_FALSE(record().mOverwriteMake);
  // A disabled make field still shows the stored make after a load.
  panel->setupOptionsPanel();
  // After a reload the make text is still disabled, matching its stored unchecked box, yet it
  // shows the stored value kept.
  EXPECT_FALSE(panel->makeText->IsEnabled());
  EXPECT_EQ(panel->makeText->GetValue(), "kept");
}

// The chosen location alone decides which follow-up controls can be edited, both when loading and
// when a radio row is clicked.
TEST_F(SettingsPanelTest, TheSaveToLocationEnablesItsControls) {
  struct LocationCase {
    int stored;
    int row;
    bool subfolder;
    bool folder;
  };
  // Locations outside 0 to 2 fall back to row 0 with every dependent control disabled, unlike the
  // popups, which select nothing for an unknown index.
  const LocationCase cases[] = {{0, 0, false, false}, {1, 1, true, false}, {2, 2, false, true},
                                {5, 0, false, false}, {-1, 0, false, false}};
  for (const LocationCase& c : cases) {
    SCOPED_TRACE(c.stored);
    // By loading.
    defaults().setInteger(c.stored, "saveToOptions_saveToLocation");
    // Reloading applies the enabling rules, so no click is needed for the controls to match the
    // stored location.
    panel->setupOptionsPanel();
    EXPECT_EQ(panel->saveToLocationMatrix->GetSelection(), c.row);
    EXPECT_EQ(panel->saveToSubfolderNameText->IsEnabled(), c.subfolder);
    EXPECT_EQ(panel->saveToFolderPathText->IsEnabled(), c.folder);
    EXPECT_EQ(panel->selectSaveToFolderButton->IsEnabled(), c.folder);
    EXPECT_EQ(panel->preserveSubfoldersCheckbox->IsEnabled(), c.folder);
  }
  // The order 1, 2, 0 makes each click change the row, since the last load case left row 0
  // selected, and it ends back on the default.
  for (int row : {1, 2, 0}) {
    SCOPED_TRACE(row);
    // By the radio cells.
    ChooseRadio(panel->saveToLocationMatrix, row);
    // Clicking a row writes its index into the settings straight away.
    EXPECT_EQ(settings().mSaveToLocation, row);
    EXPECT_EQ(panel->saveToSubfolderNameText->IsEnabled(), row == 1);
    EXPECT_EQ(panel->saveToFolderPathText->IsEnabled(), row == 2);
    EXPECT_EQ(panel->selectSaveToFolderButton->IsEnabled(), row == 2);
    EXPECT_EQ(panel->preserveSubfoldersCheckbox->IsEnabled(), row == 2);
  }
}

// The path text and the chooser button follow the open-with box in both directions.
TEST_F(SettingsPanelTest, OpenWithEnablesThePathAndTheChooserButton) {
  EXPECT_FALSE(panel->openWithAppPathText->IsEnabled());
  EXPECT_FALSE(panel->selectOpenWithAppButton->IsEnabled());
  Click(panel->openWithEnabledCheckbox, true);
  EXPECT_TRUE(panel->openWithAppPathText->IsEnabled());
  EXPECT_TRUE(panel->selectOpenWithAppButton->IsEnabled());
  Click(panel->openWithEnabledCheckbox, false);
  EXPECT_FALSE(panel->openWithAppPathText->IsEnabled());
  EXPECT_FALSE(panel->selectOpenWithAppButton->IsEnabled());
  // Unchecking also clears the record flag and writes false to the key at once.
  EXPECT_FALSE(record().mOpenWithApp);
  EXPECT_FALSE(defaults().boolForKey("saveToOptions_openWithApp"));
}

// Reset events raised by the settings object must refresh the panel's controls, and each one
// touches only its own group.
TEST_F(SettingsPanelTest, ResetsFromTheSettingsReachTheControls) {
  ChooseIndex(panel->sharpeningPopupMenu, 4);
  ChooseTag(panel->compressionPopup, 100);
  EnterText(panel->sequenceStartText, panel->sequenceStartText, "40");
  ChooseComboText(panel->fileNamePart2, "Sequence Number");
  ChooseRadio(panel->saveToLocationMatrix, 2);

  // A raw-options reset puts sharpening back to index 0 but leaves the output-file compression at
  // 100.
  settings().ResetRawOptionsEvt();
  EXPECT_EQ(panel->sharpeningPopupMenu->GetSelection(), 0);
  EXPECT_EQ(SelectedTag(panel->compressionPopup), 100);

  // The naming reset writes the default start of 1 to the key as well as the text, empties part 2
  // and rebuilds the example.
  settings().ResetFileNamingEvt();
  EXPECT_EQ(panel->sequenceStartText->GetValue(), "1");
  EXPECT_EQ(defaults().integerForKey("fileNameOptions_sequenceStart"), 1);
  EXPECT_EQ(panel->fileNamePart2->GetValue(), "");
  EXPECT_EQ(panel->fileNameExampleText->GetLabelText(), "MyImageName.dng");

  // Reset all also returns compression to 80 and location to row 0, which disables the folder path
  // again.
  settings().ResetAllEvt();
  EXPECT_EQ(SelectedTag(panel->compressionPopup), 80);
  EXPECT_EQ(panel->saveToLocationMatrix->GetSelection(), 0);
  EXPECT_FALSE(panel->saveToFolderPathText->IsEnabled());
}

// Every naming control rebuilds the example name as soon as it changes.
TEST_F(SettingsPanelTest, NamingChangesRebuildTheExample) {
  ChooseComboText(panel->fileNamePart2, "_");
  ChooseComboText(panel->fileNamePart3, "Sequence Number");
  // Default digits index 1 pads the sequence number 1 to two digits, giving _01.
  EXPECT_EQ(panel->fileNameExampleText->GetLabelText(), "MyImageName_01.dng");
  ChooseIndex(panel->sequenceDigitsPopup, 0);
  // Digits index 0 means no padding, so the number shows as plain 1.
  EXPECT_EQ(panel->fileNameExampleText->GetLabelText(), "MyImageName_1.dng");
  ChooseIndex(panel->fileNameCasePopup, 1);
  ChooseIndex(panel->fileNameExtPopup, 1);
  EXPECT_EQ(panel->fileNameExampleText->GetLabelText(), "MYIMAGENAME_1.DNG");
  // Separator index 3 with date format index 2 changes the record's date pattern to %Y-%m-%d
  // without any date part in the name.
  ChooseIndex(panel->dateSeparatorPopup, 3);
  ChooseIndex(panel->dateFormatPopup, 2);
  EXPECT_EQ(record().mDateFormatString, "%Y-%m-%d");
}

// With the default naming parts the original name is kept with a lower-case .dng, yet taking the
// name still moves the sequence start from 1 to 2 and the panel shows it.
TEST_F(SettingsPanelTest, TakingAnOutputNameShowsTheNextNumber) {
  EXPECT_EQ(settings().getOutputName("P1010001"), "P1010001.dng");
  EXPECT_EQ(panel->sequenceStartText->GetValue(), "2");
}

// The wx notebook sends a page-changed event for SetSelection but not for ChangeSelection, so two
// calls must count one change.
TEST_F(SettingsPanelTest, TheNotebookTellsPageChanges) {
  int changes = 0;
  // The handler calls Skip so the notebook's own handling of the event still runs.
  panel->Bind(wxEVT_NOTEBOOK_PAGE_CHANGED, [&](wxBookCtrlEvent& e) {
    ++changes;
    e.Skip();
  });
  panel->ChangeSelection(0);
  panel->SetSelection(2);
  EXPECT_EQ(changes, 1);
  EXPECT_EQ(panel->GetSelection(), 2);
}

}  // namespace

namespace {

// Each page's reset button restores only its own group, while every reset-all button restores all
// four groups.
TEST_F(SettingsPanelTest, EachPagesResetButtonPutsBackItsGroupOnly) {
  struct Case {
    const char* name;
    std::function<wxButton*(SettingsPanel&)> button;
    bool raw, dng, naming, saveTo;  // which groups return to their defaults
  };
  // Reset-all is checked on its first and last buttons, as the rows repeat and both must reach
  // every group.
  const Case cases[] = {
      {"raw", [](SettingsPanel& p) { return p.resetRawOptionsButton; }, true, false, false, false},
      {"dng", [](SettingsPanel& p) { return p.resetDngOptionsButton; }, false, true, false, false},
      {"naming", [](SettingsPanel& p) { return p.resetFileNamingButton; }, false, false, true, false},
      {"save to", [](SettingsPanel& p) { return p.resetSaveToButton; }, false, false, false, true},
      {"all (first page)", [](SettingsPanel& p) { return p.resetAllButtons.front(); }, true, true, true, true},
      {"all (last page)", [](SettingsPanel& p) { return p.resetAllButtons.back(); }, true, true, true, true},
  };
  // One reset-all button per page, matching the four notebook pages.
  ASSERT_EQ(panel->resetAllButtons.size(), 4u);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Every group is moved away from its defaults before each press, so each row starts from the
    // same changed state.
    ChooseIndex(panel->sharpeningPopupMenu, 4);
    ChooseTag(panel->compressionPopup, 25);
    EnterText(panel->sequenceStartText, panel->sequenceStartText, "40");
    ChooseRadio(panel->saveToLocationMatrix, 2);
    // Two keys that belong to no group are set as well, so a reset that cleared them would fail
    // the last two checks.
    defaults().setBool(true, kReduceProcessorUseKey);
    defaults().setInteger(2, "settingsTabViewItem");

    // The button event is sent directly, so only the button's own handler runs, with no click
    // simulated.
    apptest::SendCommand(c.button(*panel), wxEVT_BUTTON);

    EXPECT_EQ(panel->sharpeningPopupMenu->GetSelection(), c.raw ? 0 : 4);
    EXPECT_EQ(record().mSharpeningLevel, c.raw ? 0 : 4);
    EXPECT_EQ(SelectedTag(panel->compressionPopup), c.dng ? 80 : 25);
    // A reset output-file group brings compression back to 80, whose record pair starts with 0
    // bits; otherwise tag 25 keeps 8.
    EXPECT_EQ(record().mBitsPerSample, c.dng ? 0 : 8);
    EXPECT_EQ(panel->sequenceStartText->GetValue(), c.naming ? "1" : "40");
    // The naming reset writes its default to the key, not only to the text.
    EXPECT_EQ(defaults().integerForKey("fileNameOptions_sequenceStart"), c.naming ? 1 : 40);
    EXPECT_EQ(panel->saveToLocationMatrix->GetSelection(), c.saveTo ? 0 : 2);
    // The folder path stays enabled only while the kept location is row 2.
    EXPECT_EQ(panel->saveToFolderPathText->IsEnabled(), !c.saveTo);
    // The interface keys are no settings of a group.
    EXPECT_TRUE(defaults().boolForKey(kReduceProcessorUseKey));
    EXPECT_EQ(defaults().integerForKey("settingsTabViewItem"), 2);
  }
}

// Handlers the panel installs on the settings must be removed when the panel is destroyed, or
// later settings events would reach deleted controls.
TEST(SettingsPanelLifetime, SettingsLoadedAfterThePanelIsGoneReachNoControl) {
  AppTestShell shell;
  auto* frame = new wxFrame(nullptr, wxID_ANY, "settings");
  // No pointer is kept: the frame owns the panel and destroys it in the delete below.
  new SettingsPanel(frame, shell);
  // Constructing the panel installs its load handler on the settings object.
  EXPECT_TRUE(shell.conversionSettings().mSettingsLoadedHandler);
  delete frame;
  // Destroying the panel clears both the load handler and the example handler.
  EXPECT_FALSE(shell.conversionSettings().mSettingsLoadedHandler);
  EXPECT_FALSE(shell.conversionSettings().mExampleChangedHandler);
  // With no panel attached, resetting and naming still run: a reset raises no control update and
  // the name P1 comes back as P1.dng.
  shell.conversionSettings().ResetAllEvt();
  EXPECT_EQ(shell.conversionSettings().getOutputName("P1"), "P1.dng");
}

}  // namespace
