/*
 * Evaluates and checks the DNG radial vignette and rectilinear warp models: validity and no-op
 * tests, polynomials evaluated by Horner's rule, and a Newton inverse of the warp. It also bounds
 * how far warped source positions can spread, using exact extrema of the radial slope and interval
 * arithmetic for the tangential terms. Planes above the stored count get plane 0's coefficients
 * through PropagateToAllPlanes. The no-op checks look only at planes below the count, while the
 * gap bounds scan every stored plane.
 */
#include "dngkit/dng_lens_correction.h"

#include <cmath>
#include <cstdio>

#include "dngkit/dng_exceptions.h"

namespace {

bool Finite(real64 x) { return std::isfinite(x); }

// The centre is a fraction of the image size on each axis, so each coordinate must be finite and
// within [0, 1], ends included.
bool CenterValid(const dng_point_real64& c) {
  return Finite(c.v) && Finite(c.h) && c.v >= 0.0 && c.v <= 1.0 && c.h >= 0.0 && c.h <= 1.0;
}

// A closed range of values. Each helper below returns a range that holds every result for inputs
// drawn from its argument ranges.
struct Interval {
  real64 lo, hi;
};

// The range of x^2 for x in [a, b] with a <= b. A range that straddles zero has minimum 0, so [-2,
// 1] gives [0, 4], not [1, 4].
Interval Square(real64 a, real64 b) {
  const real64 sa = a * a, sb = b * b;
  if (a <= 0.0 && b >= 0.0) return {0.0, Max_real64(sa, sb)};
  return {Min_real64(sa, sb), Max_real64(sa, sb)};
}

// The extremes of x*y over a box lie at its corners. For example, [-1, 2] times [3, 4] has corner
// products -3, -4, 6 and 8, giving [-4, 8].
Interval Product(real64 a, real64 b, real64 c, real64 d) {
  const real64 p[4] = {a * c, a * d, b * c, b * d};
  Interval r{p[0], p[0]};
  for (real64 x : p) {
    r.lo = Min_real64(r.lo, x);
    r.hi = Max_real64(r.hi, x);
  }
  return r;
}

// A negative factor swaps the ends: -2 times [1, 3] is [-6, -2].
Interval Scale(real64 s, Interval x) {
  return s >= 0.0 ? Interval{s * x.lo, s * x.hi} : Interval{s * x.hi, s * x.lo};
}

Interval Sum(Interval a, Interval b) { return {a.lo + b.lo, a.hi + b.hi}; }

}  // namespace

// ---------------------------------------------------------------------------------------------------------

dng_vignette_radial_params::dng_vignette_radial_params() : fParams(kNumTerms, 0.0), fCenter(0.5, 0.5) {}

dng_vignette_radial_params::dng_vignette_radial_params(const std::vector<real64>& params,
                                                       const dng_point_real64& center)
    : fParams(params), fCenter(center) {}

// An empty coefficient list also counts as no operation.
bool dng_vignette_radial_params::IsNOP() const {
  for (real64 k : fParams)
    if (k != 0.0) return false;
  return true;
}

bool dng_vignette_radial_params::IsValid() const {
  // The coefficient count is enforced here, not in the constructor.
  if (fParams.size() != kNumTerms) return false;
  for (real64 k : fParams)
    if (!Finite(k)) return false;
  return CenterValid(fCenter);
}

real64 dng_vignette_radial_params::EvaluateGain(real64 r2) const {
  real64 gain = 0.0;
  // Horner's rule from the highest term. With coefficients (k0, k1), the loop gives (k1 r2 + k0)
  // r2, so each k_i multiplies r2^(i+1).
  for (size_t i = fParams.size(); i-- > 0;) gain = (gain + fParams[i]) * r2;
  return 1.0 + gain;
}

void dng_vignette_radial_params::Dump() const {
  std::printf("Vignette radial: center (v %.6f, h %.6f)\n", fCenter.v, fCenter.h);
  for (size_t i = 0; i < fParams.size(); ++i) std::printf("  k%zu = %.12g\n", i, fParams[i]);
}

