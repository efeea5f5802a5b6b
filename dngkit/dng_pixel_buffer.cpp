#include "dngkit/dng_pixel_buffer.h"

#include <cmath>
#include <cstring>

#include <smmintrin.h>

#include "dngkit/dng_exceptions.h"
#include "dngkit/dng_safe_arithmetic.h"
#include "dngkit/dng_tag_types.h"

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
  fPixelSize = TagTypeSize(pixelType);
  fColStep = ConvertUint32ToInt32(planes);
  fRowStep = ConvertUint32ToInt32(SafeUint32Mult(planes, area.W()));
  fPlaneStep = 1;
}

const void* dng_pixel_buffer::ConstPixel(int32 row, int32 col, uint32 plane) const {
  return static_cast<const uint8*>(fData) + Offset(row, col, plane) * static_cast<int64>(fPixelSize);
}

void* dng_pixel_buffer::DirtyPixel(int32 row, int32 col, uint32 plane) {
  return static_cast<uint8*>(fData) + Offset(row, col, plane) * static_cast<int64>(fPixelSize);
}

uint32 dng_pixel_buffer::PixelRange() const {
  switch (fPixelType) {
    case ttByte: case ttSByte: return 0xFF;
    case ttShort: case ttSShort: return 0xFFFF;
    case ttLong: case ttSLong: return 0xFFFFFFFF;
    default: return 0;
  }
}

namespace {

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
  const int64 sCol = src.fColStep, dCol = dst.fColStep;
  const uint32 cols = area.W();
  // Interleaved rows on both sides with every plane of the pixel copied: each row is one run of samples.
  if (planes > 0 && sCol == static_cast<int64>(planes) && dCol == static_cast<int64>(planes) &&
      src.fPlaneStep == 1 && dst.fPlaneStep == 1) {
    const uint64 run = static_cast<uint64>(cols) * planes;
    for (int32 row = area.t; row < area.b; ++row) {
      const S* s = static_cast<const S*>(src.ConstPixel(row, area.l, srcPlane));
      D* d = static_cast<D*>(dst.DirtyPixel(row, area.l, dstPlane));
      for (uint64 i = 0; i < run; ++i) d[i] = convert(s[i]);
    }
    return;
  }
  for (int32 row = area.t; row < area.b; ++row)
    for (uint32 p = 0; p < planes; ++p) {
      const S* s = static_cast<const S*>(src.ConstPixel(row, area.l, srcPlane + p));
      D* d = static_cast<D*>(dst.DirtyPixel(row, area.l, dstPlane + p));
      for (uint32 c = 0; c < cols; ++c) d[c * dCol] = convert(s[c * sCol]);
    }
}

// Three interleaved 16-bit planes to three float rows (samples 1 apart, rows planeStep apart), each sample
// x becoming real32(x) * (1 / 65535) as in the general conversion. Eight pixels at a time.
void SplitRgb16ToFloat(const uint16* s, real32* d, int64 planeStep, uint32 cols) {
  const real32 scale = 1.0f / 65535.0f;
  real32* d0 = d;
  real32* d1 = d + planeStep;
  real32* d2 = d + 2 * planeStep;
  uint32 c = 0;
  // Byte shuffles taking plane p's samples of 8 pixels from the three 16-byte loads a, b and c.
  const __m128i ra = _mm_setr_epi8(0, 1, 6, 7, 12, 13, -128, -128, -128, -128, -128, -128, -128, -128, -128, -128);
  const __m128i rb = _mm_setr_epi8(-128, -128, -128, -128, -128, -128, 2, 3, 8, 9, 14, 15, -128, -128, -128, -128);
  const __m128i rc = _mm_setr_epi8(-128, -128, -128, -128, -128, -128, -128, -128, -128, -128, -128, -128, 4, 5, 10, 11);
  const __m128i ga = _mm_setr_epi8(2, 3, 8, 9, 14, 15, -128, -128, -128, -128, -128, -128, -128, -128, -128, -128);
  const __m128i gb = _mm_setr_epi8(-128, -128, -128, -128, -128, -128, 4, 5, 10, 11, -128, -128, -128, -128, -128, -128);
  const __m128i gc = _mm_setr_epi8(-128, -128, -128, -128, -128, -128, -128, -128, -128, -128, 0, 1, 6, 7, 12, 13);
  const __m128i ba = _mm_setr_epi8(4, 5, 10, 11, -128, -128, -128, -128, -128, -128, -128, -128, -128, -128, -128, -128);
  const __m128i bb = _mm_setr_epi8(-128, -128, -128, -128, 0, 1, 6, 7, 12, 13, -128, -128, -128, -128, -128, -128);
  const __m128i bc = _mm_setr_epi8(-128, -128, -128, -128, -128, -128, -128, -128, -128, -128, 2, 3, 8, 9, 14, 15);
  const __m128 vscale = _mm_set1_ps(scale);
  const __m128i zero = _mm_setzero_si128();
  auto store8 = [&](real32* out, __m128i v) {
    _mm_storeu_ps(out, _mm_mul_ps(_mm_cvtepi32_ps(_mm_unpacklo_epi16(v, zero)), vscale));
    _mm_storeu_ps(out + 4, _mm_mul_ps(_mm_cvtepi32_ps(_mm_unpackhi_epi16(v, zero)), vscale));
  };
  for (; c + 8 <= cols; c += 8) {
    const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + 3 * c));
    const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + 3 * c + 8));
    const __m128i e = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + 3 * c + 16));
    store8(d0 + c, _mm_or_si128(_mm_or_si128(_mm_shuffle_epi8(a, ra), _mm_shuffle_epi8(b, rb)), _mm_shuffle_epi8(e, rc)));
    store8(d1 + c, _mm_or_si128(_mm_or_si128(_mm_shuffle_epi8(a, ga), _mm_shuffle_epi8(b, gb)), _mm_shuffle_epi8(e, gc)));
    store8(d2 + c, _mm_or_si128(_mm_or_si128(_mm_shuffle_epi8(a, ba), _mm_shuffle_epi8(b, bb)), _mm_shuffle_epi8(e, bc)));
  }
  for (; c < cols; ++c) {
    d0[c] = static_cast<real32>(s[3 * c]) * scale;
    d1[c] = static_cast<real32>(s[3 * c + 1]) * scale;
    d2[c] = static_cast<real32>(s[3 * c + 2]) * scale;
  }
}

