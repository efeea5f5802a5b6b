// Every settings key with its type and registered default, in four reset groups and the interface keys.
#pragma once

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

inline constexpr const char* kLastOpenedImageDirectoryKey = "lastOpenedImageDirectory";
inline constexpr const char* kReduceProcessorUseKey = "reduceProcessorUse";
inline constexpr const char* kBatchImagesOneByOneKey = "batchImagesOneByOne";
