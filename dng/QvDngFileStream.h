// The byte stream the converter writes its DNG files on: a dng_stream whose medium is a stdio FILE handle.
// Every few megabytes written it asks the kernel to start writing them to the disk, so that the flush that
// makes a saved file durable waits only for the last of them.
#pragma once

#include <cstdio>

#include "dngkit/dng_stream.h"

class qv_dng_file_stream : public dng_stream {
 public:
  // The stream never opens a file itself. With ownsFile set, destroying the stream closes the handle.
  // Buffer: 16384 bytes; no abort sniffer; offset 0 in the enclosing file; host byte order.
  qv_dng_file_stream(FILE* file, bool ownsFile);
  // Closes an owned handle. Does not flush: the user of the stream flushes it first.
  ~qv_dng_file_stream() override;

  FILE* File() const { return fFile; }
  // errno of the last failed seek or write (0 when none failed), for the message of a failed save.
  int WriteError() const { return fWriteError; }

 protected:
  // The file's length (the file position is left at its end). Seek failure: dng_error_read_file.
  uint64 DoGetLength() override;
  // Seeks and reads count bytes; a failed seek or a short read throws dng_error_read_file.
  void DoRead(void* data, uint32 count, uint64 offset) override;
  // Seeks and writes count bytes; a failed seek or a short write throws dng_error_write_file.
  void DoWrite(const void* data, uint32 count, uint64 offset) override;

 private:
  // Starts the write-back of the bytes before `end` when enough of them are new.
  void StartWriteBack(uint64 end);

  FILE* fFile;
  bool fOwnsFile;
  int fWriteError = 0;
  uint64 fWrittenBack = 0;  // bytes whose write-back has been started
};
