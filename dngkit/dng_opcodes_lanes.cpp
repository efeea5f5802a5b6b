// The vignette opcode's row kernels, written once with Highway and compiled for each vector level.
#undef HWY_TARGET_INCLUDE
#define HWY_TARGET_INCLUDE "dngkit/dng_opcodes_lanes.cpp"
#include "platform/Highway.h"

#include "dngkit/dng_opcodes_lanes.h"
#include "platform/VectorLevel.h"

HWY_BEFORE_NAMESPACE();
namespace dng_opcodes_lanes {
namespace HWY_NAMESPACE {
namespace hn = hwy::HWY_NAMESPACE;

// Each lane's column is exact in a double, so every lane has exactly the squared distance, polynomial and
// rounding to float of one pixel at a time, whatever the width.
HWY_NOINLINE int32 VignetteGains(const real64* k, uint32 terms, real64 dy2, real64 cx, real64 m2, int32 col0,
                                 int32 count, real32* gains) {
  const hn::ScalableTag<real64> d;
  const hn::Rebind<real32, decltype(d)> df;
  constexpr int32 N = static_cast<int32>(hn::MaxLanes(d));
  const auto vdy2 = hn::Set(d, dy2), vm2 = hn::Set(d, m2), vcx = hn::Set(d, cx);
  auto col = hn::Add(hn::Set(d, static_cast<real64>(col0)), hn::Iota(d, 0.0));
  int32 done = 0;
  for (; done + N <= count; done += N, col = hn::Add(col, hn::Set(d, N))) {
    const auto dx = hn::Sub(col, vcx);
    const auto r2 = hn::Div(hn::Add(hn::Mul(dx, dx), vdy2), vm2);
    auto gain = hn::Zero(d);
    for (uint32 i = terms; i-- > 0;) gain = hn::Mul(hn::Add(gain, hn::Set(d, k[i])), r2);
    hn::StoreU(hn::DemoteTo(df, hn::Add(hn::Set(d, 1.0), gain)), df, gains + done);
  }
  return done;
}

HWY_NOINLINE int32 VignetteApply(const real32* gains, int32 count, real32* samples) {
  const hn::ScalableTag<real32> d;
  constexpr int32 N = static_cast<int32>(hn::MaxLanes(d));
  const auto zero = hn::Zero(d), one = hn::Set(d, 1.0f);
  int32 done = 0;
  for (; done + N <= count; done += N) {
    const auto x = hn::Mul(hn::LoadU(d, samples + done), hn::LoadU(d, gains + done));
    // Pin(0, x, 1) as x < 0 ? 0 : (x > 1 ? 1 : x): not-a-number fails both tests and stays.
    const auto low = hn::IfThenElse(hn::Lt(x, zero), zero, x);
    hn::StoreU(hn::IfThenElse(hn::Gt(low, one), one, low), d, samples + done);
  }
  return done;
}

}  // namespace HWY_NAMESPACE
}  // namespace dng_opcodes_lanes
HWY_AFTER_NAMESPACE();

#if HWY_ONCE

int32 dng_vignette_gains_lanes(const real64* k, uint32 terms, real64 dy2, real64 cx, real64 m2, int32 col0,
                               int32 count, real32* gains) {
  return AtActiveLevel(dng_opcodes_lanes::N_SSE4::VignetteGains, dng_opcodes_lanes::N_AVX2::VignetteGains,
                       dng_opcodes_lanes::N_AVX3::VignetteGains)(k, terms, dy2, cx, m2, col0, count, gains);
}

int32 dng_vignette_apply_lanes(const real32* gains, int32 count, real32* samples) {
  return AtActiveLevel(dng_opcodes_lanes::N_SSE4::VignetteApply, dng_opcodes_lanes::N_AVX2::VignetteApply,
                       dng_opcodes_lanes::N_AVX3::VignetteApply)(gains, count, samples);
}

#endif  // HWY_ONCE
