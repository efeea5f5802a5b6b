// Neighbourhood filter primitives on float planes.
//
// Every filter is written as passes over rows: for each kernel tap (or each 3- or 5-tap kernel row at
// once), one loop over the pixels of a row whose source pixels lie inside the plane. Each loop is a body
// built for every vector level (AtVectorLevel), where it vectorises without changing the order in which a
// pixel accumulates its terms, and clipping each tap's range is what makes "outside counts as 0" exact
// without a padded copy.
#include "platform/FilterOps.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <type_traits>
#include <utility>

#include "platform/AlignedAlloc.h"
#include "platform/VectorLevel.h"
#include "platform/VectorVariants.h"

// The body of a row kernel, inlined into its variant at each vector level.
#define KERNEL_BODY inline __attribute__((always_inline))

FilterScratch::~FilterScratch() { AlignedFree64(data_); }

bool FilterScratch::Reserve(int64_t count) {
  if (count <= capacity_ && data_ != nullptr) return true;
  AlignedFree64(data_);
  data_ = nullptr;
  capacity_ = 0;
  if (count <= 0 || count >= kAlignedAllocLimit / 4) return false;
  data_ = static_cast<float*>(AlignedAlloc64(count * 4));
  if (data_ == nullptr) return false;
  capacity_ = count;
  return true;
}

namespace {

inline float* Row(const PlaneView& v, int64_t y) { return PlaneRow<float>(v, static_cast<uint64_t>(y)); }

// A plane that a primitive may work on: pixels present and dimensions that fit the int arithmetic below.
int CheckPlane(const PlaneView& v) {
  if (v.data == nullptr) return kFilterNullPtrErr;
  if (v.width == 0 || v.height == 0) return kFilterSizeErr;
  if (v.width > static_cast<uint64_t>(std::numeric_limits<int>::max()) ||
      v.height > static_cast<uint64_t>(std::numeric_limits<int>::max()))
    return kFilterSizeErr;
  return kFilterOk;
}

int CheckPair(const PlaneView& a, const PlaneView& b) {
  int status = CheckPlane(a);
  if (status == kFilterOk) status = CheckPlane(b);
  if (status == kFilterOk && (a.width != b.width || a.height != b.height)) status = kFilterSizeErr;
  return status;
}

KERNEL_BODY float ExpNegInline(float x) {
  // Range reduction x = n ln2 + r with |r| <= ln2 / 2, the Taylor series of e^r to degree 7 and the
  // exponent 2^n put straight into the float's exponent field. ln2 is split so that n ln2 is exact.
  const float clamped = std::max(x, -87.0f);
  const float n = std::floor(clamped * 1.44269504f + 0.5f);
  float r = clamped - n * 0.693145751953125f;
  r = r - n * 1.42860677e-6f;
  float p = 1.98412698e-4f;
  p = p * r + 1.38888889e-3f;
  p = p * r + 8.33333333e-3f;
  p = p * r + 4.16666667e-2f;
  p = p * r + 1.66666667e-1f;
  p = p * r + 0.5f;
  p = p * r + 1.0f;
  p = p * r + 1.0f;
  const int32_t biased = static_cast<int32_t>(n) + 127;
  const float scale = std::bit_cast<float>(biased << 23);
  const float y = p * scale;
  return x >= -87.0f ? y : 0.0f;
}

// acc[i] += k * s[i]
KERNEL_BODY void AccumulateRowBody(float* acc, const float* s, float k, int64_t n) {
  for (int64_t i = 0; i < n; ++i) acc[i] += k * s[i];
}
void AccumulateRow(float* acc, const float* s, float k, int64_t n) {
  AtVectorLevelUpToAvx2<AccumulateRowBody>(acc, s, k, n);
}

KERNEL_BODY void BilateralTapRowBody(float* num, float* den, const float* v, const float* q, float ws, float c,
                                     int64_t n) {
  for (int64_t i = 0; i < n; ++i) {
    const float d = q[i] - v[i];
    const float w = ws * ExpNegInline(c * d * d);
    num[i] += w * q[i];
    den[i] += w;
  }
}
void BilateralTapRow(float* num, float* den, const float* v, const float* q, float ws, float c, int64_t n) {
  AtVectorLevel<BilateralTapRowBody>(num, den, v, q, ws, c, n);
}

// The weights of a tap alone (its pair is the same tap seen from the neighbour), and the tap added with them.
KERNEL_BODY void BilateralWeightRowBody(float* w, const float* v, const float* q, float ws, float c, int64_t n) {
  for (int64_t i = 0; i < n; ++i) {
    const float d = q[i] - v[i];
    w[i] = ws * ExpNegInline(c * d * d);
  }
}
void BilateralWeightRow(float* w, const float* v, const float* q, float ws, float c, int64_t n) {
  AtVectorLevel<BilateralWeightRowBody>(w, v, q, ws, c, n);
}

KERNEL_BODY void BilateralWeightedTapRowBody(float* num, float* den, const float* w, const float* q, int64_t n) {
  for (int64_t i = 0; i < n; ++i) {
    num[i] += w[i] * q[i];
    den[i] += w[i];
  }
}
void BilateralWeightedTapRow(float* num, float* den, const float* w, const float* q, int64_t n) {
  AtVectorLevel<BilateralWeightedTapRowBody>(num, den, w, q, n);
}

// The same tap where the neighbour lies outside the plane and counts as 0: it adds only to the weights.
KERNEL_BODY void BilateralZeroTapRowBody(float* den, const float* v, float ws, float c, int64_t n) {
  for (int64_t i = 0; i < n; ++i) {
    const float d = 0.0f - v[i];
    den[i] += ws * ExpNegInline(c * d * d);
  }
}
void BilateralZeroTapRow(float* den, const float* v, float ws, float c, int64_t n) {
  AtVectorLevel<BilateralZeroTapRowBody>(den, v, ws, c, n);
}

KERNEL_BODY void DivideRowBody(float* out, const float* num, const float* den, int64_t n) {
  for (int64_t i = 0; i < n; ++i) out[i] = num[i] / den[i];
}
void DivideRow(float* out, const float* num, const float* den, int64_t n) {
  AtVectorLevel<DivideRowBody>(out, num, den, n);
}

constexpr float kDeconvolutionGuard = 1.0f / 131070.0f;

KERNEL_BODY void RatioRowBody(float* ratio, const float* observed, const float* blurred, int64_t n) {
  for (int64_t i = 0; i < n; ++i) {
    const float b = blurred[i];
    const float denominator = std::fabs(b) < kDeconvolutionGuard ? 1.0f : b;
    ratio[i] = observed[i] / denominator;
  }
}
void RatioRow(float* ratio, const float* observed, const float* blurred, int64_t n) {
  AtVectorLevelUpToAvx2<RatioRowBody>(ratio, observed, blurred, n);
}

KERNEL_BODY void MultiplyRowBody(float* out, const float* by, int64_t n) {
  for (int64_t i = 0; i < n; ++i) out[i] *= by[i];
}
void MultiplyRow(float* out, const float* by, int64_t n) { AtVectorLevelUpToAvx2<MultiplyRowBody>(out, by, n); }

KERNEL_BODY void HardLightRowBody(float* t, const float* a, float amount, int64_t n) {
  for (int64_t i = 0; i < n; ++i) {
    const float av = a[i];
    const float d = std::min(std::max(0.5f + amount * (av - t[i]), 0.0f), 1.0f);
    const float multiply = 2.0f * av * d;
    const float screen = 1.0f - 2.0f * (1.0f - av) * (1.0f - d);
    t[i] = d <= 0.5f ? multiply : screen;
  }
}
void HardLightRow(float* t, const float* a, float amount, int64_t n) {
  AtVectorLevelUpToAvx2<HardLightRowBody>(t, a, amount, n);
}

// Adds tap k at source row s (pixel x reads s[x + dx]) to the pixels x0 .. x1 - 1 of acc whose neighbour
// lies in [0, width); the other pixels would add k x 0 and are skipped, which leaves their sums bit for bit
// alike. Long rows are worked in spans that stay in the first-level cache while every tap passes over them.
inline void AccumulateTapSpan(float* acc, const float* s, float k, int64_t dx, int64_t width, int64_t x0,
                              int64_t x1) {
  const int64_t lo = std::max<int64_t>(x0, -dx);
  const int64_t hi = std::min<int64_t>(x1, width - dx);
  if (hi > lo) AccumulateRow(acc + lo, s + lo + dx, k, hi - lo);
}

constexpr int64_t kChunk = 1024;

// All K taps of one kernel row for pixels whose every tap lies inside the row: tap t reads base[x + D t].
// The pixel adds the taps in the order t = 0 .. K - 1, as the tap-by-tap passes do, so both give the same
// bits; the fused loop only saves the trips of the sum through memory.
template <int K, int D>
inline __attribute__((always_inline)) void FusedTapsBody(float* acc, const float* base, const float* taps,
                                                          int64_t n) {
  float k[K];
  for (int t = 0; t < K; ++t) k[t] = taps[t];
  for (int64_t x = 0; x < n; ++x) {
    float a = acc[x];
    for (int t = 0; t < K; ++t) a += k[t] * base[x + D * t];
    acc[x] = a;
  }
}

KERNEL_BODY void FusedTaps3ForwardBody(float* acc, const float* base, const float* taps, int64_t n) {
  FusedTapsBody<3, 1>(acc, base, taps, n);
}
void FusedTaps3Forward(float* acc, const float* base, const float* taps, int64_t n) {
  AtVectorLevelUpToAvx2<FusedTaps3ForwardBody>(acc, base, taps, n);
}
KERNEL_BODY void FusedTaps3BackwardBody(float* acc, const float* base, const float* taps, int64_t n) {
  FusedTapsBody<3, -1>(acc, base, taps, n);
}
void FusedTaps3Backward(float* acc, const float* base, const float* taps, int64_t n) {
  AtVectorLevelUpToAvx2<FusedTaps3BackwardBody>(acc, base, taps, n);
}
KERNEL_BODY void FusedTaps5ForwardBody(float* acc, const float* base, const float* taps, int64_t n) {
  FusedTapsBody<5, 1>(acc, base, taps, n);
}
void FusedTaps5Forward(float* acc, const float* base, const float* taps, int64_t n) {
  AtVectorLevelUpToAvx2<FusedTaps5ForwardBody>(acc, base, taps, n);
}
KERNEL_BODY void FusedTaps5BackwardBody(float* acc, const float* base, const float* taps, int64_t n) {
  FusedTapsBody<5, -1>(acc, base, taps, n);
}
void FusedTaps5Backward(float* acc, const float* base, const float* taps, int64_t n) {
  AtVectorLevelUpToAvx2<FusedTaps5BackwardBody>(acc, base, taps, n);
}

// Adds the k taps of one kernel row to the pixels x0 .. x1 - 1 of acc; tap t reads s[x + first + step t]
// (step +1 or -1), and neighbours outside [0, width) count as 0.
void AccumulateKernelRow(float* acc, const float* s, const float* taps, int k, int64_t first, int step,
                         int64_t width, int64_t x0, int64_t x1) {
  using Fused = void (*)(float*, const float*, const float*, int64_t);
  Fused fused = nullptr;
  if (k == 3) fused = step > 0 ? FusedTaps3Forward : FusedTaps3Backward;
  if (k == 5) fused = step > 0 ? FusedTaps5Forward : FusedTaps5Backward;
  const int64_t last = first + static_cast<int64_t>(step) * (k - 1);
  const int64_t m0 = std::clamp<int64_t>(-std::min(first, last), x0, x1);
  const int64_t m1 = std::clamp<int64_t>(width - std::max(first, last), m0, x1);
  if (fused == nullptr || m1 <= m0) {
    for (int t = 0; t < k; ++t) AccumulateTapSpan(acc, s, taps[t], first + step * t, width, x0, x1);
    return;
  }
  for (int t = 0; t < k; ++t) AccumulateTapSpan(acc, s, taps[t], first + step * t, width, x0, m0);
  fused(acc + m0, s + m0 + first, taps, m1 - m0);
  for (int t = 0; t < k; ++t) AccumulateTapSpan(acc, s, taps[t], first + step * t, width, m1, x1);
}

}  // namespace

