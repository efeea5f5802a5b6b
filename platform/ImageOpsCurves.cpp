// The lane code of the powers and transfer curves, written once with Highway and compiled for each vector
// level: the double lanes of one register (two at sse4, four at avx2, eight at avx512), a block of 32
// samples as independent groups of lanes, so that the table loads and polynomial chains of the groups
// overlap. Every level performs the same double-precision operations in the same order (no fused
// multiply-add) on each sample, so all give the same bits; the wider ones only hold more lanes in one
// register and load their table entries with wider instructions.
#undef HWY_TARGET_INCLUDE
#define HWY_TARGET_INCLUDE "platform/ImageOpsCurves.cpp"
#include "platform/Highway.h"

#include "platform/ImageOpsCurves.h"
#include "platform/VectorLevel.h"

HWY_BEFORE_NAMESPACE();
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

void image_curves::CurveRow(const CurveSetup& setup, const float* src, float* dst, int64_t length) {
  return AtActiveLevel(N_SSE4::Row, N_AVX2::Row, N_AVX3::Row)(setup, src, dst, length);
}

#endif  // HWY_ONCE
