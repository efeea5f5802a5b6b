#include "process/ColorNoise.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <utility>

#include "platform/AlignedAlloc.h"
#include "platform/FaultPoints.h"
#include "platform/FilterOpsLanes.h"
#include "platform/ParallelFor.h"
#include "platform/Processors.h"
#include "platform/StageCancel.h"
#include "platform/VectorLevel.h"
#include "process/ColorNoiseLanes.h"
#include "process/ContextPlanes.h"
#include "process/WienerFilters.h"
#include "raw/RawImageContext.h"

namespace {

// Grids beyond this many cells are refused like a failed allocation.
constexpr double kMaxGridCells = 1u << 28;

bool IsPowerOfTwo(int64_t v) { return v > 0 && (v & (v - 1)) == 0; }

}  // namespace

// Taken fresh for every tile, the grids would come from the system again and again, and the first touch of
// new pages can cost more than the tile's work.
struct ChromaTileWork {
  struct Free {
    void operator()(void* p) const { std::free(p); }
  };
  struct Column {
    int64_t x0, x1;
    float ax;
    int64_t splat;  // the offset of the column's cell in the splat
  };
  std::unique_ptr<float, Free> splat, blurred, layers;
  std::unique_ptr<Column, Free> columns;
  std::unique_ptr<int32_t, Free> layerOffsets;  // per pixel of a row: the offset of its cell in the splat's row
  std::unique_ptr<int64_t, Free> runStart;      // the first column of each run of one splat column; tw after
  std::unique_ptr<int32_t, Free> columnSplat;   // per column: the offset of its cell in a row of the splat
  std::unique_ptr<float, Free> columnAx;        // per column: its x fraction in the slice
  std::unique_ptr<int32_t, Free> columnCell;    // per column: the offset of its lower slice cell in a grid row
  int64_t gridSize = 0, layersSize = 0, width = 0;

  // Room for two grids of gridSize floats, layersSize floats for the blur and rows of width pixels.
  bool Reserve(int64_t gridFloats, int64_t layerFloats, int64_t rowWidth) {
    if (gridFloats > gridSize) {
      // Zero now; the blur clears every layer again once it has read it.
      splat.reset(static_cast<float*>(std::calloc(static_cast<size_t>(gridFloats), sizeof(float))));
      blurred.reset(static_cast<float*>(std::malloc(static_cast<size_t>(gridFloats) * sizeof(float))));
      gridSize = splat && blurred ? gridFloats : 0;
      if (gridSize == 0) return false;
    }
    if (layerFloats > layersSize) {
      layers.reset(static_cast<float*>(std::malloc(static_cast<size_t>(layerFloats) * sizeof(float))));
      layersSize = layers ? layerFloats : 0;
      if (layersSize == 0) return false;
    }
    if (rowWidth > width) {
      columns.reset(static_cast<Column*>(std::malloc(static_cast<size_t>(rowWidth) * sizeof(Column))));
      layerOffsets.reset(static_cast<int32_t*>(std::malloc(static_cast<size_t>(rowWidth) * sizeof(int32_t))));
      runStart.reset(static_cast<int64_t*>(std::malloc(static_cast<size_t>(rowWidth + 4) * sizeof(int64_t))));
      columnSplat.reset(static_cast<int32_t*>(std::malloc(static_cast<size_t>(rowWidth) * sizeof(int32_t))));
      columnAx.reset(static_cast<float*>(std::malloc(static_cast<size_t>(rowWidth) * sizeof(float))));
      columnCell.reset(static_cast<int32_t*>(std::malloc(static_cast<size_t>(rowWidth) * sizeof(int32_t))));
      width = columns && layerOffsets && runStart && columnAx && columnCell && columnSplat ? rowWidth : 0;
      if (width == 0) return false;
    }
    return true;
  }
};

