// The rectilinear warp parameters, the windowed-sinc kernel with its weight table, and the warp filter.
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "dngkit/dng_exceptions.h"
#include "dngkit/dng_tag_types.h"
#include "platform/Processors.h"
#include "platform/VectorLevel.h"
#include "process/LensWarp.h"
#include "process/QvDngHost.h"

namespace {

constexpr double kPi = 3.14159265358979323846;

// Builds the four radial coefficients that the tests read as the ratio polynomial k0 + k1·r² +
// k2·r⁴ + k3·r⁶ (see the reference ratios below).
dng_vector Radial(double a, double b, double c, double d) {
  dng_vector v(4);
  v[0] = a;
  v[1] = b;
  v[2] = c;
  v[3] = d;
  return v;
}

// Builds the two tangential coefficients t0 and t1 that the reference formulas below use for the
// vertical and horizontal offsets.
dng_vector Tangential(double a, double b) {
  dng_vector v(2);
  v[0] = a;
  v[1] = b;
  return v;
}

// Makes a three-plane rectilinear model centred at (0.5, 0.5), taking plane n's coefficients from
// element n of each array, so both arrays must hold at least three vectors.
std::unique_ptr<qv_dng_warp_params_rectilinear> Params(const dng_vector radial[3], const dng_vector tangential[3]) {
  return std::make_unique<qv_dng_warp_params_rectilinear>(3, radial, tangential, dng_point_real64(0.5, 0.5));
}

}  // namespace

// ---------------------------------------------------------------------------------------------------------
// Warp parameters

