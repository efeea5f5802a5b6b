/*
 * Tests the chroma noise reduction from its tile plan up to ReduceColorNoise. Two independent grid
 * filters serve as oracles: ReferenceGrid in double precision for closeness, and PlainKernel in
 * float, spelling out the operation order the tile kernel must match to the bit. Both drop each
 * pixel into a grid cell by position and value, blur each axis twice with a 1-2-1 kernel, then
 * read the grid back trilinearly and divide sum by weight. The plane tests then check that results
 * stay the same across thread counts, vector levels and injected faults, and that the tiled filter
 * is close to a one-tile run.
 */
#include "process/ColorNoise.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <random>
#include <vector>

#include "platform/AlignedAlloc.h"
#include "platform/FaultPoints.h"
#include "platform/ParallelFor.h"
#include "platform/VectorLevel.h"
#include "process/StageContextSupport.h"
#include "process/WienerFilters.h"
#include "support/VectorLevels.h"

namespace {

// The bilateral grid computed plainly in double precision over one buffer.
std::vector<float> ReferenceGrid(const std::vector<float>& v, int tw, int th, double ss, double sr) {
  const double vmin = *std::min_element(v.begin(), v.end());
  const double vmax = *std::max_element(v.begin(), v.end());
  // Cells per axis are floor(extent / sigma) + 5; for tw = 60 and ss = 11.3 that is 5 + 5 = 10,
  // and the farthest pixel lands in cell 7 while the slice reads up to cell 8.
  const int gx = static_cast<int>((tw - 1) / ss) + 5;
  const int gy = static_cast<int>((th - 1) / ss) + 5;
  // A constant buffer gives vmax == vmin and so five cells on the value axis.
  const int gz = static_cast<int>((vmax - vmin) / sr) + 5;
  std::vector<double> sum(gx * gy * gz), weight(gx * gy * gz);
  auto at = [&](int x, int y, int z) { return (z * gy + y) * gx + x; };
  for (int y = 0; y < th; ++y)
    for (int x = 0; x < tw; ++x) {
      const double value = v[y * tw + x];
      // Rounding picks the nearest cell and the +2 offset keeps two empty cells before it, so the
      // blur's ±1 neighbours always exist.
      const int i = at(static_cast<int>(x / ss + 0.5) + 2, static_cast<int>(y / ss + 0.5) + 2,
                       static_cast<int>((value - vmin) / sr + 0.5) + 2);
      sum[i] += value;
      weight[i] += 1.0;
    }
  const int dims[3] = {gx, gy, gz};
  // Three axes times two passes: six 1-2-1 blurs in x, y, value order.
  for (int axis = 0; axis < 3; ++axis)
    for (int pass = 0; pass < 2; ++pass) {
      // Each pass reads a snapshot, so a cell's new value never feeds its neighbour within the
      // same pass.
      const auto s0 = sum;
      const auto w0 = weight;
      // The first and last cell on each axis are never written, so they keep zero and serve as the
      // blur's border.
      for (int z = 1; z < gz - 1; ++z)
        for (int y = 1; y < gy - 1; ++y)
          for (int x = 1; x < gx - 1; ++x) {
            int p[3] = {x, y, z};
            int m[3] = {x, y, z};
            p[axis] += 1;
            m[axis] -= 1;
            const int i = at(x, y, z), ip = at(p[0], p[1], p[2]), im = at(m[0], m[1], m[2]);
            sum[i] = (s0[im] + 2 * s0[i] + s0[ip]) / 4;
            weight[i] = (w0[im] + 2 * w0[i] + w0[ip]) / 4;
          }
      (void)dims;
    }
  std::vector<float> out(tw * th);
  for (int y = 0; y < th; ++y)
    for (int x = 0; x < tw; ++x) {
      // The slice uses the unrounded cell position with the same +2 offset, so a pixel sits
      // between the cells it was rounded into.
      const double c[3] = {x / ss + 2, y / ss + 2, (v[y * tw + x] - vmin) / sr + 2};
      int lo[3], hi[3];
      double f[3];
      for (int k = 0; k < 3; ++k) {
        // lo and hi are clamped to the last cell; f is the fraction toward hi on each axis.
        lo[k] = std::min(static_cast<int>(c[k]), dims[k] - 1);
        hi[k] = std::min(lo[k] + 1, dims[k] - 1);
        f[k] = c[k] - lo[k];
      }
      double s = 0, w = 0;
      // Bit k of corner chooses hi or lo on axis k, and the corner's weight is the product of f or
      // 1 - f over the three axes.
      for (int corner = 0; corner < 8; ++corner) {
        double wt = 1;
        int idx[3];
        for (int k = 0; k < 3; ++k) {
          const bool up = (corner >> k) & 1;
          idx[k] = up ? hi[k] : lo[k];
          wt *= up ? f[k] : 1 - f[k];
        }
        s += wt * sum[at(idx[0], idx[1], idx[2])];
        w += wt * weight[at(idx[0], idx[1], idx[2])];
      }
      // Dividing blurred sum by blurred weight gives a weighted mean of nearby pixel values, so a
      // constant input comes back unchanged.
      out[y * tw + x] = static_cast<float>(s / w);
    }
  return out;
}

// The grid kernel's float operations written one pixel and one cell at a time, in the order the kernel
// must keep: every pixel added into its cell in row order, six blur passes over a copy of the grid, and the
// trilinear lerps in x, y, then the value axis. The kernel has to give these bits.
std::vector<float> PlainKernel(const std::vector<float>& v, int64_t tw, int64_t th, float ss, float sr) {
  // std::min and std::max return their first argument when the comparison with NaN is false, so
  // NaN pixels after the first leave the range alone; a NaN first pixel seeds both ends.
  float vmin = v[0], vmax = v[0];
  for (float x : v) {
    vmin = std::min(vmin, x);
    vmax = std::max(vmax, x);
  }
  // The extent is divided in float and only then truncated through double, so the cell count
  // follows the float quotient.
  const int64_t gx = static_cast<int64_t>(std::trunc(static_cast<double>(static_cast<float>(tw - 1) / ss))) + 5;
  const int64_t gy = static_cast<int64_t>(std::trunc(static_cast<double>(static_cast<float>(th - 1) / ss))) + 5;
  const int64_t gz = static_cast<int64_t>(std::trunc(static_cast<double>((vmax - vmin) / sr))) + 5;
  // NaN fails the c >= 0 test and maps to 0; values past the last index map to it, so every
  // position lands inside the grid.
  auto clamp = [](float c, int64_t last) {
    if (!(c >= 0.0f)) return 0.0f;
    return c > static_cast<float>(last) ? static_cast<float>(last) : c;
  };
  std::vector<float> sum(gx * gy * gz, 0.0f), weight(gx * gy * gz, 0.0f);
  auto at = [&](int64_t x, int64_t y, int64_t z) { return (z * gy + y) * gx + x; };
  std::vector<float> position(tw * th);
  for (int64_t y = 0; y < th; ++y)
    for (int64_t x = 0; x < tw; ++x) {
      const float value = v[y * tw + x];
      // Stored once, so the slice reads the same float position the splat used.
      position[y * tw + x] = (value - vmin) / sr;
      // Clamping to g - 4 before the +2 offset caps the cell index at g - 2, leaving the last cell
      // empty.
      const int64_t i = at(static_cast<int64_t>(clamp(static_cast<float>(x) / ss + 0.5f, gx - 4)) + 2,
                           static_cast<int64_t>(clamp(static_cast<float>(y) / ss + 0.5f, gy - 4)) + 2,
                           static_cast<int64_t>(clamp(position[y * tw + x] + 0.5f, gz - 4)) + 2);
      sum[i] += value;
      weight[i] += 1.0f;
    }
  // Neighbours along x, y and the value axis are 1, gx and gx * gy apart in the flat index.
  const int64_t steps[3] = {1, gx, gx * gy};
  for (int64_t step : steps)
    for (int pass = 0; pass < 2; ++pass) {
      const auto s0 = sum;
      const auto w0 = weight;
      for (int64_t z = 1; z < gz - 1; ++z)
        for (int64_t y = 1; y < gy - 1; ++y)
          for (int64_t x = 1; x < gx - 1; ++x) {
            const int64_t i = at(x, y, z);
            // Written as (a + 2b + c) / 4 in float; a different grouping could change the last
            // bit.
            sum[i] = (s0[i - step] + 2.0f * s0[i] + s0[i + step]) / 4.0f;
            weight[i] = (w0[i - step] + 2.0f * w0[i] + w0[i + step]) / 4.0f;
          }
    }
  std::vector<float> out(tw * th);
  for (int64_t y = 0; y < th; ++y)
    for (int64_t x = 0; x < tw; ++x) {
      const float f[3] = {clamp(static_cast<float>(x) / ss + 2.0f, gx - 1),
                          clamp(static_cast<float>(y) / ss + 2.0f, gy - 1), clamp(position[y * tw + x] + 2.0f, gz - 1)};
      const int64_t lim[3] = {gx - 1, gy - 1, gz - 1};
      int64_t lo[3], hi[3];
      float a[3];
      for (int k = 0; k < 3; ++k) {
        lo[k] = static_cast<int64_t>(f[k]);
        // At the last index hi equals lo and the fraction is zero, so no cell past the grid is
        // read.
        hi[k] = std::min(lo[k] + 1, lim[k]);
        a[k] = f[k] - static_cast<float>(lo[k]);
      }
      float acc[2];
      for (int k = 0; k < 2; ++k) {
        const std::vector<float>& g = k == 0 ? sum : weight;
        // Each lerp is lo + t * (hi - lo): four along x, then two along y, then one along the
        // value axis, the order the kernel has to keep.
        const float c00 = g[at(lo[0], lo[1], lo[2])] + a[0] * (g[at(hi[0], lo[1], lo[2])] - g[at(lo[0], lo[1], lo[2])]);
        const float c10 = g[at(lo[0], hi[1], lo[2])] + a[0] * (g[at(hi[0], hi[1], lo[2])] - g[at(lo[0], hi[1], lo[2])]);
        const float c01 = g[at(lo[0], lo[1], hi[2])] + a[0] * (g[at(hi[0], lo[1], hi[2])] - g[at(lo[0], lo[1], hi[2])]);
        const float c11 = g[at(lo[0], hi[1], hi[2])] + a[0] * (g[at(hi[0], hi[1], hi[2])] - g[at(lo[0], hi[1], hi[2])]);
        const float c0 = c00 + a[1] * (c10 - c00);
        const float c1 = c01 + a[1] * (c11 - c01);
        acc[k] = c0 + a[2] * (c1 - c0);
      }
      out[y * tw + x] = acc[0] / acc[1];
    }
  return out;
}

// Equal bits, except that any NaN equals any NaN (which NaN an operation on two of them returns is the
// processor's choice).
bool SameBits(float a, float b) { return (std::isnan(a) && std::isnan(b)) || std::memcmp(&a, &b, sizeof a) == 0; }

TEST(ChromaPlan, SizesFromSpaceSampling) {
  const ChromaPlanSizes p = ChromaDenoisePlanSizes(4000, 3000, 11.3f);
  EXPECT_EQ(p.border, 34);
  EXPECT_EQ(p.budgetKB, 544);
  EXPECT_EQ(p.edge, 1488);
  // A quarter of the edge: 1488 / 4 = 372.
  EXPECT_EQ(p.quarterEdge, 372);
  // sigma 11 gives the same border and a tile edge of at least 10R = 340 before the remainder rule.
  const ChromaPlanSizes narrow = ChromaDenoisePlanSizes(400, 40000, 11.0f);
  EXPECT_EQ(narrow.border, 34);
  EXPECT_EQ(narrow.tileWidth, 340);
  // Small sigma: border at least 4, budget at least 256 KB, edge not a power of two.
  const ChromaPlanSizes tiny = ChromaDenoisePlanSizes(100, 100, 0.2f);
  EXPECT_EQ(tiny.border, 4);
  EXPECT_EQ(tiny.budgetKB, 256);
  EXPECT_EQ(tiny.edge, 1008);
}

TEST(ChromaPlan, TilesCoverThePlaneOnceInColumnOrder) {
  const uint64_t sizes[][2] = {{1200, 700}, {5184, 3888}, {37, 2000}, {1, 1}, {3000, 17}};
  for (const auto& size : sizes) {
    int count = 0;
    ChromaTile* tiles = PlanChromaDenoiseTiles(size[0], size[1], 12.5f, &count);
    ASSERT_NE(tiles, nullptr);
    // One counter per pixel; every counter must end at exactly 1, so both gaps and overlaps fail.
    std::vector<int> hits(size[0] * size[1], 0);
    for (int i = 0; i < count; ++i) {
      if (i > 0) {
        // Each tile starts further right or further down than the one before it.
        EXPECT_TRUE(tiles[i].x > tiles[i - 1].x || tiles[i].y > tiles[i - 1].y);
      }
      for (uint64_t y = tiles[i].y; y < tiles[i].y + tiles[i].h; ++y)
        for (uint64_t x = tiles[i].x; x < tiles[i].x + tiles[i].w; ++x) ++hits[y * size[0] + x];
    }
    EXPECT_TRUE(std::all_of(hits.begin(), hits.end(), [](int h) { return h == 1; })) << size[0] << "x" << size[1];
    FreeChromaTiles(tiles);
  }
  // Count starts at 5 so the check below shows that a zero width resets it as well as returning
  // null.
  int count = 5;
  EXPECT_EQ(PlanChromaDenoiseTiles(0, 10, 11.0f, &count), nullptr);
  EXPECT_EQ(count, 0);
}

TEST(ChromaKernel, ConstantTileIsUnchangedAndRandomTileMatchesReference) {
  const int tw = 60, th = 45;
  std::vector<float> flat(tw * th, -0.0123f), out(tw * th);
  ASSERT_EQ(ChromaDenoiseTileKernel(flat.data(), tw, th, 11.3f, 0.00075f, out.data()), 0);
  // Every pixel has the same value, so sum / weight gives it back up to float rounding.
  for (float v : out) EXPECT_NEAR(v, -0.0123f, 1e-7);

  std::mt19937 rng(5);
  std::uniform_real_distribution<float> dist(-0.01f, 0.01f);
  std::vector<float> noisy(tw * th);
  // Noise of ±0.01 on the left half and the same shifted by 0.05 on the right: a step far wider
  // than the range sigma 0.00075.
  for (int i = 0; i < tw * th; ++i) noisy[i] = dist(rng) + (i % tw < tw / 2 ? 0.0f : 0.05f);
  ASSERT_EQ(ChromaDenoiseTileKernel(noisy.data(), tw, th, 11.3f, 0.00075f, out.data()), 0);
  const auto expected = ReferenceGrid(noisy, tw, th, 11.3f, 0.00075f);
  for (int i = 0; i < tw * th; ++i) EXPECT_NEAR(out[i], expected[i], 1e-5) << i;

  // A frame whose results are not wanted leaves the rest bit for bit as before (odd frames shift the
  // pixels that the slice takes together).
  for (int frame : {1, 4, 7}) {
    std::vector<float> framed(tw * th);
    ASSERT_EQ(ChromaDenoiseTileKernel(noisy.data(), tw, th, 11.3f, 0.00075f, framed.data(), frame), 0);
    // Only pixels at least frame away from every edge are compared; inside that margin the bits
    // must match the unframed run.
    for (int y = frame; y < th - frame; ++y)
      for (int x = frame; x < tw - frame; ++x)
        ASSERT_EQ(std::memcmp(&framed[y * tw + x], &out[y * tw + x], sizeof(float)), 0)
            << frame << " " << x << "," << y;
  }

  // With the grid fault point set, the kernel reports -1 and the output's first pixel keeps its 7.
  const ScopedFault failure(FaultPoint::kChromaGrid, 0, 1);
  std::vector<float> untouched(tw * th, 7.0f);
  EXPECT_EQ(ChromaDenoiseTileKernel(noisy.data(), tw, th, 11.3f, 0.00075f, untouched.data()), -1);
  EXPECT_EQ(untouched[0], 7.0f);
}

TEST(ChromaKernel, BitsOfThePlainOperationsForAnyInput) {
  // Sizes from one pixel to ragged widths around the vector lengths, with and without an unused frame;
  // smooth ramps, noise around a step, signed zeros, NaN pixels, huge and tiny values.
  struct Case {
    int tw, th, frame;
    float sigmaS, sigmaR;
    int content;
  };
  // The content codes are defined by the switch below; sigmaR 1e30 in case 6 keeps the value axis
  // short for values near 1e33.
  const Case cases[] = {{1, 1, 0, 11.3f, 0.00075f, 0},     {2, 3, 0, 3.0f, 0.001f, 1},
                        {17, 9, 2, 2.5f, 0.003f, 1},       {33, 31, 3, 4.1f, 0.002f, 2},
                        {67, 45, 7, 11.3f, 0.00075f, 1},   {64, 64, 5, 5.0f, 0.01f, 3},
                        {129, 70, 12, 13.66f, 0.0027f, 1}, {45, 67, 0, 1.5f, 0.02f, 4},
                        {31, 29, 1, 2.0f, 0.004f, 5},      {71, 23, 4, 6.0f, 1e30f, 6},
                        {200, 150, 44, 13.66f, 0.0027f, 2}, {9, 100, 2, 0.7f, 0.05f, 7}};
  std::mt19937 rng(17);
  for (const Case& c : cases) {
    std::vector<float> v(c.tw * c.th);
    std::normal_distribution<float> noise(0.0f, 0.004f);
    for (int y = 0; y < c.th; ++y)
      for (int x = 0; x < c.tw; ++x) {
        float& p = v[y * c.tw + x];
        switch (c.content) {
          case 0: p = -0.25f; break;
          case 1: p = (x < c.tw / 2 ? -0.03f : 0.04f) + noise(rng); break;
          case 2: p = 0.001f * static_cast<float>(x) - 0.0007f * static_cast<float>(y) + noise(rng) * 0.2f; break;
          // Random signed zeros: their sum must keep the same sign bits as the plain operations.
          case 3: p = (rng() & 1) ? 0.0f : -0.0f; break;
          case 4: p = (x * 7 + y * 3) % 11 == 5 ? std::nanf("") : noise(rng); break;
          // Values around 1e-39 sit below the smallest normal float, mixed with negative zeros.
          case 5: p = (rng() % 3 == 0) ? -0.0f : noise(rng) * 1e-36f; break;
          case 6: p = noise(rng) * 1e33f; break;
          default: p = std::ldexp(noise(rng), -130); break;
        }
      }
    // Computed once and compared at every vector level.
    const std::vector<float> want = PlainKernel(v, c.tw, c.th, c.sigmaS, c.sigmaR);
    AtEveryVectorLevel([&] {
      std::vector<float> out(v.size(), 99.0f);
      ASSERT_EQ(ChromaDenoiseTileKernel(v.data(), c.tw, c.th, c.sigmaS, c.sigmaR, out.data(), c.frame), 0) << c.tw;
      // The frame is capped at half the shorter side; a 17 x 9 tile with frame 2 compares x 2 to
      // 14 and y 2 to 6.
      const int first = std::min(c.frame, std::min(c.tw, c.th) / 2);
      for (int y = first; y < c.th - first; ++y)
        for (int x = first; x < c.tw - first; ++x)
          ASSERT_TRUE(SameBits(out[y * c.tw + x], want[y * c.tw + x]))
              << c.tw << "x" << c.th << " content " << c.content << " at " << x << "," << y << ": "
              << out[y * c.tw + x] << " against " << want[y * c.tw + x];
    });
    // An ASSERT inside the lambda only leaves the lambda, so the loop has to stop here itself.
    if (HasFatalFailure()) return;
  }
  // A NaN first pixel or an infinity makes the value axis endless: refused.
  std::vector<float> bad(40 * 30, 0.01f), out(bad.size());
  // A NaN first pixel becomes both ends of the range in a scan like PlainKernel's.
  bad[0] = std::nanf("");
  EXPECT_EQ(ChromaDenoiseTileKernel(bad.data(), 40, 30, 5.0f, 0.002f, out.data()), -1);
  bad[0] = 0.0f;
  // An infinite pixel makes the range, and so the value-axis cell count, unbounded.
  bad[77] = INFINITY;
  EXPECT_EQ(ChromaDenoiseTileKernel(bad.data(), 40, 30, 5.0f, 0.002f, out.data()), -1);
}

TEST(ChromaDenoise, ReducesNoiseKeepsEdgesAndIgnoresThreadCount) {
  const int w = 1200, h = 700;
  FloatPlaneContext planes(w, h);
  std::mt19937 rng(8);
  std::normal_distribution<float> noise(0.0f, 0.003f);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) planes.at(1, x, y) = (x < w / 2 ? -0.05f : 0.05f) + noise(rng);
  std::vector<float> results[3];
  // Two and eight threads both tile the plane; one thread filters it as one tile.
  const int threads[3] = {2, 8, 1};
  for (int i = 0; i < 3; ++i) {
    planes.Fill(4, 0.0f);
    ASSERT_EQ(DenoiseChromaPlaneTiled(planes.view(1), planes.view(4), 11.3f, 0.01f, threads[i]), 0);
    results[i] = planes.Copy(4);
  }
  // Tiling with 2 and 8 threads gives identical bits.
  EXPECT_EQ(results[0], results[1]);
  // The same bits at every vector level.
  AtEveryVectorLevel([&] {
    planes.Fill(4, 0.0f);
    ASSERT_EQ(DenoiseChromaPlaneTiled(planes.view(1), planes.view(4), 11.3f, 0.01f, 8), 0);
    EXPECT_EQ(planes.Copy(4), results[1]);
  });
  // One thread filters the plane as one tile: close to, not equal to, the tiled result.
  double worst = 0.0;
  // Largest gap between the tiled result and the one-tile result.
  for (size_t i = 0; i < results[0].size(); ++i) worst = std::max(worst, std::fabs(double(results[0][i]) - results[2][i]));
  EXPECT_LT(worst, 2e-3);
  double resid = 0.0;
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      const double truth = x < w / 2 ? -0.05 : 0.05;
      resid += (results[0][y * w + x] - truth) * (results[0][y * w + x] - truth);
    }
  // The RMS error against the clean step must fall below half the noise sigma.
  EXPECT_LT(std::sqrt(resid / (w * h)), 0.0015);
  // The pixels on either side of the step stay within 0.01 of their own level, so the edge is
  // kept.
  EXPECT_LT(results[0][(h / 2) * w + w / 2 - 1], -0.04f);
  EXPECT_GT(results[0][(h / 2) * w + w / 2], 0.04f);
}

