// Neighbourhood filter primitives on 32-bit float planes: convolution, separable Gaussian blur, disc
// bilateral filter, hard-light detail blend, Richardson-Lucy deconvolution and the adaptive Wiener filter.
//
// They compute over the whole plane they are given; pixels outside it count as 0 unless a function says
// otherwise. Each accumulates a pixel's terms in one fixed order, so the vectorised row loops give the same
// bits as a pixel-by-pixel evaluation at every vector level. The filters that need work memory come as small
// state classes that are set up for a plane size once and reused for every plane of that size or smaller.
#pragma once

#include <cstdint>
#include <vector>

#include "platform/PlaneView.h"

// Statuses of the primitives: 0 for success, negative codes for failures.
constexpr int kFilterOk = 0;
constexpr int kFilterBadArgErr = -5;      // a parameter outside its range (sigma, variance, iterations)
constexpr int kFilterSizeErr = -6;        // a plane or area without pixels, or planes of different sizes
constexpr int kFilterNullPtrErr = -8;     // a plane without pixels or a missing kernel
constexpr int kFilterMemAllocErr = -9;    // work memory not available
constexpr int kFilterMaskSizeErr = -33;   // a kernel or window size that the filter does not take
constexpr int kFilterNoiseRangeErr = -125;  // a Wiener noise level outside [0, 1)

// A 64-byte-aligned float vector owned by a filter state.
class FilterScratch {
 public:
  FilterScratch() = default;
  ~FilterScratch();
  FilterScratch(const FilterScratch&) = delete;
  FilterScratch& operator=(const FilterScratch&) = delete;
  // Makes room for count floats, keeping the block when it is already large enough. False when memory is
  // short (the old block is released then).
  bool Reserve(int64_t count);
  float* data() const { return data_; }

 private:
  float* data_ = nullptr;
  int64_t capacity_ = 0;
};

// e^x in single precision for x <= 0, written with arithmetic only so that row loops vectorise. Relative
// error below 3e-7; 0 below -87 (where e^x nears the end of the normal float range).
float ExpNegFast(float x);

// dst = src convolved with a kw x kh kernel (row by row, centred at (kw/2, kh/2)), outside counting as 0.
class Convolve32f {
 public:
  int Setup(const float* kernel, int kw, int kh);
  int Run(const PlaneView& src, const PlaneView& dst) const;

 private:
  FilterScratch taps_;  // the kernel in the order in which each pixel accumulates its terms
  int kw_ = 0;
  int kh_ = 0;
};

// Separable Gaussian with n taps per axis, weights exp(-i^2 / (2 sigma^2)) for i = -n/2 .. n/2 normalised
// to sum 1; outside counting as 0. n must be odd and at least 3; sigma positive.
class GaussianBlur32f {
 public:
  int Setup(int n, float sigma, int maxWidth, int maxHeight);
  int Run(const PlaneView& src, const PlaneView& dst);
  const float* taps() const { return taps_.data(); }

 private:
  FilterScratch taps_;
  FilterScratch work_;  // the horizontal pass
  int n_ = 0;
  int64_t capacity_ = 0;
};

// Spatial weights of the disc bilateral filter over the (2r + 1)^2 offsets (row by row from (-r, -r)):
// exp(-d^2 / (2 size)) for d^2 <= r^2, 0 outside the disc and where the exponent is below -25. Returns the
// number of non-zero weights.
int BilateralSpatialWeights(float size, int radius, float* weights);

// Disc bilateral filter: for each pixel p the weighted mean over the pixels q with |q - p|^2 <= r^2, with
// the spatial weights above and the value weight exp(-(v(q) - v(p))^2 / (2 valueVariance)); outside
// counting as 0. size and valueVariance must be positive.
class BilateralDisc32f {
 public:
  int Setup(int radius, float size, float valueVariance, int maxWidth);
  int Run(const PlaneView& src, const PlaneView& dst);

 private:
  // The weight of an offset (dx, dy) between pixels p and q is that of (-dx, -dy) between q and p. The
  // weights of the offsets after the centre (in row order) are kept for the last r + 1 rows, and the
  // offsets before it read them there: one exponential per pair. Larger discs compute every tap.
  static constexpr int kPairedRadius = 6;

  FilterScratch spatial_;  // (2r + 1)^2 weights
  FilterScratch rows_;     // numerator and denominator of one output row
  FilterScratch pairWeights_;  // r + 1 rows of weights per pair slot
  std::vector<int> pairSlot_;  // per offset after the centre: its slot; -1 for the others
  int pairSlots_ = 0;
  int radius_ = 0;
  float valueCoefficient_ = 0.0f;  // -1 / (2 valueVariance)
  int64_t capacity_ = 0;
};

// In place on t (the convolved plane) over a (the original plane): d = clamp(0.5 + amount (a - t), 0, 1),
// then t = 2ad when d <= 0.5, else 1 - 2(1 - a)(1 - d): the hard light of d over a.
int HardLightDetail32f(const PlaneView& a, const PlaneView& t, float amount);

