// The row kernels of the neighbourhood filters, written once with Highway and compiled for each vector level.
#undef HWY_TARGET_INCLUDE
#define HWY_TARGET_INCLUDE "platform/FilterOpsLanes.cpp"
#include "platform/Highway.h"

#include <algorithm>
#include <cstring>

#include "platform/FilterOpsLanes.h"
#include "platform/VectorLevel.h"

HWY_BEFORE_NAMESPACE();
namespace filter_rows {
namespace HWY_NAMESPACE {
namespace hn = hwy::HWY_NAMESPACE;

using lanes::HWY_NAMESPACE::EachLane;

// ---------------------------------------------------------------------------------------------------------
// Taps of the tap-by-tap passes and the Richardson-Lucy ratio and update

HWY_NOINLINE void Accumulate(float* acc, const float* s, float k, int64_t n) {
  EachLane(hn::ScalableTag<float>(), 0, n, [&](auto d, int64_t i) {
    hn::StoreU(hn::Add(hn::LoadU(d, acc + i), hn::Mul(hn::Set(d, k), hn::LoadU(d, s + i))), d, acc + i);
  });
}

template <int K, int Step>
HWY_INLINE void FusedTapsOf(float* acc, const float* base, const float* taps, int64_t n) {
  EachLane(hn::ScalableTag<float>(), 0, n, [&](auto d, int64_t i) {
    auto a = hn::LoadU(d, acc + i);
    for (int t = 0; t < K; ++t) a = hn::Add(a, hn::Mul(hn::Set(d, taps[t]), hn::LoadU(d, base + i + Step * t)));
    hn::StoreU(a, d, acc + i);
  });
}

HWY_NOINLINE void FusedTaps(int k, int step, float* acc, const float* base, const float* taps, int64_t n) {
  if (k == 3) {
    if (step > 0) return FusedTapsOf<3, 1>(acc, base, taps, n);
    return FusedTapsOf<3, -1>(acc, base, taps, n);
  }
  if (step > 0) return FusedTapsOf<5, 1>(acc, base, taps, n);
  FusedTapsOf<5, -1>(acc, base, taps, n);
}

// |b| < guard ? 1 : b
template <class D>
HWY_INLINE hn::Vec<D> Guarded(D d, hn::Vec<D> b) {
  return hn::IfThenElse(hn::Lt(hn::Abs(b), hn::Set(d, kRatioGuard)), hn::Set(d, 1.0f), b);
}

HWY_NOINLINE void Ratio(float* ratio, const float* observed, const float* blurred, int64_t n) {
  EachLane(hn::ScalableTag<float>(), 0, n, [&](auto d, int64_t i) {
    hn::StoreU(hn::Div(hn::LoadU(d, observed + i), Guarded(d, hn::LoadU(d, blurred + i))), d, ratio + i);
  });
}

HWY_NOINLINE void Multiply(float* out, const float* by, int64_t n) {
  EachLane(hn::ScalableTag<float>(), 0, n, [&](auto d, int64_t i) {
    hn::StoreU(hn::Mul(hn::LoadU(d, out + i), hn::LoadU(d, by + i)), d, out + i);
  });
}

HWY_NOINLINE void HardLight(float* t, const float* a, float amount, int64_t n) {
  EachLane(hn::ScalableTag<float>(), 0, n, [&](auto d, int64_t i) {
    const auto av = hn::LoadU(d, a + i);
    const auto zero = hn::Zero(d), one = hn::Set(d, 1.0f), two = hn::Set(d, 2.0f), half = hn::Set(d, 0.5f);
    auto x = hn::Add(half, hn::Mul(hn::Set(d, amount), hn::Sub(av, hn::LoadU(d, t + i))));
    x = hn::IfThenElse(hn::Lt(x, zero), zero, x);  // std::max(x, 0)
    x = hn::IfThenElse(hn::Lt(one, x), one, x);    // std::min(x, 1)
    const auto multiply = hn::Mul(hn::Mul(two, av), x);
    const auto screen = hn::Sub(one, hn::Mul(hn::Mul(two, hn::Sub(one, av)), hn::Sub(one, x)));
    hn::StoreU(hn::IfThenElse(hn::Le(x, half), multiply, screen), d, t + i);
  });
}

// ---------------------------------------------------------------------------------------------------------
// Bilateral taps

// ExpNegFast lane by lane: x = n ln2 + r, the Taylor series of e^r to degree 7, 2^n put into the exponent.
template <class D>
HWY_INLINE hn::Vec<D> ExpNeg(D d, hn::Vec<D> x) {
  const hn::RebindToSigned<D> di;
  const auto low = hn::Set(d, -87.0f);
  const auto clamped = hn::IfThenElse(hn::Lt(x, low), low, x);  // std::max(x, -87)
  const auto n = hn::Floor(hn::Add(hn::Mul(clamped, hn::Set(d, 1.44269504f)), hn::Set(d, 0.5f)));
  auto r = hn::Sub(clamped, hn::Mul(n, hn::Set(d, 0.693145751953125f)));
  r = hn::Sub(r, hn::Mul(n, hn::Set(d, 1.42860677e-6f)));
  auto p = hn::Set(d, 1.98412698e-4f);
  for (const float c : {1.38888889e-3f, 8.33333333e-3f, 4.16666667e-2f, 1.66666667e-1f, 0.5f, 1.0f, 1.0f})
    p = hn::Add(hn::Mul(p, r), hn::Set(d, c));
  // n + 127 read from the low bits of the float n + 2^23 + 127 (exact: wherever y is kept, n is a whole
  // number from -126 to 0), the bits above shifted out: the integer a conversion gives, without the
  // conversion's fix-up of out-of-range lanes, which cost a tenth of the loop.
  const auto biased = hn::BitCast(di, hn::Add(n, hn::Set(d, 8388608.0f + 127.0f)));
  const auto y = hn::Mul(p, hn::BitCast(d, hn::ShiftLeft<23>(biased)));
  return hn::IfThenElseZero(hn::Ge(x, low), y);
}

// ws e^(c d^2), the product taken as (c d) d.
template <class D>
HWY_INLINE hn::Vec<D> Weight(D d, hn::Vec<D> diff, float ws, float c) {
  return hn::Mul(hn::Set(d, ws), ExpNeg(d, hn::Mul(hn::Mul(hn::Set(d, c), diff), diff)));
}

HWY_NOINLINE void BilateralTap(float* num, float* den, const float* v, const float* q, float ws, float c,
                               int64_t n) {
  EachLane(hn::ScalableTag<float>(), 0, n, [&](auto d, int64_t i) {
    const auto qi = hn::LoadU(d, q + i);
    const auto w = Weight(d, hn::Sub(qi, hn::LoadU(d, v + i)), ws, c);
    hn::StoreU(hn::Add(hn::LoadU(d, num + i), hn::Mul(w, qi)), d, num + i);
    hn::StoreU(hn::Add(hn::LoadU(d, den + i), w), d, den + i);
  });
}

HWY_NOINLINE void BilateralWeight(float* w, const float* v, const float* q, float ws, float c, int64_t n) {
  EachLane(hn::ScalableTag<float>(), 0, n, [&](auto d, int64_t i) {
    hn::StoreU(Weight(d, hn::Sub(hn::LoadU(d, q + i), hn::LoadU(d, v + i)), ws, c), d, w + i);
  });
}

HWY_NOINLINE void BilateralWeightedTap(float* num, float* den, const float* w, const float* q, int64_t n) {
  EachLane(hn::ScalableTag<float>(), 0, n, [&](auto d, int64_t i) {
    const auto wi = hn::LoadU(d, w + i);
    hn::StoreU(hn::Add(hn::LoadU(d, num + i), hn::Mul(wi, hn::LoadU(d, q + i))), d, num + i);
    hn::StoreU(hn::Add(hn::LoadU(d, den + i), wi), d, den + i);
  });
}

HWY_NOINLINE void BilateralZeroTap(float* den, const float* v, float ws, float c, int64_t n) {
  EachLane(hn::ScalableTag<float>(), 0, n, [&](auto d, int64_t i) {
    const auto w = Weight(d, hn::Sub(hn::Zero(d), hn::LoadU(d, v + i)), ws, c);
    hn::StoreU(hn::Add(hn::LoadU(d, den + i), w), d, den + i);
  });
}

HWY_NOINLINE void Divide(float* out, const float* num, const float* den, int64_t n) {
  EachLane(hn::ScalableTag<float>(), 0, n, [&](auto d, int64_t i) {
    hn::StoreU(hn::Div(hn::LoadU(d, num + i), hn::LoadU(d, den + i)), d, out + i);
  });
}

// ---------------------------------------------------------------------------------------------------------
// Wiener window statistics

// The doubles of the floats at p.
template <class D>
HWY_INLINE hn::Vec<D> LoadDoubles(D d, const float* p) {
  return hn::PromoteTo(d, hn::LoadU(hn::Rebind<float, D>(), p));
}

// MH: the row count when it is fixed at compile time (the loop over the rows unrolled), 0 when it comes at
// run time.
template <int MH>
HWY_INLINE void ColumnSumsOf(double* sums, double* squares, const float* const* rows, int mhAtRunTime,
                             int64_t count) {
  const int mh = MH > 0 ? MH : mhAtRunTime;
  EachLane(hn::ScalableTag<double>(), 0, count, [&](auto d, int64_t i) {
    auto v = LoadDoubles(d, rows[0] + i);
    auto s = hn::Add(hn::Zero(d), v), q = hn::Add(hn::Zero(d), hn::Mul(v, v));
    for (int j = 1; j < mh; ++j) {
      v = LoadDoubles(d, rows[j] + i);
      s = hn::Add(s, v);
      q = hn::Add(q, hn::Mul(v, v));
    }
    hn::StoreU(s, d, sums + i);
    hn::StoreU(q, d, squares + i);
  });
}

HWY_NOINLINE void WienerColumnSums(double* sums, double* squares, const float* const* rows, int mh,
                                   int64_t count) {
  // The windows of the luminance stages (2 x 2) and of the smaller colour radii (3 x 3).
  if (mh == 2) return ColumnSumsOf<2>(sums, squares, rows, mh, count);
  if (mh == 3) return ColumnSumsOf<3>(sums, squares, rows, mh, count);
  ColumnSumsOf<0>(sums, squares, rows, mh, count);
}

HWY_NOINLINE void WienerAddRow(double* sums, double* squares, const float* s, int64_t count) {
  EachLane(hn::ScalableTag<double>(), 0, count, [&](auto d, int64_t i) {
    const auto v = LoadDoubles(d, s + i);
    hn::StoreU(hn::Add(hn::LoadU(d, sums + i), v), d, sums + i);
    hn::StoreU(hn::Add(hn::LoadU(d, squares + i), hn::Mul(v, v)), d, squares + i);
  });
}

// MW as MH above. Dividing by a power of two is multiplying by its exact reciprocal (both round the same
// exact value), and a multiplication is far quicker.
template <int MW>
HWY_INLINE void WindowStatsOf(double* mean, double* variance, const double* sums, const double* squares,
                              int mwAtRunTime, double count, int64_t width) {
  const int mw = MW > 0 ? MW : mwAtRunTime;
  const int64_t pixels = static_cast<int64_t>(count);
  const bool power = (pixels & (pixels - 1)) == 0;
  const double reciprocal = 1.0 / count;
  EachLane(hn::ScalableTag<double>(), 0, width, [&](auto d, int64_t x) {
    auto m = hn::Add(hn::Zero(d), hn::LoadU(d, sums + x)), v = hn::Add(hn::Zero(d), hn::LoadU(d, squares + x));
    for (int i = 1; i < mw; ++i) {
      m = hn::Add(m, hn::LoadU(d, sums + x + i));
      v = hn::Add(v, hn::LoadU(d, squares + x + i));
    }
    if (power) {
      m = hn::Mul(m, hn::Set(d, reciprocal));
      v = hn::Sub(hn::Mul(v, hn::Set(d, reciprocal)), hn::Mul(m, m));
    } else {
      m = hn::Div(m, hn::Set(d, count));
      v = hn::Sub(hn::Div(v, hn::Set(d, count)), hn::Mul(m, m));
    }
    hn::StoreU(m, d, mean + x);
    hn::StoreU(v, d, variance + x);
  });
}

HWY_NOINLINE void WienerWindowStats(double* mean, double* variance, const double* sums, const double* squares,
                                    int mw, double count, int64_t width) {
  if (mw == 2) return WindowStatsOf<2>(mean, variance, sums, squares, mw, count, width);
  if (mw == 3) return WindowStatsOf<3>(mean, variance, sums, squares, mw, count, width);
  WindowStatsOf<0>(mean, variance, sums, squares, mw, count, width);
}

HWY_NOINLINE void WienerOutput(float* out, const float* s, const double* mean, const double* variance, double nu,
                               int64_t width) {
  EachLane(hn::ScalableTag<double>(), 0, width, [&](auto d, int64_t x) {
    const auto n = hn::Set(d, nu);
    const auto var = hn::LoadU(d, variance + x), m = hn::LoadU(d, mean + x);
    const auto v = hn::IfThenElse(hn::Lt(var, n), n, var);  // std::max(variance, nu)
    const auto r = hn::Add(m, hn::Mul(hn::Div(hn::Sub(v, n), v), hn::Sub(LoadDoubles(d, s + x), m)));
    hn::StoreU(hn::DemoteTo(hn::Rebind<float, decltype(d)>(), r), hn::Rebind<float, decltype(d)>(), out + x);
  });
}

HWY_NOINLINE void Range(float* lo, float* hi, const float* s, int64_t count) {
  const hn::ScalableTag<float> d;
  constexpr int64_t N = static_cast<int64_t>(hn::MaxLanes(d));
  float a = *lo, b = *hi;
  int64_t i = 0;
  if (count >= N) {
    // Each lane folds its share as std::min(lane, x) and std::max(lane, x) do: x only when it is below
    // (above) the lane.
    auto la = hn::Set(d, a), lb = hn::Set(d, b);
    for (; i + N <= count; i += N) {
      const auto x = hn::LoadU(d, s + i);
      la = hn::IfThenElse(hn::Lt(x, la), x, la);
      lb = hn::IfThenElse(hn::Lt(lb, x), x, lb);
    }
    alignas(64) float lanes[2][N];
    hn::Store(la, d, lanes[0]);
    hn::Store(lb, d, lanes[1]);
    for (int64_t k = 0; k < N; ++k) {
      a = std::min(a, lanes[0][k]);
      b = std::max(b, lanes[1][k]);
    }
  }
  for (; i < count; ++i) {
    a = std::min(a, s[i]);
    b = std::max(b, s[i]);
  }
  *lo = a;
  *hi = b;
}

// ---------------------------------------------------------------------------------------------------------
// Rows of the 3 x 3 and 5 x 5 kernels
//
// Where all k neighbour rows of a row lie inside the area, each pixel's sum stays in a register while its
// terms are added (kernel rows, then taps, in the order of the tap passes, starting from 0 as they do), and
// the ratio or the update is made in the same loop. A span whose length is not a multiple of the lanes ends
// with a vector that overlaps the one before it (computed before the loop writes any of its pixels, as the
// update works in place).
//
// At the row's ends the taps that fall outside add nothing. With finite taps, adding tap x 0 there is the
// same: the product is a zero, and a sum that starts from +0 is never -0, so adding a zero leaves it as it
// is. The first and last vectors of a row then read their outer taps as lanes moved along with zeros
// shifted in. A kernel with an infinite or NaN tap sums those pixels one at a time, skipping the taps.

// The convolution and the ratio read tap t at x + k/2 - t; the update correlates, reading x + t - k/2.
template <RowPass P>
constexpr int kTapStep = P == RowPass::kUpdate ? 1 : -1;

// The sum of pixel x over k rows, taps outside [0, width) adding nothing.
template <int K, int S>
HWY_INLINE float SumPixel(const float* kernel, const float* const* rows, int64_t x, int64_t width) {
  float a = 0.0f;
  for (int j = 0; j < K; ++j) {
    for (int t = 0; t < K; ++t) {
      const int64_t sx = x + S * (t - K / 2);
      if (sx >= 0 && sx < width) a += kernel[j * K + t] * rows[j][sx];
    }
  }
  return a;
}

template <RowPass P>
HWY_INLINE float FinishPixel(float sum, const float* out, const float* observed, int64_t x) {
  if constexpr (P == RowPass::kConvolve) return sum;
  if constexpr (P == RowPass::kRatio) return observed[x] / (std::fabs(sum) < kRatioGuard ? 1.0f : sum);
  if constexpr (P == RowPass::kUpdate) return out[x] * sum;
}

template <RowPass P, int K>
HWY_INLINE void PassPixels(float* out, const float* observed, const float* const* rows, const float* kernel,
                           int64_t lo, int64_t hi, int64_t width) {
  for (int64_t x = lo; x < hi; ++x)
    out[x] = FinishPixel<P>(SumPixel<K, kTapStep<P>>(kernel, rows, x, width), out, observed, x);
}

template <RowPass P, class D>
HWY_INLINE hn::Vec<D> FinishLanes(D d, hn::Vec<D> sum, const float* out, const float* observed, int64_t x) {
  if constexpr (P == RowPass::kConvolve) return sum;
  if constexpr (P == RowPass::kRatio) return hn::Div(hn::LoadU(d, observed + x), Guarded(d, sum));
  if constexpr (P == RowPass::kUpdate) return hn::Mul(hn::LoadU(d, out + x), sum);
}

// The sum of the lanes from x on, all of whose taps lie inside the row.
template <RowPass P, int K, class D>
HWY_INLINE hn::Vec<D> SumLanes(D d, const float* kernel, const float* const* rows, int64_t x) {
  auto a = hn::Zero(d);
  for (int j = 0; j < K; ++j)
    for (int t = 0; t < K; ++t)
      a = hn::Add(a, hn::Mul(hn::Set(d, kernel[j * K + t]), hn::LoadU(d, rows[j] + x + kTapStep<P> * (t - K / 2))));
  return a;
}

// v moved up by S lanes (down for negative S), zeros shifted in.
template <int S, class D>
HWY_INLINE hn::Vec<D> ShiftLanes(D d, hn::Vec<D> v) {
  constexpr int N = static_cast<int>(hn::MaxLanes(D()));
  alignas(64) int32_t index[N];
  for (int l = 0; l < N; ++l) index[l] = l - S >= 0 && l - S < N ? l - S : 0;
  const auto moved = hn::TableLookupLanes(v, hn::SetTableIndices(d, index));
  if constexpr (S > 0) return hn::IfThenZeroElse(hn::FirstN(d, S), moved);
  return hn::IfThenElseZero(hn::FirstN(d, N + S), moved);
}

// The sum of the row's first (kLast false, lanes from 0) or last vector (lanes from base = width - lanes):
// a tap whose offset reaches past the row's start or end reads the vector at base moved along with zeros.
template <RowPass P, int K, bool kLast, class D>
HWY_INLINE hn::Vec<D> SumEdgeLanes(D d, const float* kernel, const float* const* rows, int64_t base) {
  auto a = hn::Zero(d);
  for (int j = 0; j < K; ++j) {
    const auto at = hn::LoadU(d, rows[j] + base);
    hn::Vec<D> s[K];
    [&]<int... T>(std::integer_sequence<int, T...>) {
      ((s[T] = [&] {
         constexpr int O = kTapStep<P> * (T - K / 2);
         if constexpr ((kLast && O > 0) || (!kLast && O < 0)) return ShiftLanes<-O>(d, at);
         else return hn::LoadU(d, rows[j] + base + O);
       }()), ...);
    }(std::make_integer_sequence<int, K>());
    for (int t = 0; t < K; ++t) a = hn::Add(a, hn::Mul(hn::Set(d, kernel[j * K + t]), s[t]));
  }
  return a;
}

// Pixels [lo, hi) of a row, all of whose taps lie inside it; narrower lanes for spans shorter than D's.
template <RowPass P, int K, class D>
HWY_INLINE void PassSpan(D d, float* out, const float* observed, const float* const* rows, const float* kernel,
                         int64_t lo, int64_t hi, int64_t width) {
  constexpr int64_t L = static_cast<int64_t>(hn::MaxLanes(D()));
  if (hi - lo < L) {
    if constexpr (L > 4) {
      PassSpan<P, K>(hn::Half<D>(), out, observed, rows, kernel, lo, hi, width);
    } else {
      PassPixels<P, K>(out, observed, rows, kernel, lo, hi, width);
    }
    return;
  }
  const bool ragged = (hi - lo) % L != 0;
  hn::Vec<D> last = hn::Zero(d);
  if (ragged) last = FinishLanes<P>(d, SumLanes<P, K>(d, kernel, rows, hi - L), out, observed, hi - L);
  for (int64_t x = lo; x + L <= hi; x += L)
    hn::StoreU(FinishLanes<P>(d, SumLanes<P, K>(d, kernel, rows, x), out, observed, x), d, out + x);
  if (ragged) hn::StoreU(last, d, out + hi - L);
}

// A whole row. rows[j] is the row that kernel row j reads: source row y + k/2 - j for the convolution and
// the ratio, ratio row y - k/2 + j for the update.
template <RowPass P, int K, bool kFiniteTaps>
HWY_INLINE void KernelRowOf(float* out, const float* observed, const float* const* rowsIn, const float* kernel,
                            int64_t width) {
  const hn::ScalableTag<float> d;
  constexpr int64_t L = static_cast<int64_t>(hn::MaxLanes(d));
  constexpr int64_t c = K / 2;
  const float* rows[K];
  float taps[K * K];
  for (int j = 0; j < K; ++j) rows[j] = rowsIn[j];
  for (int i = 0; i < K * K; ++i) taps[i] = kernel[i];
  if (kFiniteTaps && width >= L + c) {
    // The first and the last vector (which overlap when the row is shorter than two) are made before the
    // span in between is written.
    const auto first = FinishLanes<P>(d, SumEdgeLanes<P, K, false>(d, taps, rows, 0), out, observed, 0);
    const auto last =
        FinishLanes<P>(d, SumEdgeLanes<P, K, true>(d, taps, rows, width - L), out, observed, width - L);
    if (width > 2 * L) PassSpan<P, K>(d, out, observed, rows, taps, L, width - L, width);
    hn::StoreU(first, d, out);
    hn::StoreU(last, d, out + width - L);
    return;
  }
  const int64_t lo = std::min<int64_t>(c, width);
  const int64_t hi = std::max<int64_t>(width - c, lo);
  PassPixels<P, K>(out, observed, rows, taps, 0, lo, width);
  PassSpan<P, K>(d, out, observed, rows, taps, lo, hi, width);
  PassPixels<P, K>(out, observed, rows, taps, hi, width, width);
}

template <RowPass P>
HWY_INLINE void KernelRowsOf(int k, bool finiteTaps, float* out, const float* observed, const float* const* rows,
                             const float* kernel, int64_t width) {
  if (k == 3) {
    if (finiteTaps) return KernelRowOf<P, 3, true>(out, observed, rows, kernel, width);
    return KernelRowOf<P, 3, false>(out, observed, rows, kernel, width);
  }
  if (finiteTaps) return KernelRowOf<P, 5, true>(out, observed, rows, kernel, width);
  KernelRowOf<P, 5, false>(out, observed, rows, kernel, width);
}

HWY_NOINLINE void KernelRow(RowPass pass, int k, bool finiteTaps, float* out, const float* observed,
                            const float* const* rows, const float* kernel, int64_t width) {
  switch (pass) {
    case RowPass::kConvolve:
      return KernelRowsOf<RowPass::kConvolve>(k, finiteTaps, out, observed, rows, kernel, width);
    case RowPass::kRatio:
      return KernelRowsOf<RowPass::kRatio>(k, finiteTaps, out, observed, rows, kernel, width);
    case RowPass::kUpdate:
      return KernelRowsOf<RowPass::kUpdate>(k, finiteTaps, out, observed, rows, kernel, width);
  }
}

}  // namespace HWY_NAMESPACE
}  // namespace filter_rows
HWY_AFTER_NAMESPACE();

