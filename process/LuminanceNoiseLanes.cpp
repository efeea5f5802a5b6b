// The directional smoothing's vector rows, written once with Highway and compiled for each vector level.
#undef HWY_TARGET_INCLUDE
#define HWY_TARGET_INCLUDE "process/LuminanceNoiseLanes.cpp"
#include "platform/Highway.h"

#include "platform/VectorLevel.h"
#include "process/LuminanceNoiseLanes.h"

HWY_BEFORE_NAMESPACE();
namespace smooth_lanes {
namespace HWY_NAMESPACE {
namespace hn = hwy::HWY_NAMESPACE;

// std::min(a, b) and std::max(a, b) lane by lane: the same comparison, the same operand kept (Highway's Min
// and Max leave the choice for NaN open).
template <class V>
HWY_INLINE V StdMin(V a, V b) {
  return hn::IfThenElse(hn::Lt(b, a), b, a);
}
template <class V>
HWY_INLINE V StdMax(V a, V b) {
  return hn::IfThenElse(hn::Lt(a, b), b, a);
}

// The sum of the middle three of five values: all five, less the smallest and the largest.
template <class V>
HWY_INLINE V MiddleThreeSum(V a, V b, V c, V d, V e) {
  const V lo = StdMin(StdMin(StdMin(a, b), StdMin(c, d)), e);
  const V hi = StdMax(StdMax(StdMax(a, b), StdMax(c, d)), e);
  return hn::Sub(hn::Sub(hn::Add(hn::Add(hn::Add(hn::Add(a, b), c), d), e), lo), hi);
}

template <class D>
HWY_INLINE hn::Vec<D> SmoothPixels(D d, const float* up, const float* mid, const float* down, int64_t x,
                                   float amount, float epsilon) {
  using V = hn::Vec<D>;
  const V c = hn::LoadU(d, mid + x), n = hn::LoadU(d, up + x), s = hn::LoadU(d, down + x);
  const V w = hn::LoadU(d, mid + x - 1), e = hn::LoadU(d, mid + x + 1);
  const V nw = hn::LoadU(d, up + x - 1), ne = hn::LoadU(d, up + x + 1);
  const V sw = hn::LoadU(d, down + x - 1), se = hn::LoadU(d, down + x + 1);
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

// Columns from x on, a vector of D at a time while all their neighbours lie inside the row, then narrower
// vectors down to four lanes; returns the first column left.
template <class D>
HWY_INLINE int64_t SmoothFrom(D d, const float* up, const float* mid, const float* down, float* out, int64_t x,
                              int64_t width, float amount, float epsilon) {
  constexpr int64_t N = static_cast<int64_t>(hn::MaxLanes(D()));
  for (; x + N <= width - 1; x += N) hn::StoreU(SmoothPixels(d, up, mid, down, x, amount, epsilon), d, out + x);
  if constexpr (N > 4) return SmoothFrom(hn::Half<D>(), up, mid, down, out, x, width, amount, epsilon);
  return x;
}

HWY_NOINLINE int64_t SmoothInterior(const float* up, const float* mid, const float* down, float* out,
                                    int64_t width, float amount, float epsilon) {
  return SmoothFrom(hn::ScalableTag<float>(), up, mid, down, out, 1, width, amount, epsilon);
}

}  // namespace HWY_NAMESPACE
}  // namespace smooth_lanes
HWY_AFTER_NAMESPACE();

#if HWY_ONCE

int64_t SmoothInteriorLanes(const float* up, const float* mid, const float* down, float* out, int64_t width,
                            float amount, float epsilon) {
  return AtActiveLevel(smooth_lanes::N_SSE4::SmoothInterior, smooth_lanes::N_AVX2::SmoothInterior,
                       smooth_lanes::N_AVX3::SmoothInterior)(up, mid, down, out, width, amount, epsilon);
}

#endif  // HWY_ONCE