TEST(LensWarpParams, NoOpTestsFollowTheCoefficients) {
  // Each case pairs one coefficient set, given to all three planes, with the expected no-op
  // answers for its radial and tangential parts.
  struct Case {
    const char* name;
    dng_vector radial;
    dng_vector tangential;
    bool radNop;
    bool tanNop;
  };
  // "r6 only" shows that a last coefficient as small as 1e-9 must still count as a radial warp,
  // and "tangential only" keeps the radial part an identity.
  const Case cases[] = {
      {"identity", Radial(1, 0, 0, 0), Tangential(0, 0), true, true},
      {"scale", Radial(1.01, 0, 0, 0), Tangential(0, 0), false, true},
      {"barrel", Radial(1, -0.02, 0, 0), Tangential(0, 0), false, true},
      {"r6 only", Radial(1, 0, 0, 1e-9), Tangential(0, 0), false, true},
      {"tangential only", Radial(1, 0, 0, 0), Tangential(0, 1e-3), true, false},
      {"both", Radial(1, 0.1, 0, 0), Tangential(1e-3, 0), false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The same vector on every plane means the single-plane queries on planes 1 and 2 must agree
    // with the all-plane ones.
    const dng_vector rad[3] = {c.radial, c.radial, c.radial};
    const dng_vector tan[3] = {c.tangential, c.tangential, c.tangential};
    auto p = Params(rad, tan);
    EXPECT_EQ(p->IsRadNOPAll(), c.radNop);
    EXPECT_EQ(p->IsTanNOPAll(), c.tanNop);
    EXPECT_EQ(p->IsRadNOP(1), c.radNop);
    EXPECT_EQ(p->IsTanNOP(2), c.tanNop);
  }
  // One plane with a warp is enough to make the whole set a warp.
  const dng_vector rad[3] = {Radial(1, 0, 0, 0), Radial(1, 0, 0, 0), Radial(1.001, 0, 0, 0)};
  const dng_vector tan[3] = {Tangential(0, 0), Tangential(0, 0), Tangential(0, 0)};
  EXPECT_FALSE(Params(rad, tan)->IsRadNOPAll());
}

TEST(LensWarpParams, EvaluationsFollowThePolynomials) {
  // Plane 0 uses every radial and tangential term; planes 1 and 2 give the zero-radius checks two
  // other leading coefficients.
  const dng_vector rad[3] = {Radial(1.01, -0.03, 0.02, -0.005), Radial(0.9, 0, 0, 0), Radial(1, 0.1, 0, 0)};
  const dng_vector tan[3] = {Tangential(0.002, -0.001), Tangential(0, 0), Tangential(0, 0)};
  auto p = Params(rad, tan);
  // At radius zero the ratio is exactly the leading coefficient and the radial displacement is
  // exactly zero, on every plane.
  for (uint32 plane = 0; plane < 3; ++plane) {
    EXPECT_EQ(p->EvaluateRatio(plane, 0.0), rad[plane][0]);
    EXPECT_EQ(p->Evaluate(plane, 0.0), 0.0);
  }
  // EvaluateRatio takes r² and Evaluate takes r, returning r × ratio; e.g. r = 0.5 gives r² = 0.25
  // and a ratio of 1.01 − 0.0075 + 0.00125 − 0.000078125 = 1.003671875.
  for (double r : {0.1, 0.5, 0.9, 1.0, 1.3}) {
    const dng_vector& k = rad[0];
    const double r2 = r * r;
    const double ratio = k[0] + k[1] * r2 + k[2] * r2 * r2 + k[3] * r2 * r2 * r2;
    EXPECT_NEAR(p->EvaluateRatio(0, r2), ratio, 1e-15);
    EXPECT_NEAR(p->Evaluate(0, r), r * ratio, 1e-15);
  }
  // Here r² = 0.09 + 0.16 = 0.25; the vertical offset is t0(r² + 2dv²) + 2·t1·dv·dh and the
  // horizontal one swaps t0 and t1, as the next two checks spell out.
  const double dv = 0.3, dh = -0.4, r2 = dv * dv + dh * dh;
  const dng_point_real64 t =
      p->EvaluateTangential(0, r2, dng_point_real64(dv, dh), dng_point_real64(dv * dv, dh * dh));
  EXPECT_NEAR(t.v, 0.002 * (r2 + 2 * dv * dv) + 2 * -0.001 * dv * dh, 1e-15);
  EXPECT_NEAR(t.h, -0.001 * (r2 + 2 * dh * dh) + 2 * 0.002 * dv * dh, 1e-15);
  // The safe ratio bounds are expected to be 0.5 and 2 for this model, and asking for the source
  // radius gap is expected to throw.
  EXPECT_EQ(p->SafeMinRatio(), 0.5);
  EXPECT_EQ(p->SafeMaxRatio(), 2.0);
  EXPECT_THROW(p->MaxSrcRadiusGap(0.0), dng_exception);
}

TEST(LensWarpParams, PropagateFillsTheOtherPlanesButKeepsThePlaneCount) {
  // A one-plane model: propagation copies plane 0's coefficients into planes 1 and 2 but must
  // leave fPlanes at 1.
  const dng_vector rad[1] = {Radial(1.02, -0.01, 0.003, 0)};
  const dng_vector tan[1] = {Tangential(0.001, 0.002)};
  qv_dng_warp_params_rectilinear p(1, rad, tan, dng_point_real64(0.5, 0.5));
  p.PropagateToAllPlanes(3);
  EXPECT_EQ(p.fPlanes, 1u);
  for (uint32 plane = 1; plane < 3; ++plane) {
    EXPECT_TRUE(p.fRadParams[plane] == rad[0]);
    EXPECT_TRUE(p.fTanParams[plane] == tan[0]);
  }
  // The toolkit's own model raises the plane count: the one difference.
  dng_warp_params_rectilinear sdk(1, rad, tan, dng_point_real64(0.5, 0.5));
  // On the same input the toolkit's class must report three planes, so the two classes differ only
  // in the count.
  sdk.PropagateToAllPlanes(3);
  EXPECT_EQ(sdk.fPlanes, 3u);
}

// ---------------------------------------------------------------------------------------------------------
// Kernel and weight table

TEST(LensResampleKernel, MatchesTheWindowedSincWithTheBesselWindow) {
  // Get hands out one shared kernel, reused by every test below.
  const qv_dng_resample_ginseng& k = qv_dng_resample_ginseng::Get();
  // An extent of 3 means taps reach three pixels each way, which gives the six-tap rows and
  // columns of the weight table.
  EXPECT_EQ(k.Extent(), 3.0);
  EXPECT_EQ(k.Evaluate(0.0), 1.0);
  for (double x : {0.01, 0.25, 0.5, 0.75, 1.1, 1.5, 1.9, 2.2, 2.5, 2.75, 2.99}) {
    SCOPED_TRACE(x);
    // Reference kernel: sinc(x) times the window J1(πt)/t with t = x / 3; both factors are even,
    // so negative x must give identical values.
    const double t = x / 3.0;
    const double expected = std::sin(kPi * x) / (kPi * x) * std::cyl_bessel_j(1.0, kPi * t) / t;
    EXPECT_NEAR(k.Evaluate(x), expected, 1e-9);
    EXPECT_EQ(k.Evaluate(-x), k.Evaluate(x));
  }
  // sinc is zero at every nonzero integer, so the kernel must vanish at 1, 2 and the extent 3.
  for (double x : {1.0, 2.0, 3.0}) {
    EXPECT_NEAR(k.Evaluate(x), 0.0, 1e-12);
    EXPECT_NEAR(k.Evaluate(-x), 0.0, 1e-12);
  }
  EXPECT_NEAR(k.Evaluate(0.5), 0.96612, 5e-5);
  EXPECT_NEAR(k.Evaluate(1.5), -0.24057, 5e-5);
  EXPECT_NEAR(k.Evaluate(2.5), 0.071165, 5e-6);
  // Just off zero the value is near π/2, the limit of J1(πt)/t as t goes to 0, with sinc near 1.
  EXPECT_NEAR(k.Evaluate(1e-9), kPi / 2.0, 1e-6);
}

TEST(LensResampleKernel, OneInstanceUnderConcurrentFirstUse) {
  // Eight threads make their first call to Get at once; all must see the same instance address.
  std::vector<const qv_dng_resample_ginseng*> seen(8, nullptr);
  std::vector<std::thread> threads;
  for (size_t i = 0; i < seen.size(); ++i) threads.emplace_back([&seen, i] { seen[i] = &qv_dng_resample_ginseng::Get(); });
  for (std::thread& t : threads) t.join();
  for (const auto* p : seen) EXPECT_EQ(p, seen[0]);
}

TEST(LensResampleKernel, EveryPhaseOfTheWeightTableSumsToOne) {
  // The table is built from the shared kernel; radius 3 gives 2 × 3 = 6 taps per axis and 36
  // weights per phase.
  dng_resample_weights_2d weights;
  weights.Initialize(qv_dng_resample_ginseng::Get(), gDefaultDNGMemoryAllocator);
  ASSERT_EQ(weights.Radius(), 3u);
  ASSERT_EQ(weights.Width(), 6u);
  // 32 phases per axis, one per 1/32 of a pixel, so all 1024 phase tables are checked to sum to
  // one.
  for (int32 fv = 0; fv < 32; ++fv) {
    for (int32 fh = 0; fh < 32; ++fh) {
      const real32* w = weights.Weights32(dng_point(fv, fh));
      double sum = 0.0;
      for (int i = 0; i < 36; ++i) sum += w[i];
      EXPECT_NEAR(sum, 1.0, 1e-6) << fv << "," << fh;
    }
  }
  // Phase 0: the tap on the sample itself (row and column R - 1) carries all the weight.
  const real32* w0 = weights.Weights32(dng_point(0, 0));
  for (int i = 0; i < 6; ++i)
    for (int j = 0; j < 6; ++j) EXPECT_NEAR(w0[i * 6 + j], (i == 2 && j == 2) ? 1.0 : 0.0, 1e-7);
  // Each weight is the normalised product of the kernel at both tap offsets.
  const qv_dng_resample_ginseng& k = qv_dng_resample_ginseng::Get();
  // Phase (7, 20) is an offset of 7/32 and 20/32 of a pixel; tap i sits at i − 2 − 7/32, e.g. i =
  // 0 at −2.21875, and total is the normaliser the table should divide by.
  const int fv = 7, fh = 20;
  const real32* w = weights.Weights32(dng_point(fv, fh));
  double total = 0.0;
  for (int i = 0; i < 6; ++i)
    for (int j = 0; j < 6; ++j) total += k.Evaluate(i - 2 - fv / 32.0) * k.Evaluate(j - 2 - fh / 32.0);
  for (int i = 0; i < 6; ++i)
    for (int j = 0; j < 6; ++j)
      EXPECT_NEAR(w[i * 6 + j], k.Evaluate(i - 2 - fv / 32.0) * k.Evaluate(j - 2 - fh / 32.0) / total, 2e-7);
}

// ---------------------------------------------------------------------------------------------------------
// Warp filter

namespace {

// A smooth test pattern in [0.1, 0.9], sampled well above its Nyquist rate.
double Pattern(uint32 plane, double y, double x) {
  // Plane p's horizontal period is 90 + 7p pixels (90, 97, 104), so the three planes differ and a
  // plane mix-up shows.
  return 0.5 + 0.25 * std::sin(2 * kPi * x / (90.0 + 7 * plane)) * std::cos(2 * kPi * y / 110.0) + 0.15 * std::sin(x * 0.011 + y * 0.017);
}

std::vector<uint16> PatternImage(uint32 height, uint32 width) {
  // Pixels are interleaved: three 16-bit samples per pixel at (y·width + x)·3 + p.
  std::vector<uint16> pixels(static_cast<size_t>(height) * width * 3);
  for (uint32 y = 0; y < height; ++y)
    for (uint32 x = 0; x < width; ++x)
      for (uint32 p = 0; p < 3; ++p)
        pixels[(static_cast<size_t>(y) * width + x) * 3 + p] = static_cast<uint16>(std::lround(Pattern(p, y, x) * 65535.0));
  return pixels;
}

qv_dng_buffer_image Image(std::vector<uint16>& pixels, uint32 height, uint32 width) {
  // Wraps the vector's data pointer as a three-plane 16-bit image with a row step of width × 3
  // samples, so the vector must not be resized while the image is in use.
  return qv_dng_buffer_image(dng_rect(0, 0, height, width), 3, ttShort, pixels.data(), static_cast<int32>(width * 3), false);
}

// Per-plane radial and tangential coefficients, laid out as Params expects.
struct Model {
  dng_vector radial[3];
  dng_vector tangential[3];
};

// Gives all three planes the same coefficients; tests then overwrite single planes to make them
// differ.
Model Uniform(const dng_vector& radial, const dng_vector& tangential) {
  return Model{{radial, radial, radial}, {tangential, tangential, tangential}};
}

// Runs the filter over src into dst on a host with all stage threads (or on the calling thread alone).
void RunFilter(std::vector<uint16>& src, std::vector<uint16>& dst, uint32 height, uint32 width, const Model& m,
               bool oneThread = false, double radius = 0.0) {
  // Source and destination share one size, so the filter maps each destination pixel from the same
  // image geometry.
  qv_dng_buffer_image s = Image(src, height, width);
  qv_dng_buffer_image d = Image(dst, height, width);
  // The params pointer is passed by reference; the check below expects the filter to have taken
  // it, leaving it null.
  std::unique_ptr<dng_warp_params> params = Params(m.radial, m.tangential);
  // A radius of 0, the default, makes the filter normalise by the distance from the centre to the
  // farthest corner, as SettingsCentreAndRadii shows.
  const double radii[2] = {radius, radius};
  qv_lcp_filter_warp filter(s, d, params, radii, m.radial, m.tangential);
  EXPECT_EQ(params, nullptr);
  qv_dng_host host;
  // The filter is initialised with the host before any area is processed.
  filter.Initialize(host);
  // With oneThread the task runs on the calling thread with no host or abort hooks; otherwise the
  // host spreads its tiles over the stage threads.
  if (oneThread) {
    dng_area_task::Perform(filter, d.Bounds(), nullptr, nullptr, nullptr);
  } else {
    host.PerformAreaTask(filter, d.Bounds());
  }
}

}  // namespace

TEST(LensWarpFilter, SettingsCentreAndRadii) {
  // A 40 × 60 image puts the centre at (20, 30) with the model's centre of (0.5, 0.5).
  std::vector<uint16> src = PatternImage(40, 60), dst(src.size());
  qv_dng_buffer_image s = Image(src, 40, 60), d = Image(dst, 40, 60);
  const Model m = Uniform(Radial(1.01, 0, 0, 0), Tangential(0, 0));
  {
    std::unique_ptr<dng_warp_params> params = Params(m.radial, m.tangential);
    const double radii[2] = {0, 0};
    qv_lcp_filter_warp f(s, d, params, radii, m.radial, m.tangential);
    EXPECT_STREQ(f.Name(), "qv_lcp_filter_warp");
    // The expected task settings: at least 4096 pixels per task, 128 × 128 tiles, 1 × 1 cells and
    // no more than 128 threads.
    EXPECT_EQ(f.MinTaskArea(), 4096u);
    EXPECT_EQ(f.MaxTileSize(), dng_point(128, 128));
    EXPECT_EQ(f.UnitCell(), dng_point(1, 1));
    EXPECT_LE(f.MaxThreads(), 128u);
    EXPECT_TRUE(f.PlanesIdentical());
    // Centre (20, 30); radius to the farthest corner hypot(20, 30); pixel (40, 60) maps by 1.01.
    const dng_point_real64 pos = f.SourcePosition(0, 40, 60);
    EXPECT_NEAR(pos.v, 20 + 20 * 1.01, 1e-12);
    EXPECT_NEAR(pos.h, 30 + 30 * 1.01, 1e-12);
    // The optical centre has radius zero, so it must map onto itself whatever the ratio.
    EXPECT_EQ(f.SourcePosition(0, 20, 30).v, 20.0);
    // A tile height of 0 must throw dng_error_unknown with this exact message.
    try {
      f.SrcTileSize(dng_point(0, 128));
      FAIL() << "no throw";
    } catch (const dng_exception& e) {
      EXPECT_EQ(e.ErrorCode(), dng_error_unknown);
      EXPECT_STREQ(e.what(), "Invalid tile height.");
    }
    // A negative tile width must also throw.
    EXPECT_THROW(f.SrcTileSize(dng_point(128, -1)), dng_exception);
  }
  {
    // Caller's radii: separate vertical and horizontal normalisation.
    const Model m2 = Uniform(Radial(1, 0.1, 0, 0), Tangential(0, 0));
    std::unique_ptr<dng_warp_params> params = Params(m2.radial, m2.tangential);
    // Pixel (30, 80) is 10 rows and 50 columns from the centre, so both normalised offsets are 1,
    // r² = 2, the ratio is 1.2 and the source is (20 + 12, 30 + 60) = (32, 90).
    const double radii[2] = {10, 50};
    qv_lcp_filter_warp f(s, d, params, radii, m2.radial, m2.tangential);
    const dng_point_real64 pos = f.SourcePosition(0, 30, 80);
    const double nv = 1.0, nh = 1.0, k = 1 + 0.1 * (nv * nv + nh * nh);
    EXPECT_NEAR(pos.v, 20 + 10 * nv * k, 1e-12);
    EXPECT_NEAR(pos.h, 30 + 50 * nh * k, 1e-12);
  }
  {
    // Different planes: not identical.
    Model ca = Uniform(Radial(1, 0.01, 0, 0), Tangential(0, 0));
    // Only plane 0 differs in its leading coefficient, and that alone must make the planes not
    // identical.
    ca.radial[0] = Radial(1.001, 0.01, 0, 0);
    std::unique_ptr<dng_warp_params> params = Params(ca.radial, ca.tangential);
    const double radii[2] = {0, 0};
    qv_lcp_filter_warp f(s, d, params, radii, ca.radial, ca.tangential);
    EXPECT_FALSE(f.PlanesIdentical());
  }
  {
    // A model that is the identity on every plane must be refused by the constructor with
    // dng_error_unknown.
    const Model id = Uniform(Radial(1, 0, 0, 0), Tangential(0, 0));
    std::unique_ptr<dng_warp_params> params = Params(id.radial, id.tangential);
    const double radii[2] = {0, 0};
    try {
      qv_lcp_filter_warp f(s, d, params, radii, id.radial, id.tangential);
      FAIL() << "no throw";
    } catch (const dng_exception& e) {
      EXPECT_EQ(e.ErrorCode(), dng_error_unknown);
    }
  }
}

TEST(LensWarpFilter, ResultMatchesThePatternAtTheWarpedPositions) {
  struct Case {
    const char* name;
    Model model;
  };
  // ca scales plane 0 up and plane 2 down around the same distortion; redOnly warps plane 0 alone
  // and leaves the other planes as the identity.
  Model ca = Uniform(Radial(1, -0.02, 0.004, 0), Tangential(0, 0));
  ca.radial[0] = Radial(1.002, -0.02, 0.004, 0);
  ca.radial[2] = Radial(0.998, -0.02, 0.004, 0);
  Model redOnly = Uniform(Radial(1, 0, 0, 0), Tangential(0, 0));
  redOnly.radial[0] = Radial(1.001, 0, 0, 0);
  const Case cases[] = {
      {"barrel", Uniform(Radial(1, -0.03, 0.01, 0), Tangential(0, 0))},
      {"pincushion", Uniform(Radial(0.98, 0.04, 0, -0.005), Tangential(0, 0))},
      {"tangential only", Uniform(Radial(1, 0, 0, 0), Tangential(0.004, -0.003))},
      {"radial and tangential", Uniform(Radial(1.01, -0.02, 0, 0), Tangential(-0.002, 0.003))},
      {"chromatic aberration", ca},
      {"red only", redOnly},
  };
  // The centre is half of each dimension and the radius reaches the corners: hypot(95, 150) ≈
  // 177.6.
  const uint32 height = 190, width = 300;
  const double cv = 95, ch = 150, radius = std::hypot(95.0, 150.0);
  const qv_dng_resample_ginseng& kernel = qv_dng_resample_ginseng::Get();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<uint16> src = PatternImage(height, width), dst(src.size(), 0);
    RunFilter(src, dst, height, width, c.model);
    int checked = 0;
    for (uint32 y = 0; y < height; ++y) {
      for (uint32 x = 0; x < width; ++x) {
        for (uint32 p = 0; p < 3; ++p) {
          const dng_vector& k = c.model.radial[p];
          const dng_vector& t = c.model.tangential[p];
          // Reference mapping: normalise the offset from the centre by the radius, apply the ratio
          // and tangential terms, then scale back and re-add the centre.
          const double nv = (y - cv) / radius, nh = (x - ch) / radius, r2 = nv * nv + nh * nh;
          const double ratio = k[0] + k[1] * r2 + k[2] * r2 * r2 + k[3] * r2 * r2 * r2;
          const double tv = t[0] * (r2 + 2 * nv * nv) + 2 * t[1] * nv * nh;
          const double th = t[1] * (r2 + 2 * nh * nh) + 2 * t[0] * nv * nh;
          const double sv = cv + radius * (nv * ratio + tv), sh = ch + radius * (nh * ratio + th);
          const uint16 got = dst[(static_cast<size_t>(y) * width + x) * 3 + p];
          // Positions whose 6 × 6 window, rows and columns floor − 2 to floor + 3, would reach the
          // image's edge are skipped, so edge handling is not tested here.
          if (sv < 3 || sh < 3 || sv > height - 4 || sh > width - 4) continue;
          // An identity plane is copied and has no window to check; the red-only case checks it
          // exactly after the loop.
          if (k[0] == 1 && k[1] == 0 && k[2] == 0 && k[3] == 0 && t[0] == 0 && t[1] == 0) continue;  // copied
          ++checked;
          // Direct reference: the kernel's 6 x 6 window at the position's 1/32-pixel phase, normalised.
          const double fv = std::floor(sv), fh = std::floor(sh);
          // The phase is truncated to a whole 1/32 step, as the weight table uses; e.g. sv = 12.70
          // gives fv = 12 and trunc(22.4) / 32 = 0.6875.
          const double pv = std::trunc((sv - fv) * 32) / 32, ph = std::trunc((sh - fh) * 32) / 32;
          double sum = 0, wsum = 0;
          for (int i = 0; i < 6; ++i) {
            for (int j = 0; j < 6; ++j) {
              const double w = kernel.Evaluate(i - 2 - pv) * kernel.Evaluate(j - 2 - ph);
              const size_t at = ((static_cast<size_t>(fv) - 2 + i) * width + static_cast<size_t>(fh) - 2 + j) * 3 + p;
              sum += w * src[at];
              wsum += w;
            }
          }
          // The filter's 16-bit result must match the normalised window sum within one code value.
          ASSERT_NEAR(got, sum / wsum, 1.0) << "pixel " << y << "," << x << " plane " << p;
          // And the pattern itself, within the kernel's own interpolation error.
          ASSERT_NEAR(got / 65535.0, Pattern(p, fv + pv, fh + ph), 5e-4);
        }
      }
    }
    // Requiring more than half of all samples to be checked stops the edge and identity skips from
    // emptying the test.
    EXPECT_GT(checked, static_cast<int>(height * width / 2));
    // A plane whose warp is the identity is copied exactly.
    if (std::string(c.name) == "red only") {
      // Plane 1 is the identity in the red-only case, so every one of its samples, edges included,
      // must equal the source.
      for (size_t i = 1; i < src.size(); i += 3) ASSERT_EQ(dst[i], src[i]);
    }
  }
}