namespace {

// A grid coordinate clamped into [0, last] (NaN goes to 0).
inline float ClampCoordinate(float c, int64_t last) {
  if (!(c >= 0.0f)) return 0.0f;
  const float top = static_cast<float>(last);
  return c > top ? top : c;
}

// The grid of one tile: gx x gy x gz cells, each a value sum and a weight; x varies fastest, then y, then
// the value axis.
struct GridShape {
  int64_t gx = 0, gy = 0, gz = 0;
  int64_t plane = 0;  // floats in one value-axis layer
  int64_t Cell(int64_t x, int64_t y, int64_t z) const { return ((z * gy + y) * gx + x) * 2; }
};

// The grid of a tw x th tile whose values span [vmin, vmax]; false when it would be too large, or when its
// value axis has no end (a NaN first value, an infinity).
bool ShapeGrid(int64_t tw, int64_t th, float sigmaS, float sigmaR, float vmin, float vmax, GridShape* shape) {
  const double gxd = std::trunc(static_cast<double>(static_cast<float>(tw - 1) / sigmaS)) + 5.0;
  const double gyd = std::trunc(static_cast<double>(static_cast<float>(th - 1) / sigmaS)) + 5.0;
  const double gzd = std::trunc(static_cast<double>((vmax - vmin) / sigmaR)) + 5.0;
  if (!(gxd * gyd * gzd <= kMaxGridCells) || !(gxd >= 5.0 && gyd >= 5.0 && gzd >= 5.0)) return false;
  shape->gx = static_cast<int64_t>(gxd);
  shape->gy = static_cast<int64_t>(gyd);
  shape->gz = static_cast<int64_t>(gzd);
  shape->plane = shape->gx * shape->gy * 2;
  return true;
}

// How the columns of a tile fall on the grid.
struct ColumnRuns {
  int64_t count = 0;  // runs of neighbouring columns in one splat column
  // The columns before this one have their upper slice cell right after the lower one (all but those at
  // the grid's last column, which only a clamped coordinate reaches).
  int64_t paired = 0;
};

// Columns: per column of the tile its two slice cells and its fraction in x, and its splat cell; the first
// column of each run of one splat column, with empty runs after the last one that make groups of four whole.
ColumnRuns PlanColumns(const GridShape& g, int64_t tw, float sigmaS, ChromaTileWork& work) {
  ChromaTileWork::Column* const columns = work.columns.get();
  int64_t* const runStart = work.runStart.get();
  ColumnRuns runs;
  for (int64_t x = 0; x < tw; ++x) {
    const float fx = ClampCoordinate(static_cast<float>(x) / sigmaS + 2.0f, g.gx - 1);
    columns[x].x0 = static_cast<int64_t>(fx);
    columns[x].x1 = std::min(columns[x].x0 + 1, g.gx - 1);
    columns[x].ax = fx - static_cast<float>(columns[x].x0);
    work.columnAx.get()[x] = columns[x].ax;
    work.columnCell.get()[x] = static_cast<int32_t>(g.Cell(columns[x].x0, 0, 0));
    if (columns[x].x1 == columns[x].x0 + 1) runs.paired = x + 1;
    const int64_t splatColumn = static_cast<int64_t>(ClampCoordinate(static_cast<float>(x) / sigmaS + 0.5f, g.gx - 4));
    columns[x].splat = g.Cell(splatColumn + 2, 0, 0);
    work.columnSplat.get()[x] = static_cast<int32_t>(columns[x].splat);
    if (x == 0 || columns[x].splat != columns[x - 1].splat) runStart[runs.count++] = x;
  }
  for (int64_t k = runs.count; k <= runs.count + 3; ++k) runStart[k] = tw;
  return runs;
}

// Splat: every pixel's value and a weight of one added into its cell of `grid` (zero before), the pixels of
// a cell in row order. Each pixel's value-axis position (v - vmin) / sigmaR goes to `position`, where the
// slice reads it again. Stops early when the job is cancelled.
void Splat(const float* v, int64_t tw, int64_t th, float sigmaS, float sigmaR, float vmin, const GridShape& g,
           const ColumnRuns& runs, ChromaTileWork& work, VectorLevel level, float* grid, float* position) {
  // Layer offsets stay below 2^29 (the grid's limit).
  const float top = static_cast<float>(g.gz - 4);
  const int32_t layer = static_cast<int32_t>(g.Cell(0, 0, 1));
  for (int64_t y = 0; y < th; ++y) {
    if (StageCancelledAtRow(y)) return;
    const int64_t cy = static_cast<int64_t>(ClampCoordinate(static_cast<float>(y) / sigmaS + 0.5f, g.gy - 4)) + 2;
    ChromaSplatRow(level, v + y * tw, tw, vmin, sigmaR, top, layer, work.columnSplat.get(), work.runStart.get(),
                   runs.count, position + y * tw, work.layerOffsets.get(), grid + g.Cell(0, cy, 0));
  }
}

// Slice of row y: trilinear interpolation of sum and weight for the pixels first .. end - 1, whose value-axis
// positions `row` holds and whose results replace them: whole vectors of pixels up to the last paired
// column, then one pixel at a time with the same operations.
void SliceRow(const GridShape& g, const float* blurred, const ChromaTileWork& work, int64_t y, float sigmaS,
              int64_t first, int64_t end, int64_t paired, VectorLevel level, float* row) {
  const int64_t gy = g.gy, gz = g.gz;
  const float fy = ClampCoordinate(static_cast<float>(y) / sigmaS + 2.0f, gy - 1);
  const int64_t y0 = static_cast<int64_t>(fy);
  const int64_t y1 = std::min(y0 + 1, gy - 1);
  const float ay = fy - static_cast<float>(y0);
  int64_t x = ChromaSliceRow(level, blurred + g.Cell(0, y0, 0), (y1 - y0) * g.gx * 2, work.columnAx.get(),
                             work.columnCell.get(), row, first, std::min(end, std::max(paired, first)), ay, gz,
                             g.plane);
  for (; x < end; ++x) {
    const float fz = ClampCoordinate(row[x] + 2.0f, gz - 1);
    const int64_t z0 = static_cast<int64_t>(fz);
    const int64_t z1 = std::min(z0 + 1, gz - 1);
    const ChromaTileWork::Column& col = work.columns.get()[x];
    // Sum and weight at the eight corners (x, y, z): 000, 100, 010, 110, 001, 101, 011, 111.
    const float* const c[8] = {blurred + g.Cell(col.x0, y0, z0), blurred + g.Cell(col.x1, y0, z0),
                               blurred + g.Cell(col.x0, y1, z0), blurred + g.Cell(col.x1, y1, z0),
                               blurred + g.Cell(col.x0, y0, z1), blurred + g.Cell(col.x1, y0, z1),
                               blurred + g.Cell(col.x0, y1, z1), blurred + g.Cell(col.x1, y1, z1)};
    const float ax = col.ax, az = fz - static_cast<float>(z0);
    float acc[2];
    for (int k = 0; k < 2; ++k) {
      const float c00 = c[0][k] + ax * (c[1][k] - c[0][k]);
      const float c10 = c[2][k] + ax * (c[3][k] - c[2][k]);
      const float c01 = c[4][k] + ax * (c[5][k] - c[4][k]);
      const float c11 = c[6][k] + ax * (c[7][k] - c[6][k]);
      const float c0 = c00 + ay * (c10 - c00);
      const float c1 = c01 + ay * (c11 - c01);
      acc[k] = c0 + az * (c1 - c0);
    }
    row[x] = acc[0] / acc[1];
  }
}

// The bilateral grid of one tile buffer, step by step: range, grid shape, columns, splat, blur, slice.
int GridKernel(const float* v, int64_t tw, int64_t th, float sigmaS, float sigmaR, float* output, int64_t unused,
               ChromaTileWork& work) {
  const VectorLevel level = ActiveVectorLevel();
  // The extremes as std::min and std::max fold them from the first value: a NaN is taken only when that one
  // is, and then stays. Of two zeros either may stay, which no result below can tell.
  float vmin = v[0], vmax = v[0];
  filter_rows::Range(&vmin, &vmax, v, tw * th);
  GridShape g;
  if (!ShapeGrid(tw, th, sigmaS, sigmaR, vmin, vmax, &g) || FaultAt(FaultPoint::kChromaGrid)) return -1;
  // The splat's grid and the blurred one, and the blur's nine layers.
  if (!work.Reserve(g.gx * g.gy * g.gz * 2, g.plane * 9, tw)) return -1;
  std::memset(work.layers.get(), 0, static_cast<size_t>(g.plane) * 9 * sizeof(float));
  const ColumnRuns runs = PlanColumns(g, tw, sigmaS, work);
  // The positions on the value axis wait in the output buffer until the slice replaces them.
  Splat(v, tw, th, sigmaS, sigmaR, vmin, g, runs, work, level, work.splat.get(), output);
  // One thread filters the whole plane as one tile: its job's cancel is looked for inside the tile too.
  if (StageCancelled()) return kStageCancelled;
  ChromaGridBlur(level, g.gx, g.gy, g.gz, work.splat.get(), work.layers.get(), work.blurred.get());
  const int64_t first = std::clamp<int64_t>(unused, 0, std::min(tw, th) / 2);
  for (int64_t y = first; y < th - first; ++y) {
    if (StageCancelledAtRow(y, first)) return kStageCancelled;
    SliceRow(g, work.blurred.get(), work, y, sigmaS, first, tw - first, runs.paired, level, output + y * tw);
  }
  return 0;
}

}  // namespace

