#include "process/LuminanceNoise.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "platform/ParallelFor.h"
#include "platform/Processors.h"
#include "platform/VectorVariants.h"
#include "process/ContextPlanes.h"
#include "process/TiledFilters.h"
#include "process/WienerFilters.h"
#include "raw/RawImageContext.h"

namespace {

// The single-precision value nearest 1/16383.
constexpr float kLineEpsilon = 6.1038882e-05f;

// The pixel's arithmetic, written once for single floats and for vectors (GCC vector types of 4 and 16
// lanes): every lane does the operations of the single pixel in the same order, so the vector rows give the
// same bits. Min and Max are std::min and std::max lane by lane: the same comparison, the same operand kept.
typedef float Float4 __attribute__((vector_size(16)));
typedef int32_t Int4 __attribute__((vector_size(16)));
typedef float Float16 __attribute__((vector_size(64)));
typedef int32_t Int16 __attribute__((vector_size(64)));
// Always inlined, so that the variant of each vector level builds them for its own instruction set.
#define VECTOR_INLINE __attribute__((always_inline)) inline

VECTOR_INLINE float Abs(float v) { return std::fabs(v); }
VECTOR_INLINE Float4 Abs(Float4 v) { return reinterpret_cast<Float4>(reinterpret_cast<Int4>(v) & 0x7FFFFFFF); }
VECTOR_INLINE Float16 Abs(Float16 v) { return reinterpret_cast<Float16>(reinterpret_cast<Int16>(v) & 0x7FFFFFFF); }

template <typename V>
VECTOR_INLINE V Min(V a, V b) {
  return b < a ? b : a;
}
template <typename V>
VECTOR_INLINE V Max(V a, V b) {
  return a < b ? b : a;
}

template <typename V>
VECTOR_INLINE V MiddleThreeSum(V a, V b, V c, V d, V e) {
  const V lo = Min(Min(Min(a, b), Min(c, d)), e);
  const V hi = Max(Max(Max(a, b), Max(c, d)), e);
  return a + b + c + d + e - lo - hi;
}

template <typename V>
VECTOR_INLINE V SmoothPixel(V c, V n, V s, V wv, V e, V nw, V ne, V sw, V se, V amount, V epsilon, V zero) {
  const V p = MiddleThreeSum(n, wv, c, e, s);
  const V q = MiddleThreeSum(nw, ne, c, sw, se);
  const V ref = (c * 4.0f + p * (2.0f / 3.0f) + q * (1.0f / 3.0f)) / 7.0f;
  const V m[4] = {(nw + se) * 0.5f, (n + s) * 0.5f, (ne + sw) * 0.5f, (wv + e) * 0.5f};
  V num = zero;
  V den = zero;
  for (const V& mk : m) {
    const V wk = 1.0f / (Abs(mk - ref) + epsilon);
    num += wk * mk;
    den += wk;
  }
  const V wc = 1.0f / (Abs(c - ref) + epsilon);
  num += wc * c;
  den += wc;
  const V mean = num / den;
  return Max(zero, c + amount * (mean - c));
}

template <typename V>
VECTOR_INLINE V Load(const float* p) {
  V v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

// Columns from x on, a vector of V at a time while all their neighbours lie inside the row; returns the
// first column left.
template <typename V>
VECTOR_INLINE int64_t SmoothLanes(const float* up, const float* mid, const float* down, float* out, int64_t x,
                           int64_t width, float amount) {
  constexpr int64_t kLanes = sizeof(V) / sizeof(float);
  V a, eps;
  for (int64_t i = 0; i < kLanes; ++i) {
    a[i] = amount;
    eps[i] = kLineEpsilon;
  }
  const V zero = {};
  for (; x + kLanes <= width - 1; x += kLanes) {
    const V v = SmoothPixel(Load<V>(mid + x), Load<V>(up + x), Load<V>(down + x), Load<V>(mid + x - 1),
                            Load<V>(mid + x + 1), Load<V>(up + x - 1), Load<V>(up + x + 1), Load<V>(down + x - 1),
                            Load<V>(down + x + 1), a, eps, zero);
    std::memcpy(out + x, &v, sizeof v);
  }
  return x;
}

// Columns from 1 while all their neighbours lie inside the row: sixteen at a time, then four; returns the
// first column left.
VECTOR_INLINE int64_t SmoothInteriorLanes(const float* up, const float* mid, const float* down, float* out,
                                          int64_t width, float amount) {
  const int64_t x = SmoothLanes<Float16>(up, mid, down, out, 1, width, amount);
  return SmoothLanes<Float4>(up, mid, down, out, x, width, amount);
}

void SmoothRow(const PlaneView& src, const PlaneView& dst, int64_t y, float amount) {
  const int64_t w = static_cast<int64_t>(src.width);
  const int64_t h = static_cast<int64_t>(src.height);
  const float* up = PlaneRow<float>(src, static_cast<uint64_t>(y > 0 ? y - 1 : 0));
  const float* mid = PlaneRow<float>(src, static_cast<uint64_t>(y));
  const float* down = PlaneRow<float>(src, static_cast<uint64_t>(y + 1 < h ? y + 1 : h - 1));
  float* out = PlaneRow<float>(dst, static_cast<uint64_t>(y));
  auto pixel = [&](int64_t x) {
    const int64_t l = x > 0 ? x - 1 : 0;
    const int64_t r = x + 1 < w ? x + 1 : w - 1;
    out[x] = SmoothPixel(mid[x], up[x], down[x], mid[l], mid[r], up[l], up[r], down[l], down[r], amount,
                         kLineEpsilon, 0.0f);
  };
  int64_t x = 0;
  if (w > 5) {
    pixel(0);
    x = AtVectorLevel<SmoothInteriorLanes>(up, mid, down, out, w, amount);
  }
  for (; x < w; ++x) pixel(x);
}

}  // namespace

int DirectionalSmooth3x3(const PlaneView& source, const PlaneView& destination, float strength) {
  if (source.data == nullptr || destination.data == nullptr || source.width == 0 || source.height == 0) return 0;
  const int threads = StageThreadCount();
  const int64_t h = static_cast<int64_t>(source.height);
  const float amount = std::min(strength, 1.0f);
  // One band per thread, the last one taking the rows that do not divide evenly.
  const int64_t rows = h / threads;
  const bool allStarted = ParallelFor(threads, threads, [&](int64_t band, int) {
    const int64_t first = band * rows;
    const int64_t end = band + 1 < threads ? first + rows : h;
    for (int64_t y = first; y < end; ++y) SmoothRow(source, destination, y, amount);
  });
  return allStarted ? 0 : -1;
}

float LuminanceStage1Smoothing(float strength) { return 0.14545456f * strength + 0.15f; }

int LuminanceStage1BilateralSize(float strength) {
  int k = std::max(3, static_cast<int>(2.0f * strength) + 1);
  if (k % 2 == 0) ++k;
  return std::min(k, 7);
}

int ReduceLuminanceNoiseStage1(RawImageContext* context, int iso, float strength) {
  if (!(strength > 0.0f)) return 0;
  if (context == nullptr || context->mFloatPlanes[0] == nullptr || context->mFloatPlanes[3] == nullptr ||
      context->mFloatPlanes[4] == nullptr) {
    return -1;
  }
  const float s = strength;
  const float t = LuminanceStage1Smoothing(s);
  const int k = LuminanceStage1BilateralSize(s);
  auto plane = [context](int i) { return ContextFloatPlane(*context, i); };

  // A smoothing that could not run leaves its destination unwritten, so its failure ends the stage.
  if (iso >= 10000) {
    if (DirectionalSmooth3x3(plane(0), plane(3), t) != 0) return -1;
    GaussianBlurPlaneTiled(plane(3), plane(0), 3, t + 0.15f);
    const int wiener = WienerDenoisePlane(plane(0), plane(3), plane(4), 0.0f, 1.0f, 0.25f);
    if (wiener != 0) return wiener;
    const int bilateral = BilateralFilterPlaneTiled(plane(0), plane(3), static_cast<float>(k), s * 1.5259022e-05f);
    ExchangeFloatPlanes(context, 0, 3);
    return bilateral;
  }
  const float blend = std::min(3.0f * t, 1.0f);
  const float noiseScale = std::min(t / 2.0f, 1.0f);
  if (t > 0.33f) {
    if (DirectionalSmooth3x3(plane(0), plane(3), t) != 0) return -1;
    GaussianBlurPlaneTiled(plane(3), plane(0), 3, t);
    const int wiener = WienerDenoisePlane(plane(0), plane(3), plane(4), 0.0f, blend, noiseScale);
    if (wiener != 0) return wiener;
    const int bilateral = BilateralFilterPlaneTiled(plane(0), plane(3), static_cast<float>(k), s * 3.8147555e-06f);
    ExchangeFloatPlanes(context, 0, 3);
    return bilateral;
  }
  if (DirectionalSmooth3x3(plane(0), plane(3), t) != 0) return -1;
  const int wiener = WienerDenoisePlane(plane(3), plane(0), plane(4), 0.0f, blend, noiseScale);
  if (wiener != 0) return wiener;
  return BilateralFilterPlaneTiled(plane(3), plane(0), static_cast<float>(k), s * 3.8147555e-06f);
}
