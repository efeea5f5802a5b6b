// Area tasks: work over a rectangle that a host splits among threads. Each thread walks its part tile by
// tile and calls Process for every tile.
#pragma once

#include "dngkit/dng_point.h"
#include "dngkit/dng_rect.h"
#include "dngkit/dng_types.h"

class dng_abort_sniffer;
class dng_memory_allocator;

class dng_area_task_progress {
 public:
  virtual ~dng_area_task_progress();
  // Called on the thread that processed the tile, after Process returned.
  virtual void FinishedTile(const dng_rect& tile) = 0;
};

class dng_area_task {
 public:
  explicit dng_area_task(const char* name = "unnamed dng_area_task");
  virtual ~dng_area_task();

  dng_area_task(const dng_area_task&) = delete;
  dng_area_task& operator=(const dng_area_task&) = delete;

  // The task's name; may be null (counts as the empty name).
  const char* Name() const { return fName; }

  // Settings a subclass sets in its constructor: the most threads it may run on (default kMaxMPThreads),
  // the least area worth a thread of its own (default 256 x 256), the cell every band is a multiple of
  // (default 1 x 1) and the largest tile (default 256 x 256).
  virtual uint32 MaxThreads() const { return fMaxThreads; }
  virtual uint32 MinTaskArea() const { return fMinTaskArea; }
  virtual dng_point UnitCell() const { return fUnitCell; }
  virtual dng_point MaxTileSize() const { return fMaxTileSize; }

  // Grids that tiles must not straddle (empty: none). Tiles are aligned to the first one's origin.
  virtual dng_rect RepeatingTile1() const;
  virtual dng_rect RepeatingTile2() const;
  virtual dng_rect RepeatingTile3() const;

  // Before any Process, on the calling thread: threadCount threads (indices 0 to threadCount - 1) will run.
  virtual void Start(uint32 threadCount, const dng_rect& dstArea, const dng_point& tileSize,
                     dng_memory_allocator* allocator, dng_abort_sniffer* sniffer);
  // One tile on the thread with that index; threads run concurrently on disjoint areas.
  virtual void Process(uint32 threadIndex, const dng_rect& tile, dng_abort_sniffer* sniffer) = 0;
  // After every thread has finished, on the calling thread; not called when the task failed.
  virtual void Finish(uint32 threadCount);

  // The tile size for an area: the largest tile, no larger than the area or a repeating tile, in whole unit
  // cells, at least 1 x 1.
  dng_point FindTileSize(const dng_rect& area) const;

  // Walks area in tiles of tileSize (sniffing for an abort before each) and calls Process for each.
  void ProcessOnThread(uint32 threadIndex, const dng_rect& area, const dng_point& tileSize,
                       dng_abort_sniffer* sniffer, dng_area_task_progress* progress);

  // Runs the task over area on the calling thread alone: Start (1), ProcessOnThread (0), Finish (1).
  static void Perform(dng_area_task& task, const dng_rect& area, dng_memory_allocator* allocator,
                      dng_abort_sniffer* sniffer, dng_area_task_progress* progress);

 protected:
  uint32 fMaxThreads;
  uint32 fMinTaskArea;
  dng_point fUnitCell;
  dng_point fMaxTileSize;
  const char* fName;
};
