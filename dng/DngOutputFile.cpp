// The output file of the save stage.
//
// The data goes to a hidden temporary file beside the output, named after the planned output with a marker and
// the writer's process id. Only when the writer has finished and the data is flushed to the disk does the file
// take its final name, by a rename that never replaces an existing file (the next name is tried instead). A
// save killed at any moment therefore leaves at most a temporary file, never a partial or empty file under a
// final name; the first save of a later run into the same folder removes the temporaries of dead writers.
#include "dng/DngOutputFile.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "dng/QvDngFileStream.h"
#include "platform/JobMessages.h"
#include "process/QvDngHost.h"

namespace {

// Set once, never cleared; read by the sniffer on any thread.
int gSavesAbandoned = 0;

constexpr mode_t kCreateMode = 0666;  // reduced by the process's file-creation mask
constexpr int kTemporaryNameAttempts = 100;
// The part of the output's name that the temporary file's name repeats, so that a long output name still
// leaves room for the temporary suffix within the file system's name limit.
constexpr size_t kTemporaryNameStemBytes = 180;

// The path in the file system's own encoding; empty when the text cannot be converted.
std::string NativePath(const wxString& path) {
  const wxCharBuffer native = path.fn_str();
  if (native.data() == nullptr) return std::string();
  return std::string(native.data());
}

// Tells the job which file could not be written and why (the system's reason for the last failed call).
void ReportFailure(const std::string& what, const std::string& path, int errorNumber) {
  ReportJobMessage(what + " \"" + path + "\": " + SystemErrorText(errorNumber));
}

// Whether any file-system object has this name, a dangling symlink included.
bool AnythingAt(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

bool SameFile(const std::string& a, const std::string& b) {
  struct stat sa, sb;
  if (::stat(a.c_str(), &sa) != 0 || ::stat(b.c_str(), &sb) != 0) return false;
  return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

bool SafeFileName(const wxString& fullName) {
  return !fullName.empty() && fullName != wxS(".") && fullName != wxS("..") && fullName.Find(wxS('/')) == wxNOT_FOUND;
}

int OpenExclusive(const std::string& path) {
  int fd;
  do {
    fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, kCreateMode);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

// The temporary file's name: "." + the planned name + kTemporaryMarker + pid + "-" + a unique part + ".tmp".
constexpr const char* kTemporaryMarker = ".talvoren-save-";
constexpr const char* kTemporaryExtension = ".tmp";

std::string TemporaryName(const std::string& plannedName) {
  static std::atomic<unsigned> counter{0};
  thread_local std::mt19937_64 random{std::random_device{}() ^ (static_cast<uint64_t>(::getpid()) << 32)};
  char unique[64];
  std::snprintf(unique, sizeof unique, "%ld-%x%08llx", static_cast<long>(::getpid()), counter.fetch_add(1),
                static_cast<unsigned long long>(random() & 0xffffffffULL));
  std::string name(1, '.');
  name.append(plannedName, 0, kTemporaryNameStemBytes);
  name.append(kTemporaryMarker).append(unique).append(kTemporaryExtension);
  return name;
}

// The writer's process id of a temporary file of ours, or 0 when the name is not one.
long TemporaryWriter(const std::string& name) {
  const size_t extension = std::strlen(kTemporaryExtension);
  if (name.size() < 2 || name[0] != '.' || name.size() <= extension ||
      name.compare(name.size() - extension, extension, kTemporaryExtension) != 0) {
    return 0;
  }
  const size_t marker = name.rfind(kTemporaryMarker);
  if (marker == std::string::npos || marker == 0) return 0;
  const char* digits = name.c_str() + marker + std::strlen(kTemporaryMarker);
  char* end = nullptr;
  errno = 0;
  const long pid = std::strtol(digits, &end, 10);
  if (errno != 0 || end == digits || *end != '-' || pid <= 0) return 0;
  return pid;
}

bool ProcessGone(long pid) { return ::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH; }

// The first save of this process into a folder clears it of the temporaries of dead writers.
void RemoveStaleTemporariesOnce(const std::string& folder) {
  static std::mutex mutex;
  static std::set<std::string> swept;
  {
    std::lock_guard<std::mutex> lock(mutex);
    if (!swept.insert(folder).second) return;
  }
  RemoveStaleDngTemporaries(folder);
}

// Creates the hidden temporary file in the output's folder. Returns the descriptor or -1.
int CreateTemporary(const std::string& folder, const std::string& plannedName, std::string& tempPath) {
  for (int attempt = 0; attempt < kTemporaryNameAttempts; ++attempt) {
    tempPath = folder + "/" + TemporaryName(plannedName);
    const int fd = OpenExclusive(tempPath);
    if (fd >= 0) return fd;
    if (errno != EEXIST) break;
  }
  tempPath.clear();
  return -1;
}

// Gives the new file what the user gave the file it replaces: its permission bits and its user attributes
// (tags, ratings, comments that file managers and catalogues keep there). Failures leave the new file as
// created: the conversion itself succeeded.
void CarryOverFileAttributes(const std::string& existingPath, const struct stat& existing, int fd) {
  ::fchmod(fd, existing.st_mode & 07777);
  const ssize_t listSize = ::listxattr(existingPath.c_str(), nullptr, 0);
  if (listSize <= 0) return;
  std::vector<char> names(static_cast<size_t>(listSize));
  const ssize_t got = ::listxattr(existingPath.c_str(), names.data(), names.size());
  if (got <= 0) return;
  for (const char* name = names.data(); name < names.data() + got; name += std::strlen(name) + 1) {
    if (std::strncmp(name, "user.", 5) != 0) continue;
    const ssize_t valueSize = ::getxattr(existingPath.c_str(), name, nullptr, 0);
    if (valueSize < 0) continue;
    std::vector<char> value(static_cast<size_t>(valueSize));
    const ssize_t read = ::getxattr(existingPath.c_str(), name, value.data(), value.size());
    if (read >= 0) ::fsetxattr(fd, name, value.data(), static_cast<size_t>(read), 0);
  }
}

// Gives the finished temporary file the name `finalPath` unless something already has it. Returns 0, EEXIST
// when the name is taken, or another errno.
int PublishWithoutReplacing(const std::string& tempPath, const std::string& finalPath) {
  if (::renameat2(AT_FDCWD, tempPath.c_str(), AT_FDCWD, finalPath.c_str(), RENAME_NOREPLACE) == 0) return 0;
  if (errno != EINVAL && errno != ENOSYS && errno != ENOTSUP) return errno;
  return LinkDngWithoutReplacing(tempPath, finalPath);
}

}  // namespace

int LinkDngWithoutReplacing(const std::string& tempPath, const std::string& finalPath) {
  // A file system without the exclusive rename: a second link under the final name fails when the name is
  // taken, then the temporary name goes.
  if (::link(tempPath.c_str(), finalPath.c_str()) == 0) {
    ::unlink(tempPath.c_str());
    return 0;
  }
  if (errno != EPERM && errno != ENOTSUP && errno != ENOSYS) return errno;
  // Neither (a file system without links): test and rename. Saves of this process never race here; another
  // program creating the same name in between is the one case left unguarded.
  static std::mutex mutex;
  std::lock_guard<std::mutex> lock(mutex);
  if (AnythingAt(finalPath)) return EEXIST;
  return ::rename(tempPath.c_str(), finalPath.c_str()) == 0 ? 0 : errno;
}

namespace {

// Makes a rename in the folder durable; a failure here does not undo a completed save.
void SyncFolder(const std::string& folder) {
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
}

std::string FolderOf(const wxFileName& name) {
  wxString folder = name.GetPath();
  if (folder.empty()) folder = wxS(".");
  return NativePath(folder);
}

// Writes the data through the stream into the open temporary file and makes it durable. Takes the
// descriptor over whatever happens. Returns 0 or kDngOutputWriteFailed.
int WriteTemporary(int fd, const std::string& path, const std::function<void(dng_stream&)>& write) {
  FILE* file = ::fdopen(fd, "wb");
  if (file == nullptr) {
    ReportFailure("could not write", path, errno);
    ::close(fd);
    return kDngOutputWriteFailed;
  }
  // errno of the first failing call: the reason the job's log gives (a full disk, a read-only file system).
  int failure = 0;
  bool ok = true;
  try {
    qv_dng_file_stream stream(file, false);
    try {
      write(stream);
      stream.Flush();
    } catch (...) {
      failure = stream.WriteError();
      throw;
    }
  } catch (...) {
    ok = false;
  }
  if (ok && std::fflush(file) != 0) ok = false, failure = errno;
  if (ok && std::ferror(file) != 0) ok = false, failure = errno;
  if (ok && ::fsync(::fileno(file)) != 0) ok = false, failure = errno;
  if (std::fclose(file) != 0 && ok) ok = false, failure = errno;
  if (!ok) {
    if (failure != 0) {
      ReportFailure("could not write", path, failure);
    } else {
      ReportJobMessage("could not write \"" + path + "\": the DNG writer stopped with an error");
    }
  }
  return ok ? 0 : kDngOutputWriteFailed;
}

}  // namespace

void AbandonDngSaves() { __atomic_store_n(&gSavesAbandoned, 1, __ATOMIC_RELEASE); }

bool DngSavesAbandoned() { return __atomic_load_n(&gSavesAbandoned, __ATOMIC_ACQUIRE) != 0; }

dng_abort_sniffer* DngSaveAbortSniffer() {
  static qv_dng_abort_sniffer sniffer(&gSavesAbandoned);
  return &sniffer;
}

int WriteDngOutputFile(const wxString& srcPath, const wxFileName& plannedOutput, bool overwriteExisting,
                       wxString& writtenPath, const std::function<void(dng_stream&)>& write) {
  if (!SafeFileName(plannedOutput.GetFullName())) {
    ReportJobMessage("could not create \"" + NativePath(plannedOutput.GetFullPath()) + "\": not a usable file name");
    return kDngOutputCannotCreate;
  }
  const std::string folder = FolderOf(plannedOutput);
  if (folder.empty()) {
    ReportJobMessage("could not create the output: its folder's name cannot be written in this file system");
    return kDngOutputCannotCreate;
  }
  const std::string source = srcPath.empty() ? std::string() : NativePath(srcPath);
  const std::string plannedPath = NativePath(plannedOutput.GetFullPath());
  const std::string plannedName = NativePath(plannedOutput.GetFullName());
  if (plannedPath.empty() || plannedName.empty()) {
    ReportJobMessage("could not create the output: its name cannot be written in this file system");
    return kDngOutputCannotCreate;
  }

  struct stat existing;
  bool haveExisting = false;
  if (overwriteExisting && ::lstat(plannedPath.c_str(), &existing) == 0) {
    haveExisting = true;
    // Only a file (or a link to one) can be replaced, and only one that could be opened for writing; never the
    // raw file being converted.
    if (S_ISDIR(existing.st_mode)) {
      ReportFailure("could not replace", plannedPath, EISDIR);
      return kDngOutputCannotCreate;
    }
    if (S_ISREG(existing.st_mode) && ::access(plannedPath.c_str(), W_OK) != 0) {
      ReportFailure("could not replace", plannedPath, errno);
      return kDngOutputCannotCreate;
    }
    if (!source.empty() && SameFile(plannedPath, source)) {
      ReportJobMessage("could not replace \"" + plannedPath + "\": it is the raw file being converted");
      return kDngOutputCannotCreate;
    }
  }

  RemoveStaleTemporariesOnce(folder);
  std::string tempPath;
  const int fd = CreateTemporary(folder, plannedName, tempPath);
  if (fd < 0) {
    // The output is what the user knows of: the temporary file is named after it, in the same folder.
    ReportFailure("could not create", plannedPath, errno);
    return kDngOutputCannotCreate;
  }
  if (haveExisting && S_ISREG(existing.st_mode)) CarryOverFileAttributes(plannedPath, existing, fd);

  int result = WriteTemporary(fd, plannedPath, write);
  if (result == 0 && DngSavesAbandoned()) result = kDngOutputWriteFailed;
  wxFileName output(plannedOutput);
  if (result == 0) {
    if (overwriteExisting) {
      // The replaced file (or a missing one) gives way in one step.
      if (::rename(tempPath.c_str(), plannedPath.c_str()) != 0) {
        ReportFailure("could not replace", plannedPath, errno);
        result = kDngOutputCannotCreate;
      }
    } else {
      // The first free name of name, name-2, name-3, ...; a name taken in the meantime (by another worker, or
      // another program) moves on to the next one.
      const wxString name = plannedOutput.GetName();
      for (int n = 2;; ++n) {
        const std::string finalPath = NativePath(output.GetFullPath());
        if (finalPath.empty()) {
          ReportJobMessage("could not create the output: its name cannot be written in this file system");
          result = kDngOutputCannotCreate;
          break;
        }
        const int published = PublishWithoutReplacing(tempPath, finalPath);
        if (published == 0) break;
        if (published != EEXIST) {
          ReportFailure("could not create", finalPath, published);
          result = kDngOutputCannotCreate;
          break;
        }
        output.SetName(name + wxString::Format(wxS("-%d"), n));
      }
    }
  }
  if (result != 0) {
    ::unlink(tempPath.c_str());
    return result;
  }
  SyncFolder(folder);
  writtenPath = output.GetFullPath();
  return 0;
}

int RemoveStaleDngTemporaries(const std::string& folder) {
  DIR* dir = ::opendir(folder.c_str());
  if (dir == nullptr) return 0;
  int removed = 0;
  while (const dirent* entry = ::readdir(dir)) {
    const std::string name = entry->d_name;
    const long writer = TemporaryWriter(name);
    if (writer == 0 || writer == static_cast<long>(::getpid()) || !ProcessGone(writer)) continue;
    if (::unlinkat(::dirfd(dir), name.c_str(), 0) == 0) ++removed;
  }
  ::closedir(dir);
  return removed;
}