float ExpNegFast(float x) { return ExpNegInline(x); }

// ---------------------------------------------------------------------------------------------------------
// Rows of the 3 x 3 and 5 x 5 kernels: convolution and the Richardson-Lucy ratio and update
//
// Where all k neighbour rows of a row lie inside the area, each pixel's sum stays in a register while its
// terms are added (kernel rows, then taps, in the order of the tap passes, starting from 0 as they do), and
// the ratio or the update is made in the same loop: each pass reads its rows once and writes one row,
// instead of taking the sum through memory for every kernel row. A span whose length is not a multiple of
// the lanes ends with a vector that overlaps the one before it (computed before the loop writes any of its
// pixels, as the update works in place).
//
// At the row's ends the taps that fall outside add nothing. With finite taps, adding tap x 0 there is the
// same: the product is a zero, and a sum that starts from +0 is never -0, so adding a zero leaves it as it
// is. The first and last vectors of a row then read their outer taps as lanes moved along with zeros
// shifted in. A kernel with an infinite or NaN tap sums those pixels one at a time, skipping the taps.

namespace {

typedef float Lanes4 __attribute__((vector_size(16)));
typedef float Lanes8 __attribute__((vector_size(32)));
typedef float Lanes16 __attribute__((vector_size(64)));
typedef int32_t Bits4 __attribute__((vector_size(16)));
typedef int32_t Bits8 __attribute__((vector_size(32)));
typedef int32_t Bits16 __attribute__((vector_size(64)));

template <typename V>
struct LaneTraits;
template <>
struct LaneTraits<Lanes16> {
  using Bits = Bits16;
  using Half = Lanes8;
};
template <>
struct LaneTraits<Lanes8> {
  using Bits = Bits8;
  using Half = Lanes4;
};
template <>
struct LaneTraits<Lanes4> {
  using Bits = Bits4;
  using Half = void;
};

template <typename V>
constexpr int kLanes = static_cast<int>(sizeof(V) / sizeof(float));

#define LANES_INLINE inline __attribute__((always_inline))

// Loads and stores go through references: vector values passed by value would change the calling
// convention between the dispatch targets.
template <typename V>
LANES_INLINE void LoadLanes(V& v, const float* p) {
  __builtin_memcpy(&v, p, sizeof(V));
}
template <typename V>
LANES_INLINE void StoreLanes(float* p, const V& v) {
  __builtin_memcpy(p, &v, sizeof(V));
}
template <typename V>
LANES_INLINE void SplatLanes(V& v, float f) {
  for (int i = 0; i < kLanes<V>; ++i) v[i] = f;
}

// Lane l of out is lane l - S of v, and +0 where that lies outside v.
template <int S, typename V, int... I>
LANES_INLINE void ShiftLanes(V& out, const V& v, std::integer_sequence<int, I...>) {
  const V zero{};
  out = __builtin_shufflevector(v, zero, (I - S >= 0 && I - S < kLanes<V> ? I - S : kLanes<V>)...);
}

enum class RowPass { kConvolve, kRatio, kUpdate };

// The convolution and the ratio read tap t at x + k/2 - t; the update correlates, reading x + t - k/2.
template <RowPass P>
constexpr int kTapStep = P == RowPass::kUpdate ? 1 : -1;

// The sum of pixel x over k rows: tap t of kernel row j reads rows[j][x + D (t - k/2)], and taps outside
// [0, width) add nothing.
template <int K, int D>
LANES_INLINE float SumPixel(const float* kernel, const float* const* rows, int64_t x, int64_t width) {
  float a = 0.0f;
  for (int j = 0; j < K; ++j) {
    for (int t = 0; t < K; ++t) {
      const int64_t sx = x + D * (t - K / 2);
      if (sx >= 0 && sx < width) a += kernel[j * K + t] * rows[j][sx];
    }
  }
  return a;
}

// The same sum for the lanes from x on, all of whose taps lie inside the row.
template <int K, int D, typename V>
LANES_INLINE void SumLanes(V& a, const float* taps, const float* const* rows, int64_t x) {
  a = V{};
#pragma GCC unroll 5
  for (int j = 0; j < K; ++j) {
#pragma GCC unroll 5
    for (int t = 0; t < K; ++t) {
      V s;
      LoadLanes(s, rows[j] + x + D * (t - K / 2));
      a += taps[j * K + t] * s;
    }
  }
}

// One tap of a row's first (kLast false, lanes from 0) or last vector (lanes from base = width - lanes):
// its offset O reaches past the row's start or end, it reads the vector at base moved by O with zeros.
template <int O, bool kLast, typename V>
LANES_INLINE void AddEdgeTap(V& a, float tap, const float* row, int64_t base) {
  V s;
  if constexpr ((kLast && O > 0) || (!kLast && O < 0)) {
    V v;
    LoadLanes(v, row + base);
    ShiftLanes<-O>(s, v, std::make_integer_sequence<int, kLanes<V>>());
  } else {
    LoadLanes(s, row + base + O);
  }
  a += tap * s;
}

template <int K, int D, bool kLast, typename V, int... T>
LANES_INLINE void AddEdgeRow(V& a, const float* taps, const float* row, int64_t base,
                             std::integer_sequence<int, T...>) {
  (AddEdgeTap<D*(T - K / 2), kLast>(a, taps[T], row, base), ...);
}

template <int K, int D, bool kLast, typename V>
LANES_INLINE void SumEdgeLanes(V& a, const float* taps, const float* const* rows, int64_t base) {
  a = V{};
#pragma GCC unroll 5
  for (int j = 0; j < K; ++j)
    AddEdgeRow<K, D, kLast>(a, taps + j * K, rows[j], base, std::make_integer_sequence<int, K>());
}

LANES_INLINE float GuardedDenominator(float b) { return std::fabs(b) < kDeconvolutionGuard ? 1.0f : b; }

template <typename V>
LANES_INLINE void GuardedDenominatorLanes(V& d, const V& b) {
  using Bits = typename LaneTraits<V>::Bits;
  V guard, one;
  SplatLanes(guard, kDeconvolutionGuard);
  SplatLanes(one, 1.0f);
  const Bits small = (V)((Bits)b & 0x7fffffff) < guard;
  d = (V)(((Bits)b & ~small) | ((Bits)one & small));
}

// A pixel's result from its sum: the sum itself, observed / guarded sum, or the estimate times the sum.
template <RowPass P>
LANES_INLINE float FinishPixel(float sum, const float* out, const float* observed, int64_t x) {
  if constexpr (P == RowPass::kConvolve) return sum;
  if constexpr (P == RowPass::kRatio) return observed[x] / GuardedDenominator(sum);
  if constexpr (P == RowPass::kUpdate) return out[x] * sum;
}

template <RowPass P, typename V>
LANES_INLINE void FinishLanes(V& v, const V& sum, const float* out, const float* observed, int64_t x) {
  if constexpr (P == RowPass::kConvolve) v = sum;
  if constexpr (P == RowPass::kRatio) {
    V d, o;
    GuardedDenominatorLanes(d, sum);
    LoadLanes(o, observed + x);
    v = o / d;
  }
  if constexpr (P == RowPass::kUpdate) {
    LoadLanes(v, out + x);
    v = v * sum;
  }
}

template <RowPass P, int K>
LANES_INLINE void PassPixels(float* out, const float* observed, const float* const* rows, const float* kernel,
                             int64_t lo, int64_t hi, int64_t width) {
  for (int64_t x = lo; x < hi; ++x)
    out[x] = FinishPixel<P>(SumPixel<K, kTapStep<P>>(kernel, rows, x, width), out, observed, x);
}

template <RowPass P, int K, typename V>
LANES_INLINE void PassAt(V& v, const float* out, const float* observed, const float* taps, const float* const* rows,
                         int64_t x) {
  V sum;
  SumLanes<K, kTapStep<P>>(sum, taps, rows, x);
  FinishLanes<P>(v, sum, out, observed, x);
}

// Pixels [lo, hi) of a row, all of whose taps lie inside it; narrower lanes for spans shorter than V.
template <RowPass P, int K, typename V>
LANES_INLINE void PassSpan(float* out, const float* observed, const float* const* rows, const float* taps,
                           const float* kernel, int64_t lo, int64_t hi, int64_t width) {
  constexpr int64_t L = kLanes<V>;
  using Half = typename LaneTraits<V>::Half;
  if (hi - lo < L) {
    if constexpr (!std::is_void_v<Half>) {
      PassSpan<P, K, Half>(out, observed, rows, taps, kernel, lo, hi, width);
    } else {
      PassPixels<P, K>(out, observed, rows, kernel, lo, hi, width);
    }
    return;
  }
  const bool ragged = (hi - lo) % L != 0;
  V last{};
  if (ragged) PassAt<P, K>(last, out, observed, taps, rows, hi - L);
  for (int64_t x = lo; x + L <= hi; x += L) {
    V v;
    PassAt<P, K>(v, out, observed, taps, rows, x);
    StoreLanes(out + x, v);
  }
  if (ragged) StoreLanes(out + hi - L, last);
}

// A whole row. rows[j] is the row that kernel row j reads: source row y + k/2 - j for the convolution and
// the ratio, ratio row y - k/2 + j for the update.
template <RowPass P, int K, bool kFiniteTaps, typename V>
LANES_INLINE void PassRow(float* out, const float* observed, const float* const* rowsIn, const float* kernel,
                          int64_t width) {
  constexpr int64_t L = kLanes<V>;
  constexpr int64_t c = K / 2;
  const float* rows[K];
  float taps[K * K];
  for (int j = 0; j < K; ++j) rows[j] = rowsIn[j];
  for (int i = 0; i < K * K; ++i) taps[i] = kernel[i];
  if (kFiniteTaps && width >= L + c) {
    // The first and the last vector (which overlap when the row is shorter than two) are made before the
    // span in between is written.
    V first, last, sum;
    SumEdgeLanes<K, kTapStep<P>, false>(sum, taps, rows, 0);
    FinishLanes<P>(first, sum, out, observed, 0);
    SumEdgeLanes<K, kTapStep<P>, true>(sum, taps, rows, width - L);
    FinishLanes<P>(last, sum, out, observed, width - L);
    if (width > 2 * L) PassSpan<P, K, V>(out, observed, rows, taps, kernel, L, width - L, width);
    StoreLanes(out, first);
    StoreLanes(out + width - L, last);
    return;
  }
  const int64_t lo = std::min<int64_t>(c, width);
  const int64_t hi = std::max<int64_t>(width - c, lo);
  PassPixels<P, K>(out, observed, rows, kernel, 0, lo, width);
  PassSpan<P, K, V>(out, observed, rows, taps, kernel, lo, hi, width);
  PassPixels<P, K>(out, observed, rows, kernel, hi, width, width);
}

// out, observed (the ratio only), the k rows, the kernel, the width.
using PassRowFn = void (*)(float*, const float*, const float* const*, const float*, int64_t);

template <RowPass P, int K, bool kFiniteTaps>
TALVOREN_TARGET_AVX512 void PassRow16(float* out, const float* observed, const float* const* rows, const float* kernel,
                                      int64_t width) {
  PassRow<P, K, kFiniteTaps, Lanes16>(out, observed, rows, kernel, width);
}
template <RowPass P, int K, bool kFiniteTaps>
__attribute__((target("avx2"))) void PassRow8(float* out, const float* observed, const float* const* rows,
                                              const float* kernel, int64_t width) {
  PassRow<P, K, kFiniteTaps, Lanes8>(out, observed, rows, kernel, width);
}
template <RowPass P, int K, bool kFiniteTaps>
void PassRow4(float* out, const float* observed, const float* const* rows, const float* kernel, int64_t width) {
  PassRow<P, K, kFiniteTaps, Lanes4>(out, observed, rows, kernel, width);
}

struct FusedRows {
  PassRowFn convolve = nullptr;
  PassRowFn ratio = nullptr;
  PassRowFn update = nullptr;
};

// The rows of the level: 16 lanes in AVX-512 registers, 8 in AVX2 registers, 4 on the baseline.
template <RowPass P, int K, bool kFiniteTaps>
PassRowFn PassFor(VectorLevel level) {
  switch (level) {
    case VectorLevel::kAvx512:
      return PassRow16<P, K, kFiniteTaps>;
    case VectorLevel::kAvx2:
      return PassRow8<P, K, kFiniteTaps>;
    case VectorLevel::kSse4:
      break;
  }
  return PassRow4<P, K, kFiniteTaps>;
}

template <int K, bool kFiniteTaps>
FusedRows RowsFor(VectorLevel level) {
  return {PassFor<RowPass::kConvolve, K, kFiniteTaps>(level), PassFor<RowPass::kRatio, K, kFiniteTaps>(level),
          PassFor<RowPass::kUpdate, K, kFiniteTaps>(level)};
}

// The fused rows for a k x k kernel at the level in force; none for the sizes that only the tap passes serve.
FusedRows FusedRowsFor(const float* kernel, int k) {
  const VectorLevel level = ActiveVectorLevel();
  bool finite = true;
  for (int i = 0; i < k * k; ++i) finite = finite && std::isfinite(kernel[i]);
  if (k == 3) return finite ? RowsFor<3, true>(level) : RowsFor<3, false>(level);
  if (k == 5) return finite ? RowsFor<5, true>(level) : RowsFor<5, false>(level);
  return {};
}

#undef LANES_INLINE

}  // namespace

