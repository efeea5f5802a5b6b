// The Olympus maker-note reader and the two lens models it builds from the maker note's lens data.
#pragma once

#include <cstdint>

struct RawImageContext;

// Lens distortion and lateral-colour model. A heap block from calloc, owned by the context through
// mDistortionModel and released with free; the lens stage and the lens opcodes only read it.
struct LensDistortionModel {
  uint8_t mPlaneMode;                     // 1: one set for all colour planes; 3: one set per plane
  uint8_t mProjection;                    // 1: rectilinear (the only value the reader writes)
  double mRadialCoefficients[3][4];       // per plane (red, green, blue) kr0..kr3:
                                          // source radius = r * (kr0 + kr1 r^2 + kr2 r^4 + kr3 r^6)
  double mTangentialCoefficients[3][2];   // per plane kt0, kt1; always 0 from the reader
  double mCenterX;                        // optical centre as a fraction of the width (0.5)
  double mCenterY;                        // optical centre as a fraction of the height (0.5)
};

// Lens vignetting model. A heap block from calloc, owned by the context through mVignetteModel and released
// with free.
struct VignetteModel {
  double mCoefficients[5];  // k0..k4 of k0 r^2 + k1 r^4 + k2 r^6 + k3 r^8 + k4 r^10, r = 1 at the far corner
  double mCenterX;          // 0.5
  double mCenterY;          // 0.5
};

// Reads the Olympus maker note at the file offset `offset` of context->mRawFileHandle and fills the
// context: black levels, white balance, crop and aspect frame, crop factor, lens name, serial numbers,
// lens info, picture mode and the two lens models. `byteOrder` (0x4949 or 0x4D4D) is the byte order in
// force; the reader sets mByteOrder to it on entry and restores the previous mByteOrder before it returns.
// The file position is left anywhere: the caller restores it. An unrecognised header changes nothing.
void ReadOlympusMakernote(int64_t offset, uint16_t byteOrder, RawImageContext* context);
