// The resampling rows of dng_resample.h (ResampleRowRgb, ResampleRows), written once with Highway and
// compiled for each vector level. Every output sum starts at 0 and adds its products in the order of the
// taps at every level, so all give the same bits.
#undef HWY_TARGET_INCLUDE
#define HWY_TARGET_INCLUDE "dngkit/dng_resample_lanes.cpp"
#include <algorithm>

#include "dngkit/dng_resample.h"
#include "platform/Highway.h"
#include "platform/VectorLevel.h"

HWY_BEFORE_NAMESPACE();
namespace dng_resample_lanes {
namespace HWY_NAMESPACE {
namespace hn = hwy::HWY_NAMESPACE;

// A pixel's three planes in the lanes of one four-lane vector (the fourth lane is not used), whatever the
// level: the form of the row filter, whose pixels are interleaved.
using DP = hn::FixedTag<real32, 4>;
using VP = hn::Vec<DP>;

// Adds taps [from, to) of one output pixel to its sums.
HWY_INLINE VP AddTaps(VP sum, const real32* in, int32 pixel, const real32* w, uint32 from, uint32 to) {
  const DP d;
  const real32* px = in + (static_cast<size_t>(pixel) + from) * 3;
  for (uint32 t = from; t < to; ++t, px += 3) sum = hn::Add(sum, hn::Mul(hn::Set(d, w[t]), hn::LoadU(d, px)));
  return sum;
}

HWY_NOINLINE void RowRgb(const real32* in, real32* out, uint32 cols, const int32* first, int32 origin,
                         const uint32* count, const uint32* offset, const real32* weights) {
  // Each pixel's sum is one chain of dependent additions; four pixels side by side keep four chains in
  // flight. Their common taps go in turns, then each adds the rest of its own in order. The stores go in
  // the order of the pixels: each one's fourth lane lands on the next pixel's first sample, written next.
  const DP d;
  uint32 c = 0;
  for (; c + 4 <= cols; c += 4) {
    const real32* w[4];
    const real32* p[4];
    VP s[4];
    for (int k = 0; k < 4; ++k) {
      w[k] = weights + offset[c + k];
      p[k] = in + static_cast<size_t>(first[c + k] - origin) * 3;
      s[k] = hn::Zero(d);
    }
    const uint32 common = std::min(std::min(count[c], count[c + 1]), std::min(count[c + 2], count[c + 3]));
    for (uint32 t = 0; t < common; ++t)
      for (int k = 0; k < 4; ++k) s[k] = hn::Add(s[k], hn::Mul(hn::Set(d, w[k][t]), hn::LoadU(d, p[k] + 3 * t)));
    for (int k = 0; k < 4; ++k)
      hn::StoreU(AddTaps(s[k], in, first[c + k] - origin, w[k], common, count[c + k]), d, out + (c + k) * 3);
  }
  for (; c < cols; ++c)
    hn::StoreU(AddTaps(hn::Zero(d), in, first[c] - origin, weights + offset[c], 0, count[c]), d, out + c * 3);
}

HWY_NOINLINE void Rows(const real32* in, size_t rowStep, const real32* weights, uint32 taps, real32* out,
                       size_t count) {
  // Eight vectors of sums stay in registers over all the taps (instead of a pass over the whole row per
  // tap); then single vectors, and narrower ones down to one lane for the rest.
  const hn::ScalableTag<real32> d;
  constexpr size_t N = hn::MaxLanes(d);
  constexpr size_t kBlock = 8 * N;
  size_t i = 0;
  for (; i + kBlock <= count; i += kBlock) {
    hn::Vec<decltype(d)> sum[8];
    for (auto& s : sum) s = hn::Zero(d);
    const real32* row = in + i;
    for (uint32 t = 0; t < taps; ++t, row += rowStep) {
      const auto w = hn::Set(d, weights[t]);
      for (size_t k = 0; k < 8; ++k) sum[k] = hn::Add(sum[k], hn::Mul(w, hn::LoadU(d, row + N * k)));
    }
    for (size_t k = 0; k < 8; ++k) hn::StoreU(sum[k], d, out + i + N * k);
  }
  lanes::HWY_NAMESPACE::EachLane(d, static_cast<int64_t>(i), static_cast<int64_t>(count), [&](auto dl, int64_t x) {
    auto sum = hn::Zero(dl);
    const real32* row = in + x;
    for (uint32 t = 0; t < taps; ++t, row += rowStep)
      sum = hn::Add(sum, hn::Mul(hn::Set(dl, weights[t]), hn::LoadU(dl, row)));
    hn::StoreU(sum, dl, out + x);
  });
}

}  // namespace HWY_NAMESPACE
}  // namespace dng_resample_lanes
HWY_AFTER_NAMESPACE();

#if HWY_ONCE

void ResampleRowRgb(const real32* in, real32* out, uint32 cols, const int32* first, int32 origin, const uint32* count,
                    const uint32* offset, const real32* weights) {
  AtActiveLevel(dng_resample_lanes::N_SSE4::RowRgb, dng_resample_lanes::N_AVX2::RowRgb,
                dng_resample_lanes::N_AVX3::RowRgb)(in, out, cols, first, origin, count, offset, weights);
}

void ResampleRows(const real32* in, size_t rowStep, const real32* weights, uint32 taps, real32* out, size_t count) {
  AtActiveLevel(dng_resample_lanes::N_SSE4::Rows, dng_resample_lanes::N_AVX2::Rows, dng_resample_lanes::N_AVX3::Rows)(
      in, rowStep, weights, taps, out, count);
}

#endif  // HWY_ONCE