TEST(LensWarpFilter, TheCentrePixelIsCopiedExactly) {
  const uint32 height = 64, width = 96;
  std::vector<uint16> src(static_cast<size_t>(height) * width * 3), dst(src.size(), 0);
  // A pattern that is not smooth, so any resampling at the centre would change the values.
  for (size_t i = 0; i < src.size(); ++i) src[i] = static_cast<uint16>((i * 7919u) & 0xFFFF);
  RunFilter(src, dst, height, width, Uniform(Radial(1.05, 0.1, 0, 0), Tangential(0, 0)));
  // Pixel (32, 48) is half of 64 × 96, where the displacement is zero despite the strong warp.
  const size_t c = (static_cast<size_t>(32) * width + 48) * 3;
  for (int p = 0; p < 3; ++p) EXPECT_EQ(dst[c + p], src[c + p]);
}

TEST(LensWarpFilter, HardEdgesAreClampedToTheSampleRange) {
  const uint32 height = 80, width = 80;
  std::vector<uint16> src(static_cast<size_t>(height) * width * 3), dst(src.size(), 0);
  for (uint32 y = 0; y < height; ++y)
    for (uint32 x = 0; x < width; ++x)
      for (int p = 0; p < 3; ++p) src[(static_cast<size_t>(y) * width + x) * 3 + p] = ((x / 5) % 2) ? 65535 : 0;
  RunFilter(src, dst, height, width, Uniform(Radial(1.013, 0, 0, 0), Tangential(0, 0)));
  int zeros = 0, fulls = 0;
  for (uint16 v : dst) {
    zeros += v == 0;
    fulls += v == 65535;
  }
  // Ringing on both sides of every edge would leave neither value without the clamp.
  EXPECT_GT(zeros, 100);
  EXPECT_GT(fulls, 100);
}

