// What happens to a job's files after its DNG was saved: the keywords become the output's tags, the source
// file's dates are copied to the output, the output is locked and it is opened in a chosen program, in this
// order and each only when its option is on. Nothing here reports or logs anything: a step that fails is
// passed over and the later steps still run.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include <wx/string.h>

#include "platform/FileAttributes.h"

struct TalvorenProcessingJob;

// The file operations the steps use (native paths), replaceable in tests.
struct AfterSavePlatform {
  std::function<bool(const std::string& path, const std::vector<std::string>& tags)> setTags;
  std::function<bool(const std::string& path, FileDates* dates)> readDates;
  std::function<bool(const std::string& path, const FileDates& dates)> setDates;
  std::function<bool(const std::string& path)> lock;
  std::function<bool(const std::string& path)> isExecutable;
  std::function<bool(const std::string& path)> isReadable;
  std::function<bool(const std::string& file, const std::string& program)> openWith;
};

// The platform's own operations.
AfterSavePlatform DefaultAfterSavePlatform();

// The tag names of a keyword text: the pieces between commas, white space and line breaks trimmed from both
// ends, empty pieces dropped, in their order.
std::vector<wxString> TagNamesFromKeywords(const wxString& keywords);

// Runs the steps for a job that saved its output at `outputPath` (the name the save stage chose).
void AfterSave(const TalvorenProcessingJob& job, const wxString& outputPath);
void AfterSave(const TalvorenProcessingJob& job, const wxString& outputPath, const AfterSavePlatform& platform);
