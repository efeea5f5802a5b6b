#include "dngkit/dng_resample.h"

#include <xmmintrin.h>

#include <algorithm>
#include <cmath>
#include <vector>

#include "dngkit/dng_exceptions.h"
#include "dngkit/dng_safe_arithmetic.h"

dng_resample_function::~dng_resample_function() = default;

real64 dng_resample_bicubic::Extent() const { return 2.0; }

real64 dng_resample_bicubic::Evaluate(real64 x) const {
  const real64 a = -0.5;
  x = std::fabs(x);
  if (x >= 2.0) return 0.0;
  if (x >= 1.0) return ((a * x - 5.0 * a) * x + 8.0 * a) * x - 4.0 * a;
  return ((a + 2.0) * x - (a + 3.0)) * x * x + 1.0;
}

const dng_resample_function& dng_resample_bicubic::Get() {
  static const dng_resample_bicubic kernel;
  return kernel;
}

dng_resample_weights_2d::dng_resample_weights_2d() = default;
dng_resample_weights_2d::~dng_resample_weights_2d() = default;

void dng_resample_weights_2d::Initialize(const dng_resample_function& kernel, dng_memory_allocator& allocator) {
  const real64 extent = kernel.Extent();
  if (!(extent > 0.0) || extent > 64.0) ThrowProgramError("Invalid resampling kernel extent");
  fRadius = static_cast<uint32>(std::ceil(extent));
  if (fRadius < 1) fRadius = 1;
  fWidth = 2 * fRadius;
  const uint32 perPhase = fWidth * fWidth;
  const uint32 count = SafeUint32Mult(kResampleSubsampleCount2D * kResampleSubsampleCount2D, perPhase);
  fWeights.reset(allocator.Allocate(SafeUint32Mult(count, sizeof(real32))));
  real32* out = fWeights->Buffer_real32();

  // The 1-D kernel values of every phase.
  std::vector<real64> taps(static_cast<size_t>(kResampleSubsampleCount2D) * fWidth);
  for (uint32 phase = 0; phase < kResampleSubsampleCount2D; ++phase) {
    const real64 fract = static_cast<real64>(phase) / kResampleSubsampleCount2D;
    for (uint32 i = 0; i < fWidth; ++i) {
      const real64 offset = static_cast<real64>(i) + 1.0 - static_cast<real64>(fRadius) - fract;
      taps[phase * fWidth + i] = kernel.Evaluate(offset);
    }
  }

  std::vector<real64> w(perPhase);
  for (uint32 fv = 0; fv < kResampleSubsampleCount2D; ++fv)
    for (uint32 fh = 0; fh < kResampleSubsampleCount2D; ++fh) {
      real64 sum = 0.0;
      for (uint32 i = 0; i < fWidth; ++i)
        for (uint32 j = 0; j < fWidth; ++j) {
          w[i * fWidth + j] = taps[fv * fWidth + i] * taps[fh * fWidth + j];
          sum += w[i * fWidth + j];
        }
      if (!(std::fabs(sum) > 1.0e-12)) ThrowProgramError("Resampling kernel weights sum to zero");
      real32* phase = out + (fv * kResampleSubsampleCount2D + fh) * perPhase;
      real64 stored = 0.0;
      uint32 largest = 0;
      for (uint32 k = 0; k < perPhase; ++k) {
        phase[k] = static_cast<real32>(w[k] / sum);
        stored += phase[k];
        if (std::fabs(phase[k]) > std::fabs(phase[largest])) largest = k;
      }
      // The rounding left over by the conversion to floats goes to the largest weight.
      phase[largest] = static_cast<real32>(phase[largest] + (1.0 - stored));
    }
}

namespace {

// Adds taps [from, to) of one output pixel to its sums (three planes in the lanes of one vector).
inline __m128 AddTaps(__m128 sum, const real32* in, int32 pixel, const real32* w, uint32 from, uint32 to) {
  const real32* px = in + (static_cast<size_t>(pixel) + from) * 3;
  for (uint32 t = from; t < to; ++t, px += 3) sum = _mm_add_ps(sum, _mm_mul_ps(_mm_set1_ps(w[t]), _mm_loadu_ps(px)));
  return sum;
}

}  // namespace