TEST(LensWarpFilter, ThreadsAndTilesDoNotChangeTheResult) {
  const uint32 height = 333, width = 517;
  Model ca = Uniform(Radial(1, -0.04, 0.01, 0), Tangential(0.001, 0));
  ca.radial[0] = Radial(1.003, -0.04, 0.01, 0);
  std::vector<uint16> src = PatternImage(height, width), one(src.size()), many(src.size()), whole(src.size());
  // Forces full processor use for the threaded run, then restores the caller's setting before the
  // single-thread run.
  const bool saved = ReduceProcessorUse();
  SetReduceProcessorUse(false);
  RunFilter(src, many, height, width, ca);
  SetReduceProcessorUse(saved);
  RunFilter(src, one, height, width, ca, true);
  EXPECT_TRUE(one == many);

  // One tile over the whole image.
  class OneTile : public qv_lcp_filter_warp {
   public:
    using qv_lcp_filter_warp::qv_lcp_filter_warp;
    // One tile as large as any image puts the whole area through a single ProcessArea call.
    dng_point MaxTileSize() const override { return dng_point(100000, 100000); }
  };
  qv_dng_buffer_image s = Image(src, height, width), d = Image(whole, height, width);
  std::unique_ptr<dng_warp_params> params = Params(ca.radial, ca.tangential);
  const double radii[2] = {0, 0};
  OneTile f(s, d, params, radii, ca.radial, ca.tangential);
  qv_dng_host host;
  f.Initialize(host);
  // Runs on the calling thread, so this result differs from the others only in tiling.
  dng_area_task::Perform(f, d.Bounds(), nullptr, nullptr, nullptr);
  EXPECT_TRUE(whole == one);
}