// ---------------------------------------------------------------------------------------------------------
// Convolution

int Convolve32f::Setup(const float* kernel, int kw, int kh) {
  if (kernel == nullptr) return kFilterNullPtrErr;
  if (kw < 1 || kh < 1 || kw > 4096 || kh > 4096) return kFilterMaskSizeErr;
  if (!taps_.Reserve(static_cast<int64_t>(kw) * kh)) return kFilterMemAllocErr;
  std::memcpy(taps_.data(), kernel, sizeof(float) * static_cast<size_t>(kw) * kh);
  kw_ = kw;
  kh_ = kh;
  return kFilterOk;
}

int Convolve32f::Run(const PlaneView& src, const PlaneView& dst) const {
  int status = CheckPair(src, dst);
  if (status != kFilterOk) return status;
  if (taps_.data() == nullptr) return kFilterNullPtrErr;
  const int64_t width = static_cast<int64_t>(src.width);
  const int64_t height = static_cast<int64_t>(src.height);
  const int cx = kw_ / 2, cy = kh_ / 2;
  const FusedRows fused = kw_ == kh_ ? FusedRowsFor(taps_.data(), kw_) : FusedRows{};
  const float* rows[5];
  for (int64_t y = 0; y < height; ++y) {
    float* out = Row(dst, y);
    if (fused.convolve != nullptr && y - cy >= 0 && y + cy < height) {
      for (int j = 0; j < kh_; ++j) rows[j] = Row(src, y + cy - j);
      fused.convolve(out, nullptr, rows, taps_.data(), width);
      continue;
    }
    std::fill(out, out + width, 0.0f);
    // t(x, y) = sum over j, i of K[j][i] src(x + cx - i, y + cy - j), in that order.
    for (int j = 0; j < kh_; ++j) {
      const int64_t sy = y + cy - j;
      if (sy < 0 || sy >= height) continue;
      AccumulateKernelRow(out, Row(src, sy), taps_.data() + j * kw_, kw_, cx, -1, width, 0, width);
    }
  }
  return kFilterOk;
}

