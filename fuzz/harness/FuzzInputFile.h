// A fuzzer input as a file that the readers can open by name: an anonymous in-memory file, named through
// /proc/self/fd, so that no input touches the disk.
#pragma once

#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <string>

class FuzzInputFile {
 public:
  FuzzInputFile(const uint8_t* data, size_t size) : mFd(::memfd_create("fuzz-input", MFD_CLOEXEC)) {
    size_t done = 0;
    while (mFd >= 0 && done < size) {
      const ssize_t n = ::write(mFd, data + done, size - done);
      if (n <= 0) break;
      done += static_cast<size_t>(n);
    }
  }
  ~FuzzInputFile() {
    if (mFd >= 0) ::close(mFd);
  }
  FuzzInputFile(const FuzzInputFile&) = delete;
  FuzzInputFile& operator=(const FuzzInputFile&) = delete;

  bool ok() const { return mFd >= 0; }
  std::string path() const { return "/proc/self/fd/" + std::to_string(mFd); }

 private:
  int mFd;
};