void ResampleRowRgb(const real32* in, real32* out, uint32 cols, const int32* first, int32 origin,
                    const uint32* count, const uint32* offset, const real32* weights) {
  // Each pixel's sum is one chain of dependent additions; four pixels side by side keep four chains in
  // flight. Their common taps go in turns, then each adds the rest of its own in order. The stores go in
  // the order of the pixels: each one's fourth lane lands on the next pixel's first sample, written next.
  uint32 c = 0;
  for (; c + 4 <= cols; c += 4) {
    const real32* w0 = weights + offset[c];
    const real32* w1 = weights + offset[c + 1];
    const real32* w2 = weights + offset[c + 2];
    const real32* w3 = weights + offset[c + 3];
    const real32* p0 = in + static_cast<size_t>(first[c] - origin) * 3;
    const real32* p1 = in + static_cast<size_t>(first[c + 1] - origin) * 3;
    const real32* p2 = in + static_cast<size_t>(first[c + 2] - origin) * 3;
    const real32* p3 = in + static_cast<size_t>(first[c + 3] - origin) * 3;
    const uint32 common = std::min(std::min(count[c], count[c + 1]), std::min(count[c + 2], count[c + 3]));
    __m128 s0 = _mm_setzero_ps(), s1 = _mm_setzero_ps(), s2 = _mm_setzero_ps(), s3 = _mm_setzero_ps();
    for (uint32 t = 0; t < common; ++t) {
      s0 = _mm_add_ps(s0, _mm_mul_ps(_mm_set1_ps(w0[t]), _mm_loadu_ps(p0 + 3 * t)));
      s1 = _mm_add_ps(s1, _mm_mul_ps(_mm_set1_ps(w1[t]), _mm_loadu_ps(p1 + 3 * t)));
      s2 = _mm_add_ps(s2, _mm_mul_ps(_mm_set1_ps(w2[t]), _mm_loadu_ps(p2 + 3 * t)));
      s3 = _mm_add_ps(s3, _mm_mul_ps(_mm_set1_ps(w3[t]), _mm_loadu_ps(p3 + 3 * t)));
    }
    _mm_storeu_ps(out + c * 3, AddTaps(s0, in, first[c] - origin, w0, common, count[c]));
    _mm_storeu_ps(out + (c + 1) * 3, AddTaps(s1, in, first[c + 1] - origin, w1, common, count[c + 1]));
    _mm_storeu_ps(out + (c + 2) * 3, AddTaps(s2, in, first[c + 2] - origin, w2, common, count[c + 2]));
    _mm_storeu_ps(out + (c + 3) * 3, AddTaps(s3, in, first[c + 3] - origin, w3, common, count[c + 3]));
  }
  for (; c < cols; ++c)
    _mm_storeu_ps(out + c * 3, AddTaps(_mm_setzero_ps(), in, first[c] - origin, weights + offset[c], 0, count[c]));
}

void ResampleRows(const real32* in, size_t rowStep, const real32* weights, uint32 taps, real32* out, size_t count) {
  // Eight vectors of sums stay in registers over all the taps (instead of a pass over the whole row per
  // tap); every sum still adds its products in the order of the taps.
  constexpr size_t kBlock = 32;
  size_t i = 0;
  for (; i + kBlock <= count; i += kBlock) {
    __m128 sum[kBlock / 4];
#pragma GCC unroll 8
    for (size_t k = 0; k < kBlock / 4; ++k) sum[k] = _mm_setzero_ps();
    const real32* row = in + i;
    for (uint32 t = 0; t < taps; ++t, row += rowStep) {
      const __m128 w = _mm_set1_ps(weights[t]);
#pragma GCC unroll 8
      for (size_t k = 0; k < kBlock / 4; ++k) sum[k] = _mm_add_ps(sum[k], _mm_mul_ps(w, _mm_loadu_ps(row + 4 * k)));
    }
#pragma GCC unroll 8
    for (size_t k = 0; k < kBlock / 4; ++k) _mm_storeu_ps(out + i + 4 * k, sum[k]);
  }
  for (; i + 4 <= count; i += 4) {
    __m128 sum = _mm_setzero_ps();
    const real32* row = in + i;
    for (uint32 t = 0; t < taps; ++t, row += rowStep) sum = _mm_add_ps(sum, _mm_mul_ps(_mm_set1_ps(weights[t]), _mm_loadu_ps(row)));
    _mm_storeu_ps(out + i, sum);
  }
  for (; i < count; ++i) {
    real32 sum = 0.0f;
    for (uint32 t = 0; t < taps; ++t) sum += weights[t] * in[t * rowStep + i];
    out[i] = sum;
  }
}