// ---------------------------------------------------------------------------------------------------------
// Gaussian blur

int GaussianBlur32f::Setup(int n, float sigma, int maxWidth, int maxHeight) {
  if (n < 3 || (n & 1) == 0 || n > 4095) return kFilterMaskSizeErr;
  if (!(sigma > 0.0f) || !std::isfinite(sigma)) return kFilterBadArgErr;
  if (maxWidth < 1 || maxHeight < 1) return kFilterSizeErr;
  if (!taps_.Reserve(n)) return kFilterMemAllocErr;
  const int h = n / 2;
  double sum = 0.0;
  for (int i = -h; i <= h; ++i) sum += std::exp(-static_cast<double>(i) * i / (2.0 * sigma * sigma));
  for (int i = -h; i <= h; ++i)
    taps_.data()[i + h] = static_cast<float>(std::exp(-static_cast<double>(i) * i / (2.0 * sigma * sigma)) / sum);
  const int64_t pixels = static_cast<int64_t>(maxWidth) * maxHeight;
  if (!work_.Reserve(pixels)) return kFilterMemAllocErr;
  capacity_ = pixels;
  n_ = n;
  return kFilterOk;
}

int GaussianBlur32f::Run(const PlaneView& src, const PlaneView& dst) {
  int status = CheckPair(src, dst);
  if (status != kFilterOk) return status;
  if (n_ == 0 || work_.data() == nullptr) return kFilterNullPtrErr;
  const int64_t width = static_cast<int64_t>(src.width);
  const int64_t height = static_cast<int64_t>(src.height);
  if (width * height > capacity_) return kFilterSizeErr;
  const int h = n_ / 2;
  const float* w = taps_.data();
  float* work = work_.data();
  // Horizontal pass into the work plane (rows packed), then the vertical pass into dst.
  for (int64_t y = 0; y < height; ++y) {
    float* acc = work + y * width;
    std::fill(acc, acc + width, 0.0f);
    const float* s = Row(src, y);
    AccumulateKernelRow(acc, s, w, n_, -h, 1, width, 0, width);
  }
  for (int64_t y = 0; y < height; ++y) {
    float* out = Row(dst, y);
    std::fill(out, out + width, 0.0f);
    for (int i = 0; i < n_; ++i) {
      const int64_t sy = y + i - h;
      if (sy < 0 || sy >= height) continue;
      AccumulateRow(out, work + sy * width, w[i], width);
    }
  }
  return kFilterOk;
}

// ---------------------------------------------------------------------------------------------------------
// Bilateral filter