#if HWY_ONCE

namespace filter_rows {

void Accumulate(float* acc, const float* s, float k, int64_t n) {
  AtActiveLevel(N_SSE4::Accumulate, N_AVX2::Accumulate, N_AVX3::Accumulate)(acc, s, k, n);
}
void FusedTaps(int k, int step, float* acc, const float* base, const float* taps, int64_t n) {
  AtActiveLevel(N_SSE4::FusedTaps, N_AVX2::FusedTaps, N_AVX3::FusedTaps)(k, step, acc, base, taps, n);
}
void Ratio(float* ratio, const float* observed, const float* blurred, int64_t n) {
  AtActiveLevel(N_SSE4::Ratio, N_AVX2::Ratio, N_AVX3::Ratio)(ratio, observed, blurred, n);
}
void Multiply(float* out, const float* by, int64_t n) {
  AtActiveLevel(N_SSE4::Multiply, N_AVX2::Multiply, N_AVX3::Multiply)(out, by, n);
}
void HardLight(float* t, const float* a, float amount, int64_t n) {
  AtActiveLevel(N_SSE4::HardLight, N_AVX2::HardLight, N_AVX3::HardLight)(t, a, amount, n);
}
void BilateralTap(float* num, float* den, const float* v, const float* q, float ws, float c, int64_t n) {
  AtActiveLevel(N_SSE4::BilateralTap, N_AVX2::BilateralTap, N_AVX3::BilateralTap)(num, den, v, q, ws, c, n);
}
void BilateralWeight(float* w, const float* v, const float* q, float ws, float c, int64_t n) {
  AtActiveLevel(N_SSE4::BilateralWeight, N_AVX2::BilateralWeight, N_AVX3::BilateralWeight)(w, v, q, ws, c, n);
}
void BilateralWeightedTap(float* num, float* den, const float* w, const float* q, int64_t n) {
  AtActiveLevel(N_SSE4::BilateralWeightedTap, N_AVX2::BilateralWeightedTap, N_AVX3::BilateralWeightedTap)(num, den, w,
                                                                                                          q, n);
}
void BilateralZeroTap(float* den, const float* v, float ws, float c, int64_t n) {
  AtActiveLevel(N_SSE4::BilateralZeroTap, N_AVX2::BilateralZeroTap, N_AVX3::BilateralZeroTap)(den, v, ws, c, n);
}
void Divide(float* out, const float* num, const float* den, int64_t n) {
  AtActiveLevel(N_SSE4::Divide, N_AVX2::Divide, N_AVX3::Divide)(out, num, den, n);
}
void WienerColumnSums(double* sums, double* squares, const float* const* rows, int mh, int64_t count) {
  AtActiveLevel(N_SSE4::WienerColumnSums, N_AVX2::WienerColumnSums, N_AVX3::WienerColumnSums)(sums, squares, rows, mh,
                                                                                              count);
}
void WienerAddRow(double* sums, double* squares, const float* s, int64_t count) {
  AtActiveLevel(N_SSE4::WienerAddRow, N_AVX2::WienerAddRow, N_AVX3::WienerAddRow)(sums, squares, s, count);
}
void WienerWindowStats(double* mean, double* variance, const double* sums, const double* squares, int mw, double count,
                       int64_t width) {
  AtActiveLevel(N_SSE4::WienerWindowStats, N_AVX2::WienerWindowStats, N_AVX3::WienerWindowStats)(
      mean, variance, sums, squares, mw, count, width);
}
void WienerOutput(float* out, const float* s, const double* mean, const double* variance, double nu, int64_t width) {
  AtActiveLevel(N_SSE4::WienerOutput, N_AVX2::WienerOutput, N_AVX3::WienerOutput)(out, s, mean, variance, nu, width);
}
void Range(float* lo, float* hi, const float* s, int64_t count) {
  AtActiveLevel(N_SSE4::Range, N_AVX2::Range, N_AVX3::Range)(lo, hi, s, count);
}
void KernelRow(RowPass pass, int k, bool finiteTaps, float* out, const float* observed, const float* const* rows,
               const float* kernel, int64_t width) {
  AtActiveLevel(N_SSE4::KernelRow, N_AVX2::KernelRow, N_AVX3::KernelRow)(pass, k, finiteTaps, out, observed, rows,
                                                                         kernel, width);
}

}  // namespace filter_rows

#endif  // HWY_ONCE