TEST(LensWarpFilter, SmallAndThinImagesNearTheIdentityFitTheirSourceTiles) {
  struct Case {
    uint32 height;
    uint32 width;
  };
  // Single pixels, single rows and columns and sizes just past one 128-pixel tile, all with a
  // scale so near 1 that each source tile is about the size of its destination.
  const Case cases[] = {{1, 1}, {2, 2}, {1, 300}, {2, 1000}, {3, 700}, {700, 3}, {7, 7}, {129, 2}, {200, 200}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.height) + " x " + std::to_string(c.width));
    std::vector<uint16> src(static_cast<size_t>(c.height) * c.width * 3, 30000), dst(src.size(), 0);
    // A flat source at 30000 must stay within one code value of 30000 everywhere.
    RunFilter(src, dst, c.height, c.width, Uniform(Radial(1.0000001, 0, 0, 0), Tangential(0, 0)));
    // A flat image stays flat.
    for (uint16 v : dst) ASSERT_NEAR(v, 30000, 1);
  }
}

// The vector sums at every level must give every window exactly the scalar sum, whatever the window count
// (remainders included), the positions, phases, row and column steps and values (out of range, signed zeros,
// infinities, NaN).
TEST(LensWarpFilter, LaneSumsMatchTheScalarSumsBitForBitAtEveryLevel) {
  std::mt19937 rng(20261213);
  std::uniform_real_distribution<float> value(-0.25f, 1.25f);
  std::uniform_real_distribution<float> weight(-0.3f, 0.6f);
  // About one sample in 16 is drawn from these special values, covering signed zeros, overflow,
  // infinity, NaN and denormals.
  const float specials[] = {0.0f, -0.0f, 1.0f, 1.0e-30f, 3.0e38f, std::numeric_limits<float>::infinity(),
                            std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::denorm_min()};
  constexpr int kPhases = 32 * 32;
  // 1024 phase tables of 36 random weights; they need not sum to one, since only bit equality with
  // the scalar sum matters.
  std::vector<float> table(static_cast<size_t>(kPhases) * 36);
  for (float& w : table) w = weight(rng);
  for (int trial = 0; trial < 400; ++trial) {
    // Even trials use one plane; odd trials step three floats between taps, as in an interleaved
    // three-plane buffer.
    const int colStep = (trial % 2 == 0) ? 1 : 3;  // one plane, or one of three interleaved planes
    const int rows = 6 + static_cast<int>(rng() % 40);
    const int cols = 6 + static_cast<int>(rng() % 40);
    // Each row may carry up to four padding floats past its last sample.
    const int rowStep = cols * colStep + static_cast<int>(rng() % 5);
    std::vector<float> buffer(static_cast<size_t>(rows) * rowStep);
    for (float& v : buffer) v = (rng() % 16 == 0) ? specials[rng() % 8] : value(rng);
    // Window counts from 0 to 69 cover none at all and remainders of every lane width.
    const uint32 count = rng() % 70;
    std::vector<qv_lcp_filter_warp_window> windows(count);
    for (auto& w : windows) {
      // Tops and lefts go up to rows − 6 and cols − 6, so each 6 × 6 window fits the buffer.
      const int top = static_cast<int>(rng() % static_cast<uint32>(rows - 5));
      const int left = static_cast<int>(rng() % static_cast<uint32>(cols - 5));
      const int plane = colStep == 1 ? 0 : static_cast<int>(rng() % 3);
      w.samples = buffer.data() + static_cast<size_t>(top) * rowStep + left * colStep + plane;
      w.weights = table.data() + static_cast<size_t>(rng() % kPhases) * 36;
    }
    std::vector<uint32> reference(count);
    // Scalar reference: a float sum in row-major tap order, then a clamp to [0, 1]; a NaN sum
    // fails both comparisons and becomes 0, while −0 passes sum >= 0 and is kept.
    for (uint32 n = 0; n < count; ++n) {
      float sum = 0.0f;
      for (int i = 0; i < 6; ++i)
        for (int j = 0; j < 6; ++j) sum += windows[n].weights[i * 6 + j] * windows[n].samples[i * rowStep + j * colStep];
      sum = sum > 1.0f ? 1.0f : (sum >= 0.0f ? sum : 0.0f);
      // Stored as bits, so the check below tells −0 from +0 and demands the same rounding order.
      std::memcpy(&reference[n], &sum, 4);
    }
    // Both the scalar and the lane path of the sum routine are checked at every usable vector
    // level.
    for (const bool lanes : {false, true}) {
      for (const VectorLevel level : UsableVectorLevels()) {
        ScopedVectorLevel guard(level);
        // One extra slot preset to 7 catches any write past the last window.
        std::vector<float> got(count + 1, 7.0f);
        qv_lcp_sum_warp_windows6(windows.data(), count, rowStep, colStep, got.data(), lanes);
        for (uint32 n = 0; n < count; ++n) {
          uint32 bits;
          std::memcpy(&bits, &got[n], 4);
          ASSERT_EQ(bits, reference[n]) << VectorLevelName(level) << (lanes ? " lanes" : " scalar") << ", trial "
                                        << trial << " window " << n << " of " << count;
        }
        EXPECT_EQ(got[count], 7.0f);
      }
    }
  }
}

