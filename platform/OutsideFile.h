// Opening files that come from outside the program: raw files named or found in folders, sidecars, the
// settings file. One rule for all of them: only a regular file is read. A FIFO, a device or a socket where a
// file is expected is refused with kNotRegularFile, and nothing waits on it: the open itself does not block
// (a FIFO without a writer would hold the opening thread until a writer came, deaf to everything else).
#pragma once

#include <cstddef>
#include <cstdio>
#include <string>

// The reason given for a path that names something other than a regular file.
inline constexpr const char* kNotRegularFile = "not a regular file";

// Opens `path` for reading when it is a regular file (links followed): a descriptor that reads and closes
// on exec as an ordinary one. Otherwise -1, with the reason in `why` (kNotRegularFile, or the system's text
// for the error); errno is then the error, EINVAL for a file that is not regular.
int OpenOutsideFile(const char* path, std::string* why);

// The same, as a stream for binary reading; null when refused.
FILE* OpenOutsideFileStream(const char* path, std::string* why);

// The rule without opening anything: whether `path` names a regular file now (links followed); false with
// the reason in `why` otherwise. For checks made before a file is queued; the opening checks again.
bool IsRegularOutsideFile(const char* path, std::string* why);

// What reading a whole outside file up to a cap gave. A read that fails (a failing card reader, a share that
// went away) is told apart from a file that simply ends: short data is never taken for the whole file.
struct OutsideFileContents {
  enum class Outcome {
    kWhole,           // `bytes` is the whole file
    kOverCap,         // the file holds more than the cap; `bytes` is its first `cap` bytes
    kNotRegularFile,  // refused without being opened (a FIFO, a device, a folder)
    kCannotOpen,      // `error` says why (ENOENT for a missing file)
    kReadError,       // a read failed with `error`; `bytes` is what came before it
  };
  Outcome outcome = Outcome::kCannotOpen;
  int error = 0;  // the errno of kCannotOpen and kReadError
  std::string bytes;
  // The reason as a message continues it: kNotRegularFile or the system's text for `error`; empty for kWhole
  // and kOverCap, whose reason only the caller can word (it knows what the cap is for).
  std::string why;
  bool whole() const { return outcome == Outcome::kWhole; }
};

// Opens `path` as OpenOutsideFile does and reads it to its end, or until more than `cap` bytes would be kept,
// so that neither a huge file nor an endless one (a file some process keeps writing) is read into memory.
OutsideFileContents ReadOutsideFile(const char* path, size_t cap);