TEST(ChromaDenoise, FailuresReportMinusOneAndFewerThreadsAreNone) {
  const int w = 2000, h = 1200;
  FloatPlaneContext planes(w, h);
  planes.FillRandom(1, -0.01f, 0.01f, 3);
  ASSERT_EQ(DenoiseChromaPlaneTiled(planes.view(1), planes.view(4), 11.3f, 0.00075f, 4), 0);
  const auto good = planes.Copy(4);

  // A thread that cannot be started is no failure: the calling thread and those that did start filter
  // every tile.
  for (int started : {0, 1}) {
    const ScopedFault limit(FaultPoint::kThreadStart, started);
    // Prefilled with 9 so that any tile left unfiltered shows up against good.
    planes.Fill(4, 9.0f);
    EXPECT_EQ(DenoiseChromaPlaneTiled(planes.view(1), planes.view(4), 11.3f, 0.00075f, 4), 0) << started;
    // Exactly one thread start is refused in each run.
    EXPECT_EQ(limit.failures(), 1) << started;
    EXPECT_EQ(planes.Copy(4), good) << started;
  }

  for (int threads : {1, 4}) {
    const ScopedFault failure(FaultPoint::kChromaGrid, 0, 1);
    // A grid failure on any tile reports -1 with one thread and with four.
    EXPECT_EQ(DenoiseChromaPlaneTiled(planes.view(1), planes.view(4), 11.3f, 0.00075f, threads), -1) << threads;
  }
  PlaneView empty = planes.view(1);
  // A zero-width source is refused.
  empty.width = 0;
  EXPECT_EQ(DenoiseChromaPlaneTiled(empty, planes.view(4), 11.3f, 0.00075f), -1);
}

