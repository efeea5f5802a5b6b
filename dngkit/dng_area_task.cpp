/*
 * Base area-task behaviour and a single-threaded driver. FindTileSize picks a tile shape from the
 * task's limits. ProcessOnThread walks an area in a grid of such tiles, aligned to the first
 * repeating tile's origin, and calls Process on each one. Perform ties these together with Start
 * and Finish on the calling thread. The base hooks for repeating tiles, Start and Finish do
 * nothing.
 */
#include "dngkit/dng_area_task.h"

#include <algorithm>

#include "dngkit/dng_abort_sniffer.h"
#include "dngkit/dng_exceptions.h"

dng_area_task_progress::~dng_area_task_progress() = default;

dng_area_task::dng_area_task(const char* name)
    : fMaxThreads(kMaxMPThreads),
      fMinTaskArea(256 * 256),
      fUnitCell(1, 1),
      fMaxTileSize(256, 256),
      fName(name) {}

dng_area_task::~dng_area_task() = default;

dng_rect dng_area_task::RepeatingTile1() const { return dng_rect(); }
dng_rect dng_area_task::RepeatingTile2() const { return dng_rect(); }
dng_rect dng_area_task::RepeatingTile3() const { return dng_rect(); }

void dng_area_task::Start(uint32, const dng_rect&, const dng_point&, dng_memory_allocator*, dng_abort_sniffer*) {}

void dng_area_task::Finish(uint32) {}

// Example: a largest tile of 256 x 256, an area 101 high and 1000 wide, and a 2 x 2 unit cell give
// v = min(256, 101) = 101, rounded down to 100, and h = 256. Rounding is skipped when a side is no
// larger than the cell, so a side of 1 stays 1.
dng_point dng_area_task::FindTileSize(const dng_rect& area) const {
  const dng_point maxTile = MaxTileSize();
  int64 v = std::max<int64>(maxTile.v, 1);
  int64 h = std::max<int64>(maxTile.h, 1);
  v = std::min<int64>(v, std::max<uint32>(area.H(), 1));
  h = std::min<int64>(h, std::max<uint32>(area.W(), 1));
  for (const dng_rect& repeat : {RepeatingTile1(), RepeatingTile2(), RepeatingTile3()}) {
    if (repeat.IsEmpty()) continue;
    v = std::min<int64>(v, repeat.H());
    h = std::min<int64>(h, repeat.W());
  }
  const dng_point cell = UnitCell();
  if (cell.v > 1 && v > cell.v) v -= v % cell.v;
  if (cell.h > 1 && h > cell.h) h -= h % cell.h;
  return dng_point(static_cast<int32>(v), static_cast<int32>(h));
}

void dng_area_task::ProcessOnThread(uint32 threadIndex, const dng_rect& area, const dng_point& tileSize,
                                    dng_abort_sniffer* sniffer, dng_area_task_progress* progress) {
  if (area.IsEmpty()) return;
  if (tileSize.v <= 0 || tileSize.h <= 0) ThrowProgramError("Invalid tile size in ProcessOnThread");
  const dng_rect repeat = RepeatingTile1();
  const int64 originV = repeat.IsEmpty() ? area.t : repeat.t;
  const int64 originH = repeat.IsEmpty() ? area.l : repeat.l;
  // floorStart returns the grid line at or before x, rounding toward minus infinity: x = 300, base
  // 0, step 256 gives 256, and x = -10 gives -256.
  auto floorStart = [](int64 x, int64 base, int64 step) {
    int64 d = x - base;
    int64 q = d >= 0 ? d / step : -((-d + step - 1) / step);
    return base + q * step;
  };
  for (int64 t = floorStart(area.t, originV, tileSize.v); t < area.b; t += tileSize.v)
    for (int64 l = floorStart(area.l, originH, tileSize.h); l < area.r; l += tileSize.h) {
      // Grid tiles are clipped to the area, so with the numbers above the first tile spans rows
      // 300 to 512.
      const dng_rect tile(static_cast<int32>(std::max<int64>(t, area.t)),
                          static_cast<int32>(std::max<int64>(l, area.l)),
                          static_cast<int32>(std::min<int64>(t + tileSize.v, area.b)),
                          static_cast<int32>(std::min<int64>(l + tileSize.h, area.r)));
      if (tile.IsEmpty()) continue;
      dng_abort_sniffer::SniffForAbort(sniffer);
      Process(threadIndex, tile, sniffer);
      if (progress != nullptr) progress->FinishedTile(tile);
    }
}

// Everything runs on one thread; if Process throws, the exception leaves before Finish, so Finish
// is not called.
void dng_area_task::Perform(dng_area_task& task, const dng_rect& area, dng_memory_allocator* allocator,
                            dng_abort_sniffer* sniffer, dng_area_task_progress* progress) {
  const dng_point tileSize = task.FindTileSize(area);
  task.Start(1, area, tileSize, allocator, sniffer);
  task.ProcessOnThread(0, area, tileSize, sniffer, progress);
  task.Finish(1);
}
