// Per-pixel formulas of the demosaic passes, written once for a single float and for a group of four or
// eight pixels in SIMD lanes (GCC vector extensions; four at the baseline level, eight in the AVX2 forms
// above it). Every instantiation performs the same single-precision operations in the same order, so the
// grouped paths reproduce the per-pixel reference at every level. Internal to the demosaic files.
#pragma once

#include <immintrin.h>

#include <cstdint>

#include "platform/VectorLevel.h"
#include "process/Demosaic.h"

// The eight-lane groups are passed by value only inside the AVX2 forms, where everything is inlined.
#pragma GCC diagnostic ignored "-Wpsabi"

namespace demosaic {

typedef float F4 __attribute__((vector_size(16)));
typedef int32_t I4 __attribute__((vector_size(16)));
typedef float F8 __attribute__((vector_size(32)));
typedef int32_t I8 __attribute__((vector_size(32)));

// Lane count and comparison result type of a float group; empty for anything else, so the group overloads
// below never take a single float.
template <class V>
struct Group {};
template <>
struct Group<F4> {
  using Mask = I4;
  static constexpr int kLanes = 4;
};
template <>
struct Group<F8> {
  using Mask = I8;
  static constexpr int kLanes = 8;
};

// Column offset of a group's last pixel from its first (the passes work on every other pixel).
template <class V>
constexpr int kLast = 2 * (Group<V>::kLanes - 1);

// ---- Lane helpers: the same names for one float and for a group ----

inline float Abs(float v) { return __builtin_fabsf(v); }
template <class V, class M = typename Group<V>::Mask>
inline V Abs(V v) {
  return reinterpret_cast<V>(reinterpret_cast<M>(v) & 0x7fffffff);
}
inline float Min(float a, float b) { return b < a ? b : a; }
template <class V, class = typename Group<V>::Mask>
inline V Min(V a, V b) {
  return b < a ? b : a;
}
inline float Max(float a, float b) { return b > a ? b : a; }
template <class V, class = typename Group<V>::Mask>
inline V Max(V a, V b) {
  return b > a ? b : a;
}
inline float Select(bool m, float a, float b) { return m ? a : b; }
template <class V, class M = typename Group<V>::Mask>
inline V Select(M m, V a, V b) {
  return m ? a : b;
}
inline bool And(bool a, bool b) { return a && b; }
inline I4 And(I4 a, I4 b) { return a & b; }
inline I8 And(I8 a, I8 b) { return a & b; }
inline bool Or(bool a, bool b) { return a || b; }
inline I4 Or(I4 a, I4 b) { return a | b; }
inline I8 Or(I8 a, I8 b) { return a | b; }
inline float Splat(float v, float) { return v; }
template <class V, class = typename Group<V>::Mask>
inline V Splat(float v, V) {
  V r;
  for (int i = 0; i < Group<V>::kLanes; ++i) r[i] = v;
  return r;
}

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

// ---- Rows read in pairs by the grouped forms ----

template <class V>
using MaskOf = typename Group<V>::Mask;

// The 2 x lanes samples from p as 32-bit pairs: lane i holds p[2i] in its low half and p[2i + 1] in its high
// half.
template <class V>
inline MaskOf<V> Pairs(const uint16_t* p) {
  MaskOf<V> v;
  __builtin_memcpy(&v, p, sizeof v);
  return v;
}
template <class V>
inline V LowHalves(MaskOf<V> pairs) {
  return __builtin_convertvector(pairs & 0xffff, V);
}
template <class V>
inline V HighHalves(MaskOf<V> pairs) {
  return __builtin_convertvector((pairs >> 16) & 0xffff, V);
}

// Byte shuffles that interleave eight pixels of three u16 channels into three registers of RGB samples:
// [register][channel][byte], -128 clears the byte.
struct InterleaveMasks {
  alignas(16) int8_t m[3][3][16];
};
constexpr InterleaveMasks MakeInterleaveMasks() {
  InterleaveMasks t{};
  for (int j = 0; j < 3; ++j) {
    for (int c = 0; c < 3; ++c) {
      for (int byte = 0; byte < 16; ++byte) {
        const int k = 8 * j + byte / 2;  // sample index among the 24
        t.m[j][c][byte] = k % 3 == c ? static_cast<int8_t>(2 * (k / 3) + byte % 2) : int8_t{-128};
      }
    }
  }
  return t;
}
inline constexpr InterleaveMasks kInterleave = MakeInterleaveMasks();

// Writes 2 x lanes RGB pixels from three channels given as pairs (see Pairs).
template <class M>
inline void StoreRgb(uint16_t* dst, M r, M g, M b) {
  constexpr int kHalves = sizeof(M) / 16;
  __m128i rr[kHalves], gg[kHalves], bb[kHalves];
  __builtin_memcpy(rr, &r, sizeof r);
  __builtin_memcpy(gg, &g, sizeof g);
  __builtin_memcpy(bb, &b, sizeof b);
  for (int h = 0; h < kHalves; ++h) {
    for (int j = 0; j < 3; ++j) {
      auto mask = [j](int c) { return _mm_load_si128(reinterpret_cast<const __m128i*>(kInterleave.m[j][c])); };
      const __m128i out = _mm_or_si128(_mm_or_si128(_mm_shuffle_epi8(rr[h], mask(0)), _mm_shuffle_epi8(gg[h], mask(1))),
                                        _mm_shuffle_epi8(bb[h], mask(2)));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + 24 * h + 8 * j), out);
    }
  }
}

