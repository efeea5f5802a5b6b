// The settings table.
#include "jobs/SettingsKeys.h"

#include <map>

namespace {

using T = DefaultsType;
using G = SettingsGroup;

// The integers stored as the defaults of the Bool rows: 1 for yes, 0 for no.
constexpr int kYes = 1;
constexpr int kNo = 0;

// Each helper makes one table row. Integer and bool rows keep their default in the integer slot
// and have no text; a string row keeps its text and 0.
SettingsKey Int(const char* key, int value, G group) { return {{key, T::kInteger, value, nullptr}, group}; }
SettingsKey Bool(const char* key, int value, G group) { return {{key, T::kBool, value, nullptr}, group}; }
SettingsKey Str(const char* key, const char* value, G group) { return {{key, T::kString, 0, value}, group}; }

// Rows come out in this order, which is also the order of RegisteredSettingsDefaults and
// SettingsKeysOfGroup. A compressionOption of 0 is the value that lets the bit-depth and
// compression keys decide. The last two interface keys take their names from the header constants,
// so code that uses those constants reads the same keys.
std::vector<SettingsKey> BuildTable() {
  return {
      // Raw processing.
      Int("rawOptions_rawProcessType", 0, G::kRawOptions),
      Bool("rawOptions_combinePixelShift", kYes, G::kRawOptions),
      Int("rawOptions_sharpeningLevel", 0, G::kRawOptions),
      Bool("rawOptions_disableLightroomSharpening", kYes, G::kRawOptions),
      Int("rawOptions_baselineSharpnessFlag", 1, G::kRawOptions),
      Int("rawOptions_luminanceNoiseReductionLevel", 0, G::kRawOptions),
      Bool("rawOptions_disableLightroomLuminanceNR", kYes, G::kRawOptions),
      Int("rawOptions_colorNoiseReductionLevel", 0, G::kRawOptions),
      Bool("rawOptions_disableLightroomColorNR", kYes, G::kRawOptions),
      Int("rawOptions_baselineNoiseFlag", 1, G::kRawOptions),
      Int("rawOptions_lensCorrectionsType", 1, G::kRawOptions),
      Bool("rawOptions_useLensDistortionCorrection", kYes, G::kRawOptions),
      Bool("rawOptions_useLensChromaticAberrationCorrection", kYes, G::kRawOptions),
      Bool("rawOptions_useLensVignettingCorrection", kYes, G::kRawOptions),
      // DNG output.
      Int("dngOptions_cameraProfileType", 1, G::kDngOptions),
      Int("dngOptions_compressionOption", 0, G::kDngOptions),
      Int("dngOptions_bitDepth", 0, G::kDngOptions),
      Int("dngOptions_compressionType", 1, G::kDngOptions),
      Bool("dngOptions_preserveOriginalFileDate", kNo, G::kDngOptions),
      Bool("dngOptions_lockOutputFile", kNo, G::kDngOptions),
      Bool("dngOptions_preserveExif", kYes, G::kDngOptions),
      Bool("dngOptions_overwriteMake", kNo, G::kDngOptions),
      Str("dngOptions_make", "generic", G::kDngOptions),
      Bool("dngOptions_overwriteModel", kNo, G::kDngOptions),
      Str("dngOptions_model", "camera", G::kDngOptions),
      Bool("dngOptions_preserveMakernote", kYes, G::kDngOptions),
      Bool("dngOptions_translateFilmSimulationToCameraProfile", kNo, G::kDngOptions),
      Bool("dngOptions_preserveIptcXmp", kYes, G::kDngOptions),
      Bool("dngOptions_preserveAdobeCameraRawSettings", kYes, G::kDngOptions),
      Bool("dngOptions_appendKeywords", kNo, G::kDngOptions),
      Str("dngOptions_xmpKeywords", "", G::kDngOptions),
      Int("dngOptions_previewSize", 1, G::kDngOptions),
      Int("dngOptions_previewQuality", 0, G::kDngOptions),
      // Output naming.
      Str("fileNameOptions_part1", "Original Name", G::kFileNameOptions),
      Str("fileNameOptions_part2", "", G::kFileNameOptions),
      Str("fileNameOptions_part3", "", G::kFileNameOptions),
      Str("fileNameOptions_part4", "", G::kFileNameOptions),
      Int("fileNameOptions_caseFormat", 0, G::kFileNameOptions),
      Int("fileNameOptions_extFormat", 0, G::kFileNameOptions),
      Int("fileNameOptions_dateFormat", 0, G::kFileNameOptions),
      Int("fileNameOptions_separatorFormat", 0, G::kFileNameOptions),
      Int("fileNameOptions_sequenceStart", 1, G::kFileNameOptions),
      Int("fileNameOptions_sequenceIncrement", 1, G::kFileNameOptions),
      Int("fileNameOptions_sequenceDigits", 1, G::kFileNameOptions),
      // Save to and open with.
      Int("saveToOptions_saveToLocation", 0, G::kSaveToOptions),
      Str("saveToOptions_saveToSubfolderName", "TalvorenExports", G::kSaveToOptions),
      Str("saveToOptions_folderPath", "", G::kSaveToOptions),
      Bool("saveToOptions_preserveSubfolders", kNo, G::kSaveToOptions),
      Bool("saveToOptions_openWithApp", kNo, G::kSaveToOptions),
      Str("saveToOptions_openWithAppPath", "", G::kSaveToOptions),
      // Interface.
      Int("settingsTabViewItem", 0, G::kInterface),
      Bool("settingsTabViewShowing", kYes, G::kInterface),
      Bool(kReduceProcessorUseKey, kNo, G::kInterface),
      Bool(kBatchImagesOneByOneKey, kYes, G::kInterface),
  };
}

// Shared by the sharpening, luminance noise and colour noise levels; 1 is off, as the option
// record notes, and 0 is default.
const std::vector<SettingChoice> kProcessingLevels = {
    {0, "default"}, {1, "off"}, {2, "low"}, {3, "medium"}, {4, "high"}};

// The values each integer key's control can produce: a popup's item indexes or tags, or a field's range.
std::map<wxString, AllowedSettingValues> BuildAllowedValues() {
  // Indexing with table[key] creates an entry with an empty choice list and the full int32 range.
  // A key given only choices therefore never uses its range, and a key given only a range has no
  // choices, so IsAllowedSettingValue checks the range.
  std::map<wxString, AllowedSettingValues> table;
  // Replaces the key's choice list; if this is called twice for one key, the second list is kept.
  auto choices = [&](const char* key, std::vector<SettingChoice> values) { table[key].choices = std::move(values); };
  // Sets both bounds; the choice list stays empty, so the range alone decides.
  auto range = [&](const char* key, int32_t minimum, int32_t maximum) {
    table[key].minimum = minimum;
    table[key].maximum = maximum;
  };
  choices("rawOptions_rawProcessType", {{0, "method A"}, {1, "method B"}});
  choices("rawOptions_sharpeningLevel", kProcessingLevels);
  choices("rawOptions_baselineSharpnessFlag", {{0, "none"},
                                               {1, "camera default"},
                                               {2, "1.00"},
                                               {3, "1.25"},
                                               {4, "1.50"},
                                               {5, "1.75"},
                                               {6, "2.00"}});
  choices("rawOptions_luminanceNoiseReductionLevel", kProcessingLevels);
  choices("rawOptions_colorNoiseReductionLevel", kProcessingLevels);
  choices("rawOptions_baselineNoiseFlag", {{0, "none"},
                                           {1, "camera default"},
                                           {2, "0.50"},
                                           {3, "0.75"},
                                           {4, "1.00"},
                                           {5, "2.00"},
                                           {6, "3.00"}});
  // The values match the option record's mLensCorrectionsType: 0 DNG opcodes, 1 correct the
  // pixels, 2 neither.
  choices("rawOptions_lensCorrectionsType", {{0, "as DNG opcodes"}, {1, "applied to the image"}, {2, "none"}});
  choices("dngOptions_cameraProfileType", {{0, "Adobe Standard"},
                                           {1, "Talvoren Standard"},
                                           {2, "Adobe Standard, keep Lightroom's choice"},
                                           {3, "Talvoren Standard, keep Lightroom's choice"}});
  // The values are not consecutive, so IsAllowedSettingValue refuses 30 or 65 even though they lie
  // between listed ones.
  choices("dngOptions_compressionOption", {{0, "not chosen: the older bit-depth and compression keys decide"},
                                           {25, "8-bit, lossy JPEG (smaller)"},
                                           {50, "8-bit, lossy JPEG (finer)"},
                                           {60, "8-bit, lossless"},
                                           {70, "10-bit, lossless"},
                                           {80, "original bit depth, lossless"},
                                           {90, "16-bit, lossless"},
                                           {100, "16-bit, uncompressed"}});
  // This key stores a popup index (3 for 8-bit), not a bit count; the option record's
  // mBitsPerSample holds 0, 8, 10 or 16 instead.
  choices("dngOptions_bitDepth", {{0, "original"}, {1, "16-bit"}, {2, "10-bit"}, {3, "8-bit"}});
  // There is no 2, so IsAllowedSettingValue refuses it, in line with the option record's 0, 1, 3
  // or 4.
  choices("dngOptions_compressionType",
          {{0, "uncompressed"}, {1, "lossless"}, {3, "lossy JPEG (finer)"}, {4, "lossy JPEG (smaller)"}});
  choices("dngOptions_previewSize", {{0, "none"}, {1, "1024 pixels"}, {2, "1920 pixels"}, {3, "full size"}});
  choices("dngOptions_previewQuality", {{0, "normal"}, {1, "high"}, {2, "maximum"}});
  choices("fileNameOptions_caseFormat", {{0, "as it is"}, {1, "upper case"}, {2, "lower case"}});
  choices("fileNameOptions_extFormat", {{0, ".dng"}, {1, ".DNG"}});
  choices("fileNameOptions_dateFormat", {{0, "month day year"},
                                         {1, "month day yy"},
                                         {2, "year month day"},
                                         {3, "yy month day"},
                                         {4, "day month year"},
                                         {5, "day month yy"},
                                         {6, "month year"},
                                         {7, "month yy"},
                                         {8, "year"},
                                         {9, "yy"},
                                         {10, "month"},
                                         {11, "day"}});
  choices("fileNameOptions_separatorFormat", {{0, "none"}, {1, "_"}, {2, "."}, {3, "-"}});
  // These are ranges, not choices: because the maximum is INT32_MAX, DescribeAllowedSettingValues
  // prints "0 or more" for the start and "1 or more" for the increment.
  range("fileNameOptions_sequenceStart", 0, INT32_MAX);
  range("fileNameOptions_sequenceIncrement", 1, INT32_MAX);
  // This key stores an index: 0 means no padding, and any index n from 1 up pads to n + 1 digits,
  // so 3 means 4 digits.
  choices("fileNameOptions_sequenceDigits", {{0, "no leading zeros"},
                                             {1, "2 digits"},
                                             {2, "3 digits"},
                                             {3, "4 digits"},
                                             {4, "5 digits"},
                                             {5, "6 digits"},
                                             {6, "7 digits"},
                                             {7, "8 digits"}});
  choices("saveToOptions_saveToLocation",
          {{0, "beside the raw file"}, {1, "in a subfolder beside it"}, {2, "in the chosen folder"}});
  // The settings tab shown, by index; the other kInterface keys are bools and have no entry.
  choices("settingsTabViewItem", {{0, "RAW"}, {1, "DNG"}, {2, "File Name"}, {3, "Save To"}});
  return table;
}

}  // namespace

