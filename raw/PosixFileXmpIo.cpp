// Read-only XMP_IO over the reader's open stdio stream.
#include "raw/PosixFileXmpIo.h"

#include <cerrno>
#include <cstring>

namespace {

constexpr XMP_Int32 kErrorSeekBeyondEof = 7;     // the toolkit's enforcement failure
constexpr XMP_Int32 kErrorInternal = 9;          // the toolkit's internal failure
constexpr XMP_Int32 kErrorBadParam = 4;          // the toolkit's bad parameter
constexpr XMP_Int32 kErrorFilePermission = 112;  // the toolkit's file permission error

// Bytes 2 and 3 of an Olympus raw header ("IIRO") read as a little-endian 16-bit value.
constexpr uint16_t kOlympusRawMagic = 0x4F52;
constexpr uint16_t kTiffMagic = 42;

}  // namespace

QV_PosixFile_XMP_IO::QV_PosixFile_XMP_IO(FILE* stream, int64_t baseOffset, bool closeOnDestroy, int* readError)
    : mStream(stream), mReadError(readError), mCloseOnDestroy(closeOnDestroy), mBaseOffset(baseOffset) {
  if (stream == nullptr) throw XMP_Error(kErrorInternal, "Unable to open file at path for QV_PosixFile_XMP_IO");
  // The lock is recursive for the owning thread: a lock the reader already holds does not block us.
  mLocked = ftrylockfile(stream) == 0;
  // The data cache cannot be switched off per descriptor here; the file is read once either way.
  fseeko(stream, 0, SEEK_END);
  const int64_t end = ftello(stream);
  // A stream whose end cannot be told, or a base offset beyond the end, shows an empty file.
  mLength = end > baseOffset ? end - baseOffset : 0;
  fseeko(stream, baseOffset, SEEK_SET);
  mPosition = 0;
}

QV_PosixFile_XMP_IO::~QV_PosixFile_XMP_IO() {
  if (mLocked) funlockfile(mStream);
  if (mCloseOnDestroy) fclose(mStream);
}

XMP_Uns32 QV_PosixFile_XMP_IO::Read(void* buffer, XMP_Uns32 count, bool readAll) {
  const int64_t available = mLength > mPosition ? mLength - mPosition : 0;
  const auto wanted = static_cast<size_t>(available < static_cast<int64_t>(count) ? available : count);
  const size_t delivered = wanted != 0 ? fread(buffer, 1, wanted, mStream) : 0;
  if (delivered < wanted && mReadError != nullptr && *mReadError == 0 && ferror(mStream)) {
    *mReadError = errno != 0 ? errno : EIO;
  }
  // A stream that delivers less than asked (the file shrank, an I/O error) reports only what it delivered,
  // so the position stays in step with the stream; callers that asked for everything get zeros for the
  // rest rather than stale memory.
  if (readAll && delivered < count) std::memset(static_cast<uint8_t*>(buffer) + delivered, 0, count - delivered);
  if (mPosition == 0 && delivered >= 4) {
    auto* bytes = static_cast<uint8_t*>(buffer);
    const uint16_t magic = static_cast<uint16_t>(bytes[2] | (bytes[3] << 8));
    if (magic == kOlympusRawMagic) {
      bytes[2] = static_cast<uint8_t>(kTiffMagic & 0xFF);
      bytes[3] = static_cast<uint8_t>(kTiffMagic >> 8);
    }
  }
  mPosition += static_cast<int64_t>(delivered);
  return static_cast<XMP_Uns32>(delivered);
}

void QV_PosixFile_XMP_IO::Write(const void* /*buffer*/, XMP_Uns32 /*count*/) {
  throw XMP_Error(kErrorFilePermission, "QV_PosixFile_XMP_IO, write not permitted on read only file");
}

XMP_Int64 QV_PosixFile_XMP_IO::Seek(XMP_Int64 offset, SeekMode mode) {
  int64_t origin = 0;
  switch (mode) {
    case kXMP_SeekFromStart:
      origin = 0;
      break;
    case kXMP_SeekFromCurrent:
      origin = mPosition;
      break;
    case kXMP_SeekFromEnd:
      origin = mLength;
      break;
    default:
      throw XMP_Error(kErrorBadParam, "QV_PosixFile_XMP_IO::Seek, invalid seek mode");
  }
  int64_t target = 0;
  if (__builtin_add_overflow(origin, offset, &target) || target < 0 || target > mLength) {
    throw XMP_Error(kErrorSeekBeyondEof, "QV_PosixFile_XMP_IO::Seek, read-only seek beyond EOF");
  }
  fseeko(mStream, mBaseOffset + target, SEEK_SET);
  mPosition = target;
  return target;
}

XMP_Int64 QV_PosixFile_XMP_IO::Length() { return mLength; }

void QV_PosixFile_XMP_IO::Truncate(XMP_Int64 /*length*/) {
  throw XMP_Error(kErrorFilePermission, "QV_PosixFile_XMP_IO, truncate not permitted on read only file");
}

XMP_IO* QV_PosixFile_XMP_IO::DeriveTemp() {
  throw XMP_Error(kErrorInternal, "QV_PosixFile_XMP_IO::DeriveTemp, can't derive from read-only");
}

void QV_PosixFile_XMP_IO::AbsorbTemp() {
  throw XMP_Error(kErrorInternal, "XMPFiles_IO::AbsorbTemp, no temp to absorb");
}

void QV_PosixFile_XMP_IO::DeleteTemp() {}