int BilateralSpatialWeights(float size, int radius, float* weights) {
  const int side = 2 * radius + 1;
  int nonZero = 0;
  for (int dy = -radius; dy <= radius; ++dy) {
    for (int dx = -radius; dx <= radius; ++dx) {
      const int d2 = dx * dx + dy * dy;
      float weight = 0.0f;
      if (d2 <= radius * radius) {
        const double exponent = -static_cast<double>(d2) / (2.0 * static_cast<double>(size));
        if (exponent >= -25.0) weight = static_cast<float>(std::exp(exponent));
      }
      weights[(dy + radius) * side + dx + radius] = weight;
      if (weight != 0.0f) ++nonZero;
    }
  }
  return nonZero;
}

int BilateralDisc32f::Setup(int radius, float size, float valueVariance, int maxWidth) {
  if (radius < 1 || radius > 2047) return kFilterMaskSizeErr;
  if (!(size > 0.0f) || !std::isfinite(size)) return kFilterBadArgErr;
  if (!(valueVariance > 0.0f) || !std::isfinite(valueVariance)) return kFilterBadArgErr;
  if (maxWidth < 1) return kFilterSizeErr;
  const int side = 2 * radius + 1;
  if (!spatial_.Reserve(static_cast<int64_t>(side) * side)) return kFilterMemAllocErr;
  if (!rows_.Reserve(2 * static_cast<int64_t>(maxWidth))) return kFilterMemAllocErr;
  BilateralSpatialWeights(size, radius, spatial_.data());
  // (dx, dy) and (-dx, -dy) have the same spatial weight, so a pair is non-zero together.
  pairSlot_.assign(static_cast<size_t>(side) * side, -1);
  pairSlots_ = 0;
  if (radius <= kPairedRadius) {
    for (int i = side * side / 2 + 1; i < side * side; ++i)
      if (spatial_.data()[i] != 0.0f) pairSlot_[static_cast<size_t>(i)] = pairSlots_++;
    if (!pairWeights_.Reserve(static_cast<int64_t>(pairSlots_) * (radius + 1) * maxWidth)) {
      pairSlot_.assign(pairSlot_.size(), -1);
      pairSlots_ = 0;
    }
  }
  radius_ = radius;
  valueCoefficient_ = static_cast<float>(-1.0 / (2.0 * static_cast<double>(valueVariance)));
  capacity_ = maxWidth;
  return kFilterOk;
}

int BilateralDisc32f::Run(const PlaneView& src, const PlaneView& dst) {
  int status = CheckPair(src, dst);
  if (status != kFilterOk) return status;
  if (radius_ == 0 || rows_.data() == nullptr) return kFilterNullPtrErr;
  const int64_t width = static_cast<int64_t>(src.width);
  const int64_t height = static_cast<int64_t>(src.height);
  if (width > capacity_) return kFilterSizeErr;
  const int r = radius_;
  const int side = 2 * r + 1;
  const float c = valueCoefficient_;
  float* num = rows_.data();
  float* den = num + capacity_;
  const int centre = r * side + r;
  const bool paired = pairSlots_ > 0;
  // The weights of pair slot k for the pixels of row y (written where the tap's neighbour is inside).
  auto weights = [&](int64_t y, int k) {
    return pairWeights_.data() + ((y % (r + 1)) * pairSlots_ + k) * capacity_;
  };
  for (int64_t y = 0; y < height; ++y) {
    const float* v = Row(src, y);
    for (int i = centre + 1; paired && i < side * side; ++i) {
      const int k = pairSlot_[static_cast<size_t>(i)];
      const int dx = i % side - r, dy = i / side - r;
      if (k < 0 || y + dy >= height) continue;
      const int64_t lo = std::clamp<int64_t>(-dx, 0, width);
      const int64_t hi = std::clamp<int64_t>(width - dx, lo, width);
      if (hi > lo)
        BilateralWeightRow(weights(y, k) + lo, v + lo, Row(src, y + dy) + lo + dx, spatial_.data()[i], c, hi - lo);
    }
    std::fill(num, num + width, 0.0f);
    std::fill(den, den + width, 0.0f);
    for (int dy = -r; dy <= r; ++dy) {
      const int64_t sy = y + dy;
      const bool rowInside = sy >= 0 && sy < height;
      const float* q = rowInside ? Row(src, sy) : nullptr;
      for (int dx = -r; dx <= r; ++dx) {
        const int i = (dy + r) * side + dx + r;
        const float ws = spatial_.data()[i];
        if (ws == 0.0f) continue;
        const int64_t lo = rowInside ? std::clamp<int64_t>(-dx, 0, width) : width;
        const int64_t hi = rowInside ? std::clamp<int64_t>(width - dx, lo, width) : width;
        if (!rowInside) {
          BilateralZeroTapRow(den, v, ws, c, width);
          continue;
        }
        if (lo > 0) BilateralZeroTapRow(den, v, ws, c, lo);
        if (hi > lo) {
          if (!paired || i == centre) {
            BilateralTapRow(num + lo, den + lo, v + lo, q + lo + dx, ws, c, hi - lo);
          } else if (i > centre) {
            BilateralWeightedTapRow(num + lo, den + lo, weights(y, pairSlot_[static_cast<size_t>(i)]) + lo,
                                    q + lo + dx, hi - lo);
          } else {
            // The pair seen from the neighbour (x + dx, y + dy), whose row came earlier.
            const int k = pairSlot_[static_cast<size_t>(side * side - 1 - i)];
            BilateralWeightedTapRow(num + lo, den + lo, weights(sy, k) + lo + dx, q + lo + dx, hi - lo);
          }
        }
        if (width > hi) BilateralZeroTapRow(den + hi, v + hi, ws, c, width - hi);
      }
    }
    DivideRow(Row(dst, y), num, den, width);
  }
  return kFilterOk;
}

int BilateralDisc32f::RunReference(const PlaneView& src, const PlaneView& dst) const {
  int status = CheckPair(src, dst);
  if (status != kFilterOk) return status;
  if (radius_ == 0) return kFilterNullPtrErr;
  const int64_t width = static_cast<int64_t>(src.width);
  const int64_t height = static_cast<int64_t>(src.height);
  const int r = radius_;
  const int side = 2 * r + 1;
  for (int64_t y = 0; y < height; ++y) {
    for (int64_t x = 0; x < width; ++x) {
      const float v = Row(src, y)[x];
      float num = 0.0f, den = 0.0f;
      for (int dy = -r; dy <= r; ++dy) {
        for (int dx = -r; dx <= r; ++dx) {
          const float ws = spatial_.data()[(dy + r) * side + dx + r];
          if (ws == 0.0f) continue;
          const int64_t sx = x + dx, sy = y + dy;
          const float q = (sx >= 0 && sx < width && sy >= 0 && sy < height) ? Row(src, sy)[sx] : 0.0f;
          const float d = q - v;
          const float w = ws * std::exp(valueCoefficient_ * d * d);
          num += w * q;
          den += w;
        }
      }
      Row(dst, y)[x] = num / den;
    }
  }
  return kFilterOk;
}

// ---------------------------------------------------------------------------------------------------------
// Detail blend

int HardLightDetail32f(const PlaneView& a, const PlaneView& t, float amount) {
  int status = CheckPair(a, t);
  if (status != kFilterOk) return status;
  const int64_t width = static_cast<int64_t>(a.width);
  for (uint64_t y = 0; y < a.height; ++y) HardLightRow(Row(t, y), Row(a, y), amount, width);
  return kFilterOk;
}

// ---------------------------------------------------------------------------------------------------------
// Richardson-Lucy deconvolution

