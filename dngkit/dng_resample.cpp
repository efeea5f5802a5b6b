/*
 * Implements the Catmull-Rom kernel and builds the table of 2-D resampling weights. Initialize
 * samples the 1-D kernel once per sub-pixel phase, multiplies a vertical and a horizontal phase's
 * taps for every pair, normalises each pair to sum 1 and stores the results as floats in one block
 * from the allocator.
 */
#include "dngkit/dng_resample.h"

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
  // With a = -0.5 this gives 0 at x = 1 and -0.0625 at x = 1.5.
  if (x >= 1.0) return ((a * x - 5.0 * a) * x + 8.0 * a) * x - 4.0 * a;
  // This gives 1 at x = 0 and 0.5625 at x = 0.5.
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
  // The negated test also rejects a NaN extent.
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
      // For R = 2 at phase 16 (fract 0.5), the offsets are -1.5, -0.5, 0.5 and 1.5, so the taps
      // are -0.0625, 0.5625, 0.5625 and -0.0625, which sum to 1.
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
      // The negated test also rejects a NaN sum.
      if (!(std::fabs(sum) > 1.0e-12)) ThrowProgramError("Resampling kernel weights sum to zero");
      // Phases lie row-major by (fv, fh), the layout Weights32 indexes.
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

// ResampleRowRgb and ResampleRows are in dng_resample_lanes.cpp.