TEST(ReduceColorNoise, NoStrengthMissingPlanesAndFlatPlanes) {
  FloatPlaneContext planes(80, 60);
  planes.FillRandom(0, 0.0f, 1.0f, 1);
  planes.FillRandom(1, -0.02f, 0.02f, 2);
  planes.FillRandom(2, -0.02f, 0.02f, 3);
  const auto luma = planes.Copy(0);
  const auto red = planes.Copy(1);
  float* redPlane = planes.get()->mFloatPlanes[1];
  // Zero and negative strengths return 0 and leave plane 1's pointer and values untouched.
  for (float a : {0.0f, -2.0f}) EXPECT_EQ(ReduceColorNoise(planes.get(), a, 5.0f), 0);
  EXPECT_EQ(planes.get()->mFloatPlanes[1], redPlane);
  EXPECT_EQ(planes.MaxDiff(1, red), 0.0);

  float* scratch = planes.get()->mFloatPlanes[5];
  // With plane 5 missing, a positive strength is refused.
  planes.get()->mFloatPlanes[5] = nullptr;
  EXPECT_EQ(ReduceColorNoise(planes.get(), 1.0f, 5.0f), -1);
  planes.get()->mFloatPlanes[5] = scratch;

  EXPECT_EQ(ReduceColorNoise(planes.get(), 0.886667f, 2.0f), 0);
  // The luma plane is never changed by the colour pass.
  EXPECT_EQ(planes.MaxDiff(0, luma), 0.0);

  FloatPlaneContext flat(80, 60);
  flat.Fill(1, 0.01f);
  flat.Fill(2, -0.02f);
  ASSERT_EQ(ReduceColorNoise(flat.get(), 1.064f, 7.0f), 0);
  // Flat chroma planes stay flat within 1e-6.
  EXPECT_LT(flat.MaxDiff(1, std::vector<float>(80 * 60, 0.01f)), 1e-6);
  EXPECT_LT(flat.MaxDiff(2, std::vector<float>(80 * 60, -0.02f)), 1e-6);
}

