// Lens models attached to a context the way the maker-note reader leaves them, for tests of the lens stages.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "raw/MakerNote.h"
#include "raw/RawImageContext.h"

// A rectilinear distortion model with the given plane mode and radial coefficients (planes 0..2), no
// tangential terms, centred unless told otherwise. The context owns it.
inline void AttachDistortionModel(RawImageContext& ctx, int planeMode, const double radial[3][4],
                                  double centerX = 0.5, double centerY = 0.5) {
  ctx.mDistortionModel = static_cast<LensDistortionModel*>(std::calloc(1, sizeof(LensDistortionModel)));
  ctx.mDistortionModel->mPlaneMode = static_cast<uint8_t>(planeMode);
  ctx.mDistortionModel->mProjection = 1;
  std::memcpy(ctx.mDistortionModel->mRadialCoefficients, radial, sizeof(double) * 12);
  ctx.mDistortionModel->mCenterX = centerX;
  ctx.mDistortionModel->mCenterY = centerY;
}

// A vignetting model with the five coefficients k0..k4, centred unless told otherwise. The context owns it.
inline void AttachVignetteModel(RawImageContext& ctx, const double k[5], double centerX = 0.5,
                                double centerY = 0.5) {
  ctx.mVignetteModel = static_cast<VignetteModel*>(std::calloc(1, sizeof(VignetteModel)));
  std::memcpy(ctx.mVignetteModel->mCoefficients, k, sizeof(double) * 5);
  ctx.mVignetteModel->mCenterX = centerX;
  ctx.mVignetteModel->mCenterY = centerY;
}
