// The settings table.
#include "jobs/SettingsKeys.h"

namespace {

using T = DefaultsType;
using G = SettingsGroup;

constexpr int kYes = 1;
constexpr int kNo = 0;

SettingsKey Int(const char* key, int value, G group) { return {{key, T::kInteger, value, nullptr}, group}; }
SettingsKey Bool(const char* key, int value, G group) { return {{key, T::kBool, value, nullptr}, group}; }
SettingsKey Str(const char* key, const char* value, G group) { return {{key, T::kString, 0, value}, group}; }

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

}  // namespace

const std::vector<SettingsKey>& AllSettingsKeys() {
  static const std::vector<SettingsKey> table = BuildTable();
  return table;
}

std::vector<RegisteredDefault> RegisteredSettingsDefaults() {
  std::vector<RegisteredDefault> defaults;
  for (const SettingsKey& k : AllSettingsKeys()) defaults.push_back(k.value);
  return defaults;
}

std::vector<wxString> SettingsKeysOfGroup(SettingsGroup group) {
  std::vector<wxString> keys;
  for (const SettingsKey& k : AllSettingsKeys()) {
    if (k.group == group) keys.push_back(wxString::FromUTF8(k.value.key));
  }
  return keys;
}