// A float in [0, 1] (clamped; not-a-number is 0) to a 16-bit sample, rounded to nearest.
inline uint16 FloatToUint16(real32 x) {
  const real32 c = x > 0.0f ? (x < 1.0f ? x : 1.0f) : 0.0f;
  return static_cast<uint16>(c * 65535.0f + 0.5f);
}

// The reverse of SplitRgb16ToFloat: three float rows to three interleaved 16-bit planes, as FloatToUint16.
void JoinFloatToRgb16(const real32* s, int64 planeStep, uint16* d, uint32 cols) {
  const real32* s0 = s;
  const real32* s1 = s + planeStep;
  const real32* s2 = s + 2 * planeStep;
  const __m128 zero = _mm_setzero_ps();
  const __m128 one = _mm_set1_ps(1.0f);
  const __m128 range = _mm_set1_ps(65535.0f);
  const __m128 half = _mm_set1_ps(0.5f);
  // max(x, 0) gives 0 for not-a-number (the second operand); then min(., 1); scaled, rounded, truncated.
  auto four = [&](const real32* in) {
    const __m128 c = _mm_min_ps(_mm_max_ps(_mm_loadu_ps(in), zero), one);
    return _mm_cvttps_epi32(_mm_add_ps(_mm_mul_ps(c, range), half));
  };
  // Byte shuffles placing the 8 samples of a plane at their interleaved places in the three 16-byte stores.
  const __m128i r0 = _mm_setr_epi8(0, 1, -128, -128, -128, -128, 2, 3, -128, -128, -128, -128, 4, 5, -128, -128);
  const __m128i g0 = _mm_setr_epi8(-128, -128, 0, 1, -128, -128, -128, -128, 2, 3, -128, -128, -128, -128, 4, 5);
  const __m128i b0 = _mm_setr_epi8(-128, -128, -128, -128, 0, 1, -128, -128, -128, -128, 2, 3, -128, -128, -128, -128);
  const __m128i r1 = _mm_setr_epi8(-128, -128, 6, 7, -128, -128, -128, -128, 8, 9, -128, -128, -128, -128, 10, 11);
  const __m128i g1 = _mm_setr_epi8(-128, -128, -128, -128, 6, 7, -128, -128, -128, -128, 8, 9, -128, -128, -128, -128);
  const __m128i b1 = _mm_setr_epi8(4, 5, -128, -128, -128, -128, 6, 7, -128, -128, -128, -128, 8, 9, -128, -128);
  const __m128i r2 = _mm_setr_epi8(-128, -128, -128, -128, 12, 13, -128, -128, -128, -128, 14, 15, -128, -128, -128, -128);
  const __m128i g2 = _mm_setr_epi8(10, 11, -128, -128, -128, -128, 12, 13, -128, -128, -128, -128, 14, 15, -128, -128);
  const __m128i b2 = _mm_setr_epi8(-128, -128, 10, 11, -128, -128, -128, -128, 12, 13, -128, -128, -128, -128, 14, 15);
  uint32 c = 0;
  for (; c + 8 <= cols; c += 8) {
    const __m128i r = _mm_packus_epi32(four(s0 + c), four(s0 + c + 4));
    const __m128i g = _mm_packus_epi32(four(s1 + c), four(s1 + c + 4));
    const __m128i b = _mm_packus_epi32(four(s2 + c), four(s2 + c + 4));
    __m128i* out = reinterpret_cast<__m128i*>(d + 3 * c);
    _mm_storeu_si128(out, _mm_or_si128(_mm_or_si128(_mm_shuffle_epi8(r, r0), _mm_shuffle_epi8(g, g0)), _mm_shuffle_epi8(b, b0)));
    _mm_storeu_si128(out + 1, _mm_or_si128(_mm_or_si128(_mm_shuffle_epi8(r, r1), _mm_shuffle_epi8(g, g1)), _mm_shuffle_epi8(b, b1)));
    _mm_storeu_si128(out + 2, _mm_or_si128(_mm_or_si128(_mm_shuffle_epi8(r, r2), _mm_shuffle_epi8(g, g2)), _mm_shuffle_epi8(b, b2)));
  }
  for (; c < cols; ++c) {
    d[3 * c] = FloatToUint16(s0[c]);
    d[3 * c + 1] = FloatToUint16(s1[c]);
    d[3 * c + 2] = FloatToUint16(s2[c]);
  }
}

