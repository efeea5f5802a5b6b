// Colour noise reduction of the two colour-difference planes (1 with scratch 4, 2 with scratch 5); the luma
// is left alone. Each plane gets an optional adaptive Wiener pre-pass and then an edge-preserving bilateral
// smoothing computed on a bilateral grid (the Paris-Durand approximation), tiled and multi-threaded by its
// own planner. Results return to planes 1 and 2 by exchanging the plane pointers of each pair.
#pragma once

#include <cstdint>

#include "platform/PlaneView.h"

struct RawImageContext;

// One tile of the chroma planner: the interior (x, y, w, h) and the border R around it.
struct ChromaTile {
  uint64_t x = 0;
  uint64_t y = 0;
  uint64_t w = 0;
  uint64_t h = 0;
  uint64_t border = 0;
};

// The sizes the planner derives for a plane of width x height and a space sampling sigmaS: the border R,
// the cache budget B (KB), the edge e, q = e / 4 and the tile buffer width and height.
struct ChromaPlanSizes {
  int64_t border = 0;
  int64_t budgetKB = 0;
  int64_t edge = 0;
  int64_t quarterEdge = 0;
  int64_t tileWidth = 0;
  int64_t tileHeight = 0;
};
ChromaPlanSizes ChromaDenoisePlanSizes(uint64_t width, uint64_t height, float sigmaS);

// The tiles of a plane in column-major order; null with *count = 0 when the plane has no pixels or the list
// cannot be allocated. Release with FreeChromaTiles.
ChromaTile* PlanChromaDenoiseTiles(uint64_t width, uint64_t height, float sigmaS, int* count);
void FreeChromaTiles(ChromaTile* tiles);

// Fills buffer ((w + 2R) x (h + 2R) floats, packed rows) with the source around the tile; outside the plane
// columns repeat the row's edge pixel and rows repeat the first or last copied row. -1 without a buffer,
// kStageCancelled (the buffer unfinished) when the job is cancelled.
int ChromaDenoiseFetchTile(const PlaneView& source, const ChromaTile& tile, float* buffer);

// The grid kernel's buffers, kept by one thread from one tile to the next.
struct ChromaTileWork;
ChromaTileWork* NewChromaTileWork();  // null when it cannot be allocated
void FreeChromaTileWork(ChromaTileWork* work);

// Bilateral-grid smoothing of a tw x th buffer (packed rows), with the buffer as its own range image, into
// output. Pixels within `unused` of the buffer's edge still go into the grid, but their results are not
// wanted: output holds scratch values there. Without `work` the call takes buffers of its own. -1 when the
// grid cannot be allocated (output untouched), kStageCancelled when the job is cancelled (output unfinished).
int ChromaDenoiseTileKernel(const float* buffer, int64_t tw, int64_t th, float sigmaS, float sigmaR, float* output,
                            int64_t unused = 0, ChromaTileWork* work = nullptr);

// destination = the bilateral-grid smoothing of source (distinct planes of one size). threads = 0 takes the
// stage thread count; tiles whose thread cannot be started are filtered by the others. Returns 0, or -1 when
// no tile can be planned, or the tile list, a worker's buffers or a grid cannot be allocated;
// kStageCancelled, tiles left unfiltered, when the job is cancelled.
int DenoiseChromaPlaneTiled(const PlaneView& source, const PlaneView& destination, float sigmaS, float sigmaR,
                            int threads = 0);

// Returns 0 (nothing changes when strength <= 0), -1 when a plane is missing, or the first non-zero status
// of its four filter calls; a failure on plane 1 leaves plane 2 untouched. kStageCancelled when the job is
// cancelled (the planes of a filter it stopped are not taken).
int ReduceColorNoise(RawImageContext* context, float strength, float radius);