// The map is built once, on the first call, and C++ makes concurrent first calls wait for that
// initialisation. The returned pointer points into that static map and stays valid to the end of
// the program. Bool and string keys have no entry, so they also get null.
const AllowedSettingValues* AllowedValuesOfSetting(const wxString& key) {
  static const std::map<wxString, AllowedSettingValues> table = BuildAllowedValues();
  auto it = table.find(key);
  return it == table.end() ? nullptr : &it->second;
}

// A key with no entry accepts any value. Otherwise the choices, when present, are the whole
// allowed set, else the closed range decides: compressionType 2 gives false, sequenceIncrement 0
// gives false, and sequenceStart 0 gives true.
bool IsAllowedSettingValue(const wxString& key, int32_t value) {
  const AllowedSettingValues* allowed = AllowedValuesOfSetting(key);
  if (allowed == nullptr) return true;
  if (allowed->choices.empty()) return value >= allowed->minimum && value <= allowed->maximum;
  for (const SettingChoice& choice : allowed->choices) {
    if (choice.value == value) return true;
  }
  return false;
}

// Bool, string and url settings are described by their type alone; only integer settings fall
// through to the lookup below.
wxString DescribeAllowedSettingValues(const RegisteredDefault& setting) {
  switch (setting.type) {
    case DefaultsType::kBool:
      return "YES or NO";
    case DefaultsType::kString:
      return "any text";
    case DefaultsType::kUrl:
      return "a folder path";
    case DefaultsType::kInteger:
      break;
  }
  const AllowedSettingValues* allowed = AllowedValuesOfSetting(wxString::FromUTF8(setting.key));
  // An integer key with no entry is limited only to being an integer, matching
  // IsAllowedSettingValue's answer of true.
  if (allowed == nullptr) return "a whole number";
  if (allowed->choices.empty()) {
    // An open upper end reads as "N or more", and a finite maximum as "N to M".
    if (allowed->maximum == INT32_MAX) return wxString::Format("%d or more", allowed->minimum);
    return wxString::Format("%d to %d", allowed->minimum, allowed->maximum);
  }
  wxString text;
  // Lists every choice in table order, separated by commas; previewQuality gives "0 (normal), 1
  // (high), 2 (maximum)".
  for (const SettingChoice& choice : allowed->choices) {
    if (!text.empty()) text += ", ";
    text += wxString::Format("%d (%s)", choice.value, wxString::FromUTF8(choice.meaning));
  }
  return text;
}

// Built on the first call and kept for the program's life, so references to it and to its rows
// stay valid.
const std::vector<SettingsKey>& AllSettingsKeys() {
  static const std::vector<SettingsKey> table = BuildTable();
  return table;
}

// Copies only the RegisteredDefault of each row, in table order, and drops the group.
std::vector<RegisteredDefault> RegisteredSettingsDefaults() {
  std::vector<RegisteredDefault> defaults;
  for (const SettingsKey& k : AllSettingsKeys()) defaults.push_back(k.value);
  return defaults;
}

// A linear scan in table order that compares the group exactly; kInterface yields the four
// interface keys.
std::vector<wxString> SettingsKeysOfGroup(SettingsGroup group) {
  std::vector<wxString> keys;
  for (const SettingsKey& k : AllSettingsKeys()) {
    if (k.group == group) keys.push_back(wxString::FromUTF8(k.value.key));
  }
  return keys;
}
