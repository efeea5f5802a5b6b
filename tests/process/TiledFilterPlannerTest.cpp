// The tile planner: borders and budgets per engine, the tile edge, the minimum edge, the sliver (quarter)
// rule, column-major order and exact coverage; the thread-count rule; the bordered tile fetch.
#include <gtest/gtest.h>

#include <vector>

#include "TiledFilterTestPlanes.h"
#include "process/TiledFilters.h"

namespace {

// A view whose pixels the planner never reads: it plans from the size alone.
PlaneView SizeOnly(uint64_t width, uint64_t height) {
  static float pixel = 0.0f;
  return PlaneView{&pixel, width, height, static_cast<int64_t>(width * 4)};
}

TEST(TiledFilterPlannerTest, BordersOfTheEngines) {
  EXPECT_EQ(DeconvolveTileBorder(3, 3, 2), 8);    // r = 6
  EXPECT_EQ(DeconvolveTileBorder(3, 3, 3), 12);   // r = 8
  EXPECT_EQ(DeconvolveTileBorder(3, 3, 5), 16);   // r = 12
  EXPECT_EQ(DeconvolveTileBorder(3, 3, 8), 20);   // r = 18 -> 16
  EXPECT_EQ(DeconvolveTileBorder(5, 5, 6), 24);   // r = 21 -> 20
  EXPECT_EQ(BilateralTileBorder(3.0f), 2);
  EXPECT_EQ(BilateralTileBorder(2.5f), 2);        // k is at least 3
  EXPECT_EQ(BilateralTileBorder(5.0f), 3);
  EXPECT_EQ(BilateralTileBorder(7.9f), 4);        // k = 7
  EXPECT_EQ(GaussianTileBorder(3), 4);
  EXPECT_EQ(GaussianTileBorder(9), 8);            // 5 -> 4, plus 4
  EXPECT_EQ(DetailBlendTileBorder(3, 3), 4);
  EXPECT_EQ(DetailBlendTileBorder(3, 9), 8);
}

TEST(TiledFilterPlannerTest, BudgetsAndTileEdges) {
  EXPECT_EQ(TileBudgetKB(12, kDeconvolveBudgetFloorKB), 36);  // (96^2 x 4) / 1024
  EXPECT_EQ(TileBudgetKB(24, kDeconvolveBudgetFloorKB), 144);
  EXPECT_EQ(TileBudgetKB(2, kDeconvolveBudgetFloorKB), 16);   // the floor
  EXPECT_EQ(TileBudgetKB(2, kBilateralBudgetFloorKB), 256);
  EXPECT_EQ(TileBudgetKB(4, kGaussianBudgetFloorKB), 128);
  EXPECT_EQ(TileEdgeForBudget(16), 192);   // 256 is a power of two
  EXPECT_EQ(TileEdgeForBudget(36), 384);
  EXPECT_EQ(TileEdgeForBudget(128), 704);  // 724 down to 704
  EXPECT_EQ(TileEdgeForBudget(144), 768);
  EXPECT_EQ(TileEdgeForBudget(256), 960);  // 1024 is a power of two
}

struct PlanCase {
  const char* name;
  uint64_t width, height;
  int64_t border, floorKB;
  int tileW, tileH;  // tile buffer edges of the full tiles
  int count;
};

// Expected values worked by hand from the planning rules (see each comment).
const PlanCase kPlanCases[] = {
    // Deconvolution 3x3, 3 iterations, 4:3: e 384, q 96, the minimum edge 96 on both axes.
    {"deconvolve_3x3_n3", 4000, 3000, 12, 16, 96, 96, 56 * 42},
    // Bilateral size 3: e 960, q 240; 277 -> 272 and 207 -> 192; no slivers (196 and 124 >= 68).
    {"bilateral_size3", 4000, 3000, 2, 256, 272, 192, 15 * 16},
    // Gaussian n = 3: e 704, q 176; 203 -> 192, 152 -> 144; remainders 168 and 128 >= 48.
    {"gaussian_n3", 4000, 3000, 4, 128, 192, 144, 22 * 23},
    // Width sliver: 3850 mod 192 = 10 < 48, so 176 (remainder 154).
    {"gaussian_width_sliver", 3842, 3000, 4, 128, 176, 144, 23 * 23},
    // Height sliver: 2900 mod 144 = 20 < 48, so 128 (remainder 84).
    {"gaussian_height_sliver", 4000, 2892, 4, 128, 192, 128, 22 * 25},
    // Deconvolution 5x5, 6 iterations on 5184 x 3888: e 768, q 192, m 128; 208 leaves 32 and 192 leaves 48
    // (both below 52), 176 leaves 128.
    {"deconvolve_5x5_n6_two_shrinks", 5184, 3888, 24, 16, 176, 160, 41 * 35},
    // A plane smaller than a tile: one tile, the plane plus its border.
    {"small_plane_one_tile", 50, 40, 4, 128, 58, 48, 1},
    // A tall plane: the aspect ratio turns the tile upright.
    {"portrait", 3000, 4000, 4, 128, 144, 192, 23 * 22},
};

class PlanFilterTilesTest : public ::testing::TestWithParam<PlanCase> {};

TEST_P(PlanFilterTilesTest, SizesCountAndCoverage) {
  const PlanCase& c = GetParam();
  int count = -1;
  FilterTile* tiles = PlanFilterTiles(SizeOnly(c.width, c.height), c.border, TileBudgetKB(c.border, c.floorKB), &count);
  ASSERT_NE(tiles, nullptr);
  ASSERT_EQ(count, c.count);
  const int sx = c.tileW - 2 * static_cast<int>(c.border);
  const int sy = c.tileH - 2 * static_cast<int>(c.border);
  EXPECT_EQ(tiles[0].w, std::min<int>(sx, static_cast<int>(c.width)));
  EXPECT_EQ(tiles[0].h, std::min<int>(sy, static_cast<int>(c.height)));
  const int ny = (static_cast<int>(c.height) + sy - 1) / sy;
  // Column-major: tile k is column k / ny, row k % ny; interiors tile the plane exactly once.
  int64_t covered = 0;
  for (int k = 0; k < count; ++k) {
    const FilterTile& t = tiles[k];
    SCOPED_TRACE(k);
    EXPECT_EQ(t.x, (k / ny) * sx);
    EXPECT_EQ(t.y, (k % ny) * sy);
    EXPECT_EQ(t.w, std::min<int>(sx, static_cast<int>(c.width) - t.x));
    EXPECT_EQ(t.h, std::min<int>(sy, static_cast<int>(c.height) - t.y));
    EXPECT_EQ(t.b, c.border);
    ASSERT_GT(t.w, 0);
    ASSERT_GT(t.h, 0);
    covered += static_cast<int64_t>(t.w) * t.h;
  }
  EXPECT_EQ(covered, static_cast<int64_t>(c.width * c.height));
  FreeFilterTiles(tiles);
}

INSTANTIATE_TEST_SUITE_P(Cases, PlanFilterTilesTest, ::testing::ValuesIn(kPlanCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(TiledFilterPlannerTest, EveryPixelBelongsToExactlyOneInterior) {
  const int W = 517, H = 389;
  std::vector<int> hits(static_cast<size_t>(W) * H, 0);
  int count = 0;
  FilterTile* tiles = PlanFilterTiles(SizeOnly(W, H), 12, TileBudgetKB(12, 16), &count);
  ASSERT_NE(tiles, nullptr);
  for (int k = 0; k < count; ++k)
    for (int y = tiles[k].y; y < tiles[k].y + tiles[k].h; ++y)
      for (int x = tiles[k].x; x < tiles[k].x + tiles[k].w; ++x) ++hits[static_cast<size_t>(y) * W + x];
  for (int h : hits) ASSERT_EQ(h, 1);
  FreeFilterTiles(tiles);
}

TEST(TiledFilterPlannerTest, NoTilesForAPlaneWithoutPixels) {
  int count = 7;
  EXPECT_EQ(PlanFilterTiles(SizeOnly(0, 100), 4, 128, &count), nullptr);
  EXPECT_EQ(count, 0);
  EXPECT_EQ(PlanFilterTiles(SizeOnly(100, 0), 4, 128, &count), nullptr);
  EXPECT_EQ(PlanFilterTiles(PlaneView{nullptr, 100, 100, 400}, 4, 128, &count), nullptr);
  EXPECT_EQ(count, 0);
  // Sizes beyond the tile's 32-bit fields are refused rather than wrapped.
  EXPECT_EQ(PlanFilterTiles(SizeOnly(uint64_t{1} << 31, 10), 4, 128, &count), nullptr);
  EXPECT_EQ(count, 0);
}

struct ThreadCase {
  int threads, tiles, expected;
};

TEST(TiledFilterPlannerTest, ThreadCountGivesEachThreadFourTilesWherePossible) {
  const ThreadCase cases[] = {
      {8, 506, 8}, {8, 20, 5},  // 20 / 6 = 3 < 4, 20 / 5 = 4
      {8, 9, 2},   {8, 8, 8},   // as many tiles as threads: one each
      {8, 3, 3},   {1, 3, 1},  {1, 2, 1}, {8, 1, 1}, {2, 7, 1}, {4, 16, 4}, {4, 15, 3},
  };
  for (const ThreadCase& c : cases) {
    EXPECT_EQ(TileThreadCount(c.threads, c.tiles), c.expected) << c.threads << " threads, " << c.tiles << " tiles";
  }
}

// ---------------------------------------------------------------------------------------------------------
// FetchTileWithBorder

class FetchTileTest : public ::testing::Test {
 protected:
  FetchTileTest() : plane_(10, 8) {
    for (int y = 0; y < 8; ++y)
      for (int x = 0; x < 10; ++x) plane_.at(x, y) = static_cast<float>(100 * y + x);
  }
  ~FetchTileTest() override { ReleaseTileBuffer(&buffer_); }
  float At(int x, int y) const { return PlaneRow<float>(buffer_.view, y)[x]; }
  TestPlane plane_;
  TileBuffer buffer_;
};

TEST_F(FetchTileTest, InsideTheSourceTheBufferIsAViewWithoutACopy) {
  FetchTileWithBorder(plane_.view(), FilterTile{3, 2, 4, 3, 2}, &buffer_);
  EXPECT_FALSE(buffer_.owned);
  EXPECT_EQ(buffer_.view.data, &plane_.at(1, 0));
  EXPECT_EQ(buffer_.view.stride, plane_.view().stride);
  EXPECT_EQ(buffer_.view.width, 8u);
  EXPECT_EQ(buffer_.view.height, 7u);
  EXPECT_EQ(At(0, 0), 1.0f);    // the real neighbours
  EXPECT_EQ(At(7, 6), 608.0f);
}

TEST_F(FetchTileTest, AtTheCornerTheBorderRepeatsEdgePixels) {
  FetchTileWithBorder(plane_.view(), FilterTile{0, 0, 3, 2, 2}, &buffer_);
  ASSERT_TRUE(buffer_.owned);
  ASSERT_EQ(buffer_.view.width, 7u);
  ASSERT_EQ(buffer_.view.height, 6u);
  // Buffer (i, j) shows plane (clamp(i - 2), clamp(j - 2)).
  for (int j = 0; j < 6; ++j)
    for (int i = 0; i < 7; ++i) EXPECT_EQ(At(i, j), plane_.clamped(i - 2, j - 2)) << i << "," << j;
}

TEST_F(FetchTileTest, AtTheFarEdgesAndForAPlaneSmallerThanTheTile) {
  FetchTileWithBorder(plane_.view(), FilterTile{7, 5, 3, 3, 3}, &buffer_);
  ASSERT_TRUE(buffer_.owned);
  for (int j = 0; j < 9; ++j)
    for (int i = 0; i < 9; ++i) EXPECT_EQ(At(i, j), plane_.clamped(7 - 3 + i, 5 - 3 + j));
  // The whole plane with a border wider than itself.
  FetchTileWithBorder(plane_.view(), FilterTile{0, 0, 10, 8, 12}, &buffer_);
  ASSERT_EQ(buffer_.view.width, 34u);
  for (int j = 0; j < 32; ++j)
    for (int i = 0; i < 34; ++i) ASSERT_EQ(At(i, j), plane_.clamped(i - 12, j - 12));
}

TEST_F(FetchTileTest, AnOwnedBufferOfTheSameSizeIsReused) {
  FetchTileWithBorder(plane_.view(), FilterTile{0, 0, 3, 2, 2}, &buffer_);
  void* first = buffer_.view.data;
  FetchTileWithBorder(plane_.view(), FilterTile{0, 3, 3, 2, 2}, &buffer_);  // same size, left edge
  EXPECT_EQ(buffer_.view.data, first);
  EXPECT_EQ(At(0, 2), plane_.at(0, 3));
  FetchTileWithBorder(plane_.view(), FilterTile{3, 2, 4, 3, 2}, &buffer_);  // inside: released, a view
  EXPECT_FALSE(buffer_.owned);
}

}  // namespace
