/*
 * Checks that a dng_filter_task over a three-plane 16-bit image gives the same output when
 * qv_dng_host splits it into 32 x 32 tiles on its threads as when a plain dng_host runs it as one
 * 512 x 512 tile. Both must also equal a direct 5 x 5 weighted sum with edge pixels repeated,
 * clamped to [0, 1] and rounded back to 16 bits. WeightedFilter asks for a source area two pixels
 * larger on each side and, by default, a source tile padded to match; without that padding the run
 * is expected to be refused.
 */
#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "dngkit/dng_exceptions.h"
#include "dngkit/dng_filter_task.h"
#include "dngkit/dng_tag_types.h"
#include "process/QvDngHost.h"

namespace {

// Half-width of the 5 x 5 window; SrcArea, SrcTileSize, ProcessArea and the direct sum in the
// first test all rely on it, so they agree only while they share it.
constexpr int kRadius = 2;

// An asymmetric 5 x 5 weighting, so that a source area fetched at the wrong place shows.
float Weight(int i, int j) { return static_cast<float>((i + 3) * 2 + (j + 3)) / 125.0f; }

// Filters float buffers over 16-bit images with the weighting above.
class WeightedFilter : public dng_filter_task {
 public:
  WeightedFilter(const dng_image& src, dng_image& dst, dng_point maxTile, bool padTileSize = true)
      : dng_filter_task("weighted", src, dst), padTileSize_(padTileSize) {
    fSrcPixelType = ttFloat;
    fDstPixelType = ttFloat;
    fMaxTileSize = maxTile;
    fMinTaskArea = 0;
  }
  dng_rect SrcArea(const dng_rect& a) override {
    return dng_rect(a.t - kRadius, a.l - kRadius, a.b + kRadius, a.r + kRadius);
  }
  // With padding a 32 x 32 destination tile gets a 36 x 36 source tile, just enough for the area
  // SrcArea asks for; without it the source tile stays the destination size.
  dng_point SrcTileSize(const dng_point& s) override {
    return padTileSize_ ? dng_point(s.v + 2 * kRadius, s.h + 2 * kRadius) : s;
  }
  void ProcessArea(uint32, dng_pixel_buffer& src, dng_pixel_buffer& dst) override {
    for (int32 r = dst.fArea.t; r < dst.fArea.b; ++r)
      for (int32 c = dst.fArea.l; c < dst.fArea.r; ++c)
        for (uint32 p = 0; p < dst.fPlanes; ++p) {
          float sum = 0.0f;
          for (int i = -kRadius; i <= kRadius; ++i)
            for (int j = -kRadius; j <= kRadius; ++j) sum += Weight(i, j) * *src.ConstPixel_real32(r + i, c + j, p);
          *dst.DirtyPixel_real32(r, c, p) = sum;
        }
  }

 private:
  bool padTileSize_;
};

// A fixed seed keeps runs repeatable; 211 x 300 is no multiple of 32 either way (211 = 6 x 32 +
// 19, 300 = 9 x 32 + 12), so the last row and column of tiles are partial.
struct Planes {
  static constexpr int32 kH = 211, kW = 300;
  std::vector<uint16> src = std::vector<uint16>(3 * kH * kW);
  Planes() {
    std::mt19937 rng(5);
    std::uniform_int_distribution<int> d(0, 65535);
    for (uint16& s : src) s = static_cast<uint16>(d(rng));
  }
  std::vector<uint16> Run(dng_host& host, dng_point maxTile) const {
    std::vector<uint16> copy = src, out(src.size());
    qv_dng_buffer_image in(dng_rect(kH, kW), 3, ttShort, copy.data(), 0, false);
    qv_dng_buffer_image dst(dng_rect(kH, kW), 3, ttShort, out.data(), 0, false);
    WeightedFilter filter(in, dst, maxTile);
    host.PerformAreaTask(filter, dst.Bounds());
    return out;
  }
};

TEST(DngFilterTask, EdgeTilesOnManyThreadsMatchOneTileAndTheDirectComputation) {
  Planes planes;
  qv_dng_host threaded;
  const std::vector<uint16> tiled = planes.Run(threaded, dng_point(32, 32));
  dng_host single;
  const std::vector<uint16> whole = planes.Run(single, dng_point(512, 512));
  ASSERT_EQ(tiled, whole);
  // The same sums computed here with the image's edge pixels repeated.
  const int32 h = Planes::kH, w = Planes::kW;
  const float scale = 1.0f / 65535.0f;
  for (int32 r = 0; r < h; ++r)
    for (int32 c = 0; c < w; ++c)
      for (int p = 0; p < 3; ++p) {
        float sum = 0.0f;
        for (int i = -kRadius; i <= kRadius; ++i)
          for (int j = -kRadius; j <= kRadius; ++j) {
            const int32 rr = Pin_int32(0, r + i, h - 1), cc = Pin_int32(0, c + j, w - 1);
            sum += Weight(i, j) * (static_cast<float>(planes.src[(rr * w + cc) * 3 + p]) * scale);
          }
        // The 25 weights add up to 225 / 125 = 1.8, so a bright neighbourhood can exceed 1 and is
        // clamped; the +0.5 before the cast rounds to nearest.
        const float clamped = sum > 0.0f ? (sum < 1.0f ? sum : 1.0f) : 0.0f;
        ASSERT_EQ(tiled[(r * w + c) * 3 + p], static_cast<uint16>(clamped * 65535.0f + 0.5f)) << r << "," << c;
      }
}

TEST(DngFilterTask, ASourceAreaLargerThanTheSourceTileIsRefused) {
  std::vector<uint16> a(3 * 64 * 64), b(a.size());
  qv_dng_buffer_image src(dng_rect(64u, 64u), 3, ttShort, a.data(), 0, false);
  qv_dng_buffer_image dst(dng_rect(64u, 64u), 3, ttShort, b.data(), 0, false);
  // Unpadded, a 16 x 16 tile would need a 20 x 20 source area, so the host is expected to throw
  // dng_error_memory.
  WeightedFilter filter(src, dst, dng_point(16, 16), false);
  qv_dng_host host;
  try {
    host.PerformAreaTask(filter, dst.Bounds());
    ADD_FAILURE();
  } catch (const dng_exception& e) {
    EXPECT_EQ(e.ErrorCode(), dng_error_memory);
    EXPECT_EQ(e.Message(), "Area exceeds tile size.");
  }
}

}  // namespace