// Floats that end exactly where an inaccessible page begins: a read past the last one faults.
class GuardedFloats {
 public:
  explicit GuardedFloats(size_t count) {
    const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    // The floats are rounded up to whole pages and one more page is added as a guard; e.g. 10
    // floats on 4096-byte pages give 4096 bytes of data and an 8192-byte mapping.
    const size_t bytes = (count * sizeof(float) + page - 1) / page * page;
    mSize = bytes + page;
    void* map = mmap(nullptr, mSize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    // If mapping or protecting fails, mData stays null, which the tests check before use.
    if (map == MAP_FAILED) return;
    mMap = static_cast<char*>(map);
    if (mprotect(mMap + bytes, page, PROT_NONE) != 0) return;
    // The data is placed so that its last float ends exactly where the guard page starts.
    mData = reinterpret_cast<float*>(mMap + bytes) - count;
  }
  ~GuardedFloats() {
    // Unmaps the data pages and the guard page together.
    if (mMap != nullptr) munmap(mMap, mSize);
  }
  // Copying is deleted since two copies would unmap the same pages.
  GuardedFloats(const GuardedFloats&) = delete;
  GuardedFloats& operator=(const GuardedFloats&) = delete;
  float* data() const { return mData; }

 private:
  char* mMap = nullptr;
  size_t mSize = 0;
  float* mData = nullptr;
};

// The vector sums read whole rows of floats; at every level they must stay within each window's taps (and
// the rows below them) and the phase's weights, even for windows in a buffer's last rows and columns and
// the table's last phase, with nothing readable after them.
TEST(LensWarpFilter, LaneSumsReadNothingBeyondTheLastWindowOrPhase) {
  constexpr int kPhases = 32 * 32;
  // The weight table's last phase ends against a guard page.
  GuardedFloats table(static_cast<size_t>(kPhases) * 36);
  ASSERT_NE(table.data(), nullptr);
  for (int i = 0; i < kPhases * 36; ++i) table.data()[i] = static_cast<float>(i % 37) / 200.0f;
  for (const int colStep : {1, 3}) {
    // The row step has no padding, so the buffer's last float is the last tap of the last row.
    const int rows = 9, cols = 23, rowStep = cols * colStep;
    GuardedFloats buffer(static_cast<size_t>(rows) * rowStep);
    ASSERT_NE(buffer.data(), nullptr);
    for (int i = 0; i < rows * rowStep; ++i) buffer.data()[i] = static_cast<float>(i % 11) / 10.0f;
    // Windows whose last tap is the buffer's last float, or near it, all with the last phase's weights.
    std::vector<qv_lcp_filter_warp_window> windows;
    for (int n = 0; n < 37; ++n) {
      // Tops of rows − 6 or rows − 7 and lefts of cols − 6 to cols − 10 put windows against the
      // end; n = 0 ends on the buffer's last float, which with three planes is plane 2.
      const int top = rows - 6 - n % 2, left = cols - 6 - n % 5;
      const int plane = colStep == 1 ? 0 : 2;
      windows.push_back({buffer.data() + static_cast<size_t>(top) * rowStep + left * colStep + plane,
                         table.data() + static_cast<size_t>(kPhases - 1) * 36});
    }
    std::vector<float> reference(windows.size()), got(windows.size());
    // The scalar path gives the reference that each lane level must match.
    qv_lcp_sum_warp_windows6(windows.data(), static_cast<uint32>(windows.size()), rowStep, colStep,
                             reference.data(), false);
    for (const VectorLevel level : UsableVectorLevels()) {
      ScopedVectorLevel guard(level);
      qv_lcp_sum_warp_windows6(windows.data(), static_cast<uint32>(windows.size()), rowStep, colStep, got.data(),
                               true);
      // memcmp demands bit equality with the scalar sums.
      EXPECT_EQ(std::memcmp(got.data(), reference.data(), got.size() * sizeof(float)), 0)
          << VectorLevelName(level) << ", taps " << colStep << " apart";
    }
  }
}

// The row-by-row set-up (row-interleaved buffers) gives every sample exactly what the pixel-by-pixel path
// (interleaved buffers) gives it, for every kind of warp, in 512-, 256- or 128-bit lanes, including the pixel at
// the optical centre, positions clamped at the buffer's edges and rows longer than one batch of windows.
TEST(LensWarpFilter, RowSetUpMatchesThePixelPathBitForBit) {
  struct Case {
    const char* name;
    Model model;
  };
  Model ca = Uniform(Radial(1, -0.03, 0.004, 0), Tangential(0, 0));
  ca.radial[0] = Radial(1.002, -0.03, 0.004, 0);
  ca.radial[2] = Radial(0.998, -0.03, 0.004, -0.0005);
  Model greenStill = Uniform(Radial(1, 0, 0, 0), Tangential(0, 0));
  greenStill.radial[0] = Radial(1.003, 0, 0, 0);
  greenStill.radial[2] = Radial(0.996, 0.01, 0, 0);
  Model both = Uniform(Radial(1.001, -0.05, 0.01, -0.001), Tangential(0.003, -0.002));
  both.tangential[1] = Tangential(0.001, 0.0);
  const Case cases[] = {
      {"radial, identical planes", Uniform(Radial(1, -0.08, 0.01, 0), Tangential(0, 0))},
      {"radial, per plane", ca},
      {"one plane still", greenStill},
      {"tangential only", Uniform(Radial(1, 0, 0, 0), Tangential(0.004, 0.003))},
      {"radial and tangential", both},
      {"far outside the buffer", Uniform(Radial(3.0, 0.5, 0, 0), Tangential(0, 0))},
  };
  const uint32 height = 64, width = 150;  // even: the centre pixel maps onto itself
  std::vector<uint16> pixels = PatternImage(height, width), unused(pixels.size());
  qv_dng_buffer_image s = Image(pixels, height, width), d = Image(unused, height, width);
  std::mt19937 rng(99);
  std::uniform_real_distribution<float> value(-0.05f, 1.05f);
  for (const Case& c : cases) {
    std::unique_ptr<dng_warp_params> params = Params(c.model.radial, c.model.tangential);
    const double radii[2] = {0, 0};
    qv_lcp_filter_warp filter(s, d, params, radii, c.model.radial, c.model.tangential);
    qv_dng_host host;
    filter.Initialize(host);
    // Both the whole image and an inner area, so source positions both clamped at the buffer's
    // edges and inside it are covered.
    for (const dng_rect area : {dng_rect(0, 0, height, width), dng_rect(20, 60, 44, 90)}) {
      // Each test buffer covers exactly the source area the filter asks for.
      const dng_rect srcArea = filter.SrcArea(area);
      const uint32 sw = srcArea.W(), sh = srcArea.H(), dw = area.W(), dh = area.H();
      std::vector<float> interleaved(static_cast<size_t>(sw) * sh * 3), rows(interleaved.size());
      // The default pixel-interleaved layout, taken by the pixel-by-pixel path.
      dng_pixel_buffer srcPixels(srcArea, 0, 3, ttFloat, interleaved.data());
      dng_pixel_buffer srcRows(srcArea, 0, 3, ttFloat, rows.data());
      // Row-interleaved layout: one row holds all of plane 0, then plane 1, then plane 2, so a row
      // spans sw × 3 floats.
      srcRows.fColStep = 1;
      srcRows.fPlaneStep = static_cast<int32>(sw);
      srcRows.fRowStep = static_cast<int32>(sw * 3);
      for (int32 r = srcArea.t; r < srcArea.b; ++r)
        for (int32 col = srcArea.l; col < srcArea.r; ++col)
          for (uint32 p = 0; p < 3; ++p)
            *srcPixels.DirtyPixel_real32(r, col, p) = *srcRows.DirtyPixel_real32(r, col, p) = value(rng);
      std::vector<float> expected(static_cast<size_t>(dw) * dh * 3, -1.0f);
      dng_pixel_buffer dstPixels(area, 0, 3, ttFloat, expected.data());
      // The interleaved path's output is the reference for the row layout at every level.
      filter.ProcessArea(0, srcPixels, dstPixels);
      for (const VectorLevel level : UsableVectorLevels()) {
        ScopedVectorLevel guard(level);
        std::vector<float> got(expected.size(), -1.0f);
        dng_pixel_buffer dstRows(area, 0, 3, ttFloat, got.data());
        dstRows.fColStep = 1;
        dstRows.fPlaneStep = static_cast<int32>(dw);
        dstRows.fRowStep = static_cast<int32>(dw * 3);
        // Runs the row set-up with each usable vector level forced in turn.
        filter.ProcessArea(0, srcRows, dstRows);
        for (int32 r = area.t; r < area.b; ++r)
          for (int32 col = area.l; col < area.r; ++col)
            for (uint32 p = 0; p < 3; ++p)
              ASSERT_EQ(std::memcmp(dstRows.ConstPixel_real32(r, col, p), dstPixels.ConstPixel_real32(r, col, p), 4), 0)
                  << c.name << ", " << VectorLevelName(level) << " at " << r << ", " << col << ", plane " << p;
      }
    }
  }
}