ChromaPlanSizes ChromaDenoisePlanSizes(uint64_t width, uint64_t height, float sigmaS) {
  ChromaPlanSizes p;
  const int64_t r0 = static_cast<int64_t>(sigmaS + 0.5f);
  int64_t border = 3 * r0 + 1;
  if (border % 2 != 0) ++border;
  border = std::max<int64_t>(border, 4);
  p.border = border;
  p.budgetKB = std::max<int64_t>(256, 16 * border);
  int64_t e = static_cast<int64_t>(std::floor(std::sqrt(static_cast<double>(p.budgetKB) * 4096.0)));
  e -= e % 16;
  while (IsPowerOfTwo(e)) e -= 16;
  p.edge = e;
  p.quarterEdge = e / 4;
  if (width == 0 || height == 0) return p;

  const int64_t w = static_cast<int64_t>(width);
  const int64_t h = static_cast<int64_t>(height);
  const double aspect = std::sqrt(static_cast<double>(w) / static_cast<double>(h));
  int64_t tw = static_cast<int64_t>(static_cast<double>(p.quarterEdge) * aspect);
  int64_t th = static_cast<int64_t>(static_cast<double>(p.quarterEdge) / aspect);
  tw -= tw % 2;
  th -= th % 2;
  tw = std::min(std::max(tw, 10 * border), w + 2 * border);
  th = std::min(std::max(th, 10 * border), h + 2 * border);
  const int64_t quarter = tw / 4;
  // The shrinking stops before a tile would lose its interior.
  while ((w + 2 * border) % tw > 0 && (w + 2 * border) % tw < quarter && tw - 4 > 2 * border) tw -= 4;
  while ((h + 2 * border) % th > 0 && (h + 2 * border) % th < quarter && th - 2 > 2 * border) th -= 2;
  p.tileWidth = tw;
  p.tileHeight = th;
  return p;
}

