// The stage-2 linearization's row kernel, written once with Highway and compiled for each vector level.
#undef HWY_TARGET_INCLUDE
#define HWY_TARGET_INCLUDE "dngkit/dng_negative_lanes.cpp"
#include "platform/Highway.h"

#include "dngkit/dng_negative_lanes.h"
#include "platform/VectorLevel.h"

HWY_BEFORE_NAMESPACE();
namespace dng_negative_lanes {
namespace HWY_NAMESPACE {
namespace hn = hwy::HWY_NAMESPACE;

HWY_NOINLINE uint32 LinearizeRow16(const uint16* in, uint16* out, uint32 count, const real64* black,
                                   const real64* scale) {
  const hn::ScalableTag<real64> d;
  const hn::Rebind<int32_t, decltype(d)> di;
  const hn::Rebind<uint16_t, decltype(d)> du;
  const hn::RebindToUnsigned<decltype(d)> du64;
  constexpr uint32 N = static_cast<uint32>(hn::MaxLanes(decltype(d)()));
  constexpr uint32 kVectors = 24 / N;
  hn::Vec<decltype(d)> b[kVectors], s[kVectors];
  for (uint32 k = 0; k < kVectors; ++k) {
    b[k] = hn::LoadU(d, black + N * k);
    s[k] = hn::LoadU(d, scale + N * k);
  }
  const auto half = hn::Set(d, 0.5), zero = hn::Zero(d), top = hn::Set(d, 65535.0);
  // 2^52: added to a whole number below it, it leaves the number in the low bits of the sum.
  const auto bits = hn::Set(d, 4503599627370496.0);
  uint32 done = 0;
  for (; done + 24 <= count; done += 24) {
    for (uint32 k = 0; k < kVectors; ++k) {
      const auto x = hn::PromoteTo(d, hn::PromoteTo(di, hn::LoadU(du, in + done + N * k)));
      const auto f = hn::Floor(hn::Add(hn::Mul(hn::Sub(x, b[k]), s[k]), half));
      // Pin to [0, 65535] (no value here is NaN), then the whole number's 16 bits.
      const auto pinned = hn::Min(hn::Max(f, zero), top);
      hn::StoreU(hn::TruncateTo(du, hn::BitCast(du64, hn::Add(pinned, bits))), du, out + done + N * k);
    }
  }
  return done;
}

}  // namespace HWY_NAMESPACE
}  // namespace dng_negative_lanes
HWY_AFTER_NAMESPACE();

#if HWY_ONCE

uint32 dng_linearize_row16_lanes(const uint16* in, uint16* out, uint32 count, const real64* black,
                                 const real64* scale) {
  return AtActiveLevel(dng_negative_lanes::N_SSE4::LinearizeRow16, dng_negative_lanes::N_AVX2::LinearizeRow16,
                       dng_negative_lanes::N_AVX3::LinearizeRow16)(in, out, count, black, scale);
}

#endif  // HWY_ONCE
