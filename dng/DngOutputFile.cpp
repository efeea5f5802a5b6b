// The output file of the save stage.
//
// The name is reserved by creating it exclusively, which keeps other workers (and other programs that
// respect exclusive creation) off it. The data itself goes to a hidden temporary file beside it; only when
// the writer has finished and the data is flushed to the disk does the temporary file take the name, by
// rename, which replaces the reservation (or the file being overwritten) in one step.
#include "dng/DngOutputFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <random>
#include <string>

#include "dng/QvDngFileStream.h"
#include "platform/JobMessages.h"

namespace {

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

// A unique suffix for the temporary file's name.
std::string TemporarySuffix() {
  static std::atomic<unsigned> counter{0};
  thread_local std::mt19937_64 random{std::random_device{}() ^ (static_cast<uint64_t>(::getpid()) << 32)};
  char text[64];
  std::snprintf(text, sizeof text, ".%u.%llx.tmp", counter.fetch_add(1),
                static_cast<unsigned long long>(random() & 0xffffffffffffULL));
  return text;
}

// Creates the hidden temporary file in the output's folder. Returns the descriptor or -1.
int CreateTemporary(const std::string& folder, const std::string& finalName, std::string& tempPath) {
  for (int attempt = 0; attempt < kTemporaryNameAttempts; ++attempt) {
    tempPath = folder + "/." + finalName.substr(0, kTemporaryNameStemBytes) + TemporarySuffix();
    const int fd = OpenExclusive(tempPath);
    if (fd >= 0) return fd;
    if (errno != EEXIST) break;
  }
  tempPath.clear();
  return -1;
}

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

  wxFileName output(plannedOutput);
  const wxString plannedName = output.GetName();
  std::string finalPath;
  bool reserved = false;
  struct stat existing;
  bool haveExisting = false;

  if (overwriteExisting) {
    finalPath = NativePath(output.GetFullPath());
    if (finalPath.empty()) {
      ReportJobMessage("could not create the output: its name cannot be written in this file system");
      return kDngOutputCannotCreate;
    }
    if (::lstat(finalPath.c_str(), &existing) == 0) {
      haveExisting = true;
      // Only a file (or a link to one) can be replaced, and only one that could be opened for writing; never
      // the raw file being converted.
      if (S_ISDIR(existing.st_mode)) {
        ReportFailure("could not replace", finalPath, EISDIR);
        return kDngOutputCannotCreate;
      }
      if (S_ISREG(existing.st_mode) && ::access(finalPath.c_str(), W_OK) != 0) {
        ReportFailure("could not replace", finalPath, errno);
        return kDngOutputCannotCreate;
      }
      if (!source.empty() && SameFile(finalPath, source)) {
        ReportJobMessage("could not replace \"" + finalPath + "\": it is the raw file being converted");
        return kDngOutputCannotCreate;
      }
    }
  } else {
    // The first free name of name, name-2, name-3, ... A name taken between the test and the exclusive
    // creation (another worker planning the same name) moves on to the next one.
    for (int n = 2;; ++n) {
      finalPath = NativePath(output.GetFullPath());
      if (finalPath.empty()) {
        ReportJobMessage("could not create the output: its name cannot be written in this file system");
        return kDngOutputCannotCreate;
      }
      if (!AnythingAt(finalPath)) {
        const int fd = OpenExclusive(finalPath);
        if (fd >= 0) {
          ::close(fd);
          reserved = true;
          break;
        }
        if (errno != EEXIST) {
          ReportFailure("could not create", finalPath, errno);
          return kDngOutputCannotCreate;
        }
      }
      output.SetName(plannedName + wxString::Format(wxS("-%d"), n));
    }
  }

  const std::string finalName = NativePath(output.GetFullName());
  std::string tempPath;
  const int fd = CreateTemporary(folder, finalName, tempPath);
  if (fd < 0) {
    ReportFailure("could not create a temporary file for", finalPath, errno);
    if (reserved) ::unlink(finalPath.c_str());
    return kDngOutputCannotCreate;
  }
  // An overwritten file keeps its permissions, as it would when truncated and rewritten.
  if (haveExisting && S_ISREG(existing.st_mode)) ::fchmod(fd, existing.st_mode & 07777);

  int result = WriteTemporary(fd, finalPath, write);
  if (result == 0 && ::rename(tempPath.c_str(), finalPath.c_str()) != 0) {
    ReportFailure("could not write", finalPath, errno);
    result = kDngOutputWriteFailed;
  }
  if (result != 0) {
    ::unlink(tempPath.c_str());
    if (reserved) ::unlink(finalPath.c_str());
    return result;
  }
  SyncFolder(folder);
  writtenPath = output.GetFullPath();
  return 0;
}
