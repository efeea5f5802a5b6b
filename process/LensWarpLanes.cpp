// The warp filter's vector kernels, written once with Highway and compiled for each vector level.
#undef HWY_TARGET_INCLUDE
#define HWY_TARGET_INCLUDE "process/LensWarpLanes.cpp"
#include "platform/Highway.h"

#include "dngkit/dng_resample.h"
#include "platform/VectorLevel.h"
#include "process/LensWarpLanes.h"

HWY_BEFORE_NAMESPACE();
namespace qv_lcp_lanes {
namespace HWY_NAMESPACE {
namespace hn = hwy::HWY_NAMESPACE;
using Window = qv_lcp_filter_warp_window;

// The even (a's) and odd (b's) 128-bit blocks regrouped: EvenBlocks holds the even blocks of a and b
// alternately, OddBlocks the odd ones. At four lanes a vector is one block: a is taken as the even one and b
// as the odd one.
template <class D>
HWY_INLINE hn::Vec<D> EvenBlocks(D, hn::Vec<D> a, hn::Vec<D> b) {
  if constexpr (hn::MaxLanes(D()) == 4) return a;
  else return hn::OddEvenBlocks(hn::SwapAdjacentBlocks(b), a);
}
template <class D>
HWY_INLINE hn::Vec<D> OddBlocks(D, hn::Vec<D> a, hn::Vec<D> b) {
  if constexpr (hn::MaxLanes(D()) == 4) return b;
  else return hn::OddEvenBlocks(b, hn::SwapAdjacentBlocks(a));
}

// Four vectors transposed within each 128-bit block: block b of v[t] becomes lane t of block b of each.
template <class D>
HWY_INLINE void TransposeBlocks(D d, hn::Vec<D>* v) {
  const hn::Repartition<real64, D> dd;
  const auto t0 = hn::BitCast(dd, hn::InterleaveLower(d, v[0], v[1]));
  const auto t1 = hn::BitCast(dd, hn::InterleaveLower(d, v[2], v[3]));
  const auto t2 = hn::BitCast(dd, hn::InterleaveUpper(d, v[0], v[1]));
  const auto t3 = hn::BitCast(dd, hn::InterleaveUpper(d, v[2], v[3]));
  v[0] = hn::BitCast(d, hn::InterleaveLower(dd, t0, t1));
  v[1] = hn::BitCast(d, hn::InterleaveUpper(dd, t0, t1));
  v[2] = hn::BitCast(d, hn::InterleaveLower(dd, t2, t3));
  v[3] = hn::BitCast(d, hn::InterleaveUpper(dd, t2, t3));
}

// Eight floats of window rows, from start(k) for window k: at four lanes floats 4q to 4q + 3 of window r;
// wider, all eight of window 4q + r, and at sixteen lanes those of window 8 + 4q + r in the upper half.
template <class D, class S>
HWY_INLINE hn::Vec<D> RowFloats(D d, const S& start, size_t q, size_t r) {
  constexpr size_t N = hn::MaxLanes(D());
  if constexpr (N == 4) {
    return hn::LoadU(d, start(r) + 4 * q);
  } else if constexpr (N == 8) {
    return hn::LoadU(d, start(4 * q + r));
  } else {
    const hn::Half<D> h;
    return hn::Combine(d, hn::LoadU(h, start(8 + 4 * q + r)), hn::LoadU(h, start(4 * q + r)));
  }
}

// Adds row i of each window of a group (N windows of 6 x 6 taps, one per lane) to sum, tap by tap. The row's
// eight floats are read from its first tap, or, for the last row (kBack 2), from two floats before it, so
// that nothing beyond a window's last tap or a phase's last weight is touched (rows 0 to 4 read two floats
// of the window's next row). Products are formed window by window and transposed so that a lane holds one
// window's tap: the lane multiplies and adds exactly what SumWindows6 does for its window, in its order.
template <int32 C, int32 kBack, class D>
HWY_INLINE hn::Vec<D> AddRow(D d, const Window* w, int32 i, int32 rowStep, int64 shift, hn::Vec<D> sum) {
  const int64 ro = static_cast<int64>(i) * rowStep + shift - kBack;
  const int32 wo = i * 6 - kBack;
  // Taps three floats apart are gathered into rows of their own first.
  constexpr size_t N = hn::MaxLanes(D());
  alignas(64) real32 taps[C == 1 ? 1 : 8 * N] = {};
  if constexpr (C != 1) {
    for (size_t k = 0; k < N; ++k)
      for (int32 j = 0; j < 6; ++j) taps[8 * k + j + kBack] = w[k].samples[ro + kBack + 3 * j];
  }
  hn::Vec<D> p[2][4];
  for (size_t q = 0; q < 2; ++q) {
    for (size_t r = 0; r < 4; ++r) {
      const hn::Vec<D> weights = RowFloats(d, [&](size_t k) { return w[k].weights + wo; }, q, r);
      if constexpr (C == 1) {
        p[q][r] = hn::Mul(weights, RowFloats(d, [&](size_t k) { return w[k].samples + ro; }, q, r));
      } else {
        p[q][r] = hn::Mul(weights, RowFloats(d, [&](size_t k) { return taps + 8 * k; }, q, r));
      }
    }
    TransposeBlocks(d, p[q]);
  }
  for (int32 j = kBack; j < 6 + kBack; ++j) {
    sum = hn::Add(sum, j < 4 ? EvenBlocks(d, p[0][j], p[1][j]) : OddBlocks(d, p[0][j - 4], p[1][j - 4]));
  }
  return sum;
}

// The clamped sums of the windows of G groups of N.
template <int32 C, uint32 G, class D>
HWY_INLINE void SumGroups(D d, const Window* windows, int32 rowStep, int64 shift, real32* out) {
  constexpr size_t N = hn::MaxLanes(D());
  using V = hn::Vec<D>;
  V sum[G];
  for (uint32 g = 0; g < G; ++g) sum[g] = hn::Zero(d);
  for (int32 i = 0; i < 5; ++i)
    for (uint32 g = 0; g < G; ++g) sum[g] = AddRow<C, 0>(d, windows + N * g, i, rowStep, shift, sum[g]);
  for (uint32 g = 0; g < G; ++g) sum[g] = AddRow<C, 2>(d, windows + N * g, 5, rowStep, shift, sum[g]);
  // Clamped to [0, 1]: above 1 becomes 1, [0, 1] (and -0) stays, below 0 and not-a-number become 0.
  const V one = hn::Set(d, 1.0f);
  for (uint32 g = 0; g < G; ++g) {
    const V low = hn::IfThenElse(hn::Gt(sum[g], one), one, sum[g]);
    hn::StoreU(hn::IfThenElseZero(hn::Ge(sum[g], hn::Zero(d)), low), d, out + N * g);
  }
}

template <int32 C, class D>
HWY_INLINE uint32 SumAll(D d, const Window* windows, uint32 count, int32 rowStep, int64 shift, real32* out) {
  constexpr uint32 N = hn::MaxLanes(D());
  uint32 done = 0;
  for (; done + 2 * N <= count; done += 2 * N) SumGroups<C, 2>(d, windows + done, rowStep, shift, out + done);
  for (; done + N <= count; done += N) SumGroups<C, 1>(d, windows + done, rowStep, shift, out + done);
  if constexpr (N > 4) done += SumAll<C>(hn::Half<D>(), windows + done, count - done, rowStep, shift, out + done);
  return done;
}

HWY_NOINLINE uint32 SumWindows6(int32 colStep, const Window* windows, uint32 count, int32 rowStep, int64 shift,
                                real32* out) {
  const hn::ScalableTag<real32> d;
  if (colStep == 1) return SumAll<1>(d, windows, count, rowStep, shift, out);
  if (colStep == 3) return SumAll<3>(d, windows, count, rowStep, shift, out);
  return 0;
}

// One axis of the windows of two vectors of source positions a and b: each window's first row (or column)
// and its phase, side by side in one vector of 32-bit lanes (a's in the lower half), exactly as
// PrepareWindow works them out one position at a time.
template <class DI, class D>
HWY_INLINE void WindowAxis(DI di, D d, hn::Vec<D> a, hn::Vec<D> b, int32 low, int32 high, int32 start,
                           hn::Vec<DI>* first, hn::Vec<DI>* phase) {
  const hn::Half<DI> dh;
  const hn::Vec<D> fa = hn::Floor(a), fb = hn::Floor(b);
  // Outside (-1e9, 1e9): the nearer limit, not-a-number the lower one.
  const hn::Vec<D> lim = hn::Set(d, 1.0e9), nlim = hn::Set(d, -1.0e9);
  const auto whole = [&](hn::Vec<D> f) {
    return hn::DemoteTo(dh, hn::Min(hn::IfThenElse(hn::Gt(f, nlim), f, nlim), lim));
  };
  const hn::Vec<DI> t = hn::Add(hn::Combine(di, whole(fb), whole(fa)), hn::Set(di, start));
  // Within the range the phase is trunc((pos - floor) x 32); outside it the clamps below reset it.
  const hn::Vec<D> scale = hn::Set(d, kResampleSubsampleCount2D);
  const hn::Vec<DI> ph = hn::Combine(di, hn::DemoteTo(dh, hn::Mul(hn::Sub(b, fb), scale)),
                                     hn::DemoteTo(dh, hn::Mul(hn::Sub(a, fa), scale)));
  const hn::Vec<DI> vlow = hn::Set(di, low), vhigh = hn::Set(di, high);
  *first = hn::Min(hn::Max(t, vlow), vhigh);
  // A fraction just below 1 can round to 1 (positions a hair below 0): phase 31, as one at a time.
  *phase = hn::IfThenZeroElse(hn::Or(hn::Lt(t, vlow), hn::Gt(t, vhigh)),
                              hn::Min(ph, hn::Set(di, kResampleSubsampleCount2D - 1)));
}

// The windows of a row's destination pixels, two vectors of positions at a time (Mode 0: radial warp only,
// 1: tangential only, 2: both), with the operations of SourcePosition in their order.
template <int Mode>
HWY_INLINE uint32 SetupRowMode(const qv_lcp_row_warp& w, int32 y, int32 x0, uint32 count, Window* windows,
                               int32* identity, uint32* identities) {
  const hn::ScalableTag<int32> di;
  const hn::Half<decltype(di)> dh;
  const hn::Repartition<real64, decltype(di)> d;
  const hn::RebindToSigned<decltype(d)> dl;
  using V = hn::Vec<decltype(d)>;
  using VI = hn::Vec<decltype(di)>;
  constexpr uint32 N = hn::MaxLanes(di), H = N / 2;
  const real64 dvs = static_cast<real64>(y) - w.cv;
  const real64 nvs = dvs * w.invRv;
  const V cv = hn::Set(d, w.cv), ch = hn::Set(d, w.ch), dv = hn::Set(d, dvs), nv = hn::Set(d, nvs);
  const V nv2 = hn::Set(d, nvs * nvs), invRh = hn::Set(d, w.invRh), two = hn::Set(d, 2.0);
  const V k0 = hn::Set(d, w.k0), k1 = hn::Set(d, w.k1), k2 = hn::Set(d, w.k2), k3 = hn::Set(d, w.k3);
  const V kt0 = hn::Set(d, w.kt0), kt1 = hn::Set(d, w.kt1), twoKt0 = hn::Set(d, 2.0 * w.kt0);
  const V twoKt1 = hn::Set(d, 2.0 * w.kt1), rV = hn::Set(d, w.rV), rH = hn::Set(d, w.rH);
  const V yd = hn::Set(d, static_cast<real64>(y));
  // The source position of each pixel at columns xd.
  const auto position = [&](V xd, V* sv, V* sh) {
    const V dh = hn::Sub(xd, ch);
    const V nh = hn::Mul(dh, invRh);
    const V nh2 = hn::Mul(nh, nh);
    const V r2 = hn::Add(nv2, nh2);
    // k0 + r2 (k1 + r2 (k2 + r2 k3))
    const auto ratio = [&] { return hn::Add(k0, hn::Mul(r2, hn::Add(k1, hn::Mul(r2, hn::Add(k2, hn::Mul(r2, k3)))))); };
    if constexpr (Mode == 0) {
      const V k = ratio();
      *sv = hn::Add(cv, hn::Mul(dv, k));
      *sh = hn::Add(ch, hn::Mul(dh, k));
    } else {
      const V dvdh = hn::Mul(nv, nh);
      const V tv = hn::Add(hn::Mul(kt0, hn::Add(r2, hn::Mul(two, nv2))), hn::Mul(twoKt1, dvdh));
      const V th = hn::Add(hn::Mul(kt1, hn::Add(r2, hn::Mul(two, nh2))), hn::Mul(twoKt0, dvdh));
      if constexpr (Mode == 1) {
        *sv = hn::Add(hn::Add(cv, dv), hn::Mul(rV, tv));
        *sh = hn::Add(hn::Add(ch, dh), hn::Mul(rH, th));
      } else {
        const V k = ratio();
        *sv = hn::Add(cv, hn::Mul(rV, hn::Add(hn::Mul(nv, k), tv)));
        *sh = hn::Add(ch, hn::Mul(rH, hn::Add(hn::Mul(nh, k), th)));
      }
    }
  };
  uint32 ids = *identities;
  // Columns that map exactly onto themselves, from column x on.
  const auto addIdentities = [&](V sv, V sh, V xd, int32 x) {
    const auto same = hn::And(hn::Eq(sv, yd), hn::Eq(sh, xd));
    if (hn::AllFalse(d, same)) return;
    uint8_t bits[8] = {};
    hn::StoreMaskBits(d, same, bits);
    for (unsigned m = bits[0]; m != 0; m &= m - 1) identity[ids++] = x + __builtin_ctz(m);
  };
  // The windows' first samples and weights from their offsets from the buffer's first sample and phase 0.
  const hn::Vec<decltype(dl)> origin = hn::Set(dl, reinterpret_cast<int64>(w.origin));
  const hn::Vec<decltype(dl)> weights = hn::Set(dl, reinterpret_cast<int64>(w.weights));
  const auto store = [&](hn::Vec<decltype(dh)> offset, hn::Vec<decltype(dh)> phase, Window* out) {
    hn::StoreInterleaved2(hn::Add(origin, hn::ShiftLeft<2>(hn::PromoteTo(dl, offset))),
                          hn::Add(weights, hn::ShiftLeft<2>(hn::PromoteTo(dl, phase))), dl,
                          reinterpret_cast<int64*>(out));
  };
  V xa = hn::Add(hn::Set(d, static_cast<real64>(x0)), hn::Iota(d, 0.0));
  uint32 done = 0;
  for (; done + N <= count; done += N, xa = hn::Add(xa, hn::Set(d, N))) {
    const V xb = hn::Add(xa, hn::Set(d, H));
    V sva, sha, svb, shb;
    position(xa, &sva, &sha);
    position(xb, &svb, &shb);
    addIdentities(sva, sha, xa, x0 + static_cast<int32>(done));
    addIdentities(svb, shb, xb, x0 + static_cast<int32>(done + H));
    VI firstRow, phaseV, firstCol, phaseH;
    WindowAxis(di, d, sva, svb, w.top, w.maxTop, 1 - w.radius, &firstRow, &phaseV);
    WindowAxis(di, d, sha, shb, w.left, w.maxLeft, 1 - w.radius, &firstCol, &phaseH);
    const VI offset = hn::Add(hn::Mul(hn::Sub(firstRow, hn::Set(di, w.top)), hn::Set(di, w.rowStep)),
                              hn::Sub(firstCol, hn::Set(di, w.left)));
    const VI phase = hn::Mul(hn::Add(hn::ShiftLeft<5>(phaseV), phaseH), hn::Set(di, w.phaseSize));
    store(hn::LowerHalf(dh, offset), hn::LowerHalf(dh, phase), windows + done);
    store(hn::UpperHalf(dh, offset), hn::UpperHalf(dh, phase), windows + done + H);
  }
  *identities = ids;
  return done;
}

HWY_NOINLINE uint32 SetupRow(int mode, const qv_lcp_row_warp& w, int32 y, int32 x0, uint32 count, Window* windows,
                             int32* identity, uint32* identities) {
  if (mode == 0) return SetupRowMode<0>(w, y, x0, count, windows, identity, identities);
  if (mode == 1) return SetupRowMode<1>(w, y, x0, count, windows, identity, identities);
  return SetupRowMode<2>(w, y, x0, count, windows, identity, identities);
}

}  // namespace HWY_NAMESPACE
}  // namespace qv_lcp_lanes
HWY_AFTER_NAMESPACE();

#if HWY_ONCE

uint32 qv_lcp_setup_row_lanes(int mode, const qv_lcp_row_warp& w, int32 y, int32 x0, uint32 count,
                              qv_lcp_filter_warp_window* windows, int32* identity, uint32* identities) {
  return AtActiveLevel(qv_lcp_lanes::N_SSE4::SetupRow, qv_lcp_lanes::N_AVX2::SetupRow,
                       qv_lcp_lanes::N_AVX3::SetupRow)(mode, w, y, x0, count, windows, identity, identities);
}

uint32 qv_lcp_sum_windows6_lanes(int32 colStep, const qv_lcp_filter_warp_window* windows, uint32 count,
                                 int32 rowStep, int64 shift, real32* out) {
  return AtActiveLevel(qv_lcp_lanes::N_SSE4::SumWindows6, qv_lcp_lanes::N_AVX2::SumWindows6,
                       qv_lcp_lanes::N_AVX3::SumWindows6)(colStep, windows, count, rowStep, shift, out);
}

#endif  // HWY_ONCE
