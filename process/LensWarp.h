// Geometric lens correction in the pixels: the rectilinear warp model, the warp filter that resamples an
// image through it, and the windowed-sinc kernel the filter interpolates with.
#pragma once

#include <memory>

#include "dngkit/dng_filter_task.h"
#include "dngkit/dng_host.h"
#include "dngkit/dng_lens_correction.h"
#include "dngkit/dng_matrix.h"
#include "dngkit/dng_resample.h"

// The rectilinear warp (radial polynomial and two tangential terms per plane around an optical centre).
// Every operation is the toolkit's rectilinear model, except PropagateToAllPlanes, which fills the planes
// above the plane count with plane 0's coefficients but leaves the plane count as it is.
class qv_dng_warp_params_rectilinear : public dng_warp_params_rectilinear {
 public:
  qv_dng_warp_params_rectilinear();
  qv_dng_warp_params_rectilinear(uint32 planes, const dng_vector radParams[], const dng_vector tanParams[],
                                 const dng_point_real64& center);
  ~qv_dng_warp_params_rectilinear() override;

  void PropagateToAllPlanes(uint32 totalPlanes) override;
};

// A 6-tap windowed sinc: sinc(x) times a Jinc window of half-width 3. No state; one instance per process.
class qv_dng_resample_ginseng : public dng_resample_function {
 public:
  ~qv_dng_resample_ginseng() override;
  real64 Extent() const override;
  real64 Evaluate(real64 x) const override;

  // The process-wide instance (created on first use, safe under concurrent first use, never destroyed).
  static const qv_dng_resample_ginseng& Get();
};

// The kernel window of one resampled sample: its first source sample and its weights.
struct qv_lcp_filter_warp_window {
  const real32* samples;
  const real32* weights;
};

// The clamped weighted sums of count windows of 6 x 6 taps (rows rowStep apart, taps colStep apart, weights
// row by row), each added tap by tap in row order. With lanes, windows whose taps are 1 or 3 floats apart are
// summed side by side in the vector lanes of the level in force; the results are the same bit for bit
// either way.
void qv_lcp_sum_warp_windows6(const qv_lcp_filter_warp_window* windows, uint32 count, int32 rowStep,
                              int32 colStep, real32* out, bool lanes);

// Resamples src into dst (same bounds) through the warp: each destination pixel takes the source value at
// the position the warp maps it to, interpolated with the 6 x 6 kernel through a 32 x 32-phase weight table.
// Buffers are floats in [0, 1] on both sides.
class qv_lcp_filter_warp : public dng_filter_task {
 public:
  // Takes over params (the caller's pointer is emptied). radii (vertical, horizontal) are the normalisation
  // radii in pixels; when either is not positive both become the distance from the centre to the farthest
  // corner. radial and tangential are planes 0 to 2's coefficients, used to detect three identical planes.
  // Throws dng_error_unknown when the warp is a no-op in both parts.
  qv_lcp_filter_warp(const dng_image& src, dng_image& dst, std::unique_ptr<dng_warp_params>& params,
                     const double radii[2], const dng_vector radial[3], const dng_vector tangential[3]);
  ~qv_lcp_filter_warp() override;

  // Builds the weight table; must run before the task.
  void Initialize(dng_host& host);

  dng_rect SrcArea(const dng_rect& dstArea) override;
  dng_point SrcTileSize(const dng_point& dstTileSize) override;
  void ProcessArea(uint32 threadIndex, dng_pixel_buffer& src, dng_pixel_buffer& dst) override;

  // Where destination pixel (y, x) of plane lies in the source (v, h).
  dng_point_real64 SourcePosition(uint32 plane, real64 y, real64 x) const;
  bool PlanesIdentical() const { return fPlanesIdentical; }
  const dng_resample_weights_2d& Weights() const { return fWeights; }

 private:
  // A pixel's offsets from the optical centre (dv, dh), normalised (nv, nh), and the squared normalised radius.
  struct Offsets {
    real64 dv, dh, nv, nh, r2;
  };
  Offsets PixelOffsets(real64 y, real64 x) const;
  dng_point_real64 SourcePosition(uint32 plane, const Offsets& offsets) const;
  using Window = qv_lcp_filter_warp_window;
  // What the windows of one source buffer share: the buffer's first sample of each plane, its steps and
  // bounds, and the weight table.
  struct SourceLayout {
    const real32* origin[3];
    int64 rowStep;
    int64 colStep;
    int64 top;
    int64 left;
    int64 maxTop;   // the last first row of a window that fits
    int64 maxLeft;  // the last first column
    int32 radius;
    const real32* weights;
    uint32 phaseSize;  // weights per phase
  };
  SourceLayout Layout(const dng_pixel_buffer& src) const;
  // Sets up the window of plane's sample at source position pos for destination pixel (y, x); false when
  // the position is the pixel itself, which is then copied (its value in *copy).
  bool PrepareWindow(const SourceLayout& layout, uint32 plane, const dng_point_real64& pos, int32 y, int32 x,
                     Window* window, real32* copy) const;
  // The weighted sums of count windows, each accumulated in the same order as a single one.
  void SumWindows(const Window* windows, uint32 count, int32 rowStep, int32 colStep, real32* out) const;

  // The common case (6 x 6 taps, the rectilinear model, each plane's row of samples side by side) row by
  // row: the windows of a row are set up together, then summed together. Same results as pixel by pixel.
  void ProcessRows(const SourceLayout& layout, const dng_pixel_buffer& src, dng_pixel_buffer& dst) const;
  // The windows of plane's samples for destination pixels (y, x0) to (y, x0 + count - 1); the columns that
  // map exactly onto themselves go to identity (their count is returned).
  uint32 SetupRow(const SourceLayout& layout, uint32 plane, int32 y, int32 x0, uint32 count, Window* windows,
                  int32* identity) const;

  static constexpr uint32 kBatch = 8;

  std::unique_ptr<dng_warp_params> fParams;
  dng_point_real64 fCenter;
  dng_resample_weights_2d fWeights;
  real64 fRadiusV;
  real64 fRadiusH;
  real64 fInvRadiusV;
  real64 fInvRadiusH;
  bool fRadNop;
  bool fTanNop;
  bool fPlanesIdentical;
  // Whether ProcessRows may run: the parameters are the rectilinear model with full coefficient sets, copied
  // here per plane (kr0 to kr3, kt0, kt1).
  bool fRowPath = false;
  real64 fCoefficients[3][6] = {};
};