// Richardson-Lucy deconvolution with a kh x kh point-spread function centred at (kh/2, kh/2).
class DeconvolveLR32f {
 public:
  // kernel holds kernelSize^2 floats row by row. The state serves areas up to maxWidth x maxHeight.
  int Setup(const float* kernel, int kernelSize, int maxWidth, int maxHeight);
  // Deconvolves the first width x height pixels of src into the same pixels of dst. The estimate starts
  // from src and pixels outside the area count as 0. Each iteration forms observed / (estimate conv PSF),
  // with denominators below 1/131070 in magnitude replaced by 1, and multiplies the estimate by that ratio
  // correlated with the PSF. Returns kStageCancelled, dst unfinished, when the stage's job is cancelled.
  int Run(const PlaneView& src, const PlaneView& dst, int width, int height, int iterations);

 private:
  // Iterations sweep the rows in groups, each iteration with a ring of kernelSize ratio rows; a group has
  // as many iterations as these rows allow (at least one).
  static constexpr int kRatioRingRows = 64;

  FilterScratch kernel_;
  FilterScratch ratio_;  // the rings of a group
  FilterScratch row_;    // one convolved or correlated row
  int size_ = 0;
  int groupSize_ = 1;
  int64_t rowCapacity_ = 0;
};

// The adaptive Wiener filter over an area. src and dst describe the area (its first pixel, its size and
// the row stride of the plane around it); the filter also reads pixels around the area that its windows
// reach. The window of output pixel (x, y) is mw x mh pixels from (x + ax - mw + 1, y + ay - mh + 1).
// With the value range R = max - min of every pixel read, the noise power is noise x R^2; a noise of 0 is
// first replaced by the mean window variance over the area divided by R^2 and written back. When the noise
// power x mw x mh is below 2^-23 the area is copied unchanged; otherwise
// out = mean + (max(var, nu) - nu) / max(var, nu) x (x - mean). An area of one value is copied and writes
// back a noise of 0.
int WienerFilterBufferSize(int width, int height, int mw, int mh, int* bytes);
int WienerFilter32f(const PlaneView& src, const PlaneView& dst, int mw, int mh, int ax, int ay, float* noise,
                    void* buffer);

// WienerFilter32f in pieces, for callers that spread its rows over threads, each thread with its own buffer
// of WienerFilterBufferSize bytes. WienerFilter32f is these pieces in order on one thread; any division of
// the rows gives the same bits as long as the variances of the estimate are added in row order.
//
// The argument checks of WienerFilter32f, with their statuses in its order.
int WienerCheckArguments32f(const PlaneView& src, const PlaneView& dst, int mw, int mh, int ax, int ay,
                            const float* noise, const void* buffer);
// The rows [*first, *end) that the windows read, relative to the area's first row.
void WienerReadRows(int64_t height, int mh, int ay, int64_t* first, int64_t* end);
// Folds the extremes of read rows [first, end) (over the columns that the windows read) into *lo and *hi.
void WienerRangeRows32f(const PlaneView& src, int mw, int ax, int64_t first, int64_t end, float* lo, float* hi);
// A row's window statistics are taken a block of columns at a time: the sums of a block stay in the
// first-level cache between their steps. Each window's values do not depend on the blocks.
constexpr int64_t kWienerBlockColumns = 256;
// The means and variances of windows [x, x + count) of area row y, count <= kWienerBlockColumns, in the
// buffer; returns the variances, the means are the count values before them.
const double* WienerWindowBlock32f(const PlaneView& src, int mw, int mh, int ax, int ay, int64_t y, int64_t x,
                                   int64_t count, void* buffer);
// The variances of the windows of area row y written to `variances` (width values).
void WienerVarianceRow32f(const PlaneView& src, int mw, int mh, int ax, int ay, int64_t y, void* buffer,
                          double* variances);
// Adds the variances of one row to *total, in column order.
void WienerAddVariances(const double* variances, int64_t width, double* total);
// The noise estimate from the sum of all window variances of a width x height area and the value range.
float WienerNoiseFromTotal(double total, int64_t width, int64_t height, double range);
// Whether a noise power leaves the area unfiltered (copied) for an mw x mh window.
bool WienerCopiesArea(double nu, int mw, int mh);
// The filtered values of one row of `width` pixels s from their windows' means and variances and the noise
// power nu.
void WienerOutputRow32f(float* out, const float* s, const double* mean, const double* variance, double nu,
                        int64_t width);
// Filters area rows [first, end) with the noise power nu.
void WienerOutputRows32f(const PlaneView& src, const PlaneView& dst, int mw, int mh, int ax, int ay, double nu,
                         int64_t first, int64_t end, void* buffer);

// dst = c x src over the plane (same size).
int MultiplyConst32f(const PlaneView& src, float c, const PlaneView& dst);
// dst = src + dst.
int AddInPlace32f(const PlaneView& src, const PlaneView& dst);
// dst = alpha x src + (1 - alpha) x dst.
int BlendInPlace32f(const PlaneView& src, float alpha, const PlaneView& dst);
// dst = src.
int Copy32f(const PlaneView& src, const PlaneView& dst);