// ---------------------------------------------------------------------------------------------------------

dng_warp_params::dng_warp_params() : fPlanes(1), fCenter(0.5, 0.5) {}

// The plane count is stored unchecked. IsValid limits it to 1 to kMaxColorPlanes.
dng_warp_params::dng_warp_params(uint32 planes, const dng_point_real64& center)
    : fPlanes(planes), fCenter(center) {}

dng_warp_params::~dng_warp_params() = default;

bool dng_warp_params::IsNOPAll() const { return IsRadNOPAll() && IsTanNOPAll(); }

bool dng_warp_params::IsNOP(uint32 plane) const { return IsRadNOP(plane) && IsTanNOP(plane); }

bool dng_warp_params::IsRadNOPAll() const {
  // The extra kMaxColorPlanes bound keeps an oversized count from indexing past the plane arrays.
  for (uint32 p = 0; p < fPlanes && p < kMaxColorPlanes; ++p)
    if (!IsRadNOP(p)) return false;
  return true;
}

bool dng_warp_params::IsTanNOPAll() const {
  for (uint32 p = 0; p < fPlanes && p < kMaxColorPlanes; ++p)
    if (!IsTanNOP(p)) return false;
  return true;
}

bool dng_warp_params::IsValid() const { return fPlanes >= 1 && fPlanes <= kMaxColorPlanes && CenterValid(fCenter); }

real64 dng_warp_params::EvaluateInverse(uint32 plane, real64 r) const {
  real64 x = r;
  // Newton's method starts at x = r and runs at most 50 steps. It returns the last x either way,
  // without reporting whether it converged.
  for (int i = 0; i < 50; ++i) {
    const real64 y = Evaluate(plane, x) - r;
    if (std::fabs(y) < 1.0e-14) break;
    const real64 h = 1.0e-7;
    // A central difference with step 1e-7 stands in for the derivative, so this works for any
    // subclass's Evaluate.
    const real64 slope = (Evaluate(plane, x + h) - Evaluate(plane, x - h)) / (2.0 * h);
    // Written as a negated comparison so that a NaN slope also ends the loop.
    if (!(std::fabs(slope) > 1.0e-12)) break;
    x -= y / slope;
  }
  return x;
}

void dng_warp_params::Dump() const {
  std::printf("Warp: planes %u, center (v %.6f, h %.6f)\n", fPlanes, fCenter.v, fCenter.h);
}

// ---------------------------------------------------------------------------------------------------------

dng_warp_params_rectilinear::dng_warp_params_rectilinear() {
  // Every stored plane, not only the counted one, gets the identity radial coefficients and zero
  // tangential ones.
  for (uint32 p = 0; p < kMaxColorPlanes; ++p) {
    fRadParams[p] = dng_vector(4);
    fRadParams[p][0] = 1.0;
    fTanParams[p] = dng_vector(2);
  }
}

dng_warp_params_rectilinear::dng_warp_params_rectilinear(uint32 planes, const dng_vector radParams[],
                                                         const dng_vector tanParams[],
                                                         const dng_point_real64& center)
    : dng_warp_params(planes, center) {
  // radParams and tanParams must hold at least min(planes, kMaxColorPlanes) entries.
  for (uint32 p = 0; p < planes && p < kMaxColorPlanes; ++p) {
    fRadParams[p] = radParams[p];
    fTanParams[p] = tanParams[p];
  }
}

dng_warp_params_rectilinear::~dng_warp_params_rectilinear() = default;

bool dng_warp_params_rectilinear::IsRadNOP(uint32 plane) const {
  const dng_vector& k = fRadParams[plane];
  // Fewer than four coefficients counts as identity, matching EvaluateRatio's return of 1.
  if (k.Count() < 4) return true;
  return k[0] == 1.0 && k[1] == 0.0 && k[2] == 0.0 && k[3] == 0.0;
}

bool dng_warp_params_rectilinear::IsTanNOP(uint32 plane) const {
  const dng_vector& k = fTanParams[plane];
  if (k.Count() < 2) return true;
  return k[0] == 0.0 && k[1] == 0.0;
}

