/*
 * Tests how dng_host::PerformAreaTask splits an area into tiles and runs a dng_area_task over
 * them. CountingTask records each tile it is given and counts how many times each pixel of its
 * area is visited. The tests check three things: how FindTileSize is bounded, that the
 * single-threaded base host covers every pixel exactly once and calls Start and Finish once each,
 * that tiles follow the repeating-tile grid, and that an abort sniffer stops the run before each
 * tile.
 */
#include <gtest/gtest.h>

#include <vector>

#include "dngkit/dng_abort_sniffer.h"
#include "dngkit/dng_area_task.h"
#include "dngkit/dng_exceptions.h"
#include "dngkit/dng_host.h"

namespace {

class CountingTask : public dng_area_task {
 public:
  CountingTask(const dng_rect& area, dng_point maxTile) : dng_area_task("counting"), area_(area) {
    fMaxTileSize = maxTile;
    // One counter per pixel, stored row-major. Process indexes it relative to area_.t and area_.l,
    // so areas with a negative origin such as (-7, 3, 300, 211) map to indexes from zero.
    counts_.assign(static_cast<size_t>(area.H()) * area.W(), 0);
  }
  void SetRepeat(const dng_rect& r) { repeat_ = r; }
  void SetCell(dng_point c) { fUnitCell = c; }
  dng_rect RepeatingTile1() const override { return repeat_; }
  void Start(uint32 threads, const dng_rect&, const dng_point& tile, dng_memory_allocator*,
             dng_abort_sniffer*) override {
    started = threads;
    startTile = tile;
  }
  void Process(uint32 threadIndex, const dng_rect& tile, dng_abort_sniffer*) override {
    // The base host runs everything on the calling thread, so every tile should arrive with thread
    // index 0.
    EXPECT_EQ(threadIndex, 0u);
    tiles.push_back(tile);
    for (int32 r = tile.t; r < tile.b; ++r)
      for (int32 c = tile.l; c < tile.r; ++c) ++counts_[(r - area_.t) * area_.W() + (c - area_.l)];
  }
  void Finish(uint32 threads) override { finished = threads; }
  bool EveryPixelOnce() const {
    for (int n : counts_)
      if (n != 1) return false;
    return true;
  }
  std::vector<dng_rect> tiles;
  uint32 started = 0, finished = 0;
  dng_point startTile;

 private:
  dng_rect area_, repeat_;
  std::vector<int> counts_;
};

TEST(DngAreaTask, FindTileSizeIsBoundedByTheAreaTheRepeatingTileAndTheCell) {
  CountingTask task(dng_rect(0, 0, 1, 1), dng_point(128, 128));
  EXPECT_EQ(task.FindTileSize(dng_rect(0, 0, 1000, 3000)), dng_point(128, 128));
  EXPECT_EQ(task.FindTileSize(dng_rect(0, 0, 16, 50)), dng_point(16, 50));
  task.SetRepeat(dng_rect(0, 0, 64, 100));
  EXPECT_EQ(task.FindTileSize(dng_rect(0, 0, 1000, 3000)), dng_point(64, 100));
  task.SetRepeat(dng_rect());
  task.SetCell(dng_point(2, 3));
  // With no repeating tile and a 2 by 3 unit cell, each side of the 128 by 128 maximum is rounded
  // down to a multiple of the cell. 128 is already a multiple of 2, and 128 becomes 126 as a
  // multiple of 3.
  EXPECT_EQ(task.FindTileSize(dng_rect(0, 0, 1000, 3000)), dng_point(128, 126));
}

TEST(DngAreaTask, TheBaseHostWalksEveryPixelOnceOnTheCallingThread) {
  const dng_rect areas[] = {dng_rect(0, 0, 1, 1), dng_rect(-7, 3, 300, 211), dng_rect(0, 0, 256, 256)};
  for (const dng_rect& area : areas) {
    CountingTask task(area, dng_point(32, 48));
    dng_host host;
    host.PerformAreaTask(task, area);
    EXPECT_TRUE(task.EveryPixelOnce());
    EXPECT_EQ(task.started, 1u);
    EXPECT_EQ(task.finished, 1u);
    EXPECT_EQ(host.PerformAreaTaskThreads(), 1u);
  }
}

TEST(DngAreaTask, TilesFollowTheRepeatingTileGrid) {
  const dng_rect area(10, 10, 100, 100);
  CountingTask task(area, dng_point(32, 32));
  task.SetRepeat(dng_rect(0, 0, 32, 32));
  dng_host host;
  host.PerformAreaTask(task, area);
  EXPECT_TRUE(task.EveryPixelOnce());
  // The first tile starts at the area's corner (10, 10) and is clipped at the first grid line, 32.
  EXPECT_EQ(task.tiles.front(), dng_rect(10, 10, 32, 32));
  for (const dng_rect& t : task.tiles) {
    // Integer division by 32 gives the grid cell of a tile's first and last row (and column).
    // Equal cells mean the tile lies inside one grid square.
    EXPECT_EQ(t.t / 32, (t.b - 1) / 32);  // never straddles a grid line
    EXPECT_EQ(t.l / 32, (t.r - 1) / 32);
  }
}

class StopAfter : public dng_abort_sniffer {
 public:
  explicit StopAfter(int n) : left_(n) {}
  void Sniff() override {
    // The first n calls pass and call n + 1 throws. With n = 5, left_ counts 5, 4, 3, 2, 1 and
    // then throws at 0.
    if (left_-- <= 0) ThrowUserCanceled();
  }

 private:
  int left_;
};

TEST(DngAreaTask, TheSnifferIsAskedBeforeEveryTile) {
  const dng_rect area(0, 0, 64, 64);
  CountingTask task(area, dng_point(16, 16));
  StopAfter sniffer(5);
  dng_host host(nullptr, &sniffer);
  EXPECT_THROW(host.PerformAreaTask(task, area), dng_exception);
  // Five tiles were processed, so the sixth Sniff, made before the sixth tile, is the one that
  // threw.
  EXPECT_EQ(task.tiles.size(), 5u);
  EXPECT_EQ(task.finished, 0u);  // a failed task is not finished
}

}  // namespace
