// The application's current settings: the option record that every queued job copies, the output naming
// fields and the save-to fields, loaded from the user defaults and reset by group. Also builds output
// names and the naming example. Main thread only, except the sequence number, which lives in the job
// queue and is taken and stored through its job-data queue.
#pragma once

#include <cstdint>
#include <functional>
#include <initializer_list>

#include <wx/string.h>

#include "jobs/ProcessingJob.h"

class JobQueue;
class UserDefaults;
enum class SettingsGroup;

// The compression popup's tag for "nothing selected".
inline constexpr int32_t kCompressionPopupNoSelection = -1;

struct CompressionChoice {
  int32_t popupTag;
  int32_t bitsPerSample;
  int32_t compressionType;
};

// The popup's tag to the depth and compression values (an unknown non-zero tag shows as 80).
CompressionChoice CompressionFromPopupTag(int32_t tag);
// The older pair of keys, used while the popup was never chosen.
CompressionChoice CompressionFromOlderKeys(int32_t bitDepth, int32_t compressionType);

// Sequence number text by the digit setting ("%d", "%.2d" ... "%.8d").
wxString SequenceNumberText(int32_t number, int32_t digits);
// The strftime pattern of the date placeholders for a date format and separator.
wxString DateFormatPattern(int32_t dateFormat, int32_t separatorFormat);

class ConversionSettings {
 public:
  ConversionSettings(UserDefaults& defaults, JobQueue& jobQueue);

  // Loads every setting into the option record and the naming and save-to fields, then rebuilds the example.
  void setupOptionsPanel();

  // Resets remove a group of keys so their registered defaults show through, then load again.
  void ResetRawOptionsEvt();
  void ResetDngOptionsEvt();
  void ResetFileNamingEvt();
  void ResetSaveToEvt();
  void ResetAllEvt();

  // The output file name (with extension) for a source base name; takes one sequence number.
  wxString getOutputName(const wxString& baseName);
  // The date pattern of the placeholders; also stored into the option record.
  wxString getFileNameDateFormatString();
  // Rebuilds the example name and the next sequence number shown beside it.
  void updateFileNameExampleText();

  TalvorenConversionOptionsObject mConversionOptions;

  // Output naming.
  wxString mFileNamePart1, mFileNamePart2, mFileNamePart3, mFileNamePart4;
  int32_t mCaseFormat = 0;
  int32_t mExtFormat = 0;
  int32_t mDateFormat = 0;
  int32_t mSeparatorFormat = 0;
  int32_t mSequenceIncrement = 1;
  int32_t mSequenceDigits = 1;

  // Save to and open with.
  int32_t mSaveToLocation = 0;
  wxString mSaveToSubfolderName;
  wxString mSaveToFolderPath;
  bool mPreserveSubfolders = false;
  bool mOpenWithApp = false;
  wxString mOpenWithAppPath;

  // What the settings panel shows: the example name, the next sequence number, the compression popup's tag.
  wxString mFileNameExampleText;
  int32_t mSequenceStartText = 0;
  int32_t mCompressionPopupTag = kCompressionPopupNoSelection;

  // A window that shows these settings follows them through two handlers (either may be empty): one runs
  // after every load (launch and resets), the other after every rebuild of the example name (also after
  // each output name taken). Main thread.
  std::function<void()> mSettingsLoadedHandler;
  std::function<void()> mExampleChangedHandler;

 private:
  // Removes the keys of the groups so their registered defaults show through, then loads again.
  void ResetGroups(std::initializer_list<SettingsGroup> groups);
  // The four parts with "Original Name" in part 1 when all are empty, after the two name placeholders.
  wxString JoinParts(const wxString& originalName, const wxString& numberText,
                     const wxString& dateText, const wxString& timeText, bool replaceDates) const;
  wxString ApplyCaseAndExtension(const wxString& name) const;

  UserDefaults& mDefaults;
  JobQueue& mJobQueue;
};