int DeconvolveLR32f::Setup(const float* kernel, int kernelSize, int maxWidth, int maxHeight) {
  if (kernel == nullptr) return kFilterNullPtrErr;
  if (kernelSize < 1 || kernelSize > 4096) return kFilterMaskSizeErr;
  if (maxWidth < 1 || maxHeight < 1) return kFilterSizeErr;
  const int64_t taps = static_cast<int64_t>(kernelSize) * kernelSize;
  if (!kernel_.Reserve(taps)) return kFilterMemAllocErr;
  std::memcpy(kernel_.data(), kernel, sizeof(float) * static_cast<size_t>(taps));
  const int group = std::max(1, kRatioRingRows / kernelSize);
  if (!ratio_.Reserve(static_cast<int64_t>(group) * kernelSize * maxWidth) || !row_.Reserve(maxWidth))
    return kFilterMemAllocErr;
  size_ = kernelSize;
  groupSize_ = group;
  rowCapacity_ = maxWidth;
  return kFilterOk;
}

int DeconvolveLR32f::Run(const PlaneView& src, const PlaneView& dst, int width, int height, int iterations) {
  if (src.data == nullptr || dst.data == nullptr) return kFilterNullPtrErr;
  if (size_ == 0 || ratio_.data() == nullptr) return kFilterNullPtrErr;
  if (width < 1 || height < 1 || static_cast<uint64_t>(width) > src.width ||
      static_cast<uint64_t>(height) > src.height || static_cast<uint64_t>(width) > dst.width ||
      static_cast<uint64_t>(height) > dst.height)
    return kFilterSizeErr;
  if (width > rowCapacity_) return kFilterSizeErr;
  if (iterations < 1) return kFilterBadArgErr;
  const int k = size_;
  const int c = k / 2;      // taps before the centre
  const int a = k - 1 - c;  // taps after it
  const float* K = kernel_.data();
  float* acc = row_.data();
  // Each iteration in flight has its ring of k ratio rows.
  auto ringRow = [&](int g, int r) { return ratio_.data() + (static_cast<int64_t>(g) * k + r % k) * width; };
  const FusedRows fused = FusedRowsFor(K, k);
  const float* rows[5];
  // ratio row r = observed / (estimate convolved with the PSF); it reads estimate rows r - a .. r + c.
  auto ratioRow = [&](int g, int r) {
    if (fused.ratio != nullptr && r - a >= 0 && r + c < height) {
      for (int j = 0; j < k; ++j) rows[j] = Row(dst, r + c - j);
      fused.ratio(ringRow(g, r), Row(src, r), rows, K, width);
      return;
    }
    std::fill(acc, acc + width, 0.0f);
    for (int64_t x0 = 0; x0 < width; x0 += kChunk) {
      const int64_t x1 = std::min<int64_t>(width, x0 + kChunk);
      for (int j = 0; j < k; ++j) {
        const int sy = r + c - j;
        if (sy < 0 || sy >= height) continue;
        AccumulateKernelRow(acc, Row(dst, sy), K + j * k, k, c, -1, width, x0, x1);
      }
    }
    RatioRow(ringRow(g, r), Row(src, r), acc, width);
  };
  // Estimate row y is multiplied by the ratio rows y - c .. y + a correlated with the PSF.
  auto updateRow = [&](int g, int y) {
    if (fused.update != nullptr && y - c >= 0 && y + a < height) {
      for (int j = 0; j < k; ++j) rows[j] = ringRow(g, y - c + j);
      fused.update(Row(dst, y), nullptr, rows, K, width);
      return;
    }
    std::fill(acc, acc + width, 0.0f);
    for (int64_t x0 = 0; x0 < width; x0 += kChunk) {
      const int64_t x1 = std::min<int64_t>(width, x0 + kChunk);
      for (int j = 0; j < k; ++j) {
        const int sy = y - c + j;
        if (sy < 0 || sy >= height) continue;
        AccumulateKernelRow(acc, ringRow(g, sy), K + j * k, k, -c, 1, width, x0, x1);
      }
    }
    MultiplyRow(Row(dst, y), acc, width);
  };
  // The estimate lives in dst and starts from the observed values; a row is copied just before the first
  // ratio row that reads it.
  int copied = 0;
  auto copyThrough = [&](int last) {
    for (const int end = std::min(last + 1, height); copied < end; ++copied)
      std::memcpy(Row(dst, copied), Row(src, copied), sizeof(float) * width);
  };
  // The ratio rows that update estimate row y read estimate rows from y on only, so an iteration's ratio
  // runs just a rows ahead of its update and the estimate is updated in place. The next iteration's ratio
  // row r reads estimate rows up to r + c, which that update reaches k - 1 rows after its ratio row r: so
  // the iterations of a group sweep the rows together, each k - 1 rows behind the one before, while the
  // rows they share are still in the cache. Every row sees the same values, in the same order, as when
  // the iterations run one after the other.
  const int lag = k - 1;
  for (int done = 0; done < iterations; done += groupSize_) {
    const int n = std::min(groupSize_, iterations - done);
    const int last = height - 1 + a + (n - 1) * lag;
    for (int step = 0; step <= last; ++step) {
      if (done == 0) copyThrough(step + c);
      for (int g = 0; g < n; ++g) {
        const int r = step - g * lag;  // the ratio row that this step makes
        const int y = r - a;           // and the estimate row that it then updates
        if (r < 0) break;
        if (y >= height) continue;
        if (r < height) ratioRow(g, r);
        if (y >= 0) updateRow(g, y);
      }
    }
  }
  return kFilterOk;
}

// ---------------------------------------------------------------------------------------------------------
// Adaptive Wiener filter

