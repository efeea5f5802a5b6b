// The output file of the save stage.
//
// The data goes to a hidden temporary file beside the output, named after the planned output with a marker, the
// writer's process id and the name of the writer's machine. Only when the writer has finished and the data is
// flushed to the disk does the file take its final name, by a rename that never replaces an existing file (the
// next name is tried instead). A save killed at any moment therefore leaves at most a temporary file, never a
// partial or empty file under a final name; the first save of a later run into the same folder removes the
// temporaries of writers that are provably gone: the writer holds a lock on its temporary file for as long as
// it lives, so a temporary file whose lock can be taken has no writer any more. That holds across PID
// namespaces (containers, sandboxes), where the writer's process id means nothing, and on NFS, where the lock
// is the server's; a temporary file of another machine is left to that machine.
//
// Every step works through a descriptor of the output's folder, held for the whole save: a folder renamed or
// moved in the meantime still gets its file, or loses its temporary file, where it now is.
#include "dng/DngOutputFile.h"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "dng/QvDngFileStream.h"
#include "platform/JobMessages.h"
#include "platform/TerminationSignals.h"
#include "process/QvDngHost.h"

namespace {

// Set once, never cleared; read by the sniffer on any thread.
int gSavesAbandoned = 0;

constexpr mode_t kCreateMode = 0666;  // reduced by the process's file-creation mask
constexpr int kTemporaryNameAttempts = 100;
// The parts of the output's and the machine's names that the temporary file's name repeats, so that a long
// output name still leaves room for the rest within the file system's name limit of 255 bytes.
constexpr size_t kTemporaryNameStemBytes = 150;
constexpr size_t kHostNameBytes = 40;

// The temporary file's name: "." + the planned name + kTemporaryMarker + pid + "-" + a unique part + "@" + the
// machine's name + ".tmp". (Older versions wrote no "@" and the machine; their writers held no lock.)
constexpr const char* kTemporaryMarker = ".talvoren-save-";
constexpr const char* kTemporaryExtension = ".tmp";

// Held by each writer of this program while it tests a name and renames its file to it, where the file system
// has neither an exclusive rename nor links. The holder removes it before it lets go, so nothing of ours stays
// beside the user's files; a writer that waited on the removed file finds that the name no longer leads to
// the file it locked and takes the lock anew.
constexpr const char* kPublishLockName = ".talvoren-publish.lock";
// A file system whose file numbers do not stay put (some FUSE mounts) would send a writer round for ever:
// after this many rounds it goes on without the lock, as where no lock file can be made at all.
constexpr int kPublishLockRounds = 100;

// The path in the file system's own encoding; empty when the text cannot be converted.
std::string NativePath(const wxString& path) {
  const wxCharBuffer native = path.fn_str();
  if (native.data() == nullptr) return std::string();
  return std::string(native.data());
}

// Tells the job which file could not be written and why (the system's reason for the last failed call).
void ReportFailure(const std::string& what, const std::string& path, int errorNumber) {
  ReportJobMessage(what + " \"" + path + "\": " + SystemErrorText(errorNumber));
  NoteJobShortage(errorNumber);
}

// Whether any file-system object has this name in the folder, a dangling symlink included.
bool AnythingAt(int folder, const std::string& name) {
  struct stat st;
  return ::fstatat(folder, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
}

bool SameFile(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

bool SafeFileName(const wxString& fullName) {
  return !fullName.empty() && fullName != wxS(".") && fullName != wxS("..") && fullName.Find(wxS('/')) == wxNOT_FOUND;
}

// The machine's name as a temporary file's name carries it: letters, digits, dots and dashes.
const std::string& ThisHost() {
  static const std::string host = [] {
    char name[HOST_NAME_MAX + 1] = {};
    if (::gethostname(name, sizeof name - 1) != 0 || name[0] == '\0') std::strcpy(name, "localhost");
    std::string safe;
    for (const char* c = name; *c != '\0' && safe.size() < kHostNameBytes; ++c) {
      const bool plain = (*c >= 'a' && *c <= 'z') || (*c >= 'A' && *c <= 'Z') || (*c >= '0' && *c <= '9') ||
                         *c == '.' || *c == '-';
      safe += plain ? *c : '_';
    }
    return safe;
  }();
  return host;
}

std::string TemporaryName(const std::string& plannedName) {
  static std::atomic<unsigned> counter{0};
  thread_local std::mt19937_64 random{std::random_device{}() ^ (static_cast<uint64_t>(::getpid()) << 32)};
  char unique[64];
  std::snprintf(unique, sizeof unique, "%ld-%x%08llx", static_cast<long>(::getpid()), counter.fetch_add(1),
                static_cast<unsigned long long>(random() & 0xffffffffULL));
  // Cut at a character's start: some file systems (SMB shares) refuse names that are not whole UTF-8.
  size_t stem = std::min(plannedName.size(), kTemporaryNameStemBytes);
  while (stem > 0 && stem < plannedName.size() && (static_cast<unsigned char>(plannedName[stem]) & 0xC0) == 0x80) {
    --stem;
  }
  std::string name(1, '.');
  name.append(plannedName, 0, stem);
  name.append(kTemporaryMarker).append(unique).append("@").append(ThisHost()).append(kTemporaryExtension);
  return name;
}

// The writer of a temporary file of ours, as its name tells it.
struct TemporaryWriter {
  long pid = 0;
  std::optional<std::string> host;  // none in an older version's name
};

std::optional<TemporaryWriter> ParseTemporaryName(const std::string& name) {
  const size_t extension = std::strlen(kTemporaryExtension);
  if (name.size() < 2 || name[0] != '.' || name.size() <= extension ||
      name.compare(name.size() - extension, extension, kTemporaryExtension) != 0) {
    return std::nullopt;
  }
  const size_t marker = name.rfind(kTemporaryMarker);
  if (marker == std::string::npos || marker == 0) return std::nullopt;
  const char* digits = name.c_str() + marker + std::strlen(kTemporaryMarker);
  char* end = nullptr;
  errno = 0;
  TemporaryWriter writer;
  writer.pid = std::strtol(digits, &end, 10);
  if (errno != 0 || end == digits || *end != '-' || writer.pid <= 0) return std::nullopt;
  const size_t at = name.find('@', static_cast<size_t>(end - name.c_str()));
  if (at != std::string::npos) writer.host = name.substr(at + 1, name.size() - extension - at - 1);
  return writer;
}

bool ProcessGone(long pid) { return ::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH; }

// Removes the temporary file `name` when its writer is provably gone. Returns whether it did.
bool RemoveIfStale(int folder, const std::string& name) {
  const std::optional<TemporaryWriter> writer = ParseTemporaryName(name);
  if (!writer) return false;
  // Another machine's locks may not reach this one (a share whose locks stay local).
  if (writer->host && *writer->host != ThisHost()) return false;
  // This process's own files are never stale. (Where a lock is a process's POSIX lock, as flock is on NFS, this
  // process could take its own writers' locks.)
  if (writer->pid == static_cast<long>(::getpid())) return false;
  // An older version's writer held no lock: its process id is all there is to go by.
  if (!writer->host && !ProcessGone(writer->pid)) return false;
  // Never waits: not on a special file planted under such a name, not for a writer's lock. Open for writing
  // where it may be, as the exclusive lock of a POSIX lock (flock on NFS) wants.
  const int flags = O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
  int fd = ::openat(folder, name.c_str(), O_RDWR | flags);
  if (fd < 0) fd = ::openat(folder, name.c_str(), O_RDONLY | flags);
  if (fd < 0) return false;
  bool removed = false;
  struct stat opened, named;
  if (::fstat(fd, &opened) == 0 && S_ISREG(opened.st_mode) && ::flock(fd, LOCK_EX | LOCK_NB) == 0 &&
      ::fstatat(folder, name.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 && SameFile(opened, named)) {
    removed = ::unlinkat(folder, name.c_str(), 0) == 0;
  }
  ::close(fd);  // and with it the lock
  return removed;
}

int RemoveStaleTemporaries(int folder) {
  const int listing = ::openat(folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (listing < 0) return 0;
  DIR* dir = ::fdopendir(listing);
  if (dir == nullptr) {
    ::close(listing);
    return 0;
  }
  std::vector<std::string> candidates;
  while (const dirent* entry = ::readdir(dir)) {
    if (ParseTemporaryName(entry->d_name)) candidates.emplace_back(entry->d_name);
  }
  ::closedir(dir);
  int removed = 0;
  for (const std::string& name : candidates) removed += RemoveIfStale(folder, name) ? 1 : 0;
  return removed;
}

// The first save of this process into a folder clears it of the temporaries of writers that are gone.
void RemoveStaleTemporariesOnce(const std::string& folderPath, int folder) {
  static std::mutex mutex;
  static std::set<std::string> swept;
  {
    std::lock_guard<std::mutex> lock(mutex);
    if (!swept.insert(folderPath).second) return;
  }
  RemoveStaleTemporaries(folder);
}

// The temporary file of one save: created in the folder, locked for as long as the save lives, and claimed so
// that a program ended without waiting removes it. It stays open until the file has its final name or is
// removed: where the lock is a process's POSIX lock (flock on NFS), closing any descriptor of the file ends it.
class TemporaryFile {
 public:
  TemporaryFile(int folder, const std::string& plannedName) : mFolder(folder) {
    for (int attempt = 0; attempt < kTemporaryNameAttempts; ++attempt) {
      std::string name = TemporaryName(plannedName);
      auto claim = std::make_unique<TemporaryFileClaim>(folder, name);
      int fd;
      do {
        fd = ::openat(folder, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, kCreateMode);
      } while (fd < 0 && errno == EINTR);
      if (fd < 0) {
        mError = errno;
        if (mError == EEXIST) continue;
        break;
      }
      if (!Locked(fd, name)) {
        // A sweep of another process took the file between its creation and its lock, and removes it.
        ::close(fd);
        continue;
      }
      mFile = ::fdopen(fd, "wb");
      if (mFile == nullptr) {
        mError = errno;
        ::unlinkat(folder, name.c_str(), 0);
        ::close(fd);
        break;
      }
      mName = std::move(name);
      mClaim = std::move(claim);
      return;
    }
  }
  ~TemporaryFile() {
    if (mFile == nullptr) return;
    if (!mPublished) ::unlinkat(mFolder, mName.c_str(), 0);
    // Its data went to the disk before it was published (fsync); nothing is left for the close to report.
    std::fclose(mFile);
  }
  TemporaryFile(const TemporaryFile&) = delete;
  TemporaryFile& operator=(const TemporaryFile&) = delete;

  bool created() const { return mFile != nullptr; }
  // Why it could not be created.
  int error() const { return mError; }
  FILE* file() const { return mFile; }
  const std::string& name() const { return mName; }
  // The file has its final name: nothing to remove any more.
  void published() { mPublished = true; }

 private:
  // Takes the writer's lock on the new file. False when a sweep holds it or has removed the file already;
  // true as well where the file system has no locks (nothing can sweep the file there then).
  bool Locked(int fd, const std::string& name) {
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) return errno != EWOULDBLOCK && errno != EINTR;
    struct stat opened, named;
    return ::fstat(fd, &opened) == 0 && ::fstatat(mFolder, name.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 &&
           SameFile(opened, named);
  }

  int mFolder;
  FILE* mFile = nullptr;
  int mError = 0;
  std::string mName;
  std::unique_ptr<TemporaryFileClaim> mClaim;
  bool mPublished = false;
};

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

// The publishing lock of the folder, held: its descriptor, or -1 where no lock file can be made (the writer
// then goes on without it). The lock counts only while the name still leads to the locked file: a holder
// removes the file before it lets go.
int TakePublishLock(int folder) {
  const int flags = O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
  for (int round = 0; round < kPublishLockRounds; ++round) {
    int fd = ::openat(folder, kPublishLockName, O_RDWR | flags, kCreateMode);
    if (fd < 0) fd = ::openat(folder, kPublishLockName, O_RDONLY | flags, kCreateMode);
    if (fd < 0) return -1;
    while (::flock(fd, LOCK_EX) != 0) {
      if (errno != EINTR) return fd;  // a file system without locks: as good as it gets
    }
    struct stat locked, named;
    if (::fstat(fd, &locked) == 0 && ::fstatat(folder, kPublishLockName, &named, AT_SYMLINK_NOFOLLOW) == 0 &&
        SameFile(locked, named)) {
      return fd;
    }
    ::close(fd);
  }
  return -1;
}

// Gives the finished temporary file the name `finalName` unless something already has it. Returns 0, EEXIST
// when the name is taken, or another errno.
int PublishWithoutReplacing(int folder, const std::string& tempName, const std::string& finalName) {
  if (::renameat2(folder, tempName.c_str(), folder, finalName.c_str(), RENAME_NOREPLACE) == 0) return 0;
  if (errno != EINVAL && errno != ENOSYS && errno != ENOTSUP) return errno;
  return LinkDngWithoutReplacing(folder, tempName, finalName);
}

}  // namespace

int LinkDngWithoutReplacing(int folder, const std::string& tempName, const std::string& finalName) {
  // A file system without the exclusive rename: a second link under the final name fails when the name is
  // taken, then the temporary name goes.
  if (::linkat(folder, tempName.c_str(), folder, finalName.c_str(), 0) == 0) {
    ::unlinkat(folder, tempName.c_str(), 0);
    return 0;
  }
  if (errno != EPERM && errno != ENOTSUP && errno != ENOSYS) return errno;
  // Neither (SMB shares, some FUSE mounts): test and rename, with every writer of this program, in this process
  // or another, on this machine or (where the file system shares its locks) another, excluded meanwhile. Only a
  // program that does not take the lock can still take the name in between.
  static std::mutex mutex;
  std::lock_guard<std::mutex> lock(mutex);
  const int lockFd = TakePublishLock(folder);
  int result = 0;
  if (AnythingAt(folder, finalName)) {
    result = EEXIST;
  } else if (::renameat(folder, tempName.c_str(), folder, finalName.c_str()) != 0) {
    result = errno;
  }
  if (lockFd >= 0) {
    ::unlinkat(folder, kPublishLockName, 0);
    ::close(lockFd);  // and with it the lock
  }
  return result;
}

namespace {

std::string FolderOf(const wxFileName& name) {
  wxString folder = name.GetPath();
  if (folder.empty()) folder = wxS(".");
  return NativePath(folder);
}

// The folder's path now: the path it was opened by, unless it was renamed or moved during the save.
wxString CurrentFolderPath(int folder, const wxString& openedAs) {
  struct stat byDescriptor, byPath;
  const std::string path = NativePath(openedAs.empty() ? wxString(wxS(".")) : openedAs);
  if (::fstat(folder, &byDescriptor) != 0 ||
      (::stat(path.c_str(), &byPath) == 0 && SameFile(byDescriptor, byPath))) {
    return openedAs;
  }
  char link[64];
  char now[PATH_MAX];
  std::snprintf(link, sizeof link, "/proc/self/fd/%d", folder);
  const ssize_t n = ::readlink(link, now, sizeof now - 1);
  if (n <= 0 || now[0] != '/') return openedAs;
  const wxString converted(std::string(now, static_cast<size_t>(n)).c_str(), wxConvFile);
  return converted.empty() ? openedAs : converted;
}

// Writes the data through the stream into the open temporary file and makes it durable. The file stays open
// (it holds the writer's lock). Returns 0 or kDngOutputWriteFailed.
int WriteTemporary(FILE* file, const std::string& path, const std::function<void(dng_stream&)>& write) {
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
  if (!ok) {
    if (failure != 0) {
      ReportFailure("could not write", path, failure);
    } else {
      ReportJobMessage("could not write \"" + path + "\": the DNG writer stopped with an error");
    }
  }
  return ok ? 0 : kDngOutputWriteFailed;
}

// The folder's descriptor for the length of one save.
class FolderDescriptor {
 public:
  explicit FolderDescriptor(const std::string& path) {
    do {
      mFd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    } while (mFd < 0 && errno == EINTR);
  }
  ~FolderDescriptor() {
    if (mFd >= 0) ::close(mFd);
  }
  FolderDescriptor(const FolderDescriptor&) = delete;
  FolderDescriptor& operator=(const FolderDescriptor&) = delete;
  int get() const { return mFd; }

 private:
  int mFd;
};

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
  const std::string folderPath = FolderOf(plannedOutput);
  if (folderPath.empty()) {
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
  const FolderDescriptor folderFd(folderPath);
  const int folder = folderFd.get();
  if (folder < 0) {
    ReportFailure("could not create", plannedPath, errno);
    return kDngOutputCannotCreate;
  }

  struct stat existing;
  bool haveExisting = false;
  if (overwriteExisting && ::fstatat(folder, plannedName.c_str(), &existing, AT_SYMLINK_NOFOLLOW) == 0) {
    haveExisting = true;
    // Only a file (or a link to one) can be replaced, and only one that could be opened for writing; never the
    // raw file being converted.
    if (S_ISDIR(existing.st_mode)) {
      ReportFailure("could not replace", plannedPath, EISDIR);
      return kDngOutputCannotCreate;
    }
    if (S_ISREG(existing.st_mode) && ::faccessat(folder, plannedName.c_str(), W_OK, 0) != 0) {
      ReportFailure("could not replace", plannedPath, errno);
      return kDngOutputCannotCreate;
    }
    struct stat target, raw;
    if (!source.empty() && ::fstatat(folder, plannedName.c_str(), &target, 0) == 0 &&
        ::stat(source.c_str(), &raw) == 0 && SameFile(target, raw)) {
      ReportJobMessage("could not replace \"" + plannedPath + "\": it is the raw file being converted");
      return kDngOutputCannotCreate;
    }
  }

  RemoveStaleTemporariesOnce(folderPath, folder);
  TemporaryFile temp(folder, plannedName);
  if (!temp.created()) {
    // The output is what the user knows of: the temporary file is named after it, in the same folder.
    ReportFailure("could not create", plannedPath, temp.error());
    return kDngOutputCannotCreate;
  }
  if (haveExisting && S_ISREG(existing.st_mode)) CarryOverFileAttributes(plannedPath, existing, ::fileno(temp.file()));

  int result = WriteTemporary(temp.file(), plannedPath, write);
  if (result == 0 && DngSavesAbandoned()) result = kDngOutputWriteFailed;
  wxFileName output(plannedOutput);
  if (result == 0) {
    if (overwriteExisting) {
      // The replaced file (or a missing one) gives way in one step.
      if (::renameat(folder, temp.name().c_str(), folder, plannedName.c_str()) != 0) {
        ReportFailure("could not replace", plannedPath, errno);
        result = kDngOutputCannotCreate;
      }
    } else {
      // The first free name of name, name-2, name-3, ...; a name taken in the meantime (by another worker, or
      // another program) moves on to the next one.
      const wxString name = plannedOutput.GetName();
      for (int n = 2;; ++n) {
        const std::string finalName = NativePath(output.GetFullName());
        if (finalName.empty()) {
          ReportJobMessage("could not create the output: its name cannot be written in this file system");
          result = kDngOutputCannotCreate;
          break;
        }
        const int published = PublishWithoutReplacing(folder, temp.name(), finalName);
        if (published == 0) break;
        if (published != EEXIST) {
          ReportFailure("could not create", NativePath(output.GetFullPath()), published);
          result = kDngOutputCannotCreate;
          break;
        }
        output.SetName(name + wxString::Format(wxS("-%d"), n));
      }
    }
  }
  if (result != 0) return result;  // the temporary file goes with `temp`
  temp.published();
  // Makes the rename durable; a failure here does not undo a completed save.
  ::fsync(folder);
  const wxString folderNow = CurrentFolderPath(folder, plannedOutput.GetPath());
  if (folderNow != plannedOutput.GetPath()) output.SetPath(folderNow);
  writtenPath = output.GetFullPath();
  return 0;
}

int RemoveStaleDngTemporaries(const std::string& folder) {
  const FolderDescriptor fd(folder);
  return fd.get() < 0 ? 0 : RemoveStaleTemporaries(fd.get());
}
