/*
 * Puts the after-save file attributes on Linux system calls. Tags are joined with commas into one
 * extended attribute and split again on reading, dates go through statx and utimensat, the lock
 * goes through chmod, and the two tests use stat and access. Each function refuses an empty path
 * before any call, returning false or no tags.
 */
#include "platform/FileAttributes.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>

bool SetFileTags(const std::string& path, const std::vector<std::string>& tags) {
  if (path.empty()) return false;
  // Removing an attribute the file lacks fails with ENODATA, which counts as success here.
  if (tags.empty()) return ::removexattr(path.c_str(), kFileTagsAttribute) == 0 || errno == ENODATA;
  std::string value;
  for (const std::string& tag : tags) {
    if (!value.empty()) value += ',';
    value += tag;
  }
  return ::setxattr(path.c_str(), kFileTagsAttribute, value.data(), value.size(), 0) == 0;
}

std::vector<std::string> FileTags(const std::string& path) {
  std::vector<std::string> tags;
  if (path.empty()) return tags;
  // A null buffer asks only for the size; the second read may return less, so the text is cut to
  // what was read.
  const ssize_t size = ::getxattr(path.c_str(), kFileTagsAttribute, nullptr, 0);
  if (size <= 0) return tags;
  std::string value(static_cast<size_t>(size), '\0');
  const ssize_t read = ::getxattr(path.c_str(), kFileTagsAttribute, value.data(), value.size());
  if (read < 0) return tags;
  value.resize(static_cast<size_t>(read));
  size_t start = 0;
  // Empty pieces are skipped, so "a,,b," gives {"a", "b"}; after the last piece start passes the
  // size and the loop ends.
  while (start <= value.size()) {
    size_t comma = value.find(',', start);
    if (comma == std::string::npos) comma = value.size();
    if (comma > start) tags.push_back(value.substr(start, comma - start));
    start = comma + 1;
  }
  return tags;
}

bool ReadFileDates(const std::string& path, FileDates* dates) {
  *dates = FileDates{};
  if (path.empty()) return false;
  struct statx info {};
  if (::statx(AT_FDCWD, path.c_str(), 0, STATX_MTIME | STATX_BTIME, &info) != 0) return false;
  // stx_mask tells which times the file system filled; where it keeps no birth time, creation
  // stays empty.
  if ((info.stx_mask & STATX_BTIME) != 0) {
    dates->creation = timespec{static_cast<time_t>(info.stx_btime.tv_sec), static_cast<long>(info.stx_btime.tv_nsec)};
  }
  if ((info.stx_mask & STATX_MTIME) != 0) {
    dates->modification =
        timespec{static_cast<time_t>(info.stx_mtime.tv_sec), static_cast<long>(info.stx_mtime.tv_nsec)};
  }
  return true;
}

bool SetFileDates(const std::string& path, const FileDates& dates) {
  if (path.empty()) return false;
  if (!dates.modification) return true;  // nothing here that this platform can apply
  // UTIME_OMIT keeps the access time; only the modification time is written.
  const timespec times[2] = {timespec{0, UTIME_OMIT}, *dates.modification};
  return ::utimensat(AT_FDCWD, path.c_str(), times, 0) == 0;
}

bool LockFile(const std::string& path) {
  if (path.empty()) return false;
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return false;
  // 07777 keeps the permission, setuid, setgid and sticky bits and drops the file type: 0644
  // becomes 0444.
  const mode_t mode = info.st_mode & 07777 & ~static_cast<mode_t>(S_IWUSR | S_IWGRP | S_IWOTH);
  return ::chmod(path.c_str(), mode) == 0;
}

bool IsExecutableFile(const std::string& path) {
  if (path.empty()) return false;
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

bool IsReadableFile(const std::string& path) { return !path.empty() && ::access(path.c_str(), R_OK) == 0; }
