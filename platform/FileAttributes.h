// File attributes that the after-save handling sets on an output file: tags, dates and the lock, plus the
// two file tests it needs. Paths are native file-system paths.
//
// Tags are kept in the extended attribute "user.xdg.tags" as one comma-separated UTF-8 text, the form that
// desktop file managers read. The lock is the removal of every write permission bit, which the user can
// undo. Linux keeps a birth time on many file systems but offers no way to set one: a creation date can be
// read, never applied.
#pragma once

#include <time.h>

#include <optional>
#include <string>
#include <vector>

// The extended attribute that holds a file's tags.
inline constexpr const char* kFileTagsAttribute = "user.xdg.tags";

// Replaces the file's tags by `tags` (none: the attribute is removed). false when the file system refuses.
bool SetFileTags(const std::string& path, const std::vector<std::string>& tags);
// The file's tags in their order; empty when it has none or they cannot be read.
std::vector<std::string> FileTags(const std::string& path);

struct FileDates {
  std::optional<timespec> creation;      // the birth time, where the file system records it
  std::optional<timespec> modification;
};

// Reads the file's dates; false when its attributes cannot be read.
bool ReadFileDates(const std::string& path, FileDates* dates);
// Applies the dates that are given. The modification time is set (the access time is left as it is); a
// creation date cannot be applied on this platform and is passed over. false when a date that can be
// applied is not.
bool SetFileDates(const std::string& path, const FileDates& dates);

// Clears the owner, group and other write permission bits. false when the mode cannot be read or changed.
bool LockFile(const std::string& path);

// A regular file with execute permission for this process.
bool IsExecutableFile(const std::string& path);
// A file that this process may read.
bool IsReadableFile(const std::string& path);
