// Lens correction parameters: the radial vignette of FixVignetteRadial and the warp of WarpRectilinear, as
// the DNG specification defines them. Coordinates are normalised: offsets from the optical centre divided by
// the normalisation radius, in (vertical, horizontal) order.
#pragma once

#include <vector>

#include "dngkit/dng_matrix.h"
#include "dngkit/dng_point.h"
#include "dngkit/dng_types.h"

class dng_vignette_radial_params {
 public:
  static constexpr uint32 kNumTerms = 5;

  // Gain coefficients k0 to k4 and the optical centre (v, h) as fractions of the image height and width.
  std::vector<real64> fParams;
  dng_point_real64 fCenter;

  // Five zero coefficients about the centre (0.5, 0.5).
  dng_vignette_radial_params();
  dng_vignette_radial_params(const std::vector<real64>& params, const dng_point_real64& center);

  // All coefficients zero: the gain is 1 everywhere.
  bool IsNOP() const;
  // Five finite coefficients and a centre within [0, 1] on both axes.
  bool IsValid() const;
  // The gain 1 + k0 r^2 + k1 r^4 + k2 r^6 + k3 r^8 + k4 r^10 at the squared normalised radius r2.
  real64 EvaluateGain(real64 r2) const;
  void Dump() const;
};

class dng_warp_params {
 public:
  dng_warp_params();
  dng_warp_params(uint32 planes, const dng_point_real64& center);
  virtual ~dng_warp_params();

  virtual bool IsNOPAll() const;
  virtual bool IsNOP(uint32 plane) const;
  // Whether every plane below the plane count has no radial / tangential warp.
  virtual bool IsRadNOPAll() const;
  virtual bool IsRadNOP(uint32 plane) const = 0;
  virtual bool IsTanNOPAll() const;
  virtual bool IsTanNOP(uint32 plane) const = 0;

  // A plane count of 1 to kMaxColorPlanes and a centre within [0, 1].
  virtual bool IsValid() const;

  // Copies plane 0's coefficients into the planes from the plane count up to totalPlanes - 1.
  virtual void PropagateToAllPlanes(uint32 totalPlanes) = 0;

  // The warped radius of the (unwarped) normalised radius r.
  virtual real64 Evaluate(uint32 plane, real64 r) const = 0;
  // The radius whose warped radius is r (Newton's method on Evaluate).
  virtual real64 EvaluateInverse(uint32 plane, real64 r) const;
  // The ratio of warped to unwarped radius at the squared radius r2.
  virtual real64 EvaluateRatio(uint32 plane, real64 r2) const = 0;
  // The tangential offset (v, h) at squared radius r2, offset diff and its squares diff2.
  virtual dng_point_real64 EvaluateTangential(uint32 plane, real64 r2, const dng_point_real64& diff,
                                              const dng_point_real64& diff2) const = 0;

  // An upper bound on the distance between the radially warped positions of two points of the unit disk
  // that lie at most maxDstGap apart (all normalised). A gap that is not positive throws dng_error_unknown
  // "maxDstGap must be positive.".
  virtual real64 MaxSrcRadiusGap(real64 maxDstGap) const = 0;
  // Upper bounds (v, h) on how far the tangential offsets of two points of the box [minDst, maxDst] differ.
  virtual dng_point_real64 MaxSrcTanGap(dng_point_real64 minDst, dng_point_real64 maxDst) const = 0;

  virtual real64 SafeMinRatio() const { return 0.5; }
  virtual real64 SafeMaxRatio() const { return 2.0; }

  virtual void Dump() const;

  uint32 fPlanes;
  dng_point_real64 fCenter;
};

class dng_warp_params_rectilinear : public dng_warp_params {
 public:
  // Per plane: radial kr0 to kr3 (4 entries) and tangential kt0, kt1 (2 entries).
  dng_vector fRadParams[kMaxColorPlanes];
  dng_vector fTanParams[kMaxColorPlanes];

  // One plane about the centre (0.5, 0.5); every plane holds the identity (1, 0, 0, 0) and (0, 0).
  dng_warp_params_rectilinear();
  dng_warp_params_rectilinear(uint32 planes, const dng_vector radParams[], const dng_vector tanParams[],
                              const dng_point_real64& center);
  ~dng_warp_params_rectilinear() override;

  // kr = (1, 0, 0, 0); a plane without coefficients counts as no warp.
  bool IsRadNOP(uint32 plane) const override;
  // kt = (0, 0).
  bool IsTanNOP(uint32 plane) const override;
  // The base's rule, plus 4 radial and 2 tangential finite coefficients in every plane below the count.
  bool IsValid() const override;
  // Also sets the plane count to totalPlanes.
  void PropagateToAllPlanes(uint32 totalPlanes) override;
  // r (kr0 + kr1 r^2 + kr2 r^4 + kr3 r^6).
  real64 Evaluate(uint32 plane, real64 r) const override;
  // kr0 + kr1 r2 + kr2 r2^2 + kr3 r2^3.
  real64 EvaluateRatio(uint32 plane, real64 r2) const override;
  // (kt0 (r2 + 2 dv^2) + 2 kt1 dv dh, kt1 (r2 + 2 dh^2) + 2 kt0 dv dh).
  dng_point_real64 EvaluateTangential(uint32 plane, real64 r2, const dng_point_real64& diff,
                                      const dng_point_real64& diff2) const override;
  // maxDstGap times the largest |d/dr Evaluate| over r in [0, 1] of every plane that has coefficients.
  real64 MaxSrcRadiusGap(real64 maxDstGap) const override;
  // The spread of each tangential component over the box, by interval arithmetic, largest over the planes.
  dng_point_real64 MaxSrcTanGap(dng_point_real64 minDst, dng_point_real64 maxDst) const override;
  void Dump() const override;
};

// The largest |w'(r)| over r in [0, 1] for w(r) = k0 r + k1 r^3 + k2 r^5 + k3 r^7 (exact: the ends of the
// range and the stationary points of w').
real64 MaxRectilinearRadialSlope(const dng_vector& radial);