TEST(ReduceColorNoise, PrePassWindowFollowsTheRadius) {
  // Radius 0 skips the pre-pass; radius 2 uses a 3 x 3 window; otherwise the window is the radius.
  struct Row { float radius; int window; };
  for (const Row row : {Row{0.0f, 0}, Row{2.0f, 3}, Row{7.0f, 7}}) {
    FloatPlaneContext planes(64, 48);
    FloatPlaneContext expected(64, 48);
    std::vector<float> want[3];
    for (int p : {1, 2}) {
      planes.FillRandom(p, -0.02f, 0.02f, 12 + p);
      expected.FillRandom(p, -0.02f, 0.02f, 12 + p);
      int source = p;
      // The Wiener pre-pass writes into plane p + 3, which then becomes the bilateral source.
      if (row.window > 0) {
        ASSERT_EQ(WienerFilterPlane(expected.view(p), expected.view(p + 3), row.window, 0.0f), 0);
        source = p + 3;
      }
      // The bilateral filter writes into the other plane of the pair; the expected values are read
      // from it, while the result checked is plane p.
      const int target = source == p ? p + 3 : p;
      // At strength 1 these come to a space sigma of 14 and a range sigma of 0.003, the values
      // ReduceColorNoise must use to match exactly.
      ASSERT_EQ(DenoiseChromaPlaneTiled(expected.view(source), expected.view(target), 3.0f * 1.0f + 11.0f,
                                        0.0025f * 1.0f + 0.0005f), 0);
      want[p] = expected.Copy(target);
    }
    ASSERT_EQ(ReduceColorNoise(planes.get(), 1.0f, row.radius), 0);
    EXPECT_EQ(planes.MaxDiff(1, want[1]), 0.0) << row.radius;
    EXPECT_EQ(planes.MaxDiff(2, want[2]), 0.0) << row.radius;
  }
}

}  // namespace
