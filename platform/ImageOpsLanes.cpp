// The lane code of the ImageOps primitives, written once with Highway and compiled for each vector level.
//
// The element-wise primitives take whole vectors of the level, then narrower ones down to a single lane for
// the end of a row, so a sample's result never depends on where it sits in a row.
//
// The powers and transfer curves work on the double lanes of one register (two at sse4, four at avx2, eight
// at avx512), a block of 32 samples as independent groups of lanes, so that the table loads and polynomial
// chains of the groups overlap. Every level performs the same double-precision operations in the same order
// (no fused multiply-add) on each sample, so all give the same bits; the wider ones only hold more lanes in
// one register and load their table entries with wider instructions.
#undef HWY_TARGET_INCLUDE
#define HWY_TARGET_INCLUDE "platform/ImageOpsLanes.cpp"
#include "platform/Highway.h"

#include "platform/ImageOps.h"
#include "platform/ImageOpsLanes.h"
#include "platform/VectorLevel.h"

HWY_BEFORE_NAMESPACE();
namespace image_lanes {
namespace HWY_NAMESPACE {
namespace hn = hwy::HWY_NAMESPACE;
using lanes::HWY_NAMESPACE::EachLane;
using lanes::HWY_NAMESPACE::MaxOf;
using lanes::HWY_NAMESPACE::MinOf;

using DF = hn::ScalableTag<float>;

// The floats of the 16-bit samples of a vector of as many lanes.
template <class D, class V16>
HWY_INLINE hn::Vec<D> ToFloat(D d, V16 v) {
  const hn::RebindToSigned<D> di;
  return hn::ConvertTo(d, hn::BitCast(di, hn::PromoteTo(hn::RebindToUnsigned<D>(), v)));
}

// The 16-bit samples of non-negative whole floats below 65536 (truncated; NaN is never given).
template <class D>
HWY_INLINE hn::Vec<hn::Rebind<uint16_t, D>> ToU16(D, hn::Vec<D> v) {
  const hn::RebindToSigned<D> di;
  return hn::DemoteTo(hn::Rebind<uint16_t, D>(), hn::ConvertTo(di, v));
}

HWY_NOINLINE void DeinterleaveSub(const uint16_t* src, float* dst0, float* dst1, float* dst2, int64_t width,
                                  const uint16_t black[3]) {
  const uint16_t k0 = black[0], k1 = black[1], k2 = black[2];  // in registers, not read again for every vector
  EachLane(DF(), 0, width, [&](auto d, int64_t x) {
    const hn::Rebind<uint16_t, decltype(d)> d16;
    hn::Vec<decltype(d16)> r, g, b;
    hn::LoadInterleaved3(d16, src + 3 * x, r, g, b);
    hn::StoreU(ToFloat(d, hn::SaturatedSub(r, hn::Set(d16, k0))), d, dst0 + x);
    hn::StoreU(ToFloat(d, hn::SaturatedSub(g, hn::Set(d16, k1))), d, dst1 + x);
    hn::StoreU(ToFloat(d, hn::SaturatedSub(b, hn::Set(d16, k2))), d, dst2 + x);
  });
}

HWY_NOINLINE void DeinterleaveScale(const uint16_t* src, float* dst0, float* dst1, float* dst2, int64_t width,
                                    float scale) {
  EachLane(DF(), 0, width, [&](auto d, int64_t x) {
    const hn::Rebind<uint16_t, decltype(d)> d16;
    hn::Vec<decltype(d16)> r, g, b;
    hn::LoadInterleaved3(d16, src + 3 * x, r, g, b);
    const auto s = hn::Set(d, scale);
    hn::StoreU(hn::Mul(ToFloat(d, r), s), d, dst0 + x);
    hn::StoreU(hn::Mul(ToFloat(d, g), s), d, dst1 + x);
    hn::StoreU(hn::Mul(ToFloat(d, b), s), d, dst2 + x);
  });
}

HWY_NOINLINE void Interleave(const float* src0, const float* src1, const float* src2, float* dst, int64_t width) {
  EachLane(DF(), 0, width, [&](auto d, int64_t x) {
    hn::StoreInterleaved3(hn::LoadU(d, src0 + x), hn::LoadU(d, src1 + x), hn::LoadU(d, src2 + x), d, dst + 3 * x);
  });
}

HWY_NOINLINE void InterleaveUnit16(const float* src0, const float* src1, const float* src2, uint16_t* dst,
                                   int64_t width) {
  EachLane(DF(), 0, width, [&](auto d, int64_t x) {
    // min(max(v, 0), 1): NaN gives 0 (the second operand of MaxOf); then v 65535 + 0.5 truncated.
    const auto unit = [&](const float* p) {
      const auto c = MinOf(MaxOf(hn::LoadU(d, p), hn::Zero(d)), hn::Set(d, 1.0f));
      return ToU16(d, hn::Add(hn::Mul(c, hn::Set(d, 65535.0f)), hn::Set(d, 0.5f)));
    };
    hn::StoreInterleaved3(unit(src0 + x), unit(src1 + x), unit(src2 + x), hn::Rebind<uint16_t, decltype(d)>(),
                          dst + 3 * x);
  });
}

HWY_NOINLINE void MulC(float* row, int64_t length, float value) {
  EachLane(DF(), 0, length, [&](auto d, int64_t i) {
    hn::StoreU(hn::Mul(hn::LoadU(d, row + i), hn::Set(d, value)), d, row + i);
  });
}

HWY_NOINLINE void Clamp(float* row, int64_t length, float lo, float hi) {
  EachLane(DF(), 0, length, [&](auto d, int64_t i) {
    // NaN gives lo (the second operand of MaxOf).
    hn::StoreU(MinOf(MaxOf(hn::LoadU(d, row + i), hn::Set(d, lo)), hn::Set(d, hi)), d, row + i);
  });
}

HWY_NOINLINE void ConvertScaleRound(const float* src, uint16_t* dst, int64_t length, float scale) {
  EachLane(DF(), 0, length, [&](auto d, int64_t i) {
    const auto t = hn::Add(hn::Mul(hn::LoadU(d, src + i), hn::Set(d, scale)), hn::Set(d, 0.5f));
    // NaN gives 0 (the second operand of MaxOf).
    const auto c = MinOf(MaxOf(t, hn::Zero(d)), hn::Set(d, 65535.0f));
    hn::StoreU(ToU16(d, c), hn::Rebind<uint16_t, decltype(d)>(), dst + i);
  });
}

HWY_NOINLINE void Add(const float* a, const float* b, float* dst, int64_t length) {
  EachLane(DF(), 0, length, [&](auto d, int64_t i) {
    hn::StoreU(hn::Add(hn::LoadU(d, a + i), hn::LoadU(d, b + i)), d, dst + i);
  });
}

HWY_NOINLINE void HalfDifference(const float* a, const float* b, float* dst, int64_t length) {
  EachLane(DF(), 0, length, [&](auto d, int64_t i) {
    const auto half = hn::Set(d, 0.5f);
    hn::StoreU(hn::Add(hn::Mul(hn::Sub(hn::LoadU(d, a + i), hn::LoadU(d, b + i)), half), half), d, dst + i);
  });
}

HWY_NOINLINE void CenteredDouble(float* row, int64_t length) {
  EachLane(DF(), 0, length, [&](auto d, int64_t i) {
    hn::StoreU(hn::Mul(hn::Sub(hn::LoadU(d, row + i), hn::Set(d, 0.5f)), hn::Set(d, 2.0f)), d, row + i);
  });
}

HWY_NOINLINE void DecodeDifferencePlusLuma(const float* difference, const float* luma, float* dst,
                                           int64_t length) {
  EachLane(DF(), 0, length, [&](auto d, int64_t i) {
    const auto centred = hn::Mul(hn::Sub(hn::LoadU(d, difference + i), hn::Set(d, 0.5f)), hn::Set(d, 2.0f));
    hn::StoreU(hn::Add(centred, hn::LoadU(d, luma + i)), d, dst + i);
  });
}

HWY_NOINLINE void SubtractU16(uint16_t value, uint16_t* row, int64_t length) {
  EachLane(hn::ScalableTag<uint16_t>(), 0, length, [&](auto d, int64_t i) {
    hn::StoreU(hn::SaturatedSub(hn::LoadU(d, row + i), hn::Set(d, value)), d, row + i);
  });
}

HWY_NOINLINE void U16ToFloat(const uint16_t* src, float* dst, int64_t length) {
  EachLane(DF(), 0, length, [&](auto d, int64_t i) {
    hn::StoreU(ToFloat(d, hn::LoadU(hn::Rebind<uint16_t, decltype(d)>(), src + i)), d, dst + i);
  });
}

// Rounded as the mode says, then saturated: NaN and anything not above 0 to 0, 65535 and above to 65535.
template <int kMode>
HWY_INLINE void FloatToU16Of(const float* src, uint16_t* dst, int64_t length) {
  EachLane(DF(), 0, length, [&](auto d, int64_t i) {
    const auto v = hn::LoadU(d, src + i);
    hn::Vec<decltype(d)> r;
    if constexpr (kMode == kRoundTowardZero) {
      r = hn::Trunc(v);
    } else if constexpr (kMode == kRoundNearestEven) {
      r = hn::Round(v);
    } else {
      // Half away from zero, exactly (v + 0.5 would round in single precision): the whole part, and one more
      // when the fraction is a half or above. Below 0 the result is 0 in any case.
      const auto whole = hn::Trunc(v);
      r = hn::Add(whole, hn::IfThenElseZero(hn::Ge(hn::Sub(v, whole), hn::Set(d, 0.5f)), hn::Set(d, 1.0f)));
    }
    const auto c = MinOf(hn::IfThenElseZero(hn::Gt(r, hn::Zero(d)), r), hn::Set(d, 65535.0f));  // no NaN left
    hn::StoreU(ToU16(d, c), hn::Rebind<uint16_t, decltype(d)>(), dst + i);
  });
}

HWY_NOINLINE void FloatToU16(const float* src, uint16_t* dst, int64_t length, int roundMode) {
  if (roundMode == kRoundTowardZero) return FloatToU16Of<kRoundTowardZero>(src, dst, length);
  if (roundMode == kRoundNearestEven) return FloatToU16Of<kRoundNearestEven>(src, dst, length);
  FloatToU16Of<kRoundHalfAwayFromZero>(src, dst, length);
}

HWY_NOINLINE void ShiftLeftU16(int shift, uint16_t* row, int64_t length) {
  EachLane(hn::ScalableTag<uint16_t>(), 0, length, [&](auto d, int64_t i) {
    hn::StoreU(hn::ShiftLeftSame(hn::LoadU(d, row + i), shift), d, row + i);
  });
}

}  // namespace HWY_NAMESPACE
}  // namespace image_lanes

