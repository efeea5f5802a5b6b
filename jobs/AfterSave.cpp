#include "jobs/AfterSave.h"

#include "jobs/ProcessingJob.h"
#include "platform/Workspace.h"
#include "raw/Keywords.h"

namespace {

// The native form of a path; a path that cannot be converted becomes empty, on which every step fails.
std::string NativePath(const wxString& path) {
  const wxCharBuffer native = path.fn_str();
  return native.data() != nullptr ? std::string(native.data()) : std::string();
}

}  // namespace

AfterSavePlatform DefaultAfterSavePlatform() {
  AfterSavePlatform platform;
  platform.setTags = SetFileTags;
  platform.readDates = ReadFileDates;
  platform.setDates = SetFileDates;
  platform.lock = LockFile;
  platform.isExecutable = IsExecutableFile;
  platform.isReadable = IsReadableFile;
  platform.openWith = OpenFileWithApplication;
  return platform;
}

std::vector<wxString> TagNamesFromKeywords(const wxString& keywords) {
  std::vector<wxString> tags;
  size_t start = 0;
  while (start <= keywords.length()) {
    size_t comma = keywords.find(',', start);
    if (comma == wxString::npos) comma = keywords.length();
    const wxString piece = TrimmedKeyword(keywords.Mid(start, comma - start));
    if (!piece.empty()) tags.push_back(piece);
    start = comma + 1;
  }
  return tags;
}

void AfterSave(const TalvorenProcessingJob& job, const wxString& outputPath) {
  AfterSave(job, outputPath, DefaultAfterSavePlatform());
}

void AfterSave(const TalvorenProcessingJob& job, const wxString& outputPath, const AfterSavePlatform& platform) {
  const std::string output = NativePath(outputPath);
  const std::string source = NativePath(job.mInputFileName.GetFullPath());

  // 1: the keywords as the output's tags, replacing any it had.
  if (job.mAppendXmpKeywords && !job.mKeywords.empty()) {
    std::vector<std::string> tags;
    for (const wxString& tag : TagNamesFromKeywords(job.mKeywords)) {
      const wxScopedCharBuffer utf8 = tag.utf8_str();
      if (utf8.length() > 0) tags.emplace_back(utf8.data(), utf8.length());
    }
    if (!tags.empty()) platform.setTags(output, tags);
  }

  // 2: the source's dates. The creation date can be read here but not set (the platform has no call for a
  // birth time), so what reaches the output is the modification time. An ordinary job copies it whenever
  // the source has one, whether or not the source's file system records a birth time: that requirement would
  // only keep the two dates together, and only one of them can be set. A job that replaces an external
  // editor's file copies the creation date alone, which therefore changes nothing on this platform.
  if (job.mPreserveOriginalFileDate) {
    FileDates dates;
    if (platform.readDates(source, &dates)) {
      if (job.mOverwriteExternalEdit) {
        if (dates.creation) {
          FileDates creationOnly;
          creationOnly.creation = dates.creation;
          platform.setDates(output, creationOnly);
        }
      } else if (dates.modification) {
        platform.setDates(output, dates);
      }
    }
  }

  // 3: the lock, always after the dates.
  if (job.mLockOutputFile) platform.lock(output);

  // 4: the output in the chosen program.
  if (job.mOpenWithApp) {
    const std::string program = NativePath(job.mOpenWithAppPath);
    if (platform.isExecutable(program) && platform.isReadable(output)) platform.openWith(output, program);
  }
}
