// The directional smoothing's rows, written once with Highway and compiled for each vector level.
#undef HWY_TARGET_INCLUDE
#define HWY_TARGET_INCLUDE "process/LuminanceNoiseLanes.cpp"
#include "platform/Highway.h"

#include "platform/VectorLevel.h"
#include "process/LuminanceNoiseLanes.h"

HWY_BEFORE_NAMESPACE();
namespace smooth_lanes {
namespace HWY_NAMESPACE {
namespace hn = hwy::HWY_NAMESPACE;

// std::min(a, b) and std::max(a, b) lane by lane: b < a ? b : a and a < b ? b : a, so a for NaN and of two
// zeros (the shared rules of platform/Highway.h with the operands swapped).
template <class V>
HWY_INLINE V StdMin(V a, V b) {
  return lanes::HWY_NAMESPACE::MinOf(b, a);
}
template <class V>
HWY_INLINE V StdMax(V a, V b) {
  return lanes::HWY_NAMESPACE::MaxOf(b, a);
}

// The sum of the middle three of five values: all five, less the smallest and the largest.
template <class V>
HWY_INLINE V MiddleThreeSum(V a, V b, V c, V d, V e) {
  const V lo = StdMin(StdMin(StdMin(a, b), StdMin(c, d)), e);
  const V hi = StdMax(StdMax(StdMax(a, b), StdMax(c, d)), e);
  return hn::Sub(hn::Sub(hn::Add(hn::Add(hn::Add(hn::Add(a, b), c), d), e), lo), hi);
}

// One vector of pixels from their nine neighbours (c the pixel, n above it, sw below and to the left ...).
// The lines' means are weighted by their closeness to a reference that leaves out the extremes of the
// neighbourhood; a pixel moves `amount` of the way to the weighted mean, and a result below 0 is 0. A NaN in
// the neighbourhood makes every sum NaN, and the last StdMax then gives 0.
template <class D, class V = hn::Vec<D>>
HWY_INLINE V Smooth(D d, V c, V n, V s, V w, V e, V nw, V ne, V sw, V se, float amount, float epsilon) {
  const V p = MiddleThreeSum(n, w, c, e, s);
  const V q = MiddleThreeSum(nw, ne, c, sw, se);
  const V ref = hn::Div(hn::Add(hn::Add(hn::Mul(c, hn::Set(d, 4.0f)), hn::Mul(p, hn::Set(d, 2.0f / 3.0f))),
                                hn::Mul(q, hn::Set(d, 1.0f / 3.0f))),
                        hn::Set(d, 7.0f));
  const V half = hn::Set(d, 0.5f), one = hn::Set(d, 1.0f), eps = hn::Set(d, epsilon);
  const V m[4] = {hn::Mul(hn::Add(nw, se), half), hn::Mul(hn::Add(n, s), half), hn::Mul(hn::Add(ne, sw), half),
                  hn::Mul(hn::Add(w, e), half)};
  V num = hn::Zero(d), den = hn::Zero(d);
  for (const V& mk : m) {
    const V wk = hn::Div(one, hn::Add(hn::Abs(hn::Sub(mk, ref)), eps));
    num = hn::Add(num, hn::Mul(wk, mk));
    den = hn::Add(den, wk);
  }
  const V wc = hn::Div(one, hn::Add(hn::Abs(hn::Sub(c, ref)), eps));
  num = hn::Add(num, hn::Mul(wc, c));
  den = hn::Add(den, wc);
  const V mean = hn::Div(num, den);
  return StdMax(hn::Zero(d), hn::Add(c, hn::Mul(hn::Set(d, amount), hn::Sub(mean, c))));
}

// The pixel at column x of a row whose columns l and r are its left and right neighbours, in one lane.
HWY_INLINE void SmoothOne(const float* up, const float* mid, const float* down, float* out, int64_t x, int64_t l,
                          int64_t r, float amount, float epsilon) {
  const hn::CappedTag<float, 1> d;
  const auto at = [d](const float* row, int64_t i) { return hn::Set(d, row[i]); };
  hn::StoreU(Smooth(d, at(mid, x), at(up, x), at(down, x), at(mid, l), at(mid, r), at(up, l), at(up, r),
                    at(down, l), at(down, r), amount, epsilon),
             d, out + x);
}

HWY_NOINLINE void SmoothRow(const float* up, const float* mid, const float* down, float* out, int64_t width,
                            float amount, float epsilon) {
  if (width <= 0) return;
  SmoothOne(up, mid, down, out, 0, 0, width > 1 ? 1 : 0, amount, epsilon);
  // The columns whose neighbours all lie inside the row.
  lanes::HWY_NAMESPACE::EachLane(hn::ScalableTag<float>(), 1, width - 1, [&](auto d, int64_t x) {
    const auto load = [d](const float* row) { return hn::LoadU(d, row); };
    hn::StoreU(Smooth(d, load(mid + x), load(up + x), load(down + x), load(mid + x - 1), load(mid + x + 1),
                      load(up + x - 1), load(up + x + 1), load(down + x - 1), load(down + x + 1), amount, epsilon),
               d, out + x);
  });
  if (width > 1) SmoothOne(up, mid, down, out, width - 1, width - 2, width - 1, amount, epsilon);
}

}  // namespace HWY_NAMESPACE
}  // namespace smooth_lanes
HWY_AFTER_NAMESPACE();

#if HWY_ONCE

void DirectionalSmoothRow(const float* up, const float* mid, const float* down, float* out, int64_t width,
                          float amount, float epsilon) {
  AtActiveLevel(smooth_lanes::N_SSE4::SmoothRow, smooth_lanes::N_AVX2::SmoothRow, smooth_lanes::N_AVX3::SmoothRow)(
      up, mid, down, out, width, amount, epsilon);
}

#endif  // HWY_ONCE