namespace image_curves {
namespace HWY_NAMESPACE {
namespace hn = hwy::HWY_NAMESPACE;

// The lanes of one group: doubles, and the floats and integers of as many lanes.
using DD = hn::ScalableTag<double>;
using DU64 = hn::RebindToUnsigned<DD>;
using DI64 = hn::RebindToSigned<DD>;
using DF = hn::Rebind<float, DD>;
using DU32 = hn::RebindToUnsigned<DF>;
using VD = hn::Vec<DD>;
using VF = hn::Vec<DF>;
using VU32 = hn::Vec<DU32>;
constexpr int kLanes = static_cast<int>(hn::MaxLanes(DD()));
constexpr int kGroups = kCurveBlock / kLanes;

HWY_INLINE VD LookUp(const double* table, hn::Vec<DU64> index) {
  return hn::GatherIndex(DD(), table, hn::BitCast(DI64(), index));
}

// The 16 bytes at each of e[0 .. blocks - 1], in the blocks of one vector in that order.
template <class D>
HWY_INLINE hn::Vec<D> Blocks(D d, const double* const* e) {
  constexpr size_t N = hn::MaxLanes(D());
  if constexpr (N == 2) {
    return hn::LoadU(d, e[0]);
  } else {
    const hn::Half<D> h;
    return hn::Combine(d, Blocks(h, e + N / 4), Blocks(h, e));
  }
}

// The two doubles of entries[index[l]] for every lane l: the reciprocal of the interval's centre in first,
// the power in second. The entries of the even lanes fill the blocks of a and those of the odd lanes the
// blocks of b, one entry per block; interleaving their low and high halves block by block puts the first
// doubles of all lanes in lane order into one vector and the second doubles into another.
HWY_INLINE void LookUpPairs(const FloatPowerEntry* entries, VU32 index, VD* first, VD* second) {
  alignas(64) uint32_t lanes[kLanes];
  hn::Store(index, DU32(), lanes);
  const double* even[kLanes / 2];
  const double* odd[kLanes / 2];
  for (int l = 0; l < kLanes / 2; ++l) {
    even[l] = &entries[lanes[2 * l]].inverseCentre;
    odd[l] = &entries[lanes[2 * l + 1]].inverseCentre;
  }
  const VD a = Blocks(DD(), even), b = Blocks(DD(), odd);
  *first = hn::InterleaveLower(DD(), a, b);
  *second = hn::InterleaveUpper(DD(), a, b);
}

// x^y for positive finite x (every positive float is a normal double): x = 2^k z with z = c (1 + r), and
// x^y = 2^(k y) c^y (1 + r)^y with the first two factors from the tables and the binomial series of the last.
// Lanes holding anything else get some value that the callers replace; every index stays inside its table.
HWY_INLINE void Power(const PowerTables& tab, const VD* x, VD* out) {
  const DD d;
  const DU64 du;
  VD r[kGroups], scale[kGroups], p[kGroups];
  for (int j = 0; j < kGroups; ++j) {
    const auto bits = hn::BitCast(du, x[j]);
    const auto shifted = hn::Sub(bits, hn::Set(du, kPowerStartBits));  // k in the exponent field, z's bits below
    const auto index = hn::And(hn::ShiftRight<52 - kPowerIndexBits>(shifted), hn::Set(du, kPowerIntervals - 1));
    const auto scaleIndex = hn::And(hn::Add(hn::ShiftRight<52>(shifted), hn::Set(du, kPowerScaleBias)),
                                    hn::Set(du, kPowerScaleEntries - 1));
    const VD z = hn::BitCast(d, hn::Sub(bits, hn::And(shifted, hn::Set(du, kPowerExponentMask))));
    r[j] = hn::Sub(hn::Mul(z, LookUp(tab.inverseCentre, index)), hn::Set(d, 1.0));
    scale[j] = hn::Mul(LookUp(tab.scalePower, scaleIndex), LookUp(tab.centrePower, index));
    p[j] = hn::Set(d, tab.series[0]);
  }
  for (int c = 1; c < kPowerSeriesTerms; ++c)
    for (int j = 0; j < kGroups; ++j) p[j] = hn::Add(hn::Mul(p[j], r[j]), hn::Set(d, tab.series[c]));
  for (int j = 0; j < kGroups; ++j) out[j] = hn::Mul(scale[j], hn::Add(hn::Mul(p[j], r[j]), hn::Set(d, 1.0)));
}

// x^y for floats x in [2^-40, 2^24), given as their bits: x = 2^e m with m in [1, 2); the seven bits below
// the leading one pick an interval of m with centre c, m = c (1 + r), and x^y = (2^e c)^y * (1 + r)^y, with
// 1 / c and the first factor in one table entry for each interval of each binade. Other lanes get some
// value that the callers replace; every index stays inside the table.
HWY_INLINE void PowerOfFloat(const PowerTables& tab, const VU32* bits, VD* out) {
  const DD d;
  const DU32 du;
  VD r[kGroups], scale[kGroups], p[kGroups];
  for (int j = 0; j < kGroups; ++j) {
    const auto entry =
        hn::And(hn::Sub(hn::ShiftRight<23 - kPowerIndexBits>(bits[j]), hn::Set(du, kFloatPowerFirstEntry)),
                hn::Set(du, kFloatPowerEntries - 1));
    const VF m = hn::BitCast(DF(), hn::Or(hn::And(bits[j], hn::Set(du, 0x007FFFFFu)), hn::Set(du, 0x3F800000u)));
    VD inverseCentre;
    LookUpPairs(tab.floatEntries, entry, &inverseCentre, &scale[j]);
    r[j] = hn::Sub(hn::Mul(hn::PromoteTo(d, m), inverseCentre), hn::Set(d, 1.0));
    p[j] = hn::Set(d, tab.series[0]);
  }
  for (int c = 1; c < kPowerSeriesTerms; ++c)
    for (int j = 0; j < kGroups; ++j) p[j] = hn::Add(hn::Mul(p[j], r[j]), hn::Set(d, tab.series[c]));
  for (int j = 0; j < kGroups; ++j) out[j] = hn::Mul(scale[j], hn::Add(hn::Mul(p[j], r[j]), hn::Set(d, 1.0)));
}

// The lanes that the lane code leaves to the scalar definition (CurveLeavesToScalar).
template <CurveKind kKind>
HWY_INLINE hn::Mask<DU32> Unusual(VF v) {
  const DU32 du;
  const VU32 bits = hn::BitCast(du, v);
  if constexpr (kKind == CurveKind::kPower) {
    const auto offset = hn::Sub(bits, hn::Set(du, kFloatPowerLowBits));
    const auto outside = hn::Not(hn::Lt(offset, hn::Set(du, kFloatPowerSpanBits)));
    return hn::AndNot(hn::Eq(bits, hn::Zero(du)), outside);
  } else {
    return hn::Eq(hn::And(bits, hn::Set(du, 0x7F800000u)), hn::Set(du, 0x7F800000u));
  }
}

template <CurveKind kKind>
HWY_INLINE void Block(const CurveSetup& setup, const float* src, float* dst) {
  const DD d;
  const DF df;
  const DU32 du;
  VF in[kGroups];
  auto unusual = hn::Lt(hn::Zero(du), hn::Zero(du));
  const VF zeros = hn::Zero(df), ones = hn::Set(df, 1.0f);
  for (int j = 0; j < kGroups; ++j) {
    in[j] = hn::LoadU(df, src + kLanes * j);
    // The scaling and clamping of MulC32fI and Clamp32fI, operation for operation: NaN becomes 0 (the
    // second operand of MaxOf).
    if (setup.preScale != 1.0f) in[j] = hn::Mul(in[j], hn::Set(df, setup.preScale));
    if (setup.clamp) in[j] = lanes::HWY_NAMESPACE::MinOf(lanes::HWY_NAMESPACE::MaxOf(in[j], zeros), ones);
    unusual = hn::Or(unusual, Unusual<kKind>(in[j]));
  }
  const bool fixUp = !hn::AllFalse(du, unusual);
  VF out[kGroups];
  if constexpr (kKind == CurveKind::kPower) {
    VU32 bits[kGroups];
    for (int j = 0; j < kGroups; ++j) bits[j] = hn::BitCast(du, in[j]);
    VD r[kGroups];
    PowerOfFloat(*setup.tables, bits, r);
    const VF zero = hn::Set(df, static_cast<float>(setup.zeroResult));
    for (int j = 0; j < kGroups; ++j)
      out[j] = hn::IfThenElse(hn::RebindMask(df, hn::Eq(bits[j], hn::Zero(du))), zero, hn::DemoteTo(df, r[j]));
  } else {
    VD x[kGroups], r[kGroups];
    for (int j = 0; j < kGroups; ++j) x[j] = hn::PromoteTo(d, in[j]);
    if constexpr (kKind == CurveKind::kBt709Forward) {
      Power(*setup.tables, x, r);
      for (int j = 0; j < kGroups; ++j)
        r[j] = hn::IfThenElse(hn::Lt(x[j], hn::Set(d, 0.018)), hn::Mul(x[j], hn::Set(d, 4.5)),
                              hn::Sub(hn::Mul(r[j], hn::Set(d, 1.099)), hn::Set(d, 0.099)));
    } else {
      VD w[kGroups];
      for (int j = 0; j < kGroups; ++j) w[j] = hn::Div(hn::Add(x[j], hn::Set(d, 0.099)), hn::Set(d, 1.099));
      Power(*setup.tables, w, r);
      for (int j = 0; j < kGroups; ++j)
        r[j] = hn::IfThenElse(hn::Lt(x[j], hn::Set(d, 0.081)), hn::Div(x[j], hn::Set(d, 4.5)), r[j]);
    }
    for (int j = 0; j < kGroups; ++j) out[j] = hn::DemoteTo(df, r[j]);
  }
  if (setup.postScale != 1.0f)
    for (int j = 0; j < kGroups; ++j) out[j] = hn::Mul(out[j], hn::Set(df, setup.postScale));
  // The inputs are still in `in` (dst may be src).
  alignas(64) float saved[kCurveBlock];
  if (__builtin_expect(fixUp, 0))
    for (int j = 0; j < kGroups; ++j) hn::Store(in[j], df, saved + kLanes * j);
  for (int j = 0; j < kGroups; ++j) hn::StoreU(out[j], df, dst + kLanes * j);
  if (__builtin_expect(fixUp, 0)) {
    for (int j = 0; j < kCurveBlock; ++j) {
      uint32_t bits;
      __builtin_memcpy(&bits, &saved[j], sizeof bits);
      if (CurveLeavesToScalar(kKind, bits)) dst[j] = CurveScalar(setup, saved[j]) * setup.postScale;
    }
  }
}

template <CurveKind kKind>
HWY_INLINE void RowOf(const CurveSetup& setup, const float* src, float* dst, int64_t length) {
  int64_t i = 0;
  for (; i + kCurveBlock <= length; i += kCurveBlock) Block<kKind>(setup, src + i, dst + i);
  if (i < length) {
    // The tail goes through the same lanes, padded with ones.
    float in[kCurveBlock], out[kCurveBlock];
    const int64_t rest = length - i;
    for (int64_t j = 0; j < kCurveBlock; ++j) in[j] = j < rest ? src[i + j] : 1.0f;
    Block<kKind>(setup, in, out);
    for (int64_t j = 0; j < rest; ++j) dst[i + j] = out[j];
  }
}

HWY_NOINLINE void Row(const CurveSetup& setup, const float* src, float* dst, int64_t length) {
  switch (setup.kind) {
    case CurveKind::kPower:
      return RowOf<CurveKind::kPower>(setup, src, dst, length);
    case CurveKind::kBt709Forward:
      return RowOf<CurveKind::kBt709Forward>(setup, src, dst, length);
    case CurveKind::kBt709Inverse:
      return RowOf<CurveKind::kBt709Inverse>(setup, src, dst, length);
  }
}

}  // namespace HWY_NAMESPACE
}  // namespace image_curves
HWY_AFTER_NAMESPACE();

