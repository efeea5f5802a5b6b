/*
 * Reads, fills, copies and compares samples of a strided pixel buffer. Every access goes through
 * Offset, which turns a row, column and plane into a sample count from fData in 64 bits;
 * ConstPixel and DirtyPixel then scale that count by the sample size from TagTypeSize. CopyArea
 * picks a typed loop from the pair of pixel types. It takes an interleave or de-interleave fast
 * path for three-plane 16-bit and float data, and otherwise converts sample by sample. Integer and
 * float conversions treat floats as the unit range.
 */
#include "dngkit/dng_pixel_buffer.h"

#include <cmath>
#include <cstring>

#include "dngkit/dng_exceptions.h"
#include "dngkit/dng_safe_arithmetic.h"
#include "dngkit/dng_tag_types.h"
#include "platform/ImageOps.h"

// Bytes per sample of a TIFF tag type, or 0 for any type not listed; the constructor stores this
// as fPixelSize.
uint32 TagTypeSize(uint32 tagType) {
  switch (tagType) {
    case ttByte: case ttAscii: case ttSByte: case ttUndefined: return 1;
    case ttShort: case ttSShort: case ttUnicode: return 2;
    case ttLong: case ttSLong: case ttFloat: case ttIFD: return 4;
    case ttRational: case ttSRational: case ttDouble: case ttComplex: return 8;
    default: return 0;
  }
}

dng_pixel_buffer::dng_pixel_buffer(const dng_rect& area, uint32 plane, uint32 planes, uint32 pixelType,
                                   void* data)
    : fArea(area), fPlane(plane), fPlanes(planes), fPixelType(pixelType), fData(data) {
  // Interleaved layout holding exactly area: for a 100-column area of 3 planes, the column step is
  // 3, the row step is 300 and the plane step is 1, all counted in samples.
  fPixelSize = TagTypeSize(pixelType);
  fColStep = ConvertUint32ToInt32(planes);
  fRowStep = ConvertUint32ToInt32(SafeUint32Mult(planes, area.W()));
  fPlaneStep = 1;
}

const void* dng_pixel_buffer::ConstPixel(int32 row, int32 col, uint32 plane) const {
  // Byte address is fData plus Offset times the sample size; in the 100-column, 3-plane 16-bit
  // layout, one row down, two columns right and one plane on gives 300 + 6 + 1 = 307 samples, or
  // 614 bytes.
  return static_cast<const uint8*>(fData) + Offset(row, col, plane) * static_cast<int64>(fPixelSize);
}

void* dng_pixel_buffer::DirtyPixel(int32 row, int32 col, uint32 plane) {
  return static_cast<uint8*>(fData) + Offset(row, col, plane) * static_cast<int64>(fPixelSize);
}

// Signed types report the same range as the unsigned type of their size.
uint32 dng_pixel_buffer::PixelRange() const {
  switch (fPixelType) {
    case ttByte: case ttSByte: return 0xFF;
    case ttShort: case ttSShort: return 0xFFFF;
    case ttLong: case ttSLong: return 0xFFFFFFFF;
    default: return 0;
  }
}