bool dng_warp_params_rectilinear::IsValid() const {
  if (!dng_warp_params::IsValid()) return false;
  // This loop has no kMaxColorPlanes bound. It relies on the base check above having already
  // rejected larger counts.
  for (uint32 p = 0; p < fPlanes; ++p) {
    if (fRadParams[p].Count() != 4 || fTanParams[p].Count() != 2) return false;
    for (uint32 i = 0; i < 4; ++i)
      if (!Finite(fRadParams[p][i])) return false;
    for (uint32 i = 0; i < 2; ++i)
      if (!Finite(fTanParams[p][i])) return false;
  }
  return true;
}

void dng_warp_params_rectilinear::PropagateToAllPlanes(uint32 totalPlanes) {
  if (totalPlanes > kMaxColorPlanes) totalPlanes = kMaxColorPlanes;
  // Copying starts at the current count, so planes already set keep their values. For example,
  // count 1 and totalPlanes 3 copy plane 0 into planes 1 and 2, and the count becomes 3. A
  // totalPlanes at or below the count changes nothing.
  for (uint32 p = fPlanes; p < totalPlanes; ++p) {
    fRadParams[p] = fRadParams[0];
    fTanParams[p] = fTanParams[0];
  }
  if (totalPlanes > fPlanes) fPlanes = totalPlanes;
}

real64 dng_warp_params_rectilinear::Evaluate(uint32 plane, real64 r) const {
  // With kr = (1, 0.1, 0, 0) and r = 0.5, this gives 0.5 (1 + 0.1 * 0.25) = 0.5125.
  return r * EvaluateRatio(plane, r * r);
}

real64 dng_warp_params_rectilinear::EvaluateRatio(uint32 plane, real64 r2) const {
  const dng_vector& k = fRadParams[plane];
  if (k.Count() < 4) return 1.0;
  return k[0] + r2 * (k[1] + r2 * (k[2] + r2 * k[3]));
}

dng_point_real64 dng_warp_params_rectilinear::EvaluateTangential(uint32 plane, real64 r2,
                                                                 const dng_point_real64& diff,
                                                                 const dng_point_real64& diff2) const {
  const dng_vector& k = fTanParams[plane];
  if (k.Count() < 2) return dng_point_real64(0.0, 0.0);
  const real64 kt0 = k[0], kt1 = k[1];
  // With r2 = dv^2 + dh^2, the v component becomes kt0 (3 dv^2 + dh^2) + 2 kt1 dv dh, the form
  // MaxSrcTanGap bounds.
  const real64 dvdh = diff.v * diff.h;
  return dng_point_real64(kt0 * (r2 + 2.0 * diff2.v) + 2.0 * kt1 * dvdh,
                          kt1 * (r2 + 2.0 * diff2.h) + 2.0 * kt0 * dvdh);
}

real64 MaxRectilinearRadialSlope(const dng_vector& radial) {
  // Fewer than four coefficients gives slope 1, as for the identity.
  if (radial.Count() < 4) return 1.0;
  const real64 k0 = radial[0], k1 = radial[1], k2 = radial[2], k3 = radial[3];
  // w'(r) = k0 + 3 k1 s + 5 k2 s^2 + 7 k3 s^3 with s = r^2 in [0, 1].
  auto slope = [&](real64 s) { return std::fabs(k0 + s * (3.0 * k1 + s * (5.0 * k2 + s * 7.0 * k3))); };
  // The ends s = 0 and s = 1 are always candidates.
  real64 best = Max_real64(slope(0.0), slope(1.0));
  // Stationary points: 3 k1 + 10 k2 s + 21 k3 s^2 = 0.
  const real64 a = 21.0 * k3, b = 10.0 * k2, c = 3.0 * k1;
  auto consider = [&](real64 s) {
    if (s > 0.0 && s < 1.0) best = Max_real64(best, slope(s));
  };
  // With k3 = 0 the equation is linear. For example, k = (1, -1, 1, 0) gives s = 0.3, where |w'| =
  // 0.55, below the end value 3 at s = 1. If k2 is also 0, w' is linear and only the ends matter.
  if (a == 0.0) {
    if (b != 0.0) consider(-c / b);
  } else {
    // With a negative discriminant w' has no interior extremum. Roots outside (0, 1) are dropped
    // by consider.
    const real64 disc = b * b - 4.0 * a * c;
    if (disc >= 0.0) {
      const real64 root = std::sqrt(disc);
      consider((-b + root) / (2.0 * a));
      consider((-b - root) / (2.0 * a));
    }
  }
  return best;
}