#if HWY_ONCE

namespace image_lanes {


void DeinterleaveSub(const uint16_t* src, float* dst0, float* dst1, float* dst2, int64_t width,
                     const uint16_t black[3]) {
  AtActiveLevel(N_SSE4::DeinterleaveSub, N_AVX2::DeinterleaveSub, N_AVX3::DeinterleaveSub)(src, dst0, dst1, dst2,
                                                                                          width, black);
}
void DeinterleaveScale(const uint16_t* src, float* dst0, float* dst1, float* dst2, int64_t width, float scale) {
  AtActiveLevel(N_SSE4::DeinterleaveScale, N_AVX2::DeinterleaveScale, N_AVX3::DeinterleaveScale)(
      src, dst0, dst1, dst2, width, scale);
}
void Interleave(const float* src0, const float* src1, const float* src2, float* dst, int64_t width) {
  AtActiveLevel(N_SSE4::Interleave, N_AVX2::Interleave, N_AVX3::Interleave)(src0, src1, src2, dst, width);
}
void InterleaveUnit16(const float* src0, const float* src1, const float* src2, uint16_t* dst, int64_t width) {
  AtActiveLevel(N_SSE4::InterleaveUnit16, N_AVX2::InterleaveUnit16, N_AVX3::InterleaveUnit16)(src0, src1, src2,
                                                                                             dst, width);
}
void MulC(float* row, int64_t length, float value) {
  AtActiveLevel(N_SSE4::MulC, N_AVX2::MulC, N_AVX3::MulC)(row, length, value);
}
void Clamp(float* row, int64_t length, float lo, float hi) {
  AtActiveLevel(N_SSE4::Clamp, N_AVX2::Clamp, N_AVX3::Clamp)(row, length, lo, hi);
}
void ConvertScaleRound(const float* src, uint16_t* dst, int64_t length, float scale) {
  AtActiveLevel(N_SSE4::ConvertScaleRound, N_AVX2::ConvertScaleRound, N_AVX3::ConvertScaleRound)(src, dst, length,
                                                                                                scale);
}
void Add(const float* a, const float* b, float* dst, int64_t length) {
  AtActiveLevel(N_SSE4::Add, N_AVX2::Add, N_AVX3::Add)(a, b, dst, length);
}
void HalfDifference(const float* a, const float* b, float* dst, int64_t length) {
  AtActiveLevel(N_SSE4::HalfDifference, N_AVX2::HalfDifference, N_AVX3::HalfDifference)(a, b, dst, length);
}
void CenteredDouble(float* row, int64_t length) {
  AtActiveLevel(N_SSE4::CenteredDouble, N_AVX2::CenteredDouble, N_AVX3::CenteredDouble)(row, length);
}
void DecodeDifferencePlusLuma(const float* difference, const float* luma, float* dst, int64_t length) {
  AtActiveLevel(N_SSE4::DecodeDifferencePlusLuma, N_AVX2::DecodeDifferencePlusLuma,
                N_AVX3::DecodeDifferencePlusLuma)(difference, luma, dst, length);
}
void SubtractU16(uint16_t value, uint16_t* row, int64_t length) {
  AtActiveLevel(N_SSE4::SubtractU16, N_AVX2::SubtractU16, N_AVX3::SubtractU16)(value, row, length);
}
void U16ToFloat(const uint16_t* src, float* dst, int64_t length) {
  AtActiveLevel(N_SSE4::U16ToFloat, N_AVX2::U16ToFloat, N_AVX3::U16ToFloat)(src, dst, length);
}
void FloatToU16(const float* src, uint16_t* dst, int64_t length, int roundMode) {
  AtActiveLevel(N_SSE4::FloatToU16, N_AVX2::FloatToU16, N_AVX3::FloatToU16)(src, dst, length, roundMode);
}
void ShiftLeftU16(int shift, uint16_t* row, int64_t length) {
  AtActiveLevel(N_SSE4::ShiftLeftU16, N_AVX2::ShiftLeftU16, N_AVX3::ShiftLeftU16)(shift, row, length);
}

}  // namespace image_lanes

void image_curves::CurveRow(const CurveSetup& setup, const float* src, float* dst, int64_t length) {
  return AtActiveLevel(N_SSE4::Row, N_AVX2::Row, N_AVX3::Row)(setup, src, dst, length);
}

#endif  // HWY_ONCE
