// Resampling kernels and the table of 2-D kernel weights for sub-pixel phases.
#pragma once

#include <memory>

#include "dngkit/dng_memory.h"
#include "dngkit/dng_point.h"
#include "dngkit/dng_types.h"

class dng_resample_function {
 public:
  virtual ~dng_resample_function();
  // The kernel is zero for |x| >= Extent().
  virtual real64 Extent() const = 0;
  virtual real64 Evaluate(real64 x) const = 0;
};

// The Catmull-Rom cubic (an interpolating kernel: 1 at 0, 0 at the other integers), extent 2.
class dng_resample_bicubic : public dng_resample_function {
 public:
  real64 Extent() const override;
  real64 Evaluate(real64 x) const override;
  static const dng_resample_function& Get();
};

// One row of interleaved R, G, B samples filtered to cols output pixels: output pixel c is the sum over
// t < count[c] of weights[offset[c] + t] times input pixel first[c] + t - origin, each plane's products added in
// the order of t from zero. in must have room for one float after the last pixel read, out for one float
// after the last pixel written (vectors of four are read and written; the fourth lane's value is not used).
void ResampleRowRgb(const real32* in, real32* out, uint32 cols, const int32* first, int32 origin,
                    const uint32* count, const uint32* offset, const real32* weights);

// The weighted sum of taps rows of count samples (rowStep floats apart, the first at in): out[i] is the sum
// over t < taps of weights[t] times in[t * rowStep + i], added in the order of t from zero.
void ResampleRows(const real32* in, size_t rowStep, const real32* weights, uint32 taps, real32* out, size_t count);

// Sub-pixel phases per axis of the 2-D table.
constexpr uint32 kResampleSubsampleBits2D = 5;
constexpr uint32 kResampleSubsampleCount2D = 1u << kResampleSubsampleBits2D;

// For each of 32 x 32 phases (fv, fh), the weights of 2R x 2R taps: tap (i, j) lies at the offsets
// (i + 1 - R - fv / 32, j + 1 - R - fh / 32) from the sample position, and its weight is the product of the
// kernel at both offsets, normalised so that each phase's weights sum to 1.
class dng_resample_weights_2d {
 public:
  dng_resample_weights_2d();
  ~dng_resample_weights_2d();

  // R = the kernel's extent rounded up (at least 1).
  void Initialize(const dng_resample_function& kernel, dng_memory_allocator& allocator);

  uint32 Radius() const { return fRadius; }
  // Taps per axis (2R).
  uint32 Width() const { return fWidth; }
  // Floats from one tap row to the next within a phase.
  uint32 RowStep() const { return fWidth; }

  // The 2R x 2R weights of phase (fract.v, fract.h), each 0 to 31, row by row.
  const real32* Weights32(const dng_point& fract) const {
    return fWeights->Buffer_real32() +
           (static_cast<uint32>(fract.v) * kResampleSubsampleCount2D + static_cast<uint32>(fract.h)) * fWidth * fWidth;
  }

 private:
  uint32 fRadius = 0;
  uint32 fWidth = 0;
  std::unique_ptr<dng_memory_block> fWeights;
};
