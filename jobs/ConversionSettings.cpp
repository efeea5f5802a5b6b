// Loading the settings, resets, output names and the naming example.
#include "jobs/ConversionSettings.h"

#include <array>
#include <cwctype>
#include <ctime>

#include "jobs/JobQueue.h"
#include "jobs/SettingsKeys.h"
#include "jobs/UserDefaults.h"

namespace {

// These date placeholders are left exactly as written by MapCase, so a placeholder that
// getOutputName leaves in the name keeps its spelling through the case change.
const wchar_t* const kDatePlaceholders[] = {L"Shot Date",         L"Shot Time",     L"Modification Date",
                                            L"Modification Time", L"Creation Date", L"Creation Time"};

// Case mapping of the C locale, leaving the date placeholders' letters as written.
wxString MapCase(const wxString& name, bool upper) {
  std::wstring text = name.ToStdWstring();
  // keep marks every character covered by any placeholder occurrence; overlapping matches just
  // mark the same characters again.
  std::vector<bool> keep(text.size(), false);
  for (const wchar_t* placeholder : kDatePlaceholders) {
    std::wstring p(placeholder);
    // The search resumes after the whole match, so in "Shot DateShot Date" both occurrences get
    // marked.
    for (size_t at = text.find(p); at != std::wstring::npos; at = text.find(p, at + p.size())) {
      for (size_t i = 0; i < p.size(); ++i) keep[at + i] = true;
    }
  }
  for (size_t i = 0; i < text.size(); ++i) {
    wchar_t c = text[i];
    // Only ASCII letters change in the C locale.
    if (keep[i] || c > 0x7F) continue;
    text[i] = upper ? static_cast<wchar_t>(std::towupper(c)) : static_cast<wchar_t>(std::towlower(c));
  }
  return wxString(text);
}

wxString FormatNow(const wxString& pattern) {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char buffer[128];
  // strftime returns 0 when the text doesn't fit the 128 bytes, and the result is then an empty
  // string.
  size_t n = std::strftime(buffer, sizeof buffer, pattern.utf8_str().data(), &local);
  return wxString::FromUTF8(buffer, n);
}

}  // namespace

// Maps a popup tag to the triple of tag, bits per sample and compression type; every unknown tag
// gets the same triple as 80.
CompressionChoice CompressionFromPopupTag(int32_t tag) {
  switch (tag) {
    case 25: return {25, 8, 4};
    case 50: return {50, 8, 3};
    case 60: return {60, 8, 1};
    case 70: return {70, 10, 1};
    case 80: return {80, 0, 1};
    case 90: return {90, 16, 1};
    case 100: return {100, 16, 0};
    default: return {80, 0, 1};
  }
}

// Used when no popup tag was stored. With bitDepth 1, compressionType 1 gives {90, 16, 1}, while
// any other type is kept under tag 100. A bitDepth outside 0 to 3 also keeps the type but marks
// the popup as having no selection.
CompressionChoice CompressionFromOlderKeys(int32_t bitDepth, int32_t compressionType) {
  switch (bitDepth) {
    case 0: return {80, 0, 1};
    case 1: return compressionType == 1 ? CompressionChoice{90, 16, 1} : CompressionChoice{100, 16, compressionType};
    case 2: return {70, 10, 1};
    case 3: return {60, 8, 1};
    default: return {kCompressionPopupNoSelection, 0, compressionType};
  }
}

wxString SequenceNumberText(int32_t number, int32_t digits) {
  // For digits 1 to 7 the number is padded to digits+1 places, so 7 with digits 3 gives "0007";
  // other digit values print without padding, and a negative number keeps its minus in front of
  // the padded digits.
  if (digits >= 1 && digits <= 7) return wxString::Format("%.*d", digits + 1, number);
  return wxString::Format("%d", number);
}