ChromaTile* PlanChromaDenoiseTiles(uint64_t width, uint64_t height, float sigmaS, int* count) {
  *count = 0;
  if (width == 0 || height == 0) return nullptr;
  const ChromaPlanSizes p = ChromaDenoisePlanSizes(width, height, sigmaS);
  const uint64_t sx = static_cast<uint64_t>(p.tileWidth - 2 * p.border);
  const uint64_t sy = static_cast<uint64_t>(p.tileHeight - 2 * p.border);
  if (p.tileWidth <= 2 * p.border || p.tileHeight <= 2 * p.border) return nullptr;
  const uint64_t nx = (width + sx - 1) / sx;
  const uint64_t ny = (height + sy - 1) / sy;
  if (nx * ny > 0x7FFFFFFF) return nullptr;
  ChromaTile* tiles = new (std::nothrow) ChromaTile[nx * ny];
  if (tiles == nullptr) return nullptr;
  int n = 0;
  for (uint64_t ix = 0; ix < nx; ++ix) {
    for (uint64_t iy = 0; iy < ny; ++iy) {
      ChromaTile& t = tiles[n++];
      t.x = ix * sx;
      t.y = iy * sy;
      t.w = std::min(sx, width - t.x);
      t.h = std::min(sy, height - t.y);
      t.border = static_cast<uint64_t>(p.border);
    }
  }
  *count = n;
  return tiles;
}

void FreeChromaTiles(ChromaTile* tiles) { delete[] tiles; }