namespace {

typedef double WienerLanes __attribute__((vector_size(64)));
typedef float WienerFloatLanes __attribute__((vector_size(32)));
constexpr int64_t kWienerLanes = 8;

// Column sums of one output row's windows: for the columns of the area-relative rows y0 .. y0 + mh - 1
// starting at rows[0 .. mh - 1], the sum and the sum of squares (in double, so that the variance keeps its
// digits). Each sum starts as 0 + the first row's value and adds the rows in order; eight columns at a time
// in vector lanes, each kept in registers over all the rows. MH is the row count when it is fixed at
// compile time (the loop over the rows unrolled), 0 when it comes at run time.
template <int MH>
KERNEL_BODY void ColumnRowsOf(double* sums, double* squares, const float* const* rows, int mhAtRunTime, int64_t count) {
  const int mh = MH > 0 ? MH : mhAtRunTime;
  int64_t i = 0;
  for (; i + kWienerLanes <= count; i += kWienerLanes) {
    WienerFloatLanes f;
    std::memcpy(&f, rows[0] + i, sizeof f);
    WienerLanes v = __builtin_convertvector(f, WienerLanes);
    WienerLanes s = 0.0 + v, q = 0.0 + v * v;
    for (int j = 1; j < mh; ++j) {
      std::memcpy(&f, rows[j] + i, sizeof f);
      v = __builtin_convertvector(f, WienerLanes);
      s += v;
      q += v * v;
    }
    std::memcpy(sums + i, &s, sizeof s);
    std::memcpy(squares + i, &q, sizeof q);
  }
  for (; i < count; ++i) {
    double v = rows[0][i];
    double s = 0.0 + v, q = 0.0 + v * v;
    for (int j = 1; j < mh; ++j) {
      v = rows[j][i];
      s += v;
      q += v * v;
    }
    sums[i] = s;
    squares[i] = q;
  }
}

KERNEL_BODY void WienerColumnRowsBody(double* sums, double* squares, const float* const* rows, int mh, int64_t count) {
  // The windows of the luminance stages (2 x 2) and of the smaller colour radii (3 x 3).
  if (mh == 2) {
    ColumnRowsOf<2>(sums, squares, rows, mh, count);
  } else if (mh == 3) {
    ColumnRowsOf<3>(sums, squares, rows, mh, count);
  } else {
    ColumnRowsOf<0>(sums, squares, rows, mh, count);
  }
}
void WienerColumnRows(double* sums, double* squares, const float* const* rows, int mh, int64_t count) {
  AtVectorLevel<WienerColumnRowsBody>(sums, squares, rows, mh, count);
}

// Adds one more row to column sums (windows of more rows than one WienerColumnRows call takes).
KERNEL_BODY void WienerAddRowBody(double* sums, double* squares, const float* s, int64_t count) {
  for (int64_t i = 0; i < count; ++i) {
    const double v = s[i];
    sums[i] += v;
    squares[i] += v * v;
  }
}
void WienerAddRow(double* sums, double* squares, const float* s, int64_t count) {
  AtVectorLevel<WienerAddRowBody>(sums, squares, s, count);
}

// The windows' means and variances from the column sums: each window adds its mw columns in order from
// 0 + the first, then divides by the pixel count. Dividing by a power of two is multiplying by its exact
// reciprocal (both round the same exact value), and a multiplication is far quicker. Eight windows at a time
// in vector lanes, kept in registers over the columns. MW as MH above.
template <int MW>
KERNEL_BODY void WindowRowOf(double* mean, double* variance, const double* sums, const double* squares, int mwAtRunTime,
                             double count, int64_t width) {
  const int mw = MW > 0 ? MW : mwAtRunTime;
  // count is mw x mh, a whole number; the reciprocal of a power of two is exact.
  const int64_t pixels = static_cast<int64_t>(count);
  const bool power = (pixels & (pixels - 1)) == 0;
  const double reciprocal = 1.0 / count;
  // The sums of one window or of the lanes into their mean and variance.
  auto divide = [&](auto& m, auto& v) {
    if (power) {
      m = m * reciprocal;
      v = v * reciprocal - m * m;
    } else {
      m = m / count;
      v = v / count - m * m;
    }
  };
  int64_t x = 0;
  for (; x + kWienerLanes <= width; x += kWienerLanes) {
    WienerLanes a, b;
    std::memcpy(&a, sums + x, sizeof a);
    std::memcpy(&b, squares + x, sizeof b);
    WienerLanes m = 0.0 + a, v = 0.0 + b;
    for (int i = 1; i < mw; ++i) {
      std::memcpy(&a, sums + x + i, sizeof a);
      std::memcpy(&b, squares + x + i, sizeof b);
      m += a;
      v += b;
    }
    divide(m, v);
    std::memcpy(mean + x, &m, sizeof m);
    std::memcpy(variance + x, &v, sizeof v);
  }
  for (; x < width; ++x) {
    double m = 0.0 + sums[x], v = 0.0 + squares[x];
    for (int i = 1; i < mw; ++i) {
      m += sums[x + i];
      v += squares[x + i];
    }
    divide(m, v);
    mean[x] = m;
    variance[x] = v;
  }
}

KERNEL_BODY void WienerWindowRowBody(double* mean, double* variance, const double* sums, const double* squares, int mw,
                                     double count, int64_t width) {
  if (mw == 2) {
    WindowRowOf<2>(mean, variance, sums, squares, mw, count, width);
  } else if (mw == 3) {
    WindowRowOf<3>(mean, variance, sums, squares, mw, count, width);
  } else {
    WindowRowOf<0>(mean, variance, sums, squares, mw, count, width);
  }
}
void WienerWindowRow(double* mean, double* variance, const double* sums, const double* squares, int mw, double count,
                     int64_t width) {
  AtVectorLevel<WienerWindowRowBody>(mean, variance, sums, squares, mw, count, width);
}

KERNEL_BODY void WienerOutputRowBody(float* out, const float* s, const double* mean, const double* variance, double nu,
                                     int64_t width) {
  for (int64_t x = 0; x < width; ++x) {
    const double v = std::max(variance[x], nu);
    out[x] = static_cast<float>(mean[x] + (v - nu) / v * (static_cast<double>(s[x]) - mean[x]));
  }
}
void WienerOutputRow(float* out, const float* s, const double* mean, const double* variance, double nu, int64_t width) {
  AtVectorLevel<WienerOutputRowBody>(out, s, mean, variance, nu, width);
}

// Sixteen lanes, each making std::min's and std::max's choices over its share of the row: a NaN is never
// taken (unless the start is one, which then stays), so the extremes are those of one value at a time. Of
// two zeros a lane may keep the other sign, which the range (hi - lo) cannot tell.
KERNEL_BODY void RangeRowBody(float* lo, float* hi, const float* s, int64_t count) {
  constexpr int kLanes = 16;
  typedef float Lanes __attribute__((vector_size(4 * kLanes)));
  float a = *lo, b = *hi;
  int64_t i = 0;
  if (count >= kLanes) {
    Lanes la, lb;
    for (int k = 0; k < kLanes; ++k) {
      la[k] = a;
      lb[k] = b;
    }
    for (; i + kLanes <= count; i += kLanes) {
      Lanes x;
      std::memcpy(&x, s + i, sizeof x);
      la = x < la ? x : la;
      lb = lb < x ? x : lb;
    }
    for (int k = 0; k < kLanes; ++k) {
      a = std::min(a, la[k]);
      b = std::max(b, lb[k]);
    }
  }
  for (; i < count; ++i) {
    a = std::min(a, s[i]);
    b = std::max(b, s[i]);
  }
  *lo = a;
  *hi = b;
}
void RangeRow(float* lo, float* hi, const float* s, int64_t count) { AtVectorLevel<RangeRowBody>(lo, hi, s, count); }

// The work buffer: column sums and squares (width + mw - 1 each), window means and variances (width each).
// A row's statistics are taken a block of columns at a time, in its first part.
int64_t WienerBufferDoubles(int64_t width, int mw) { return 2 * (width + mw - 1) + 2 * width; }

// The means and variances of windows [x, x + count) of area row y, from column sums and squares of count +
// mw - 1 columns. A window's sums are those of the whole row's pass: they depend only on its own columns.
void WienerWindowStats(const PlaneView& src, int mw, int mh, int ax, int ay, int64_t y, int64_t x, int64_t count,
                       double* sums, double* squares, double* mean, double* variance) {
  const int64_t x0 = ax - mw + 1 + x, y0 = ay - mh + 1;
  const int64_t columns = count + mw - 1;
  // The rows of the windows, in groups that fit the kernel's list.
  constexpr int kRowsAtOnce = 16;
  const float* rows[kRowsAtOnce];
  for (int j0 = 0; j0 < mh; j0 += kRowsAtOnce) {
    const int n = std::min(kRowsAtOnce, mh - j0);
    for (int j = 0; j < n; ++j) rows[j] = Row(src, y + y0 + j0 + j) + x0;
    if (j0 == 0) {
      WienerColumnRows(sums, squares, rows, n, columns);
    } else {
      for (int j = 0; j < n; ++j) WienerAddRow(sums, squares, rows[j], columns);
    }
  }
  WienerWindowRow(mean, variance, sums, squares, mw, static_cast<double>(mw) * mh, count);
}

// The block's place in the work buffer: sums, squares, means, variances.
struct WienerBlockBuffer {
  WienerBlockBuffer(void* buffer, int mw, int64_t count)
      : sums(static_cast<double*>(buffer)),
        squares(sums + count + mw - 1),
        mean(squares + count + mw - 1),
        variance(mean + count) {}
  double* sums;
  double* squares;
  double* mean;
  double* variance;
};

}  // namespace

int WienerFilterBufferSize(int width, int height, int mw, int mh, int* bytes) {
  if (bytes == nullptr) return kFilterNullPtrErr;
  if (width < 1 || height < 1) return kFilterSizeErr;
  if (mw < 1 || mh < 1 || mw > 4096 || mh > 4096) return kFilterMaskSizeErr;
  const int64_t size = WienerBufferDoubles(width, mw) * static_cast<int64_t>(sizeof(double));
  if (size > std::numeric_limits<int>::max()) return kFilterSizeErr;
  *bytes = static_cast<int>(size);
  return kFilterOk;
}