namespace {

// Writes each sample through DirtyPixel, so any step layout works; T must have the buffer's sample
// size.
template <typename T>
void FillArea(dng_pixel_buffer& b, const dng_rect& area, uint32 plane, uint32 planes, T value) {
  for (int32 row = area.t; row < area.b; ++row)
    for (int32 col = area.l; col < area.r; ++col)
      for (uint32 p = plane; p < plane + planes; ++p) *static_cast<T*>(b.DirtyPixel(row, col, p)) = value;
}

// One row's samples of one plane from src to dst, converting the type.
template <typename S, typename D, typename Convert>
void CopyTyped(const dng_pixel_buffer& src, dng_pixel_buffer& dst, const dng_rect& area, uint32 srcPlane,
               uint32 dstPlane, uint32 planes, Convert convert) {
  // Steps are widened to 64 bits so that c * step below is computed in 64 bits.
  const int64 sCol = src.fColStep, dCol = dst.fColStep;
  const uint32 cols = area.W();
  // Interleaved rows on both sides with every plane of the pixel copied: each row is one run of samples.
  if (planes > 0 && sCol == static_cast<int64>(planes) && dCol == static_cast<int64>(planes) &&
      src.fPlaneStep == 1 && dst.fPlaneStep == 1) {
    // Samples per row run; 100 columns of 3 planes give 300, copied from the first plane of column
    // area.l.
    const uint64 run = static_cast<uint64>(cols) * planes;
    for (int32 row = area.t; row < area.b; ++row) {
      const S* s = static_cast<const S*>(src.ConstPixel(row, area.l, srcPlane));
      D* d = static_cast<D*>(dst.DirtyPixel(row, area.l, dstPlane));
      for (uint64 i = 0; i < run; ++i) d[i] = convert(s[i]);
    }
    return;
  }
  // General path: one plane at a time, stepping by each buffer's own column step, so planar and
  // interleaved buffers can be mixed.
  for (int32 row = area.t; row < area.b; ++row)
    for (uint32 p = 0; p < planes; ++p) {
      const S* s = static_cast<const S*>(src.ConstPixel(row, area.l, srcPlane + p));
      D* d = static_cast<D*>(dst.DirtyPixel(row, area.l, dstPlane + p));
      for (uint32 c = 0; c < cols; ++c) d[c * dCol] = convert(s[c * sCol]);
    }
}

// A float in [0, 1] (clamped; not-a-number is 0) to a 16-bit sample, rounded to nearest.
inline uint16 FloatToUint16(real32 x) {
  const real32 c = x > 0.0f ? (x < 1.0f ? x : 1.0f) : 0.0f;
  // Adding 0.5 before truncation rounds to nearest: 0.5 gives 32767.5 + 0.5, stored as 32768.
  return static_cast<uint16>(c * 65535.0f + 0.5f);
}

// Three interleaved 16-bit planes to three float rows (samples 1 apart, rows planeStep apart), each sample
// x becoming real32(x) * (1 / 65535) as in the general conversion.
void SplitRgb16ToFloat(const uint16* s, real32* d, int64 planeStep, uint32 cols) {
  DeinterleaveScale16uC3To32fP3(s, d, d + planeStep, d + 2 * planeStep, cols, 1.0f / 65535.0f);
}

// The reverse: three float rows to three interleaved 16-bit planes, as FloatToUint16.
void JoinFloatToRgb16(const real32* s, int64 planeStep, uint16* d, uint32 cols) {
  InterleaveUnit32fP3To16uC3(s, s + planeStep, s + 2 * planeStep, d, cols);
}

// Whether b holds three interleaved planes (samples of a pixel side by side).
bool InterleavedRgb(const dng_pixel_buffer& b) { return b.fColStep == 3 && b.fPlaneStep == 1; }
// Whether b holds each plane's row as one run of samples.
bool PlanarRows(const dng_pixel_buffer& b) { return b.fColStep == 1; }

}  // namespace

// An empty area returns before the type switch, so it never throws. Integer types take the value
// through static_cast, which truncates toward zero (2.9 becomes 2). Signed types are filled
// through the unsigned type of the same size.
void dng_pixel_buffer::SetConstant(const dng_rect& area, uint32 plane, uint32 planes, real64 value) {
  if (area.IsEmpty()) return;
  switch (fPixelType) {
    case ttByte: case ttSByte: FillArea<uint8>(*this, area, plane, planes, static_cast<uint8>(value)); break;
    case ttShort: case ttSShort: FillArea<uint16>(*this, area, plane, planes, static_cast<uint16>(value)); break;
    case ttLong: case ttSLong: FillArea<uint32>(*this, area, plane, planes, static_cast<uint32>(value)); break;
    case ttFloat: FillArea<real32>(*this, area, plane, planes, static_cast<real32>(value)); break;
    default: ThrowProgramError("Unsupported pixel type in SetConstant");
  }
}