real64 dng_warp_params_rectilinear::MaxSrcRadiusGap(real64 maxDstGap) const {
  // The negated test also throws on NaN.
  if (!(maxDstGap > 0.0)) Throw_dng_error(dng_error_unknown, "maxDstGap must be positive.");
  // Between two points of the unit disk the map n -> n ratio(|n|^2) stretches distances by at most the
  // largest of |w'(r)| (along a radius) and |w(r) / r| (across one), and w(r) / r is a mean of w' over
  // [0, r], so the largest |w'| bounds both.
  real64 slope = 0.0;
  // Every stored plane is scanned regardless of the plane count. Planes with fewer than four
  // coefficients are skipped, and if all are skipped the bound is 0.
  for (uint32 p = 0; p < kMaxColorPlanes; ++p) {
    if (fRadParams[p].Count() < 4) continue;
    slope = Max_real64(slope, MaxRectilinearRadialSlope(fRadParams[p]));
  }
  // A margin for the rounding of the bound itself.
  return maxDstGap * slope * (1.0 + 1.0e-9);
}

dng_point_real64 dng_warp_params_rectilinear::MaxSrcTanGap(dng_point_real64 minDst, dng_point_real64 maxDst) const {
  // Corners may come in either order. They are sorted per axis because the interval helpers assume
  // lo <= hi.
  if (minDst.v > maxDst.v) std::swap(minDst.v, maxDst.v);
  if (minDst.h > maxDst.h) std::swap(minDst.h, maxDst.h);
  const Interval v2 = Square(minDst.v, maxDst.v);
  const Interval h2 = Square(minDst.h, maxDst.h);
  // For example, v in [-0.5, 0.5] and h in [0, 1] give dv dh in [-0.5, 0.5].
  const Interval vh = Product(minDst.v, maxDst.v, minDst.h, maxDst.h);
  dng_point_real64 gap(0.0, 0.0);
  for (uint32 p = 0; p < kMaxColorPlanes; ++p) {
    if (fTanParams[p].Count() < 2) continue;
    const real64 kt0 = fTanParams[p][0], kt1 = fTanParams[p][1];
    // tv = kt0 (3 dv^2 + dh^2) + 2 kt1 dv dh; th = kt1 (dv^2 + 3 dh^2) + 2 kt0 dv dh.
    const Interval tv = Sum(Sum(Scale(3.0 * kt0, v2), Scale(kt0, h2)), Scale(2.0 * kt1, vh));
    const Interval th = Sum(Sum(Scale(kt1, v2), Scale(3.0 * kt1, h2)), Scale(2.0 * kt0, vh));
    // Interval arithmetic treats v2, h2 and vh as independent, so hi - lo may exceed the true
    // spread but never falls below it.
    gap.v = Max_real64(gap.v, (tv.hi - tv.lo) * (1.0 + 1.0e-9));
    gap.h = Max_real64(gap.h, (th.hi - th.lo) * (1.0 + 1.0e-9));
  }
  return gap;
}

void dng_warp_params_rectilinear::Dump() const {
  dng_warp_params::Dump();
  // Coefficients are printed only for planes below the count.
  for (uint32 p = 0; p < fPlanes && p < kMaxColorPlanes; ++p) {
    std::printf("  plane %u radial:", p);
    for (uint32 i = 0; i < fRadParams[p].Count(); ++i) std::printf(" %.12g", fRadParams[p][i]);
    std::printf("  tangential:");
    for (uint32 i = 0; i < fTanParams[p].Count(); ++i) std::printf(" %.12g", fTanParams[p][i]);
    std::printf("\n");
  }
}
