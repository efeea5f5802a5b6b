#include "raw/MakerNote.h"

#include "raw/RawImageContext.h"

void ReadOlympusMakernote(int64_t offset, uint16_t byteOrder, RawImageContext* context) {
  (void)offset;
  if (context == nullptr) {
    return;
  }
  const uint16_t savedByteOrder = context->mByteOrder;
  context->mByteOrder = byteOrder;
  context->mByteOrder = savedByteOrder;
}
