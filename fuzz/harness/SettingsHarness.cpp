// The settings file loader as the program uses it: the file read (up to its cap) and parsed, every key read by
// its type (an integer key never reads as a value it does not allow), the lines about refused values, and the
// values turned into what loading makes of them (compression, date pattern, sequence number), or the warning
// about a file that cannot be used.
#include "fuzz/harness/FuzzHarnesses.h"

#include <wx/string.h>

#include "fuzz/harness/FuzzInputFile.h"
#include "jobs/ConversionSettings.h"
#include "jobs/SettingsKeys.h"
#include "jobs/UserDefaults.h"

void FuzzSettingsFile(const uint8_t* data, size_t size) {
  FuzzInputFile file(data, size);
  if (!file.ok()) return;
  UserDefaults defaults(wxString::FromUTF8(file.path()));
  defaults.registerDefaults(RegisteredSettingsDefaults());
  defaults.registerAllowedValues(IsAllowedSettingValue);
  (void)defaults.readProblem().utf8_str();
  for (const wxString& line : defaults.valueProblems()) (void)line.utf8_str();
  for (const SettingsKey& k : AllSettingsKeys()) {
    const wxString key = wxString::FromUTF8(k.value.key);
    switch (k.value.type) {
      case DefaultsType::kInteger:
        if (!IsAllowedSettingValue(key, defaults.integerForKey(key))) __builtin_trap();
        break;
      case DefaultsType::kBool: (void)defaults.boolForKey(key); break;
      case DefaultsType::kString: (void)defaults.stringForKey(key).utf8_str(); break;
      case DefaultsType::kUrl: (void)defaults.URLForKey(key); break;
    }
  }
  (void)defaults.URLForKey(kLastOpenedImageDirectoryKey);
  // What loading does with the values: the compression tables, the naming patterns and numbers.
  const int32_t option = defaults.integerForKey("dngOptions_compressionOption");
  (void)(option != 0 ? CompressionFromPopupTag(option)
                     : CompressionFromOlderKeys(defaults.integerForKey("dngOptions_bitDepth"),
                                                defaults.integerForKey("dngOptions_compressionType")));
  (void)DateFormatPattern(defaults.integerForKey("fileNameOptions_dateFormat"),
                          defaults.integerForKey("fileNameOptions_separatorFormat"));
  (void)SequenceNumberText(defaults.integerForKey("fileNameOptions_sequenceStart"),
                           defaults.integerForKey("fileNameOptions_sequenceDigits"));
}
