/*
 * Fills a raw image context with fixed capture settings and allocates its unfilled 16-bit RGB
 * plane for save tests.
 */
#include "support/SaveContext.h"

#include <cstdio>

#include "platform/AlignedAlloc.h"

bool PrepareSaveContext(RawImageContext& ctx, const char* make, const char* model, int32_t width, int32_t height,
                        float wbR, float wbG, float wbB) {
  std::snprintf(ctx.mCameraMake, sizeof ctx.mCameraMake, "%s", make);
  std::snprintf(ctx.mCameraModel, sizeof ctx.mCameraModel, "%s", model);
  ctx.mRawBitsPerSample = 12;
  ctx.mIsoSpeed = 200;
  ctx.mWidth = width;
  ctx.mHeight = height;
  // Three 16-bit channels make 6 bytes a pixel: width 100 gives a 600-byte row.
  ctx.mRgb16Stride = width * 6;
  ctx.mDefaultCropOrigin[0] = 0;
  ctx.mDefaultCropOrigin[1] = 0;
  ctx.mDefaultCropSize[0] = width;
  ctx.mDefaultCropSize[1] = height;
  ctx.mWbMultipliers[0] = wbR;
  ctx.mWbMultipliers[1] = wbG;
  ctx.mWbMultipliers[2] = wbB;
  // The size is computed in 64 bits so large frames do not overflow int.
  ctx.mRgb16Plane = static_cast<uint16_t*>(AlignedAlloc64(static_cast<int64_t>(width) * height * 6));
  return ctx.mRgb16Plane != nullptr;
}
