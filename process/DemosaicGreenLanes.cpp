// Demosaic passes 1 to 3: green at the red and blue pixels from directional estimates weighted by gradient
// costs, its refinement from the 3x3 green neighbourhood, and the re-filtering of the measured greens.
//
// A Highway kernel file: everything in the level namespace is compiled once for each vector level, and the
// passes' entry points at the end call the copy of the active level. Each formula is written once, for one
// float (the rest of a row) and for a vector of them.
#undef HWY_TARGET_INCLUDE
#define HWY_TARGET_INCLUDE "process/DemosaicGreenLanes.cpp"
#include "platform/Highway.h"

#include "process/Demosaic.h"
#include "process/DemosaicKernels.h"
#include "process/DemosaicLanes-inl.h"

HWY_BEFORE_NAMESPACE();
namespace demosaic {
namespace HWY_NAMESPACE {

// ---- Pass 1: green at a red or blue pixel from four directional estimates weighted by gradient costs ----
//
// The branch-free form of the per-pixel pass (every path computed, the taken one selected), for the grouped
// path. c is the centre sample, n1..e1 the adjacent greens, n2..e2 the same-colour samples two away.

struct Pass1Constants {
  float a, pair;       // the variant's coefficients
  float e;             // 0.0005 x WL
  float balanceLimit;  // 0.025 x WL
  float invWl;         // 1 / WL
  float wl;
};

template <class T>
HWY_INLINE T Pass1Pixel(T c, T n1, T s1, T w1, T e1, T n2, T s2, T w2, T e2, const Pass1Constants& k0) {
  const T zero = Splat(0.0f, c);
  const T one = Splat(1.0f, c);
  const T e = Splat(k0.e, c);
  const T dN = (k0.a * c + n1) + k0.pair * (c + n2);
  const T dS = (k0.a * c + s1) + k0.pair * (c + s2);
  const T dW = (k0.a * c + w1) + k0.pair * (c + w2);
  const T dE = (k0.a * c + e1) + k0.pair * (c + e2);
  const T g0 = c + 0.25f * (((dN + dS) + dW) + dE);
  const T m5 = 0.2f * ((((n2 + s2) + w2) + e2) + c);
  const auto early = Or(m5 <= zero, g0 <= zero);
  const T earlyValue = Select(g0 > zero, g0, zero);

  const T ratio = g0 / m5;
  const T scaled = ratio * c;
  const T gN = Abs(scaled - n1), gS = Abs(scaled - s1), gW = Abs(scaled - w1), gE = Abs(scaled - e1);
  const T cdN = Abs(scaled - ratio * n2), cdS = Abs(scaled - ratio * s2);
  const T cdW = Abs(scaled - ratio * w2), cdE = Abs(scaled - ratio * e2);
  const T offset = -0.66f * (MinOf(MinOf(cdN, cdS), MinOf(cdW, cdE)) + MinOf(MinOf(gN, gS), MinOf(gW, gE)));
  T j = Abs(w1 - e1);
  T k = Abs(n1 - s1);
  const T m = MinOf(j, k);
  T costN = 0.66f * ((gN + cdN) + offset) + m;
  T costS = 0.66f * ((gS + cdS) + offset) + m;
  T costW = 0.66f * ((gW + cdW) + offset) + m;
  T costE = 0.66f * ((gE + cdE) + offset) + m;
  T vTotal = costN + costS;
  T hTotal = costW + costE;

  // Contradicting gradients are both replaced by their mean; either way the totals gain k and j.
  const auto contradict = Or(And(j < k, vTotal < hTotal), And(j > k, vTotal > hTotal));
  const T mean = (j + k) * 0.5f;
  j = Select(contradict, mean, j);
  k = Select(contradict, mean, k);
  vTotal = vTotal + k;
  hTotal = hTotal + j;

  const auto unequal = vTotal != hTotal;
  T z = (vTotal + e) / (hTotal + e);
  const T diff = Abs(k - j);
  const auto pull = And(unequal, diff < Splat(k0.balanceLimit, c));
  const T t = diff * 40.0f * k0.invWl;
  const T mx = MaxOf(j, k);
  z = Select(pull, z * t + (one - t), z);
  const T jp = Select(pull, t * j + (one - t) * mx, j);
  const T kp = Select(pull, t * k + (one - t) * mx, k);
  costN = costN + kp;
  costS = costS + kp;
  costW = costW + jp;
  costE = costE + jp;
  const T vScale = Select(And(unequal, z > one), z, one);
  const T hScale = Select(And(unequal, z < one), one / z, one);
  costN = costN * vScale;
  costS = costS * vScale;
  costW = costW * hScale;
  costE = costE * hScale;

  const T wN = e / (costN + e), wS = e / (costS + e), wW = e / (costW + e), wE = e / (costE + e);
  const T g = c + (((wN * dN + wS * dS) + wW * dW) + wE * dE) / (((wN + wS) + wW) + wE);
  return Select(early, earlyValue, ClampToWhite(g, Splat(k0.wl, c)));
}

// ---- Pass 2: green at a red or blue pixel from the 3x3 green neighbourhood ----

template <class T>
HWY_INLINE T Pass2Pixel(T c, T n, T s, T w, T e, T nw, T ne, T sw, T se, T eps) {
  auto cost = [c](T p, T q) {
    return Abs(c - (p + q) * 0.5f) + 0.175f * ((Abs(p - q) + Abs(c - p)) + Abs(c - q));
  };
  T c1 = cost(nw, se);
  T c2 = cost(ne, sw);
  T c0 = MinOf(cost(n, s), cost(w, e));
  T cmin = MinOf(MinOf(c1, c2), c0);
  T w1 = eps / ((c1 - cmin) + eps);
  T w2 = eps / ((c2 - cmin) + eps);
  T w0 = eps / ((c0 - cmin) + eps);
  auto diagonal = [c](T p, T q) {
    T dp = Abs(c - p);
    T dq = Abs(c - q);
    T sum = dp + dq;
    T towardQ = q + ((p - q) * dq) / sum;
    T towardP = p + ((q - p) * dp) / sum;
    return Select(dq < dp, towardQ, Select(dp < dq, towardP, (p + q) * 0.5f));
  };
  T d1 = diagonal(nw, se);
  T d2 = diagonal(ne, sw);
  return (0.5f * (w1 * (d1 + c) + w2 * (d2 + c)) + w0 * c) / ((w1 + w2) + w0);
}

// ---- Pass 3: re-filtered green at a green pixel ----

template <DemosaicVariant V, class T>
HWY_INLINE T MixWithPair(T v, T p, T q) {
  if constexpr (V == DemosaicVariant::kA) {
    return (v + (p + q) * 0.5f) * 0.5f;
  } else {
    return ((v + p) + q) * 0.3333f;
  }
}

template <DemosaicVariant V, class T>
HWY_INLINE T Pass3Pixel(T c, T n, T s, T w, T e, T nw, T ne, T sw, T se, T eps, T f) {
  T min8 = MinOf(MinOf(MinOf(Abs(c - n), Abs(c - s)), MinOf(Abs(c - w), Abs(c - e))),
               MinOf(MinOf(Abs(c - nw), Abs(c - ne)), MinOf(Abs(c - sw), Abs(c - se))));
  T mv = (n + s) * 0.5f;
  T mh = (w + e) * 0.5f;
  T dv = Abs(c - mv);
  T dh = Abs(c - mh);
  T zero = Splat(0.0f, c);
  T pv = MaxOf(zero, dv - dh);
  T ph = MaxOf(zero, dh - dv);
  T wn = eps / ((Abs(c - n) + pv) + eps);
  T ws = eps / ((Abs(c - s) + pv) + eps);
  T ww = eps / ((Abs(c - w) + ph) + eps);
  T we = eps / ((Abs(c - e) + ph) + eps);
  T wc = f / (min8 + eps);
  T vertical = MixWithPair<V>(c, n, s);
  T horizontal = MixWithPair<V>(c, w, e);
  T both = MixWithPair<V>(vertical, w, e);
  T centre = Select(dv < dh, vertical, Select(dh < dv, horizontal, both));
  return ((((wc * centre + wn * n) + ws * s) + ww * w) + we * e) / ((((wc + wn) + ws) + ww) + we);
}

template <DemosaicVariant V>
Pass1Constants Pass1ConstantsOf(uint16_t whiteLevel) {
  const float wl = static_cast<float>(whiteLevel);
  return {V == DemosaicVariant::kA ? -0.25f : -0.5f, V == DemosaicVariant::kA ? -0.375f : -0.25f, 0.0005f * wl,
          0.025f * wl, 1.0f / wl, wl};
}

// Green at the red or blue raw sample r (row stride rw), one pixel of the grouped forms' row tails.
HWY_INLINE uint16_t Pass1At(const uint16_t* r, int64_t rw, const Pass1Constants& k) {
  return Trunc16(Pass1Pixel(float(r[0]), float(r[-rw]), float(r[rw]), float(r[-1]), float(r[1]), float(r[-2 * rw]),
                            float(r[2 * rw]), float(r[-2]), float(r[2]), k));
}

// Calls row(y, raw row, RGB row, colours of the band's first two columns) for every row of pass 1's band.
template <class Row>
HWY_INLINE void ForEachPass1Row(const DemosaicBand& b, Row&& row) {
  int y0, y1;
  BandRows(b, b.mTopMargin, b.mTopMargin + b.mInnerHeight, &y0, &y1);
  const int x0 = b.mFirstColumn;
  for (int y = y0; y < y1; ++y) {
    const int colours[2] = {CfaColorAt(b.mCfaPattern, y, x0), CfaColorAt(b.mCfaPattern, y, x0 + 1)};
    row(y, RawRow(b, y), RgbRow(b, y), colours);
  }
}

// Pass 1, grouped: 2 x kLanes pixels from the first red or blue one at a time, the samples read as pairs of
// a row (one load gives a lane's sample and its right neighbour) and the pixels written whole. The channels
// that later passes fill are written as 0 here; the rest of a row goes one pixel at a time.
template <DemosaicVariant V>
void Pass1Grouped(const DemosaicBand& b) {
  constexpr int kStep = 2 * kLanes;
  const Pass1Constants k = Pass1ConstantsOf<V>(b.mWhiteLevel);
  const int64_t rw = b.mRawWidth;
  const int x0 = b.mFirstColumn;
  const int x1 = b.mEndColumn;
  ForEachPass1Row(b, [&](int y, const uint16_t* raw, uint16_t* out, const int colours[2]) {
    int x = x0;
    if (IsGreen(colours[0])) out[Px(b, x++) + 1] = raw[x0];
    const bool red = CfaColorAt(b.mCfaPattern, y, x) == 0;
    const SamplePairs zero = hn::Zero(DI());
    for (; x + kStep - 1 < x1; x += kStep) {
      const uint16_t* r = raw + x;
      const SamplePairs centre = Pairs(r);  // the pixel and its green right neighbour
      const SamplePairs right = Pairs(r + 1);
      const Floats g = Pass1Pixel(LowHalves(centre), HighHalves(Pairs(r - rw - 1)), HighHalves(Pairs(r + rw - 1)),
                                  LowHalves(Pairs(r - 1)), LowHalves(right), HighHalves(Pairs(r - 2 * rw - 1)),
                                  HighHalves(Pairs(r + 2 * rw - 1)), HighHalves(Pairs(r - 3)), HighHalves(right), k);
      const SamplePairs own = hn::And(centre, hn::Set(DI(), 0xffff));
      StoreRgb(red ? own : zero, WithLowHalves(centre, g), red ? zero : own, out + Px(b, x));
    }
    for (; x < x1; ++x) {
      const int colour = colours[(x - x0) & 1];
      if (IsGreen(colour)) {
        out[Px(b, x) + 1] = raw[x];
        continue;
      }
      out[Px(b, x) + colour] = raw[x];
      out[Px(b, x) + 1] = Pass1At(raw + x, rw, k);
    }
  });
}

// Passes 2 and 3 rewrite green in place over the interior (two pixels in from every side of the inner
// area), row after row, at one colour class of pixels: pass 2 at red and blue pixels, pass 3 at green ones.
// The band keeps the greens of three rows (above, the row, below) as rows of their own in its scratch, read
// in pairs like pass 1's samples; the row's new greens go into its own row (the next row's row above, as the
// plane's row would be) and back into the plane.
template <bool kAtGreenPixels, class Kernel>
void RefineGreenGrouped(const DemosaicBand& b, Kernel kernel) {
  int bandFirst, bandEnd;
  BandRows(b, b.mTopMargin, b.mTopMargin + b.mInnerHeight, &bandFirst, &bandEnd);
  int y0, y1;
  BandRows(b, b.mTopMargin + 2, b.mTopMargin + b.mInnerHeight - 2, &y0, &y1);
  const int w = b.mInnerWidth;
  const int iBegin = 2;  // inner columns
  const int iEnd = w - 2;
  if (iBegin >= iEnd || y0 >= y1) return;
  const int64_t rowLength = ColourRowLength(w);
  uint16_t* up = b.mColourRows;
  uint16_t* cur = up + rowLength;
  uint16_t* down = cur + rowLength;
  ExtractGreen(RowAbove(b, y0, bandFirst), up, w);
  ExtractGreen(RgbRow(b, y0), cur, w);
  for (int y = y0; y < y1; ++y) {
    ExtractGreen(RowBelow(b, y, bandEnd), down, w);
    const int first = IsGreen(CfaColorAt(b.mCfaPattern, y, b.mLeftMargin + iBegin)) == kAtGreenPixels ? iBegin
                                                                                                   : iBegin + 1;
    int i = first;
    SamplePairs left = hn::Zero(DI());
    if (i + kLast < iEnd) left = Pairs(cur + i - 1);  // a row too short for a group reads none
    for (; i + kLast < iEnd; i += kLast + 2) {
      const SamplePairs centre = Pairs(cur + i);  // the pixel and its right neighbour
      const SamplePairs above = Pairs(up + i), aboveLeft = Pairs(up + i - 1);
      const SamplePairs below = Pairs(down + i), belowLeft = Pairs(down + i - 1);
      const Floats g = kernel(LowHalves(centre), LowHalves(above), LowHalves(below), LowHalves(left),
                              HighHalves(centre), LowHalves(aboveLeft), HighHalves(above), LowHalves(belowLeft),
                              HighHalves(below));
      // The next group's left neighbours, read before the store that rewrites their pairs (a load straddling
      // a store still in flight waits for it).
      left = Pairs(cur + i + kLast + 1);
      StorePairs(WithLowHalves(centre, g), cur + i);
    }
    for (; i < iEnd; i += 2) {
      cur[i] = Trunc16(kernel(float(cur[i]), float(up[i]), float(down[i]), float(cur[i - 1]), float(cur[i + 1]),
                              float(up[i - 1]), float(up[i + 1]), float(down[i - 1]), float(down[i + 1])));
    }
    uint16_t* row = RgbRow(b, y);
    for (i = first; i < iEnd; i += 2) row[3 * i + 1] = cur[i];
    uint16_t* spare = up;
    up = cur;
    cur = down;
    down = spare;
  }
}

// The formulas of passes 2 and 3 for one float or a group, with the band's constants.
HWY_INLINE auto Pass2Kernel(const DemosaicBand& b) {
  const float e = 0.0005f * static_cast<float>(b.mWhiteLevel);
  return [e](auto c, auto n, auto s, auto w, auto ea, auto nw, auto ne, auto sw, auto se) {
    return Pass2Pixel(c, n, s, w, ea, nw, ne, sw, se, Splat(e, c));
  };
}

template <DemosaicVariant V>
HWY_INLINE auto Pass3Kernel(const DemosaicBand& b) {
  const float wl = static_cast<float>(b.mWhiteLevel);
  const float e = 0.0005f * wl;
  const float f = V == DemosaicVariant::kA ? 0.00075f * wl : e;
  return [e, f](auto c, auto n, auto s, auto w, auto ea, auto nw, auto ne, auto sw, auto se) {
    return Pass3Pixel<V>(c, n, s, w, ea, nw, ne, sw, se, Splat(e, c), Splat(f, c));
  };
}

void Pass2Grouped(const DemosaicBand& b) { RefineGreenGrouped<false>(b, Pass2Kernel(b)); }
template <DemosaicVariant V>
void Pass3Grouped(const DemosaicBand& b) {
  RefineGreenGrouped<true>(b, Pass3Kernel<V>(b));
}

}  // namespace HWY_NAMESPACE
}  // namespace demosaic
HWY_AFTER_NAMESPACE();

