// Release of everything a per-image context owns, in the fixed order the stages rely on.
#include "raw/RawImageContext.h"

#include <cstdlib>

#include "platform/AlignedAlloc.h"
#include "raw/TiffIfd.h"

// Accepts null. Each pointer is nulled right after its release, so a second call releases nothing
// twice. The context struct itself is left to its owner.
void FreeRawImageContext(RawImageContext* context) {
  if (context == nullptr) return;
  for (TiffIfdRecord*& record : context->mIfdRecords) {
    FreeTiffIfdRecord(record);  // the strip tables go with their record
    record = nullptr;
  }
  std::free(context->mReadBuffer);
  context->mReadBuffer = nullptr;
  std::free(context->mVignetteModel);
  context->mVignetteModel = nullptr;
  std::free(context->mDistortionModel);
  context->mDistortionModel = nullptr;
  // The tone tables and pixel planes are released with AlignedFree64 rather than std::free, to
  // match their 64-byte-aligned allocation.
  AlignedFree64(context->mToneTables[1]);
  context->mToneTables[1] = nullptr;
  AlignedFree64(context->mToneTables[0]);
  context->mToneTables[0] = nullptr;
  FreeFloatPlanes(context);
  AlignedFree64(context->mRgb16Plane);
  context->mRgb16Plane = nullptr;
  AlignedFree64(context->mRawPlane);
  context->mRawPlane = nullptr;
  // Swapping with an empty string also gives back the packet's capacity, which clear() would keep.
  std::string().swap(context->mXmpPacket);
  std::free(context->mMakerNoteData);
  context->mMakerNoteData = nullptr;
  context->mSourcePath.clear();
  context->mSourcePath.Shrink();
}

void FreeFloatPlanes(RawImageContext* context) {
  // Walks from index kFloatPlaneCount - 1 down to 0 and nulls each slot.
  for (int i = kFloatPlaneCount - 1; i >= 0; --i) {
    FreeImageFloat(context->mFloatPlanes[i]);
    context->mFloatPlanes[i] = nullptr;
  }
}
