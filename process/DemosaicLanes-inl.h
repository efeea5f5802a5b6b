// The demosaic's helpers for one vector level: the same names for one float and for a vector of floats (so
// that every per-pixel formula is written once for both), the pairs in which the grouped forms read rows of
// 16-bit samples, and the greens of an RGB row. Included by the demosaic's kernel files after
// platform/Highway.h, once for each level (no include guard of the usual kind: it toggles with Highway's
// target, as Highway's own per-level headers do).
#if defined(PROCESS_DEMOSAIC_LANES_INL_H_) == defined(HWY_TARGET_TOGGLE)
#ifdef PROCESS_DEMOSAIC_LANES_INL_H_
#undef PROCESS_DEMOSAIC_LANES_INL_H_
#else
#define PROCESS_DEMOSAIC_LANES_INL_H_
#endif

#include <cstdint>

#include "process/DemosaicKernels.h"

HWY_BEFORE_NAMESPACE();
namespace demosaic {
namespace HWY_NAMESPACE {
namespace hn = hwy::HWY_NAMESPACE;

// The vectors of the grouped forms: as many floats as the level's registers hold.
using D = hn::ScalableTag<float>;
using Floats = hn::Vec<D>;
using DI = hn::RebindToSigned<D>;
using SamplePairs = hn::Vec<DI>;             // one pair of 16-bit samples a lane
using DU16 = hn::Repartition<uint16_t, DI>;  // the same register as 16-bit samples
constexpr int kLanes = static_cast<int>(hn::MaxLanes(D()));
// Column offset of a group's last pixel from its first (the passes work on every other pixel).
constexpr int kLast = 2 * (kLanes - 1);

// ---- The same names for one float and for a vector ----
//
// Each is the one-float operation lane by lane, NaN included. Abs, And and Or of vectors and masks are
// Highway's own (found with their arguments). MinOf(a, b) is b < a ? b : a and MaxOf(a, b) b > a ? b : a (a
// for NaN and for equal zeros): the shared lane rules of platform/Highway.h with the operands swapped.

HWY_INLINE float Abs(float v) { return __builtin_fabsf(v); }
HWY_INLINE float MinOf(float a, float b) { return b < a ? b : a; }
HWY_INLINE Floats MinOf(Floats a, Floats b) { return lanes::HWY_NAMESPACE::MinOf(b, a); }
HWY_INLINE float MaxOf(float a, float b) { return b > a ? b : a; }
HWY_INLINE Floats MaxOf(Floats a, Floats b) { return lanes::HWY_NAMESPACE::MaxOf(b, a); }
HWY_INLINE float Select(bool m, float a, float b) { return m ? a : b; }
HWY_INLINE Floats Select(hn::Mask<D> m, Floats a, Floats b) { return hn::IfThenElse(m, a, b); }
HWY_INLINE bool And(bool a, bool b) { return a && b; }
HWY_INLINE bool Or(bool a, bool b) { return a || b; }
// v as a value of the kind of `like`.
HWY_INLINE float Splat(float v, float) { return v; }
HWY_INLINE Floats Splat(float v, Floats) { return hn::Set(D(), v); }
// A float constant with a vector: the constant in every lane.
HWY_INLINE Floats operator+(Floats v, float s) { return v + hn::Set(D(), s); }
HWY_INLINE Floats operator*(float s, Floats v) { return hn::Set(D(), s) * v; }
HWY_INLINE Floats operator*(Floats v, float s) { return v * hn::Set(D(), s); }

// Clamp to [0, wl]; a value that is not a number becomes 0: v > 0 ? v : 0, then v > wl ? wl : v.
template <class T>
HWY_INLINE T ClampToWhite(T v, T wl) {
  return MinOf(MaxOf(Splat(0.0f, v), v), wl);
}

// Truncation toward zero into an unsigned 16-bit channel (callers keep values in [0, 65535]).
HWY_INLINE uint16_t Trunc16(float v) { return static_cast<uint16_t>(static_cast<int32_t>(v)); }

// ---- Rows read in pairs ----

// The 2 x kLanes samples from p as pairs: lane i holds p[2i] in its low half and p[2i + 1] in its high half.
HWY_INLINE SamplePairs Pairs(const uint16_t* p) { return hn::BitCast(DI(), hn::LoadU(DU16(), p)); }
HWY_INLINE Floats LowHalves(SamplePairs pairs) { return hn::ConvertTo(D(), hn::And(pairs, hn::Set(DI(), 0xffff))); }
HWY_INLINE Floats HighHalves(SamplePairs pairs) {
  const hn::RebindToUnsigned<DI> du;
  return hn::ConvertTo(D(), hn::BitCast(DI(), hn::ShiftRight<16>(hn::BitCast(du, pairs))));
}
// The lanes truncated toward zero by the plain instruction, as Trunc16 truncates one float: the low 16 bits
// are the same for every value (Highway's ConvertTo would also pin values beyond the int32 range, which
// costs instructions and gives other bits for those).
HWY_INLINE SamplePairs Truncated(Floats v) {
#if HWY_TARGET == HWY_SSE4
  return SamplePairs{_mm_cvttps_epi32(v.raw)};
#elif HWY_TARGET == HWY_AVX2
  return SamplePairs{_mm256_cvttps_epi32(v.raw)};
#else
  return SamplePairs{_mm512_cvttps_epi32(v.raw)};
#endif
}

// Pairs of v's lanes truncated (low halves) and the high halves of `keep`.
HWY_INLINE SamplePairs WithLowHalves(SamplePairs keep, Floats v) {
  return hn::BitCast(DI(), hn::OddEven(hn::BitCast(DU16(), keep), hn::BitCast(DU16(), Truncated(v))));
}
// Stores the pairs at p.
HWY_INLINE void StorePairs(SamplePairs pairs, uint16_t* p) { hn::StoreU(hn::BitCast(DU16(), pairs), DU16(), p); }

// Writes 2 x kLanes RGB pixels from their three channels given as pairs.
HWY_INLINE void StoreRgb(SamplePairs r, SamplePairs g, SamplePairs b, uint16_t* dst) {
  hn::StoreInterleaved3(hn::BitCast(DU16(), r), hn::BitCast(DU16(), g), hn::BitCast(DU16(), b), DU16(), dst);
}

// The greens of an RGB row of n pixels as a row of their own, eight pixels of three 128-bit registers at a
// time at every level (a byte shuffle of each register).
HWY_INLINE void ExtractGreen(const uint16_t* rgb, uint16_t* dst, int n) {
  const hn::Full128<uint8_t> d8;
  const hn::Full128<uint16_t> d16;
  int i = 0;
  for (; i + 8 <= n; i += 8) {
    hn::Vec<decltype(d8)> out = hn::Zero(d8);
    for (int j = 0; j < 3; ++j) {
      const hn::Vec<decltype(d8)> in = hn::BitCast(d8, hn::LoadU(d16, rgb + 3 * i + 8 * j));
      out = hn::Or(out, hn::TableLookupBytesOr0(in, hn::Load(d8, kGreenOfRgb.bytes[j])));
    }
    hn::StoreU(hn::BitCast(d16, out), d16, dst + i);
  }
  for (; i < n; ++i) dst[i] = rgb[3 * i + 1];
}

}  // namespace HWY_NAMESPACE
}  // namespace demosaic
HWY_AFTER_NAMESPACE();

#endif  // PROCESS_DEMOSAIC_LANES_INL_H_