int ChromaDenoiseFetchTile(const PlaneView& source, const ChromaTile& tile, float* buffer) {
  if (buffer == nullptr) return -1;
  const int64_t r = static_cast<int64_t>(tile.border);
  const int64_t bw = static_cast<int64_t>(tile.w) + 2 * r;
  const int64_t bh = static_cast<int64_t>(tile.h) + 2 * r;
  const int64_t W = static_cast<int64_t>(source.width);
  const int64_t H = static_cast<int64_t>(source.height);
  const int64_t x0 = static_cast<int64_t>(tile.x) - r;
  const int64_t y0 = static_cast<int64_t>(tile.y) - r;
  // Columns inside the plane, in buffer coordinates.
  const int64_t left = std::max<int64_t>(0, -x0);
  const int64_t right = std::min<int64_t>(bw, W - x0);  // one past the last inside column
  const int64_t top = std::max<int64_t>(0, -y0);
  const int64_t bottom = std::min<int64_t>(bh, H - y0);
  for (int64_t by = top; by < bottom; ++by) {
    if (StageCancelledAtRow(by, top)) return kStageCancelled;
    const float* src = PlaneRow<float>(source, static_cast<uint64_t>(y0 + by));
    float* row = buffer + by * bw;
    std::memcpy(row + left, src + x0 + left, static_cast<size_t>(right - left) * sizeof(float));
    for (int64_t bx = 0; bx < left; ++bx) row[bx] = src[0];
    for (int64_t bx = right; bx < bw; ++bx) row[bx] = src[W - 1];
  }
  for (int64_t by = 0; by < top; ++by) std::memcpy(buffer + by * bw, buffer + top * bw, bw * sizeof(float));
  for (int64_t by = bottom; by < bh; ++by)
    std::memcpy(buffer + by * bw, buffer + (bottom - 1) * bw, bw * sizeof(float));
  return 0;
}

ChromaTileWork* NewChromaTileWork() { return new (std::nothrow) ChromaTileWork; }
void FreeChromaTileWork(ChromaTileWork* work) { delete work; }

int ChromaDenoiseTileKernel(const float* v, int64_t tw, int64_t th, float sigmaS, float sigmaR, float* output,
                            int64_t unused, ChromaTileWork* work) {
  if (work != nullptr) return GridKernel(v, tw, th, sigmaS, sigmaR, output, unused, *work);
  ChromaTileWork own;
  return GridKernel(v, tw, th, sigmaS, sigmaR, output, unused, own);
}

namespace {

// One thread's buffers, taken with its first tile and kept for the others: the fetched tile, the filtered
// tile and the grid kernel's.
struct ChromaWorkerBuffers {
  float* fetched = nullptr;
  float* filtered = nullptr;
  ChromaTileWork work;
  int status = 0;

  ~ChromaWorkerBuffers() {
    FreeVectorFloat(fetched);
    FreeVectorFloat(filtered);
  }
  bool Reserve(int64_t size) {
    if (fetched == nullptr) fetched = AllocVectorFloat(size);
    if (filtered == nullptr) filtered = AllocVectorFloat(size);
    return fetched != nullptr && filtered != nullptr;
  }
};

// Filters one tile of source into destination with a thread's buffers.
int FilterChromaTile(const PlaneView& source, const PlaneView& destination, const ChromaTile& tile, float sigmaS,
                     float sigmaR, int64_t bufferSize, ChromaWorkerBuffers& buffers) {
  if (!buffers.Reserve(bufferSize)) return -1;
  const int status = ChromaDenoiseFetchTile(source, tile, buffers.fetched);
  if (status != 0) return status;
  const int64_t tw = static_cast<int64_t>(tile.w + 2 * tile.border);
  const int64_t th = static_cast<int64_t>(tile.h + 2 * tile.border);
  const int64_t r = static_cast<int64_t>(tile.border);
  // Only the tile itself is kept; its frame only feeds the grid.
  const int filtered = GridKernel(buffers.fetched, tw, th, sigmaS, sigmaR, buffers.filtered, r, buffers.work);
  if (filtered != 0) return filtered;
  for (uint64_t y = 0; y < tile.h; ++y) {
    std::memcpy(PlaneRow<float>(destination, tile.y + y) + tile.x,
                buffers.filtered + (static_cast<int64_t>(y) + r) * tw + r, tile.w * sizeof(float));
  }
  return 0;
}

}  // namespace