int WienerCheckArguments32f(const PlaneView& src, const PlaneView& dst, int mw, int mh, int ax, int ay,
                            const float* noise, const void* buffer) {
  int status = CheckPair(src, dst);
  if (status != kFilterOk) return status;
  if (noise == nullptr || buffer == nullptr) return kFilterNullPtrErr;
  if (mw < 1 || mh < 1 || mw > 4096 || mh > 4096) return kFilterMaskSizeErr;
  if (ax < 0 || ax >= mw || ay < 0 || ay >= mh) return kFilterMaskSizeErr;
  if (!(*noise >= 0.0f && *noise < 1.0f)) return kFilterNoiseRangeErr;
  return kFilterOk;
}

void WienerReadRows(int64_t height, int mh, int ay, int64_t* first, int64_t* end) {
  *first = ay - mh + 1;
  *end = *first + height + mh - 1;
}

void WienerRangeRows32f(const PlaneView& src, int mw, int ax, int64_t first, int64_t end, float* lo, float* hi) {
  const int64_t x0 = ax - mw + 1;
  const int64_t columns = static_cast<int64_t>(src.width) + mw - 1;
  for (int64_t y = first; y < end; ++y) RangeRow(lo, hi, Row(src, y) + x0, columns);
}

const double* WienerWindowBlock32f(const PlaneView& src, int mw, int mh, int ax, int ay, int64_t y, int64_t x,
                                   int64_t count, void* buffer) {
  const WienerBlockBuffer b(buffer, mw, count);
  WienerWindowStats(src, mw, mh, ax, ay, y, x, count, b.sums, b.squares, b.mean, b.variance);
  return b.variance;
}

void WienerVarianceRow32f(const PlaneView& src, int mw, int mh, int ax, int ay, int64_t y, void* buffer,
                          double* variances) {
  const int64_t width = static_cast<int64_t>(src.width);
  for (int64_t x = 0; x < width; x += kWienerBlockColumns) {
    const int64_t count = std::min(kWienerBlockColumns, width - x);
    const WienerBlockBuffer b(buffer, mw, count);
    WienerWindowStats(src, mw, mh, ax, ay, y, x, count, b.sums, b.squares, b.mean, variances + x);
  }
}

void WienerAddVariances(const double* variances, int64_t width, double* total) {
  double t = *total;
  for (int64_t x = 0; x < width; ++x) t += variances[x];
  *total = t;
}

float WienerNoiseFromTotal(double total, int64_t width, int64_t height, double range) {
  return static_cast<float>(total / (static_cast<double>(width) * height) / (range * range));
}

bool WienerCopiesArea(double nu, int mw, int mh) {
  return nu * (static_cast<double>(mw) * mh) < 1.0 / 8388608.0;
}

void WienerOutputRow32f(float* out, const float* s, const double* mean, const double* variance, double nu,
                        int64_t width) {
  WienerOutputRow(out, s, mean, variance, nu, width);
}

void WienerOutputRows32f(const PlaneView& src, const PlaneView& dst, int mw, int mh, int ax, int ay, double nu,
                         int64_t first, int64_t end, void* buffer) {
  const int64_t width = static_cast<int64_t>(src.width);
  for (int64_t y = first; y < end; ++y) {
    for (int64_t x = 0; x < width; x += kWienerBlockColumns) {
      const int64_t count = std::min(kWienerBlockColumns, width - x);
      const double* variance = WienerWindowBlock32f(src, mw, mh, ax, ay, y, x, count, buffer);
      WienerOutputRow(Row(dst, y) + x, Row(src, y) + x, variance - count, variance, nu, count);
    }
  }
}

int WienerFilter32f(const PlaneView& src, const PlaneView& dst, int mw, int mh, int ax, int ay, float* noise,
                    void* buffer) {
  const int status = WienerCheckArguments32f(src, dst, mw, mh, ax, ay, noise, buffer);
  if (status != kFilterOk) return status;
  const int64_t width = static_cast<int64_t>(src.width);
  const int64_t height = static_cast<int64_t>(src.height);
  int64_t readFirst = 0, readEnd = 0;
  WienerReadRows(height, mh, ay, &readFirst, &readEnd);
  float lo = std::numeric_limits<float>::infinity(), hi = -lo;
  WienerRangeRows32f(src, mw, ax, readFirst, readEnd, &lo, &hi);
  const double range = static_cast<double>(hi) - static_cast<double>(lo);
  auto copyArea = [&]() {
    for (int64_t y = 0; y < height; ++y) std::memcpy(Row(dst, y), Row(src, y), sizeof(float) * width);
  };
  if (!(range > 0.0)) {
    // One value throughout: nothing to filter, and an estimate would divide by a range of 0. The estimate
    // left behind is 0; a given noise stays.
    copyArea();
    return kFilterOk;
  }
  if (*noise == 0.0f) {
    // Block by block along each row: the additions of a whole row in the same order.
    double total = 0.0;
    for (int64_t y = 0; y < height; ++y) {
      for (int64_t x = 0; x < width; x += kWienerBlockColumns) {
        const int64_t count = std::min(kWienerBlockColumns, width - x);
        WienerAddVariances(WienerWindowBlock32f(src, mw, mh, ax, ay, y, x, count, buffer), count, &total);
      }
    }
    *noise = WienerNoiseFromTotal(total, width, height, range);
  }
  const double nu = static_cast<double>(*noise) * range * range;
  if (WienerCopiesArea(nu, mw, mh)) {
    copyArea();
    return kFilterOk;
  }
  WienerOutputRows32f(src, dst, mw, mh, ax, ay, nu, 0, height, buffer);
  return kFilterOk;
}

// ---------------------------------------------------------------------------------------------------------
// Plane arithmetic

int MultiplyConst32f(const PlaneView& src, float c, const PlaneView& dst) {
  int status = CheckPair(src, dst);
  if (status != kFilterOk) return status;
  for (uint64_t y = 0; y < src.height; ++y) {
    const float* s = Row(src, y);
    float* d = Row(dst, y);
    for (uint64_t x = 0; x < src.width; ++x) d[x] = c * s[x];
  }
  return kFilterOk;
}

int AddInPlace32f(const PlaneView& src, const PlaneView& dst) {
  int status = CheckPair(src, dst);
  if (status != kFilterOk) return status;
  for (uint64_t y = 0; y < src.height; ++y) {
    const float* s = Row(src, y);
    float* d = Row(dst, y);
    for (uint64_t x = 0; x < src.width; ++x) d[x] = s[x] + d[x];
  }
  return kFilterOk;
}

int BlendInPlace32f(const PlaneView& src, float alpha, const PlaneView& dst) {
  int status = CheckPair(src, dst);
  if (status != kFilterOk) return status;
  const float beta = 1.0f - alpha;
  for (uint64_t y = 0; y < src.height; ++y) {
    const float* s = Row(src, y);
    float* d = Row(dst, y);
    for (uint64_t x = 0; x < src.width; ++x) {
      const float a = alpha * s[x];
      const float b = beta * d[x];
      d[x] = a + b;
    }
  }
  return kFilterOk;
}

int Copy32f(const PlaneView& src, const PlaneView& dst) {
  int status = CheckPair(src, dst);
  if (status != kFilterOk) return status;
  for (uint64_t y = 0; y < src.height; ++y) std::memcpy(Row(dst, y), Row(src, y), sizeof(float) * src.width);
  return kFilterOk;
}