wxString DateFormatPattern(int32_t dateFormat, int32_t separatorFormat) {
  static const std::array<const char*, 4> kSeparators = {"", "_", ".", "-"};
  // If either value is out of range the result is "%Y%m%d", whatever the other value is.
  if (dateFormat < 0 || dateFormat > 11 || separatorFormat < 0 || separatorFormat > 3) return "%Y%m%d";
  wxString s = kSeparators[separatorFormat];
  // For example, dateFormat 2 with separatorFormat 3 makes s "-" and gives "%Y-%m-%d".
  switch (dateFormat) {
    case 0: return "%m" + s + "%d" + s + "%Y";
    case 1: return "%m" + s + "%d" + s + "%y";
    case 2: return "%Y" + s + "%m" + s + "%d";
    case 3: return "%y" + s + "%m" + s + "%d";
    case 4: return "%d" + s + "%m" + s + "%Y";
    case 5: return "%d" + s + "%m" + s + "%y";
    case 6: return "%m" + s + "%Y";
    case 7: return "%m" + s + "%y";
    case 8: return "%Y";
    case 9: return "%y";
    case 10: return "%m";
    // Only 11 reaches the default, because the check above rejects every other value.
    default: return "%d";
  }
}

ConversionSettings::ConversionSettings(UserDefaults& defaults, JobQueue& jobQueue)
    : mDefaults(defaults), mJobQueue(jobQueue) {
  // The queue advances the sequence number on its job-data queue and keeps the next one in the defaults.
  mJobQueue.setSequenceStartStoreHandler([&defaults = mDefaults](int32_t value) {
    defaults.setInteger(value, "fileNameOptions_sequenceStart");
  });
  mJobQueue.setSequenceTakeHandler([&defaults = mDefaults](int32_t increment) {
    return defaults.takeInteger("fileNameOptions_sequenceStart", increment);
  });
}

