// Per-pixel formulas of the demosaic passes, written once for a single float and for a group of four
// pixels in SIMD lanes (GCC vector extensions). Both instantiations perform the same single-precision
// operations in the same order, so the grouped path reproduces the per-pixel reference. Internal to the
// demosaic files.
#pragma once

#include <cstdint>

#include "process/Demosaic.h"

namespace demosaic {

typedef float F4 __attribute__((vector_size(16)));
typedef int32_t I4 __attribute__((vector_size(16)));

constexpr int kLanes = 4;

// ---- Lane helpers: the same names for one float and for four ----

inline float Abs(float v) { return __builtin_fabsf(v); }
inline F4 Abs(F4 v) { return reinterpret_cast<F4>(reinterpret_cast<I4>(v) & 0x7fffffff); }
inline float Min(float a, float b) { return b < a ? b : a; }
inline F4 Min(F4 a, F4 b) { return b < a ? b : a; }
inline float Max(float a, float b) { return b > a ? b : a; }
inline F4 Max(F4 a, F4 b) { return b > a ? b : a; }
inline float Select(bool m, float a, float b) { return m ? a : b; }
inline F4 Select(I4 m, F4 a, F4 b) { return m ? a : b; }
inline bool And(bool a, bool b) { return a && b; }
inline I4 And(I4 a, I4 b) { return a & b; }
inline bool Or(bool a, bool b) { return a || b; }
inline I4 Or(I4 a, I4 b) { return a | b; }
inline bool Not(bool a) { return !a; }
inline I4 Not(I4 a) { return ~a; }
inline float Splat(float v, float) { return v; }
inline F4 Splat(float v, F4) { return F4{v, v, v, v}; }

// Clamp to [0, wl]; a value that is not a number becomes 0.
template <class T>
inline T ClampToWhite(T v, T wl) {
  T zero = Splat(0.0f, v);
  v = Select(v > zero, v, zero);
  return Select(v > wl, wl, v);
}

// Truncation toward zero into an unsigned 16-bit channel (callers keep values in [0, 65535]).
inline uint16_t Trunc16(float v) { return static_cast<uint16_t>(static_cast<int32_t>(v)); }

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
inline T Pass1Pixel(T c, T n1, T s1, T w1, T e1, T n2, T s2, T w2, T e2, const Pass1Constants& k0) {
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
  const T offset = -0.66f * (Min(Min(cdN, cdS), Min(cdW, cdE)) + Min(Min(gN, gS), Min(gW, gE)));
  T j = Abs(w1 - e1);
  T k = Abs(n1 - s1);
  const T m = Min(j, k);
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
  const T mx = Max(j, k);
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
inline T Pass2Pixel(T c, T n, T s, T w, T e, T nw, T ne, T sw, T se, T eps) {
  auto cost = [c](T p, T q) {
    return Abs(c - (p + q) * 0.5f) + 0.175f * ((Abs(p - q) + Abs(c - p)) + Abs(c - q));
  };
  T c1 = cost(nw, se);
  T c2 = cost(ne, sw);
  T c0 = Min(cost(n, s), cost(w, e));
  T cmin = Min(Min(c1, c2), c0);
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
inline T MixWithPair(T v, T p, T q) {
  if constexpr (V == DemosaicVariant::kA) {
    return (v + (p + q) * 0.5f) * 0.5f;
  } else {
    return ((v + p) + q) * 0.3333f;
  }
}

template <DemosaicVariant V, class T>
inline T Pass3Pixel(T c, T n, T s, T w, T e, T nw, T ne, T sw, T se, T eps, T f) {
  T min8 = Min(Min(Min(Abs(c - n), Abs(c - s)), Min(Abs(c - w), Abs(c - e))),
               Min(Min(Abs(c - nw), Abs(c - ne)), Min(Abs(c - sw), Abs(c - se))));
  T mv = (n + s) * 0.5f;
  T mh = (w + e) * 0.5f;
  T dv = Abs(c - mv);
  T dh = Abs(c - mh);
  T zero = Splat(0.0f, c);
  T pv = Max(zero, dv - dh);
  T ph = Max(zero, dh - dv);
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

// ---- Passes 4 and 5: inverse-difference weights over four neighbours ----

// Weights u_k = 1 / (|g_k - gc| + c), normalised over the four.
template <class T>
inline void NeighbourWeights(T gc, T g1, T g2, T g3, T g4, T cTol, T* w1, T* w2, T* w3, T* w4) {
  T one = Splat(1.0f, gc);
  T u1 = one / (Abs(g1 - gc) + cTol);
  T u2 = one / (Abs(g2 - gc) + cTol);
  T u3 = one / (Abs(g3 - gc) + cTol);
  T u4 = one / (Abs(g4 - gc) + cTol);
  T sum = ((u1 + u2) + u3) + u4;
  *w1 = u1 / sum;
  *w2 = u2 / sum;
  *w3 = u3 / sum;
  *w4 = u4 / sum;
}

// Pass 4: the other chroma at a red or blue pixel from the four diagonal samples x1..x4 and greens g1..g4.
template <class T>
inline T Pass4Pixel(T gc, T g1, T g2, T g3, T g4, T x1, T x2, T x3, T x4, T cTol, T wl) {
  T w1, w2, w3, w4;
  NeighbourWeights(gc, g1, g2, g3, g4, cTol, &w1, &w2, &w3, &w4);
  T v = (((w1 * x1 + w2 * x2) + w3 * x3) + w4 * x4) +
        0.5f * (((w1 * (gc - g1) + w2 * (gc - g2)) + w3 * (gc - g3)) + w4 * (gc - g4));
  return ClampToWhite(v, wl);
}

// Pass 5 at an interior green pixel: neighbours in the order S, N, W, E.
template <class T>
inline void Pass5Pixel(T gc, T gs, T gn, T gw, T ge, T rs, T rn, T rw, T re, T bs, T bn, T bw, T be, T cTol, T wl,
                       T* red, T* blue) {
  T w1, w2, w3, w4;
  NeighbourWeights(gc, gs, gn, gw, ge, cTol, &w1, &w2, &w3, &w4);
  T correction = 0.5f * (((w1 * (gc - gs) + w2 * (gc - gn)) + w3 * (gc - gw)) + w4 * (gc - ge));
  T r = (((w1 * rs + w2 * rn) + w3 * rw) + w4 * re) + correction;
  T b = (((w1 * bs + w2 * bn) + w3 * bw) + w4 * be) + correction;
  *red = ClampToWhite(r, wl);
  *blue = ClampToWhite(b, wl);
}

// ---- Pass 6: re-filtered red or blue at an interior red or blue pixel (branch-free form) ----

template <class T>
inline T Pass6Pixel(T c, T n, T s, T w, T e, T nw, T ne, T sw, T se, T cTol) {
  const T mV = (n + s) * 0.5f;
  const T mH = (w + e) * 0.5f;
  const T mD1 = (nw + se) * 0.5f;
  const T mD2 = (ne + sw) * 0.5f;
  const T devV = Abs(c - mV) + cTol;
  const T devH = Abs(c - mH) + cTol;
  const T devD1 = Abs(c - mD1) + cTol;
  const T devD2 = Abs(c - mD2) + cTol;
  const T k = 0.5f * devV / devH + 0.5f;
  const T wV = cTol / (devV * k);
  const T wH = k * cTol / devH;
  T dmin = Min(Min(devV, devH), Min(devD1, devD2));
  const auto diagonalWins = Or(And(devD1 < devV, devD1 < devH), And(And(devD2 < devD1, devD2 < devV), devD2 < devH));
  dmin = Select(diagonalWins, dmin, Select(devH >= devV, dmin * k, dmin / k));
  const T wC = cTol / dmin;
  return (wV * mV + wH * mH + wC * c) / (wV + wH + wC);
}

// ---- Band geometry shared by the passes ----

inline bool IsGreen(int colour) { return (colour & 1) != 0; }

// Rows of the band that lie inside the inner area (a band never writes outside it).
inline void BandRows(const DemosaicBand& b, int lo, int hi, int* first, int* end) {
  int f = b.mFirstRow > lo ? b.mFirstRow : lo;
  int e = b.mEndRow < hi ? b.mEndRow : hi;
  *first = f;
  *end = e > f ? e : f;
}

inline uint16_t* RgbRow(const DemosaicBand& b, int y) {
  return b.mRgb16Plane + static_cast<int64_t>(y - b.mTopMargin) * b.mInnerWidth * 3;
}

inline const uint16_t* RawRow(const DemosaicBand& b, int y) {
  return b.mRawPlane + static_cast<int64_t>(y) * b.mRawWidth;
}

// Index of column x in an RGB row.
inline int64_t Px(const DemosaicBand& b, int x) { return static_cast<int64_t>(x - b.mLeftMargin) * 3; }

// The RGB rows that row y of an in-place pass reads above and below it: the plane's rows, or the seam
// copies where the neighbouring row belongs to another band.
inline const uint16_t* RowAbove(const DemosaicBand& b, int y, int bandFirst) {
  return (y == bandFirst && b.mSeamRowAbove) ? b.mSeamRowAbove : RgbRow(b, y - 1);
}
inline const uint16_t* RowBelow(const DemosaicBand& b, int y, int bandEnd) {
  return (y + 1 == bandEnd && b.mSeamRowBelow) ? b.mSeamRowBelow : RgbRow(b, y + 1);
}

// Four u16 values at a stride, as floats in lanes.
inline F4 Gather4(const uint16_t* p, int stride) {
  I4 v = {p[0], p[stride], p[2 * stride], p[3 * stride]};
  return __builtin_convertvector(v, F4);
}

// Stores four lanes truncated toward zero at a stride.
inline void Scatter4(uint16_t* p, int stride, F4 v) {
  I4 t = __builtin_convertvector(v, I4);
  p[0] = static_cast<uint16_t>(t[0]);
  p[stride] = static_cast<uint16_t>(t[1]);
  p[2 * stride] = static_cast<uint16_t>(t[2]);
  p[3 * stride] = static_cast<uint16_t>(t[3]);
}

}  // namespace demosaic
