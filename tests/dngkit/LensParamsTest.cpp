/*
 * Tests the rectilinear warp and radial vignette parameters used for lens correction: which planes
 * count as no-ops, the validity checks, the radial and tangential formulas, copying plane 0 to
 * other planes, and the bounds MaxSrcRadiusGap and MaxSrcTanGap give on how far apart two points
 * can end up after warping. Radial, Tangential and ThreePlanes build coefficient vectors and a
 * three-plane set centred at (0.5, 0.5). The bound tests compare those bounds with direct
 * evaluation at random points.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <random>

#include "dngkit/dng_exceptions.h"
#include "dngkit/dng_lens_correction.h"

namespace {

// The four radial coefficients are k0 to k3, and (1, 0, 0, 0) is the identity.
dng_vector Radial(real64 k0, real64 k1, real64 k2, real64 k3) {
  dng_vector v(4);
  v[0] = k0;
  v[1] = k1;
  v[2] = k2;
  v[3] = k3;
  return v;
}

dng_vector Tangential(real64 k0, real64 k1) {
  dng_vector v(2);
  v[0] = k0;
  v[1] = k1;
  return v;
}

dng_warp_params_rectilinear ThreePlanes(const dng_vector& r0, const dng_vector& r1, const dng_vector& r2,
                                        const dng_vector& t) {
  const dng_vector radial[3] = {r0, r1, r2};
  const dng_vector tangential[3] = {t, t, t};
  // Each plane gets its own radial vector, but all three share the tangential one.
  return dng_warp_params_rectilinear(3, radial, tangential, dng_point_real64(0.5, 0.5));
}

TEST(DngWarpParamsRectilinear, NoOpsAndValidity) {
  dng_warp_params_rectilinear identity =
      ThreePlanes(Radial(1, 0, 0, 0), Radial(1, 0, 0, 0), Radial(1, 0, 0, 0), Tangential(0, 0));
  EXPECT_TRUE(identity.IsRadNOPAll());
  EXPECT_TRUE(identity.IsTanNOPAll());
  EXPECT_TRUE(identity.IsNOPAll());
  EXPECT_TRUE(identity.IsValid());
  dng_warp_params_rectilinear ca =
      ThreePlanes(Radial(1.001, 0, 0, 0), Radial(1, 0, 0, 0), Radial(1, 0, 0, 0), Tangential(0, 0));
  EXPECT_FALSE(ca.IsRadNOPAll());
  EXPECT_FALSE(ca.IsRadNOP(0));
  EXPECT_TRUE(ca.IsRadNOP(1));
  EXPECT_TRUE(ca.IsTanNOPAll());
  dng_warp_params_rectilinear tan =
      ThreePlanes(Radial(1, 0, 0, 0), Radial(1, 0, 0, 0), Radial(1, 0, 0, 0), Tangential(0.01, 0));
  EXPECT_TRUE(tan.IsRadNOPAll());
  EXPECT_FALSE(tan.IsTanNOPAll());
  // Invalid: a centre outside [0, 1], a non-finite coefficient, a plane without coefficients.
  dng_warp_params_rectilinear bad = identity;
  bad.fCenter = dng_point_real64(1.5, 0.5);
  EXPECT_FALSE(bad.IsValid());
  bad = identity;
  bad.fRadParams[1][2] = NAN;
  EXPECT_FALSE(bad.IsValid());
  bad = identity;
  // A fourth plane with an empty vector makes the set invalid, yet that plane still counts as a
  // radial no-op.
  bad.fPlanes = 4;
  bad.fRadParams[3] = dng_vector();
  EXPECT_FALSE(bad.IsValid());
  EXPECT_TRUE(bad.IsRadNOP(3));  // a plane without coefficients does not warp
}

TEST(DngWarpParamsRectilinear, EvaluationFormulas) {
  dng_warp_params_rectilinear p =
      ThreePlanes(Radial(0.98, 0.02, -0.01, 0.003), Radial(1, 0, 0, 0), Radial(1, 0, 0, 0), Tangential(0.01, -0.02));
  // At r² = 0 the ratio is k0, and the warped radius r × ratio is 0.
  EXPECT_EQ(p.EvaluateRatio(0, 0.0), 0.98);
  EXPECT_EQ(p.Evaluate(0, 0.0), 0.0);
  const real64 r = 0.7, r2 = r * r;
  // EvaluateRatio takes r²: with r = 0.7 (r² = 0.49) it is k0 + k1 r² + k2 r⁴ + k3 r⁶. Evaluate
  // takes r and returns r times that ratio.
  const real64 ratio = 0.98 + 0.02 * r2 - 0.01 * r2 * r2 + 0.003 * r2 * r2 * r2;
  EXPECT_NEAR(p.EvaluateRatio(0, r2), ratio, 1e-15);
  EXPECT_NEAR(p.Evaluate(0, r), r * ratio, 1e-15);
  // EvaluateInverse must return the radius whose warped radius is 0.5.
  EXPECT_NEAR(p.Evaluate(0, p.EvaluateInverse(0, 0.5)), 0.5, 1e-12);
  const dng_point_real64 d(0.3, -0.4), d2(0.09, 0.16);
  // The arguments are r², the offset d and its squared components. The tangential terms are 0.01
  // and −0.02.
  const dng_point_real64 t = p.EvaluateTangential(0, 0.25, d, d2);
  EXPECT_NEAR(t.v, 0.01 * (0.25 + 2 * 0.09) + 2 * -0.02 * 0.3 * -0.4, 1e-15);
  EXPECT_NEAR(t.h, -0.02 * (0.25 + 2 * 0.16) + 2 * 0.01 * 0.3 * -0.4, 1e-15);
  EXPECT_EQ(p.SafeMinRatio(), 0.5);
  EXPECT_EQ(p.SafeMaxRatio(), 2.0);
}

TEST(DngWarpParamsRectilinear, PropagateToAllPlanesCopiesPlaneZero) {
  const dng_vector radial[1] = {Radial(1.01, 0.1, 0, 0)};
  const dng_vector tangential[1] = {Tangential(0.001, 0.002)};
  dng_warp_params_rectilinear p(1, radial, tangential, dng_point_real64(0.5, 0.5));
  // Growing from 1 plane to 3 copies plane 0's vectors into planes 1 and 2.
  p.PropagateToAllPlanes(3);
  EXPECT_EQ(p.fPlanes, 3u);
  for (uint32 plane = 1; plane < 3; ++plane) {
    EXPECT_EQ(p.fRadParams[plane], radial[0]);
    EXPECT_EQ(p.fTanParams[plane], tangential[0]);
  }
}

TEST(DngWarpParamsRectilinear, NonPositiveGapsAreRefused) {
  dng_warp_params_rectilinear p;
  // Zero, negative and NaN gaps must all be refused with this message.
  for (real64 gap : {0.0, -1.0, static_cast<real64>(NAN)}) {
    try {
      p.MaxSrcRadiusGap(gap);
      ADD_FAILURE() << gap;
    } catch (const dng_exception& e) {
      EXPECT_EQ(e.ErrorCode(), dng_error_unknown);
      EXPECT_EQ(e.Message(), "maxDstGap must be positive.");
    }
  }
  // For the identity, the source gap equals the destination gap.
  EXPECT_NEAR(p.MaxSrcRadiusGap(0.25), 0.25, 1e-9);  // the identity moves nothing closer or farther
}

// Random radial polynomials within the specification's constraints: w'(r) > 0 over [0, 1].
dng_vector RandomRadial(std::mt19937& rng) {
  // k0 is drawn from [0.6, 1.4] and the higher terms from [−0.6, 0.6]. The draw repeats until the
  // derivative stays positive.
  std::uniform_real_distribution<real64> k0(0.6, 1.4), k(-0.6, 0.6);
  for (;;) {
    dng_vector v = Radial(k0(rng), k(rng), k(rng), k(rng));
    bool increasing = true;
    for (int i = 0; i <= 1000 && increasing; ++i) {
      // The derivative of r·(k0 + k1 r² + k2 r⁴ + k3 r⁶) is k0 + 3k1 r² + 5k2 r⁴ + 7k3 r⁶. It is
      // sampled at 1001 radii over [0, 1], with s = r².
      const real64 s = (i / 1000.0) * (i / 1000.0);
      increasing = v[0] + 3 * v[1] * s + 5 * v[2] * s * s + 7 * v[3] * s * s * s > 0.0;
    }
    if (increasing) return v;
  }
}

TEST(DngWarpParamsRectilinear, RadialGapBoundHoldsForRandomWarps) {
  std::mt19937 rng(20240613);
  std::uniform_real_distribution<real64> unit(-1.0, 1.0), gapDist(1e-4, 0.5), angle(0.0, 2 * M_PI);
  for (int poly = 0; poly < 300; ++poly) {
    dng_warp_params_rectilinear p = ThreePlanes(RandomRadial(rng), RandomRadial(rng), RandomRadial(rng),
                                                Tangential(0, 0));
    for (int pair = 0; pair < 300; ++pair) {
      dng_point_real64 a(unit(rng), unit(rng));
      // Only points inside the unit disc are kept, where the polynomials were checked.
      if (Hypot(a) > 1.0) continue;
      const real64 g = gapDist(rng), th = angle(rng);
      // b lies at distance g from a, in a random direction.
      dng_point_real64 b(a.v + g * std::sin(th), a.h + g * std::cos(th));
      if (Hypot(b) > 1.0) continue;
      const real64 gap = Hypot(b - a);
      // One bound per gap must cover the warped distance on every plane.
      const real64 bound = p.MaxSrcRadiusGap(gap);
      for (uint32 plane = 0; plane < 3; ++plane) {
        const real64 ka = p.EvaluateRatio(plane, a.v * a.v + a.h * a.h);
        const real64 kb = p.EvaluateRatio(plane, b.v * b.v + b.h * b.h);
        // Each warped point is the original scaled by its own ratio. Their distance must not
        // exceed the bound.
        const real64 dist = Hypot(dng_point_real64(a.v * ka - b.v * kb, a.h * ka - b.h * kb));
        ASSERT_LE(dist, bound) << "poly " << poly << " plane " << plane;
      }
    }
  }
}

TEST(DngWarpParamsRectilinear, TangentialGapBoundHoldsOverRandomBoxes) {
  std::mt19937 rng(99);
  std::uniform_real_distribution<real64> unit(-1.0, 1.0), kt(-0.05, 0.05), frac(0.0, 1.0);
  for (int trial = 0; trial < 2000; ++trial) {
    dng_warp_params_rectilinear p = ThreePlanes(Radial(1, 0, 0, 0), Radial(1, 0, 0, 0), Radial(1, 0, 0, 0),
                                                Tangential(kt(rng), kt(rng)));
    // Plane 2 gets different tangential terms from planes 0 and 1, so the bound must cover the
    // worst plane.
    p.fTanParams[2] = Tangential(kt(rng), kt(rng));
    dng_point_real64 lo(unit(rng), unit(rng)), hi(unit(rng), unit(rng));
    if (lo.v > hi.v) std::swap(lo.v, hi.v);
    if (lo.h > hi.h) std::swap(lo.h, hi.h);
    // The bound is per axis over the box from lo to hi. For any two points in the box, the
    // tangential shifts must differ by at most bound.v vertically and bound.h horizontally.
    const dng_point_real64 bound = p.MaxSrcTanGap(lo, hi);
    for (int pair = 0; pair < 50; ++pair) {
      auto inside = [&] {
        return dng_point_real64(lo.v + (hi.v - lo.v) * frac(rng), lo.h + (hi.h - lo.h) * frac(rng));
      };
      const dng_point_real64 a = inside(), b = inside();
      for (uint32 plane = 0; plane < 3; ++plane) {
        auto tangential = [&](const dng_point_real64& d) {
          return p.EvaluateTangential(plane, d.v * d.v + d.h * d.h, d, dng_point_real64(d.v * d.v, d.h * d.h));
        };
        const dng_point_real64 ta = tangential(a), tb = tangential(b);
        ASSERT_LE(std::fabs(ta.v - tb.v), bound.v);
        ASSERT_LE(std::fabs(ta.h - tb.h), bound.h);
      }
    }
  }
}

TEST(DngVignetteRadialParams, GainNoOpAndValidity) {
  // Default parameters have no coefficients: a no-op with gain 1 everywhere.
  dng_vignette_radial_params none;
  EXPECT_TRUE(none.IsNOP());
  EXPECT_TRUE(none.IsValid());
  EXPECT_EQ(none.EvaluateGain(0.7), 1.0);
  dng_vignette_radial_params p({0.1, 0.2, 0.3, 0.4, 0.5}, dng_point_real64(0.4, 0.6));
  EXPECT_FALSE(p.IsNOP());
  EXPECT_TRUE(p.IsValid());
  const real64 r2 = 0.5;
  // The gain is 1 + Σ k_i (r²)^i for i = 1 to 5, taking r² as its argument.
  EXPECT_NEAR(p.EvaluateGain(r2),
              1 + 0.1 * r2 + 0.2 * r2 * r2 + 0.3 * std::pow(r2, 3) + 0.4 * std::pow(r2, 4) + 0.5 * std::pow(r2, 5),
              1e-15);
  // Two coefficients instead of five, or a centre below 0, make the set invalid.
  EXPECT_FALSE(dng_vignette_radial_params({0.1, 0.2}, dng_point_real64(0.5, 0.5)).IsValid());
  EXPECT_FALSE(dng_vignette_radial_params({0, 0, 0, 0, 0}, dng_point_real64(-0.1, 0.5)).IsValid());
}

}  // namespace
