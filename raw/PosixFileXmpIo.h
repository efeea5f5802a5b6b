// Read-only XMP_IO over a stdio stream that is already open, so that the XMP Toolkit's file handlers read
// the raw file through the reader's own stream instead of opening it a second time. The part of the file
// from a base offset to its end is presented as the whole file, and the camera's "IIRO" header is presented
// as a plain little-endian TIFF header so that the toolkit's TIFF handler accepts the raw file.
#pragma once

#include <cstdint>
#include <cstdio>

#include "xmp/XmpToolkit.h"

class QV_PosixFile_XMP_IO : public XMP_IO {
 public:
  // Throws XMP_Error 9 when stream is null. Seeks the stream to the base offset. A read that fails (the device,
  // not the end of the file) leaves its errno in *readError when that is given and still 0.
  QV_PosixFile_XMP_IO(FILE* stream, int64_t baseOffset, bool closeOnDestroy, int* readError = nullptr);
  ~QV_PosixFile_XMP_IO() override;

  QV_PosixFile_XMP_IO(const QV_PosixFile_XMP_IO&) = delete;
  QV_PosixFile_XMP_IO& operator=(const QV_PosixFile_XMP_IO&) = delete;

  XMP_Uns32 Read(void* buffer, XMP_Uns32 count, bool readAll = false) override;
  void Write(const void* buffer, XMP_Uns32 count) override;
  XMP_Int64 Seek(XMP_Int64 offset, SeekMode mode) override;
  XMP_Int64 Length() override;
  void Truncate(XMP_Int64 length) override;
  XMP_IO* DeriveTemp() override;
  void AbsorbTemp() override;
  void DeleteTemp() override;

 private:
  FILE* mStream = nullptr;
  int* mReadError = nullptr;
  bool mCloseOnDestroy = false;
  bool mLocked = false;
  int64_t mPosition = 0;    // relative to mBaseOffset
  int64_t mBaseOffset = 0;  // file offset shown as position 0
  int64_t mLength = 0;      // file size minus mBaseOffset
};