// Byte shuffles that gather the greens of eight RGB pixels from their three registers: [register][byte].
struct GreenMasks {
  alignas(16) int8_t m[3][16];
};
constexpr GreenMasks MakeGreenMasks() {
  GreenMasks t{};
  for (int j = 0; j < 3; ++j) {
    for (int byte = 0; byte < 16; ++byte) {
      const int k = 3 * (byte / 2) + 1 - 8 * j;  // the pixel's green among the register's eight samples
      t.m[j][byte] = k >= 0 && k < 8 ? static_cast<int8_t>(2 * k + byte % 2) : int8_t{-128};
    }
  }
  return t;
}
inline constexpr GreenMasks kGreenOf = MakeGreenMasks();

// The greens of an RGB row of n pixels as a row of their own.
inline void ExtractGreen(const uint16_t* rgb, uint16_t* dst, int n) {
  int i = 0;
  for (; i + 8 <= n; i += 8) {
    __m128i out = _mm_setzero_si128();
    for (int j = 0; j < 3; ++j) {
      const __m128i in = _mm_loadu_si128(reinterpret_cast<const __m128i*>(rgb + 3 * i + 8 * j));
      out = _mm_or_si128(out, _mm_shuffle_epi8(in, _mm_load_si128(reinterpret_cast<const __m128i*>(kGreenOf.m[j]))));
    }
    _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + i), out);
  }
  for (; i < n; ++i) dst[i] = rgb[3 * i + 1];
}

// Rows of greens, reds and blues that the grouped forms read in pairs are padded by kRowPad samples: a
// group's pairs, and the next group's read ahead, may reach past the row's end (never into a result).
constexpr int kRowPad = 32;

// Scratch of passes 4 to 6 in one round: a ring of kColourRing rows of greens, reds and blues per band.
constexpr int kColourRing = 8;
inline int64_t ColourRowLength(int innerWidth) { return static_cast<int64_t>(innerWidth) + kRowPad; }
inline int64_t ColourScratchLength(int innerWidth) { return 3 * kColourRing * ColourRowLength(innerWidth); }

// Whether the grouped passes take their eight-lane forms: at every level above the baseline.
inline bool EightLanes() { return ActiveVectorLevel() != VectorLevel::kSse4; }

}  // namespace demosaic

// The eight-lane forms of the passes: compiled for AVX2 with every helper inlined, called only where
// EightLanes().
#define DEMOSAIC_AVX2 __attribute__((target("avx2"), flatten))
