// Tiled multi-threaded filter engines for float planes: Richardson-Lucy deconvolution, the disc bilateral
// filter, the separable Gaussian blur and the hard-light detail blend.
//
// An engine cuts the plane into overlapping tiles sized for the processor cache (PlanFilterTiles), and the
// threads of one ParallelFor call take the tiles one after another: each fetches a tile with a border
// (FetchTileWithBorder: replicated edge pixels outside the plane), filters it and copies its interior to
// the destination. Source and destination must be distinct planes of the same size.
#pragma once

#include <cstdint>

#include "platform/PlaneView.h"

// One tile: the interior (x, y, w, h) that it writes and the border b around it that the filter reads.
struct FilterTile {
  int32_t x = 0;
  int32_t y = 0;
  int32_t w = 0;
  int32_t h = 0;
  int32_t b = 0;
};

// The pixels a tile is filtered from: a view into the source plane, or an owned 64-byte-aligned float
// image (rows padded to 64 bytes) when the bordered tile reaches outside the source.
struct TileBuffer {
  PlaneView view;
  bool owned = false;
};

// Releases an owned buffer and leaves the buffer without pixels.
void ReleaseTileBuffer(TileBuffer* buffer);

// The cache budget in KB for a border: max(floorKB, (8b)^2 x 4 / 1024).
int64_t TileBudgetKB(int64_t border, int64_t floorKB);
// The tile edge for a budget: floor(sqrt(budget x 4096)) down to a multiple of 64, less 64 while it is a
// power of two.
int64_t TileEdgeForBudget(int64_t budgetKB);

// Borders of the four engines.
int64_t DeconvolveTileBorder(int kw, int kh, int iterations);
int64_t BilateralTileBorder(float size);
int64_t GaussianTileBorder(int n);
int64_t DetailBlendTileBorder(int kw, int kh);

// Cache budget floors (KB) of the four engines.
constexpr int64_t kDeconvolveBudgetFloorKB = 16;
constexpr int64_t kBilateralBudgetFloorKB = 256;
constexpr int64_t kGaussianBudgetFloorKB = 128;
constexpr int64_t kDetailBlendBudgetFloorKB = 128;

// Plans the tiles of a plane for a border and budget: a heap array in column-major order (all tiles of the
// first column top to bottom, then the next column) whose interiors cover the plane exactly once. Returns
// null with *count = 0 when the plane has no pixels, no tile can be planned or the list is not allocated.
// Release the list with FreeFilterTiles.
FilterTile* PlanFilterTiles(const PlaneView& view, int64_t border, int64_t budgetKB, int* count);
void FreeFilterTiles(FilterTile* tiles);

// Fills or repoints the tile buffer with the bordered tile (columns x - b .. x + w + b - 1, rows
// y - b .. y + h + b - 1). Inside the source it becomes a view with the source's stride; otherwise an owned
// buffer of exactly (w + 2b) x (h + 2b) (reused when it has that size) receives the part inside the source,
// with columns beyond the left or right edge repeating the row's edge pixel and rows beyond the top or
// bottom repeating the first or last copied row. When that buffer cannot be allocated the tile buffer is
// left without pixels; when the job is cancelled, with its rows unfinished.
void FetchTileWithBorder(const PlaneView& source, const FilterTile& tile, TileBuffer* buffer);

// The number of threads for a tile count: min(threads, tiles), lowered while it leaves a thread fewer than
// four tiles and there are more tiles than threads.
int TileThreadCount(int threads, int tileCount);

// The engines return 0 on success, -1 when the plan or an allocation fails, the negative status of a filter
// step, or kStageCancelled when the job is cancelled (tiles are then left unfiltered); the tiles of a thread
// that cannot be started are filtered by the others. threads = 0 takes the stage thread count; a positive
// value replaces it.
int DeconvolvePlaneTiled(const PlaneView& source, const PlaneView& destination, const float* kernel, int kw,
                         int kh, int iterations, int threads = 0);
int BilateralFilterPlaneTiled(const PlaneView& source, const PlaneView& destination, float size,
                              float valueVariance, int threads = 0);
int GaussianBlurPlaneTiled(const PlaneView& source, const PlaneView& destination, int n, float sigma,
                           int threads = 0);
int DetailBlendPlaneTiled(const PlaneView& source, const PlaneView& destination, const float* kernel,
                          int kernelHeight, int kernelWidth, float amount, int threads = 0);

