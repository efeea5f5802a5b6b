// One rule for opening the files that come from outside.
#include "platform/OutsideFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/JobMessages.h"

namespace {

// Stores the reason (kNotRegularFile for EINVAL, otherwise the system's text) and leaves `error`
// in errno for the caller to read. It always returns false, so a check can end with `return
// Refuse(...)`.
bool Refuse(int error, std::string* why) {
  if (why != nullptr) *why = error == EINVAL ? kNotRegularFile : SystemErrorText(error);
  errno = error;
  return false;
}

}  // namespace

bool IsRegularOutsideFile(const char* path, std::string* why) {
  struct stat st {};
  // A null or empty path is refused as a missing file, with ENOENT.
  if (path == nullptr || *path == '\0') return Refuse(ENOENT, why);
  if (::stat(path, &st) != 0) return Refuse(errno, why);
  if (!S_ISREG(st.st_mode)) return Refuse(EINVAL, why);
  return true;
}

int OpenOutsideFile(const char* path, std::string* why) {
  // Looked at first, so that a device is never opened at all (opening some has effects of their own).
  if (!IsRegularOutsideFile(path, why)) return -1;
  // Without waiting, in case the path was swapped for a FIFO since: the descriptor's own type decides.
  int fd;
  do {
    fd = ::open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    Refuse(errno, why);
    return -1;
  }
  struct stat st {};
  // One error code covers both refusals: the errno of a failed fstat, or EINVAL when the opened
  // descriptor is not a regular file. It is 0 only for a regular file.
  const int error = ::fstat(fd, &st) != 0 ? errno : S_ISREG(st.st_mode) ? 0 : EINVAL;
  const int flags = error == 0 ? ::fcntl(fd, F_GETFL) : -1;
  // Once the descriptor is known to be a regular file, O_NONBLOCK is cleared so that it reads like
  // an ordinary descriptor.
  if (error != 0 || flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
    // The failing fcntl's errno is taken before close can overwrite it.
    const int failure = error != 0 ? error : errno;
    ::close(fd);
    Refuse(failure, why);
    return -1;
  }
  return fd;
}

FILE* OpenOutsideFileStream(const char* path, std::string* why) {
  const int fd = OpenOutsideFile(path, why);
  if (fd < 0) return nullptr;
  FILE* stream = ::fdopen(fd, "rb");
  if (stream == nullptr) {
    const int error = errno;
    ::close(fd);
    Refuse(error, why);
  }
  return stream;
}

OutsideFileContents ReadOutsideFile(const char* path, size_t cap) {
  using Outcome = OutsideFileContents::Outcome;
  OutsideFileContents contents;
  const int fd = OpenOutsideFile(path, &contents.why);
  if (fd < 0) {
    contents.error = errno;
    // The case is told apart by the reason text. The error is reset to 0 because `error` belongs
    // only to kCannotOpen and kReadError.
    contents.outcome = contents.why == kNotRegularFile ? Outcome::kNotRegularFile : Outcome::kCannotOpen;
    if (contents.outcome == Outcome::kNotRegularFile) contents.error = 0;
    return contents;
  }
  contents.why.clear();
  contents.outcome = Outcome::kWhole;
  char buffer[16384];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      contents.outcome = Outcome::kReadError;
      contents.error = errno;
      contents.why = SystemErrorText(errno);
      break;
    }
    if (n == 0) break;
    // `bytes` never grows past `cap`, so `room` cannot wrap. With cap 20000, the first 16384-byte
    // read leaves room 3616; a second full read then keeps 3616 bytes and gives kOverCap. A file
    // of exactly `cap` bytes still ends with a zero read and gives kWhole.
    const size_t room = cap - contents.bytes.size();
    if (static_cast<size_t>(n) > room) {
      contents.bytes.append(buffer, room);
      contents.outcome = Outcome::kOverCap;
      break;
    }
    contents.bytes.append(buffer, static_cast<size_t>(n));
  }
  ::close(fd);
  return contents;
}