void ConversionSettings::setupOptionsPanel() {
  UserDefaults& d = mDefaults;
  TalvorenConversionOptionsObject& o = mConversionOptions;

  // Naming and save-to fields.
  mFileNamePart1 = d.stringForKey("fileNameOptions_part1");
  mFileNamePart2 = d.stringForKey("fileNameOptions_part2");
  mFileNamePart3 = d.stringForKey("fileNameOptions_part3");
  mFileNamePart4 = d.stringForKey("fileNameOptions_part4");
  mCaseFormat = d.integerForKey("fileNameOptions_caseFormat");
  mExtFormat = d.integerForKey("fileNameOptions_extFormat");
  mDateFormat = d.integerForKey("fileNameOptions_dateFormat");
  mSeparatorFormat = d.integerForKey("fileNameOptions_separatorFormat");
  mSequenceIncrement = d.integerForKey("fileNameOptions_sequenceIncrement");
  // The increment reaches the queue together with the start the queue already holds; the start
  // from the defaults is set afterwards and is the one that stays.
  mJobQueue.loadSequenceSettings(mJobQueue.sequenceStart(), mSequenceIncrement);
  mJobQueue.setSequenceStart(d.integerForKey("fileNameOptions_sequenceStart"));
  mSequenceDigits = d.integerForKey("fileNameOptions_sequenceDigits");
  mSaveToLocation = d.integerForKey("saveToOptions_saveToLocation");
  mSaveToSubfolderName = d.stringForKey("saveToOptions_saveToSubfolderName");
  mSaveToFolderPath = d.stringForKey("saveToOptions_folderPath");
  mPreserveSubfolders = d.boolForKey("saveToOptions_preserveSubfolders");
  mOpenWithApp = d.boolForKey("saveToOptions_openWithApp");
  o.mOpenWithApp = mOpenWithApp;
  mOpenWithAppPath = d.stringForKey("saveToOptions_openWithAppPath");
  o.mOpenWithAppPath = mOpenWithAppPath;

  // Raw processing.
  o.mRawProcessType = d.integerForKey("rawOptions_rawProcessType");
  o.mCombinePixelShift = d.boolForKey("rawOptions_combinePixelShift");
  o.mSharpeningLevel = d.integerForKey("rawOptions_sharpeningLevel");
  o.mDisableLightroomSharpening = d.boolForKey("rawOptions_disableLightroomSharpening");
  o.mBaselineSharpnessFlag = d.integerForKey("rawOptions_baselineSharpnessFlag");
  o.mLuminanceNoiseReductionLevel = d.integerForKey("rawOptions_luminanceNoiseReductionLevel");
  o.mDisableLightroomLuminanceNR = d.boolForKey("rawOptions_disableLightroomLuminanceNR");
  o.mColorNoiseReductionLevel = d.integerForKey("rawOptions_colorNoiseReductionLevel");
  o.mDisableLightroomColorNR = d.boolForKey("rawOptions_disableLightroomColorNR");
  o.mBaselineNoiseFlag = d.integerForKey("rawOptions_baselineNoiseFlag");
  o.mLensCorrectionsType = d.integerForKey("rawOptions_lensCorrectionsType");
  o.mUseLensDistortionCorrection = d.boolForKey("rawOptions_useLensDistortionCorrection");
  o.mUseLensChromaticAberrationCorrection = d.boolForKey("rawOptions_useLensChromaticAberrationCorrection");
  o.mUseLensVignettingCorrection = d.boolForKey("rawOptions_useLensVignettingCorrection");

  // Camera profile and compression.
  o.mCameraProfileType = d.integerForKey("dngOptions_cameraProfileType");
  // A stored tag of 0 means no popup choice was saved, so the older bit-depth and compression-type
  // keys decide instead.
  int32_t option = d.integerForKey("dngOptions_compressionOption");
  CompressionChoice choice =
      option != 0 ? CompressionFromPopupTag(option)
                  : CompressionFromOlderKeys(d.integerForKey("dngOptions_bitDepth"),
                                             d.integerForKey("dngOptions_compressionType"));
  mCompressionPopupTag = choice.popupTag;
  o.mBitsPerSample = choice.bitsPerSample;
  o.mCompressionType = choice.compressionType;

  // Previews and the DNG check boxes.
  o.mPreviewSize = d.integerForKey("dngOptions_previewSize");
  o.mPreviewQuality = d.integerForKey("dngOptions_previewQuality");
  o.mPreserveOriginalFileDate = d.boolForKey("dngOptions_preserveOriginalFileDate");
  o.mLockOutputFile = d.boolForKey("dngOptions_lockOutputFile");
  o.mPreserveExif = d.boolForKey("dngOptions_preserveExif");
  o.mOverwriteMake = d.boolForKey("dngOptions_overwriteMake");
  o.mOverwriteModel = d.boolForKey("dngOptions_overwriteModel");
  o.mPreserveMakernote = d.boolForKey("dngOptions_preserveMakernote");
  o.mTranslateFilmSimulationToCameraProfile = d.boolForKey("dngOptions_translateFilmSimulationToCameraProfile");
  o.mPreserveIptcXmp = d.boolForKey("dngOptions_preserveIptcXmp");
  o.mPreserveAdobeCameraRawSettings = d.boolForKey("dngOptions_preserveAdobeCameraRawSettings");
  o.mAppendXmpKeywords = d.boolForKey("dngOptions_appendKeywords");

  // Texts.
  o.mKeywords = d.stringForKey("dngOptions_xmpKeywords");
  o.mMake = d.stringForKey("dngOptions_make");
  o.mModel = d.stringForKey("dngOptions_model");

  // The example also refreshes the record's date pattern.
  updateFileNameExampleText();
  // The loaded handler runs last, after the example refresh has already called its own handler.
  if (mSettingsLoadedHandler) mSettingsLoadedHandler();
}

void ConversionSettings::ResetGroups(std::initializer_list<SettingsGroup> groups) {
  // The keys of all the requested groups are gathered first so that one removeObjectsForKeys call
  // clears them, and only then is every field reloaded.
  std::vector<wxString> keys;
  for (SettingsGroup g : groups) {
    std::vector<wxString> group = SettingsKeysOfGroup(g);
    keys.insert(keys.end(), group.begin(), group.end());
  }
  mDefaults.removeObjectsForKeys(keys);
  setupOptionsPanel();
}