#if HWY_ONCE
using namespace demosaic;

void DemosaicPass1A(const DemosaicBand& band) {
  AtActiveLevel(N_SSE4::Pass1Grouped<DemosaicVariant::kA>, N_AVX2::Pass1Grouped<DemosaicVariant::kA>,
                N_AVX3::Pass1Grouped<DemosaicVariant::kA>)(band);
}
void DemosaicPass1B(const DemosaicBand& band) {
  AtActiveLevel(N_SSE4::Pass1Grouped<DemosaicVariant::kB>, N_AVX2::Pass1Grouped<DemosaicVariant::kB>,
                N_AVX3::Pass1Grouped<DemosaicVariant::kB>)(band);
}
void DemosaicPass2(const DemosaicBand& band) {
  AtActiveLevel(N_SSE4::Pass2Grouped, N_AVX2::Pass2Grouped, N_AVX3::Pass2Grouped)(band);
}
void DemosaicPass3A(const DemosaicBand& band) {
  AtActiveLevel(N_SSE4::Pass3Grouped<DemosaicVariant::kA>, N_AVX2::Pass3Grouped<DemosaicVariant::kA>,
                N_AVX3::Pass3Grouped<DemosaicVariant::kA>)(band);
}
void DemosaicPass3B(const DemosaicBand& band) {
  AtActiveLevel(N_SSE4::Pass3Grouped<DemosaicVariant::kB>, N_AVX2::Pass3Grouped<DemosaicVariant::kB>,
                N_AVX3::Pass3Grouped<DemosaicVariant::kB>)(band);
}
#endif  // HWY_ONCE
