// The DNG file stream over a stdio handle.
#include "dng/QvDngFileStream.h"

#include <fcntl.h>
#include <sys/types.h>

#include <cerrno>
#include <limits>

#include "dngkit/dng_exceptions.h"

namespace {

constexpr uint32 kFileStreamBufferSize = 16384;
// Bytes written between two requests to start writing the file back to the disk.
constexpr uint64 kWriteBackBytes = uint64{8} << 20;

bool SeekTo(FILE* file, uint64 offset) {
  if (offset > static_cast<uint64>(std::numeric_limits<off_t>::max())) return false;
  return fseeko(file, static_cast<off_t>(offset), SEEK_SET) == 0;
}

}  // namespace

qv_dng_file_stream::qv_dng_file_stream(FILE* file, bool ownsFile)
    : dng_stream(nullptr, kFileStreamBufferSize, 0), fFile(file), fOwnsFile(ownsFile) {}

qv_dng_file_stream::~qv_dng_file_stream() {
  if (fFile != nullptr && fOwnsFile) {
    fclose(fFile);
    fFile = nullptr;
  }
}

uint64 qv_dng_file_stream::DoGetLength() {
  if (fFile == nullptr || fseeko(fFile, 0, SEEK_END) != 0) ThrowReadFile();
  const off_t length = ftello(fFile);
  if (length < 0) ThrowReadFile();
  return static_cast<uint64>(length);
}

void qv_dng_file_stream::DoRead(void* data, uint32 count, uint64 offset) {
  if (fFile == nullptr || !SeekTo(fFile, offset)) ThrowReadFile();
  if (fread(data, 1, count, fFile) != count) ThrowReadFile();
}

void qv_dng_file_stream::DoWrite(const void* data, uint32 count, uint64 offset) {
  if (fFile == nullptr || !SeekTo(fFile, offset)) {
    fWriteError = fFile == nullptr ? EBADF : errno;
    ThrowWriteFile();
  }
  if (fwrite(data, 1, count, fFile) != count) {
    fWriteError = errno;
    ThrowWriteFile();
  }
  StartWriteBack(offset + count);
}

void qv_dng_file_stream::StartWriteBack(uint64 end) {
  if (end < fWrittenBack + kWriteBackBytes) return;
  // Only data that has left the stdio buffer can be written back; a failure here only loses the head start.
  if (fflush(fFile) != 0) return;
  sync_file_range(fileno(fFile), static_cast<off_t>(fWrittenBack), static_cast<off_t>(end - fWrittenBack),
                  SYNC_FILE_RANGE_WRITE);
  fWrittenBack = end;
}
