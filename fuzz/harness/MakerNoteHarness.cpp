// The maker-note reader on its own, with the lens model fits it runs.
#include "fuzz/harness/FuzzHarnesses.h"

#include <cstdio>

#include "fuzz/harness/FuzzInputFile.h"
#include "raw/MakerNote.h"
#include "raw/RawImageContext.h"

void FuzzMakerNote(const uint8_t* data, size_t size) {
  FuzzInputFile file(data, size);
  if (!file.ok()) return;
  FILE* stream = std::fopen(file.path().c_str(), "rb");
  if (stream == nullptr) return;
  RawImageContext context;
  context.mRawFileHandle = stream;
  // Old-form maker notes take the file's byte order; either one is tried, by the input's length.
  const uint16_t byteOrder = size % 2 == 0 ? 0x4949 : 0x4D4D;
  context.mByteOrder = byteOrder;
  ReadOlympusMakernote(0, byteOrder, &context);
  std::fclose(stream);
  context.mRawFileHandle = nullptr;
  FreeRawImageContext(&context);
}