void dng_pixel_buffer::CopyArea(const dng_pixel_buffer& src, const dng_rect& area, uint32 srcPlane,
                                uint32 dstPlane, uint32 planes) {
  // Returns before any type check, so an empty copy never throws, even for an unsupported pair.
  if (area.IsEmpty() || planes == 0) return;
  const uint32 st = src.fPixelType, dt = fPixelType;
  // Same type, or integer types of equal size, are copied bit for bit through the unsigned type of
  // that size. If the size is not 1, 2, 4 or 8, the switch breaks and the else-if chain is
  // skipped, so control reaches the throw at the end.
  if (st == dt || (src.fPixelSize == fPixelSize && st != ttFloat && dt != ttFloat)) {
    switch (fPixelSize) {
      case 1: CopyTyped<uint8, uint8>(src, *this, area, srcPlane, dstPlane, planes, [](uint8 x) { return x; }); return;
      case 2: CopyTyped<uint16, uint16>(src, *this, area, srcPlane, dstPlane, planes, [](uint16 x) { return x; }); return;
      case 4: CopyTyped<uint32, uint32>(src, *this, area, srcPlane, dstPlane, planes, [](uint32 x) { return x; }); return;
      case 8: CopyTyped<uint64, uint64>(src, *this, area, srcPlane, dstPlane, planes, [](uint64 x) { return x; }); return;
      default: break;
    }
  } else if (st == ttShort && dt == ttFloat) {
    // One de-interleaving call per row when the source has three interleaved planes and each
    // destination plane row is contiguous.
    if (planes == 3 && InterleavedRgb(src) && PlanarRows(*this)) {
      for (int32 row = area.t; row < area.b; ++row)
        SplitRgb16ToFloat(src.ConstPixel_uint16(row, area.l, srcPlane), DirtyPixel_real32(row, area.l, dstPlane),
                          fPlaneStep, area.W());
      return;
    }
    // Multiplies by the reciprocal instead of dividing; 0 gives 0.
    const real32 scale = 1.0f / 65535.0f;
    CopyTyped<uint16, real32>(src, *this, area, srcPlane, dstPlane, planes,
                              [scale](uint16 x) { return static_cast<real32>(x) * scale; });
    return;
  } else if (st == ttByte && dt == ttFloat) {
    const real32 scale = 1.0f / 255.0f;
    CopyTyped<uint8, real32>(src, *this, area, srcPlane, dstPlane, planes,
                             [scale](uint8 x) { return static_cast<real32>(x) * scale; });
    return;
  } else if (st == ttFloat && dt == ttShort) {
    // The reverse fast path: contiguous float plane rows joined into three interleaved 16-bit
    // planes, one call per row.
    if (planes == 3 && PlanarRows(src) && InterleavedRgb(*this)) {
      for (int32 row = area.t; row < area.b; ++row)
        JoinFloatToRgb16(src.ConstPixel_real32(row, area.l, srcPlane), src.fPlaneStep,
                         DirtyPixel_uint16(row, area.l, dstPlane), area.W());
      return;
    }
    // NaN compares false and becomes 0.
    CopyTyped<real32, uint16>(src, *this, area, srcPlane, dstPlane, planes, FloatToUint16);
    return;
  } else if (st == ttFloat && dt == ttByte) {
    // Same clamp as FloatToUint16, but scaled to 255; 0.5 gives 127.5 + 0.5, stored as 128.
    CopyTyped<real32, uint8>(src, *this, area, srcPlane, dstPlane, planes, [](real32 x) {
      real32 c = x > 0.0f ? (x < 1.0f ? x : 1.0f) : 0.0f;
      return static_cast<uint8>(c * 255.0f + 0.5f);
    });
    return;
  } else if (st == ttByte && dt == ttShort) {
    // Multiplying by 257 maps 0 to 0 and 255 to 65535 exactly; 128 becomes 32896.
    CopyTyped<uint8, uint16>(src, *this, area, srcPlane, dstPlane, planes,
                             [](uint8 x) { return static_cast<uint16>(x * 257); });
    return;
  } else if (st == ttShort && dt == ttByte) {
    // Rounds to nearest: 65535 gives (16711425 + 32767) / 65535 = 255, and 32896 gives 128,
    // undoing the widening above.
    CopyTyped<uint16, uint8>(src, *this, area, srcPlane, dstPlane, planes,
                             [](uint16 x) { return static_cast<uint8>((x * 255u + 32767u) / 65535u); });
    return;
  }
  // Reached for any type pair not handled above, and for same-size copies whose size has no case.
  ThrowProgramError("Unsupported pixel type conversion in CopyArea");
}

// Compares byte by byte, sample by sample, addressing each buffer through its own steps, so
// different layouts can compare equal. Differing pixel types give false before any sample is read.
// An empty area gives true.
bool dng_pixel_buffer::EqualArea(const dng_pixel_buffer& other, const dng_rect& area, uint32 plane,
                                 uint32 planes) const {
  if (fPixelType != other.fPixelType) return false;
  for (int32 row = area.t; row < area.b; ++row)
    for (int32 col = area.l; col < area.r; ++col)
      for (uint32 p = plane; p < plane + planes; ++p)
        if (std::memcmp(ConstPixel(row, col, p), other.ConstPixel(row, col, p), fPixelSize) != 0) return false;
  return true;
}