// Whether b holds three interleaved planes (samples of a pixel side by side).
bool InterleavedRgb(const dng_pixel_buffer& b) { return b.fColStep == 3 && b.fPlaneStep == 1; }
// Whether b holds each plane's row as one run of samples.
bool PlanarRows(const dng_pixel_buffer& b) { return b.fColStep == 1; }

}  // namespace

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
  if (area.IsEmpty() || planes == 0) return;
  const uint32 st = src.fPixelType, dt = fPixelType;
  if (st == dt || (src.fPixelSize == fPixelSize && st != ttFloat && dt != ttFloat)) {
    switch (fPixelSize) {
      case 1: CopyTyped<uint8, uint8>(src, *this, area, srcPlane, dstPlane, planes, [](uint8 x) { return x; }); return;
      case 2: CopyTyped<uint16, uint16>(src, *this, area, srcPlane, dstPlane, planes, [](uint16 x) { return x; }); return;
      case 4: CopyTyped<uint32, uint32>(src, *this, area, srcPlane, dstPlane, planes, [](uint32 x) { return x; }); return;
      case 8: CopyTyped<uint64, uint64>(src, *this, area, srcPlane, dstPlane, planes, [](uint64 x) { return x; }); return;
      default: break;
    }
  } else if (st == ttShort && dt == ttFloat) {
    if (planes == 3 && InterleavedRgb(src) && PlanarRows(*this)) {
      for (int32 row = area.t; row < area.b; ++row)
        SplitRgb16ToFloat(src.ConstPixel_uint16(row, area.l, srcPlane), DirtyPixel_real32(row, area.l, dstPlane),
                          fPlaneStep, area.W());
      return;
    }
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
    CopyTyped<real32, uint8>(src, *this, area, srcPlane, dstPlane, planes, [](real32 x) {
      real32 c = x > 0.0f ? (x < 1.0f ? x : 1.0f) : 0.0f;
      return static_cast<uint8>(c * 255.0f + 0.5f);
    });
    return;
  } else if (st == ttByte && dt == ttShort) {
    CopyTyped<uint8, uint16>(src, *this, area, srcPlane, dstPlane, planes,
                             [](uint8 x) { return static_cast<uint16>(x * 257); });
    return;
  } else if (st == ttShort && dt == ttByte) {
    CopyTyped<uint16, uint8>(src, *this, area, srcPlane, dstPlane, planes,
                             [](uint16 x) { return static_cast<uint8>((x * 255u + 32767u) / 65535u); });
    return;
  }
  ThrowProgramError("Unsupported pixel type conversion in CopyArea");
}

bool dng_pixel_buffer::EqualArea(const dng_pixel_buffer& other, const dng_rect& area, uint32 plane,
                                 uint32 planes) const {
  if (fPixelType != other.fPixelType) return false;
  for (int32 row = area.t; row < area.b; ++row)
    for (int32 col = area.l; col < area.r; ++col)
      for (uint32 p = plane; p < plane + planes; ++p)
        if (std::memcmp(ConstPixel(row, col, p), other.ConstPixel(row, col, p), fPixelSize) != 0) return false;
  return true;
}