int DenoiseChromaPlaneTiled(const PlaneView& source, const PlaneView& destination, float sigmaS, float sigmaR,
                            int threads) {
  if (source.data == nullptr || destination.data == nullptr) return -1;
  int count = 0;
  ChromaTile* tiles = PlanChromaDenoiseTiles(source.width, source.height, sigmaS, &count);
  if (tiles == nullptr || count == 0) {
    FreeChromaTiles(tiles);
    return -1;
  }
  const int t = threads > 0 ? threads : StageThreadCount();
  int n = std::min(t, count);
  while (n > 1 && n < count && count / n < 4) --n;
  if (n <= 1) {
    const uint64_t border = tiles[0].border;
    tiles[0] = ChromaTile{0, 0, source.width, source.height, border};
    count = 1;
    n = 1;
  }
  int64_t bufferWidth = 0, bufferHeight = 0;
  for (int i = 0; i < count; ++i) {
    bufferWidth = std::max(bufferWidth, static_cast<int64_t>(tiles[i].w + 2 * tiles[i].border));
    bufferHeight = std::max(bufferHeight, static_cast<int64_t>(tiles[i].h + 2 * tiles[i].border));
  }
  std::unique_ptr<ChromaWorkerBuffers[]> buffers(new (std::nothrow) ChromaWorkerBuffers[n]);
  if (!buffers) {
    FreeChromaTiles(tiles);
    return -1;
  }
  // After a failure the remaining tiles are not worth filtering: the stage fails.
  std::atomic<bool> failed{false};
  ParallelFor(n, count, [&](int64_t index, int worker) {
    if (failed.load(std::memory_order_relaxed)) return;
    ChromaWorkerBuffers& own = buffers[worker];
    const int status =
        FilterChromaTile(source, destination, tiles[index], sigmaS, sigmaR, bufferWidth * bufferHeight, own);
    if (status != 0) {
      if (own.status == 0) own.status = status;
      failed.store(true, std::memory_order_relaxed);
    }
  });
  int status = 0;
  for (int i = 0; i < n && status == 0; ++i) status = buffers[i].status;
  // Tiles left for a cancel leave the destination unwritten there.
  if (StageCancelled()) status = kStageCancelled;
  FreeChromaTiles(tiles);
  return status;
}

int ReduceColorNoise(RawImageContext* context, float strength, float radius) {
  if (!(strength > 0.0f)) return 0;
  if (context == nullptr) return -1;
  for (int plane : {1, 2, 4, 5}) {
    if (context->mFloatPlanes[plane] == nullptr) return -1;
  }
  const float a = strength;
  // Both planes go through each filter at once (one after the other when no second thread can be started);
  // their results are taken in plane order, and a failure on plane 1 leaves plane 2 as it was (only its
  // scratch plane holds a result).
  int status[2] = {0, 0};
  if (radius > 0.0f) {
    const int r = std::max(3, static_cast<int>(radius));
    ParallelFor(2, 2, [&](int64_t i, int) {
      status[i] = WienerFilterPlane(ContextFloatPlane(*context, 1 + static_cast<int>(i)),
                                    ContextFloatPlane(*context, 4 + static_cast<int>(i)), r, 0.0f);
    });
    // A plane that a cancel left unfiltered (or never started) is not taken.
    if (StageCancelled()) return kStageCancelled;
    ExchangeFloatPlanes(context, 1, 4);
    if (status[0] != 0) return status[0];
    ExchangeFloatPlanes(context, 2, 5);
    if (status[1] != 0) return status[1];
  }
  const float sigmaS = 3.0f * a + 11.0f;
  const float sigmaR = 0.0025f * a + 0.0005f;
  ParallelFor(2, 2, [&](int64_t i, int) {
    status[i] = DenoiseChromaPlaneTiled(ContextFloatPlane(*context, 1 + static_cast<int>(i)),
                                        ContextFloatPlane(*context, 4 + static_cast<int>(i)), sigmaS, sigmaR);
  });
  if (StageCancelled()) return kStageCancelled;
  ExchangeFloatPlanes(context, 1, 4);
  if (status[0] != 0) return status[0];
  ExchangeFloatPlanes(context, 2, 5);
  return status[1];
}
