// A description of pixels in memory: an area of an image, its planes and the steps (in samples) between
// neighbouring rows, columns and planes. It never owns the memory.
#pragma once

#include "dngkit/dng_rect.h"
#include "dngkit/dng_types.h"

class dng_pixel_buffer {
 public:
  dng_rect fArea;
  uint32 fPlane = 0;   // the first plane the buffer holds
  uint32 fPlanes = 1;  // how many planes it holds
  int32 fRowStep = 0;
  int32 fColStep = 0;
  int32 fPlaneStep = 0;
  uint32 fPixelType = 0;  // a TIFF tag type (ttByte, ttShort, ttFloat, ...)
  uint32 fPixelSize = 0;  // bytes per sample
  void* fData = nullptr;  // the sample at (fArea.t, fArea.l, fPlane)
  bool fDirty = true;     // whether the holder may write to it

  dng_pixel_buffer() = default;
  // An interleaved description (column step = planes, plane step = 1) of memory holding area exactly.
  dng_pixel_buffer(const dng_rect& area, uint32 plane, uint32 planes, uint32 pixelType, void* data);

  // Address of a sample. Offsets are computed in 64 bits.
  const void* ConstPixel(int32 row, int32 col, uint32 plane = 0) const;
  void* DirtyPixel(int32 row, int32 col, uint32 plane = 0);

  const uint8* ConstPixel_uint8(int32 row, int32 col, uint32 plane = 0) const {
    return static_cast<const uint8*>(ConstPixel(row, col, plane));
  }
  uint8* DirtyPixel_uint8(int32 row, int32 col, uint32 plane = 0) {
    return static_cast<uint8*>(DirtyPixel(row, col, plane));
  }
  const uint16* ConstPixel_uint16(int32 row, int32 col, uint32 plane = 0) const {
    return static_cast<const uint16*>(ConstPixel(row, col, plane));
  }
  uint16* DirtyPixel_uint16(int32 row, int32 col, uint32 plane = 0) {
    return static_cast<uint16*>(DirtyPixel(row, col, plane));
  }
  const int16* ConstPixel_int16(int32 row, int32 col, uint32 plane = 0) const {
    return static_cast<const int16*>(ConstPixel(row, col, plane));
  }
  const uint32* ConstPixel_uint32(int32 row, int32 col, uint32 plane = 0) const {
    return static_cast<const uint32*>(ConstPixel(row, col, plane));
  }
  uint32* DirtyPixel_uint32(int32 row, int32 col, uint32 plane = 0) {
    return static_cast<uint32*>(DirtyPixel(row, col, plane));
  }
  const real32* ConstPixel_real32(int32 row, int32 col, uint32 plane = 0) const {
    return static_cast<const real32*>(ConstPixel(row, col, plane));
  }
  real32* DirtyPixel_real32(int32 row, int32 col, uint32 plane = 0) {
    return static_cast<real32*>(DirtyPixel(row, col, plane));
  }

  // The largest sample value of an integer pixel type (0xFF, 0xFFFF, 0xFFFFFFFF); 0 for floats.
  uint32 PixelRange() const;

  // Sets every sample of the planes [plane, plane + planes) in area to value, converted to the pixel type.
  void SetConstant(const dng_rect& area, uint32 plane, uint32 planes, real64 value);

  // Copies the samples of area (which both buffers must hold) from src. Integer samples of 8 and 16 bits
  // become floats in [0, 1] (divided by 255 or 65535); floats become 8 or 16-bit samples clamped to [0, 1],
  // scaled and rounded to nearest. Same-type copies are exact. Other conversions throw dng_error_unknown.
  void CopyArea(const dng_pixel_buffer& src, const dng_rect& area, uint32 srcPlane, uint32 dstPlane,
                uint32 planes);
  void CopyArea(const dng_pixel_buffer& src, const dng_rect& area, uint32 plane, uint32 planes) {
    CopyArea(src, area, plane, plane, planes);
  }

  // Whether the samples of area equal those of other (same pixel type).
  bool EqualArea(const dng_pixel_buffer& other, const dng_rect& area, uint32 plane, uint32 planes) const;

 private:
  int64 Offset(int32 row, int32 col, uint32 plane) const {
    return (static_cast<int64>(row) - fArea.t) * fRowStep + (static_cast<int64>(col) - fArea.l) * fColStep +
           (static_cast<int64>(plane) - static_cast<int64>(fPlane)) * fPlaneStep;
  }
};
