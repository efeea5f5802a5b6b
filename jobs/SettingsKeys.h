// Every settings key with its type and registered default, in four reset groups and the interface keys.
#pragma once

#include <cstdint>
#include <vector>

#include <wx/string.h>

#include "jobs/UserDefaults.h"

enum class SettingsGroup { kRawOptions, kDngOptions, kFileNameOptions, kSaveToOptions, kInterface };

struct SettingsKey {
  RegisteredDefault value;
  SettingsGroup group;
};

// All keys that are registered at launch ("lastOpenedImageDirectory" is not).
const std::vector<SettingsKey>& AllSettingsKeys();
// The registered defaults of all keys, for UserDefaults::registerDefaults.
std::vector<RegisteredDefault> RegisteredSettingsDefaults();
// The keys of one reset group.
std::vector<wxString> SettingsKeysOfGroup(SettingsGroup group);

// What a setting may hold, as the settings panel offers it: an integer popup's values with what each means,
// or an integer range; YES or NO for a check box; any text for a text field.
struct SettingChoice {
  int32_t value;
  const char* meaning;
};
struct AllowedSettingValues {
  std::vector<SettingChoice> choices;  // the only values allowed, when not empty
  int32_t minimum = INT32_MIN;         // otherwise an integer from minimum to maximum
  int32_t maximum = INT32_MAX;
};

// The allowed values of an integer key (null for other types and unknown keys).
const AllowedSettingValues* AllowedValuesOfSetting(const wxString& key);
// Whether an integer key may hold the value.
bool IsAllowedSettingValue(const wxString& key, int32_t value);
// The allowed values in words, for messages and listings: "0 (Method A), 1 (Method B)", "1 or more",
// "YES or NO", "any text".
wxString DescribeAllowedSettingValues(const RegisteredDefault& setting);

inline constexpr const char* kLastOpenedImageDirectoryKey = "lastOpenedImageDirectory";
inline constexpr const char* kReduceProcessorUseKey = "reduceProcessorUse";
inline constexpr const char* kBatchImagesOneByOneKey = "batchImagesOneByOne";