void ConversionSettings::ResetRawOptionsEvt() { ResetGroups({SettingsGroup::kRawOptions}); }

void ConversionSettings::ResetDngOptionsEvt() { ResetGroups({SettingsGroup::kDngOptions}); }

void ConversionSettings::ResetFileNamingEvt() { ResetGroups({SettingsGroup::kFileNameOptions}); }

void ConversionSettings::ResetSaveToEvt() { ResetGroups({SettingsGroup::kSaveToOptions}); }

// Resetting all four groups in one call means the fields are reloaded only once.
void ConversionSettings::ResetAllEvt() {
  ResetGroups({SettingsGroup::kRawOptions, SettingsGroup::kDngOptions, SettingsGroup::kFileNameOptions,
               SettingsGroup::kSaveToOptions});
}

wxString ConversionSettings::JoinParts(const wxString& originalName, const wxString& numberText,
                                       const wxString& dateText, const wxString& timeText,
                                       bool replaceDates) const {
  std::array<wxString, 4> parts = {mFileNamePart1, mFileNamePart2, mFileNamePart3, mFileNamePart4};
  // If every part is empty, the name falls back to the original name alone.
  if (parts[0].empty() && parts[1].empty() && parts[2].empty() && parts[3].empty()) parts[0] = "Original Name";
  wxString joined;
  for (wxString& part : parts) {
    part.Replace("Original Name", originalName);
    part.Replace("Sequence Number", numberText);
    // getOutputName passes false here, so date and time placeholders stay in output names as text,
    // while the example fills them in.
    if (replaceDates) {
      part.Replace("Shot Date", dateText);
      part.Replace("Shot Time", timeText);
      part.Replace("Modification Date", dateText);
      part.Replace("Modification Time", timeText);
      part.Replace("Creation Date", dateText);
      part.Replace("Creation Time", timeText);
    }
    joined += part;
  }
  return joined;
}

wxString ConversionSettings::ApplyCaseAndExtension(const wxString& name) const {
  wxString cased = name;
  // caseFormat 1 maps to upper case, 2 to lower case and any other value keeps the case; the
  // extension is added after the mapping and is ".DNG" only for extFormat 1.
  if (mCaseFormat == 1) cased = MapCase(name, true);
  if (mCaseFormat == 2) cased = MapCase(name, false);
  return cased + (mExtFormat == 1 ? ".DNG" : ".dng");
}

wxString ConversionSettings::getOutputName(const wxString& baseName) {
  // For example, parts "Original Name" and "-Sequence Number" with base "IMG", number 7 and digits
  // 3 join to "IMG-0007" before the case and extension are applied.
  int32_t number = mJobQueue.getSequenceStartAndIncrement();
  wxString joined = JoinParts(baseName, SequenceNumberText(number, mSequenceDigits), {}, {}, false);
  // A name part must never reach another folder: a path separator typed into a part becomes "_".
  joined.Replace("/", "_");
  wxString name = ApplyCaseAndExtension(joined);
  // The example is refreshed after each name, so it follows the queue's current start.
  updateFileNameExampleText();
  return name;
}

wxString ConversionSettings::getFileNameDateFormatString() {
  wxString pattern = DateFormatPattern(mDateFormat, mSeparatorFormat);
  // Storing the pattern in the options record keeps the record's date pattern in step with the
  // current format fields on every call.
  mConversionOptions.mDateFormatString = pattern;
  return pattern;
}

void ConversionSettings::updateFileNameExampleText() {
  // The example reads sequenceStart, not getSequenceStartAndIncrement as getOutputName does.
  int32_t next = mJobQueue.sequenceStart();
  wxString pattern = getFileNameDateFormatString();
  wxString joined =
      JoinParts("MyImageName", SequenceNumberText(next, mSequenceDigits), FormatNow(pattern), FormatNow("%H.%M.%S"), true);
  mFileNameExampleText = ApplyCaseAndExtension(joined);
  mSequenceStartText = next;
  if (mExampleChangedHandler) mExampleChangedHandler();
}
