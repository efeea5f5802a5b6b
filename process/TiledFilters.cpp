// Tiled multi-threaded filter engines: tile planner, bordered tile fetch, the shared engine run and the
// worker loop, and the four filters that the engines apply to one tile.
#include "process/TiledFilters.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <limits>
#include <new>
#include <vector>

#include "platform/AlignedAlloc.h"
#include "platform/FaultPoints.h"
#include "platform/FilterOps.h"
#include "platform/ParallelFor.h"
#include "platform/Processors.h"
#include "platform/StageCancel.h"

namespace {

// The int32 maximum held as int64, so sums and products compared against it are computed without
// int32 overflow.
constexpr int64_t kIntMax = std::numeric_limits<int32_t>::max();

// An owned tile buffer; null when memory is short.
float* AllocTileBuffer(int width, int height, int* stride) {
  // The kTileBuffer fault point makes this report a memory shortage without allocating.
  if (FaultAt(FaultPoint::kTileBuffer)) return nullptr;
  return AllocImageFloat(width, height, stride);
}

// For non-negative values, rounds down to a multiple: DownTo(100, 64) is 64.
inline int64_t DownTo(int64_t value, int64_t multiple) { return value - value % multiple; }

inline float* Row(const PlaneView& v, int64_t y) { return PlaneRow<float>(v, static_cast<uint64_t>(y)); }

}  // namespace

// ---------------------------------------------------------------------------------------------------------
// Planning

int64_t TileBudgetKB(int64_t border, int64_t floorKB) {
  // The size in KB of a square float tile eight borders wide, raised to floorKB. Example: border
  // 32 gives edge 256, and 256 x 256 x 4 / 1024 = 256 KB.
  const int64_t edge = 8 * border;
  return std::max(floorKB, edge * edge * 4 / 1024);
}

// 64 x sqrt(budgetKB): a quarter of it is the edge of a square float tile of the budget. Example:
// 256 KB gives 1024, a power of two, so 960 is returned and the planner's quarter is 240.
int64_t TileEdgeForBudget(int64_t budgetKB) {
  int64_t e = static_cast<int64_t>(std::floor(std::sqrt(static_cast<double>(budgetKB) * 4096.0)));
  e = DownTo(e, 64);
  // A power-of-two row length makes the rows of a tile fight over the same cache sets.
  while (e > 0 && (e & (e - 1)) == 0) e -= 64;
  // Budgets under 9 KB end at 0 here (64 and 128 both step down to 0); the planner then falls back
  // to its minimum tile.
  return e;
}

// Each of iterations + 1 passes spreads by the kernel's half size plus one; the sum is rounded
// down to 4 and padded by 4. Example: 3 x 3 and 8 iterations give 9 x 2 = 18, so 20.
int64_t DeconvolveTileBorder(int kw, int kh, int iterations) {
  const int64_t reach = static_cast<int64_t>(iterations) + 1;
  const int64_t r = reach * (std::max(kw, kh) / 2 + 1);
  return DownTo(r, 4) + 4;
}

int64_t BilateralTileBorder(float size) {
  // Sizes that large are refused before a plan is made; the clamp only keeps the arithmetic defined.
  const double clamped = std::min(static_cast<double>(size), 1.0e9);
  // Sizes below 3 count as 3. Example: size 5.5 gives k 5 and a border of 3.
  const int64_t k = std::max<int64_t>(3, static_cast<int64_t>(clamped));
  return k / 2 + 1;
}

// Example: n 3 and n 5 give 4, n 7 gives 8.
int64_t GaussianTileBorder(int n) { return DownTo(n / 2 + 1, 4) + 4; }

int64_t DetailBlendTileBorder(int kw, int kh) { return DownTo(std::max(kw, kh) / 2 + 1, 4) + 4; }

// Splits the plane into tiles whose cores cover it without overlap, each read with a border of b
// on every side. Returns null with *count 0 for a null or empty plane, a negative border, extents
// or a border past the int32 range, or a failed allocation; the caller frees the array with
// FreeFilterTiles.
FilterTile* PlanFilterTiles(const PlaneView& view, int64_t border, int64_t budgetKB, int* count) {
  if (count == nullptr) return nullptr;
  *count = 0;
  if (view.data == nullptr || view.width == 0 || view.height == 0 || border < 0) return nullptr;
  if (view.width > static_cast<uint64_t>(kIntMax) || view.height > static_cast<uint64_t>(kIntMax)) return nullptr;
  const int64_t W = static_cast<int64_t>(view.width);
  const int64_t H = static_cast<int64_t>(view.height);
  const int64_t b = border;
  // Keeps 2 x b and the padded extents inside int32, so the tile fields below fit.
  if (b > kIntMax / 4 || W + 2 * b > kIntMax || H + 2 * b > kIntMax) return nullptr;

  const int64_t e = TileEdgeForBudget(budgetKB);
  const double q = static_cast<double>(e / 4);
  // a = sqrt(W / H) gives the tile the plane's aspect with an area near q squared. Example: 6000 x
  // 4000 and q 240 give 293.9 x 195.9, rounded down to 288 x 192.
  const double a = std::sqrt(static_cast<double>(W) / static_cast<double>(H));
  int64_t tw = DownTo(static_cast<int64_t>(q * a), 16);
  int64_t th = DownTo(static_cast<int64_t>(q / a), 16);

  // The smallest tile leaves more than 64 pixels of core between the two borders; a border of 16
  // gives m 112 and a core of 80. When a tile is clamped to the padded extent, its core is the
  // whole plane.
  const int64_t m = DownTo(2 * b + 64, 16) + 16;
  tw = std::min(std::max(tw, m), W + 2 * b);
  th = std::min(std::max(th, m), H + 2 * b);

  // Avoid a last column or row of tiles that is only a sliver.
  const int64_t quarter = tw / 4;
  while (tw > m && (W + 2 * b) % tw > 0 && (W + 2 * b) % tw < quarter) tw -= 16;
  while (th > m && (H + 2 * b) % th > 0 && (H + 2 * b) % th < quarter) th -= 16;

  // The core step is the tile size less both borders; the counts round up, so the last column and
  // row of tiles may be partial.
  const int64_t sx = tw - 2 * b;
  const int64_t sy = th - 2 * b;
  if (sx < 1 || sy < 1) return nullptr;
  const int64_t nx = (W + sx - 1) / sx;
  const int64_t ny = (H + sy - 1) / sy;
  // Keeps the array's byte size within int32.
  if (nx * ny > kIntMax / static_cast<int64_t>(sizeof(FilterTile))) return nullptr;
  const int64_t n = nx * ny;
  auto* tiles = new (std::nothrow) FilterTile[static_cast<size_t>(n)];
  if (tiles == nullptr) return nullptr;
  int64_t k = 0;
  // Tiles are listed column by column: every row of x index 0, then every row of index 1, and so
  // on.
  for (int64_t ix = 0; ix < nx; ++ix) {
    for (int64_t iy = 0; iy < ny; ++iy) {
      FilterTile& t = tiles[k++];
      t.x = static_cast<int32_t>(ix * sx);
      t.y = static_cast<int32_t>(iy * sy);
      // The last column and row are clipped to the plane, so their cores can be narrower than the
      // step.
      t.w = static_cast<int32_t>(std::min(sx, W - ix * sx));
      t.h = static_cast<int32_t>(std::min(sy, H - iy * sy));
      t.b = static_cast<int32_t>(b);
    }
  }
  *count = static_cast<int>(n);
  return tiles;
}

void FreeFilterTiles(FilterTile* tiles) { delete[] tiles; }

// Lowers the thread count until each thread has at least four tiles. Example: 8 threads and 20
// tiles give 5. With no more tiles than threads, the count is the tile count (8 threads and 6
// tiles give 6), and zero or negative threads give 1.
int TileThreadCount(int threads, int tileCount) {
  int n = std::min(threads, tileCount);
  while (n > 1 && n < tileCount && tileCount / n < 4) --n;
  return std::max(n, 1);
}

// ---------------------------------------------------------------------------------------------------------
// Tile fetch

void ReleaseTileBuffer(TileBuffer* buffer) {
  // Frees only a buffer it owns; a view into the source is just dropped. Either way the view is
  // emptied, so a second call frees nothing twice.
  if (buffer == nullptr) return;
  if (buffer->owned) FreeImageFloat(static_cast<float*>(buffer->view.data));
  buffer->view = PlaneView{};
  buffer->owned = false;
}

// Fills buffer with the tile plus its border. A padded rect wholly inside the source is borrowed
// as a view with the source stride, and nothing is copied. Otherwise an owned buffer gets the
// inside pixels, with the edge pixels repeated outward. An invalid tile or a null source leaves
// the buffer empty.
void FetchTileWithBorder(const PlaneView& source, const FilterTile& tile, TileBuffer* buffer) {
  if (buffer == nullptr) return;
  const int64_t W = static_cast<int64_t>(source.width);
  const int64_t H = static_cast<int64_t>(source.height);
  const int64_t b = tile.b;
  const int64_t x0 = static_cast<int64_t>(tile.x) - b;
  const int64_t y0 = static_cast<int64_t>(tile.y) - b;
  const int64_t bw = static_cast<int64_t>(tile.w) + 2 * b;
  const int64_t bh = static_cast<int64_t>(tile.h) + 2 * b;
  const bool sane = source.data != nullptr && b >= 0 && tile.w > 0 && tile.h > 0 && tile.x >= 0 &&
                    tile.y >= 0 && tile.x + static_cast<int64_t>(tile.w) <= W &&
                    tile.y + static_cast<int64_t>(tile.h) <= H && bw <= kIntMax && bh <= kIntMax;
  if (!sane) {
    ReleaseTileBuffer(buffer);
    return;
  }
  if (x0 >= 0 && y0 >= 0 && x0 + bw <= W && y0 + bh <= H) {
    ReleaseTileBuffer(buffer);
    buffer->view = PlaneView{Row(source, y0) + x0, static_cast<uint64_t>(bw), static_cast<uint64_t>(bh),
                             source.stride};
    return;
  }
  // An owned buffer is reused only at exactly the padded size; at any other size it is freed and a
  // new one is allocated.
  const bool reuse = buffer->owned && buffer->view.data != nullptr &&
                     buffer->view.width == static_cast<uint64_t>(bw) &&
                     buffer->view.height == static_cast<uint64_t>(bh);
  if (!reuse) {
    ReleaseTileBuffer(buffer);
    int stride = 0;
    float* pixels = AllocTileBuffer(static_cast<int>(bw), static_cast<int>(bh), &stride);
    buffer->view = PlaneView{pixels, static_cast<uint64_t>(bw), static_cast<uint64_t>(bh), stride};
    if (pixels == nullptr) {
      // No pixels: the filter step then fails with its null-pointer status.
      buffer->view.stride = 0;
      return;
    }
    buffer->owned = true;
  }
  const PlaneView& out = buffer->view;
  const int64_t cx0 = std::max<int64_t>(x0, 0), cx1 = std::min(x0 + bw, W);
  const int64_t ry0 = std::max<int64_t>(y0, 0), ry1 = std::min(y0 + bh, H);
  // Columns left of 0 take the row's first pixel and columns past W take its last. Example: x0 -4,
  // bw 88 and W 100 give left 4, inside 84 and right 0.
  const int64_t left = cx0 - x0, inside = cx1 - cx0, right = bw - left - inside;
  for (int64_t sy = ry0; sy < ry1; ++sy) {
    // One thread's deconvolution fetches the whole plane as its tile.
    if (StageCancelledAtRow(sy, ry0)) return;
    const float* s = Row(source, sy);
    float* d = Row(out, sy - y0);
    std::fill(d, d + left, s[0]);
    std::memcpy(d + left, s + cx0, sizeof(float) * static_cast<size_t>(inside));
    std::fill(d + left + inside, d + left + inside + right, s[W - 1]);
  }
  const size_t rowBytes = sizeof(float) * static_cast<size_t>(bw);
  // Rows above the plane repeat the first copied row and rows below repeat the last, so corners
  // take the corner pixel. Example: a tile at y 0 with border 4 copies buffer row 4 into rows 0 to
  // 3.
  for (int64_t r = 0; r < ry0 - y0; ++r) std::memcpy(Row(out, r), Row(out, ry0 - y0), rowBytes);
  for (int64_t r = ry1 - y0; r < bh; ++r) std::memcpy(Row(out, r), Row(out, ry1 - 1 - y0), rowBytes);
}

// ---------------------------------------------------------------------------------------------------------
// The filters of one tile

namespace {

enum class Engine { kDeconvolve, kBilateral, kGaussian, kDetailBlend };

// Only the engine's own fields are read: kernel, kw, kh and iterations for deconvolution; size,
// valueVariance and radius for the bilateral; n and sigma for the Gaussian; kernel, kw, kh and
// amount for the detail blend.
struct FilterParameters {
  Engine engine = Engine::kGaussian;
  const float* kernel = nullptr;
  int kw = 0;
  int kh = 0;
  int iterations = 0;
  float size = 0.0f;
  float valueVariance = 0.0f;
  int radius = 0;
  int n = 0;
  float sigma = 0.0f;
  float amount = 0.0f;
};

// A worker's filter: set up for a tile buffer size, then applied from the tile buffer to the output buffer.
class TileFilter {
 public:
  virtual ~TileFilter() = default;
  virtual int Setup(int width, int height) = 0;
  virtual int Apply(const PlaneView& in, const PlaneView& out) = 0;
};

class DeconvolveTileFilter final : public TileFilter {
 public:
  explicit DeconvolveTileFilter(const FilterParameters& p) : p_(p) {}
  // The deconvolved area is the first (w - kh) x (h - kh) pixels of the buffer.
  int Setup(int width, int height) override {
    return state_.Setup(p_.kernel, p_.kh, width - p_.kh, height - p_.kh);
  }
  // The sizes come from the input buffer less kh, which matches the area that Setup was given for
  // that buffer size.
  int Apply(const PlaneView& in, const PlaneView& out) override {
    const int width = static_cast<int>(in.width) - p_.kh;
    const int height = static_cast<int>(in.height) - p_.kh;
    return state_.Run(in, out, width, height, p_.iterations);
  }

 private:
  FilterParameters p_;
  DeconvolveLR32f state_;
};

class BilateralTileFilter final : public TileFilter {
 public:
  explicit BilateralTileFilter(const FilterParameters& p) : p_(p) {}
  int Setup(int width, int) override { return state_.Setup(p_.radius, p_.size, p_.valueVariance, width); }
  int Apply(const PlaneView& in, const PlaneView& out) override { return state_.Run(in, out); }

 private:
  FilterParameters p_;
  BilateralDisc32f state_;
};

class GaussianTileFilter final : public TileFilter {
 public:
  explicit GaussianTileFilter(const FilterParameters& p) : p_(p) {}
  int Setup(int width, int height) override { return state_.Setup(p_.n, p_.sigma, width, height); }
  int Apply(const PlaneView& in, const PlaneView& out) override { return state_.Run(in, out); }

 private:
  FilterParameters p_;
  GaussianBlur32f state_;
};

class DetailBlendTileFilter final : public TileFilter {
 public:
  explicit DetailBlendTileFilter(const FilterParameters& p) : p_(p) {}
  int Setup(int, int) override { return state_.Setup(p_.kernel, p_.kw, p_.kh); }
  // HardLightDetail32f runs on in and the convolved out only when the convolution succeeded, and
  // its status becomes the result.
  int Apply(const PlaneView& in, const PlaneView& out) override {
    int status = state_.Run(in, out);
    if (status == kFilterOk) status = HardLightDetail32f(in, out, p_.amount);
    return status;
  }

 private:
  FilterParameters p_;
  Convolve32f state_;
};

// Null when memory is short.
TileFilter* MakeTileFilter(const FilterParameters& p) {
  switch (p.engine) {
    case Engine::kDeconvolve: return new (std::nothrow) DeconvolveTileFilter(p);
    case Engine::kBilateral: return new (std::nothrow) BilateralTileFilter(p);
    case Engine::kGaussian: return new (std::nothrow) GaussianTileFilter(p);
    case Engine::kDetailBlend: return new (std::nothrow) DetailBlendTileFilter(p);
  }
  return nullptr;
}

// The parameter checks of the filter set-ups, made once before any tile is planned.
int ValidateParameters(const FilterParameters& p) {
  switch (p.engine) {
    case Engine::kDeconvolve:
      if (p.kernel == nullptr) return kFilterNullPtrErr;
      // The point-spread function is read as kh x kh floats of the kw x kh kernel.
      if (p.kw < 1 || p.kh < 1 || p.kw > 4096 || p.kh > 4096 || p.kh > p.kw) return kFilterMaskSizeErr;
      if (p.iterations < 1 || p.iterations > 4096) return kFilterBadArgErr;
      return kFilterOk;
    case Engine::kBilateral:
      // The negated comparison also rejects NaN.
      if (!(p.size > 0.0f) || !std::isfinite(p.size)) return kFilterBadArgErr;
      if (!(p.valueVariance > 0.0f) || !std::isfinite(p.valueVariance)) return kFilterBadArgErr;
      if (p.size >= 4096.0f) return kFilterMaskSizeErr;
      return kFilterOk;
    case Engine::kGaussian:
      // The Gaussian mask must be odd, from 3 to 4095.
      if (p.n < 3 || (p.n & 1) == 0 || p.n > 4095) return kFilterMaskSizeErr;
      if (!(p.sigma > 0.0f) || !std::isfinite(p.sigma)) return kFilterBadArgErr;
      return kFilterOk;
    case Engine::kDetailBlend:
      if (p.kernel == nullptr) return kFilterNullPtrErr;
      if (p.kw < 1 || p.kh < 1 || p.kw > 4096 || p.kh > 4096) return kFilterMaskSizeErr;
      return kFilterOk;
  }
  return kFilterBadArgErr;
}

// Work memory that the worker could not get is a memory failure of the engine (-1); other set-up failures
// keep the filter's own status.
inline int SetupStatus(int status) { return status == kFilterMemAllocErr ? -1 : status; }

// ---------------------------------------------------------------------------------------------------------
// Engine run and worker loop

struct FilterControl {
  // Shared by all workers, which only read it; the largest padded tile size lets each worker
  // allocate once for any tile.
  PlaneView source;
  PlaneView destination;
  FilterParameters params;
  const FilterTile* tiles = nullptr;
  int tileCount = 0;
  int maxBufferWidth = 0;
  int maxBufferHeight = 0;
};

// What one thread keeps from tile to tile: its tile and output buffers and its filter, set up on its first
// tile for the largest buffer size, and its status.
class TileWorker {
 public:
  TileWorker() = default;
  TileWorker(const TileWorker&) = delete;
  TileWorker& operator=(const TileWorker&) = delete;
  ~TileWorker() {
    ReleaseTileBuffer(&tile_);
    FreeImageFloat(outPixels_);
    delete filter_;
  }

  // Filters tile `index` into the destination, unless this worker has stopped.
  void Run(const FilterControl& control, int index) {
    const bool deconvolve = control.params.engine == Engine::kDeconvolve;
    // Each worker starts on its first tile, on the thread running it, so a worker given no tile
    // allocates nothing.
    if (!started_) Start(control);
    // A worker that failed to start or to set up skips every later tile; after a filter failure,
    // only the deconvolution keeps going.
    if (!ready_ || (status_ != 0 && !deconvolve)) return;
    const FilterTile& t = control.tiles[index];
    FetchTileWithBorder(control.source, t, &tile_);
    if (StageCancelled()) return;  // the fetch may have stopped short; the engine reports the cancel
    const int bw = t.w + 2 * t.b, bh = t.h + 2 * t.b;
    // The filter is set up again whenever the padded size changes, as for a clipped tile in the
    // last row or column after a full one.
    if (bw != stateW_ || bh != stateH_) {
      const int setup = SetupStatus(filter_->Setup(bw, bh));
      if (setup != 0) {
        status_ = setup;
        ready_ = false;
        return;
      }
      stateW_ = bw;
      stateH_ = bh;
    }
    // The output buffer only grows; a smaller tile uses its top-left part with the same stride.
    if (bw > outW_ || bh > outH_) {
      FreeImageFloat(outPixels_);
      outPixels_ = AllocImageFloat(bw, bh, &outStride_);
      if (outPixels_ == nullptr) {
        status_ = -1;
        ready_ = false;
        return;
      }
      outW_ = bw;
      outH_ = bh;
    }
    const PlaneView out{outPixels_, static_cast<uint64_t>(bw), static_cast<uint64_t>(bh), outStride_};
    const int filtered = filter_->Apply(tile_.view, out);
    if (filtered != 0) {
      // The deconvolution carries on with the other tiles; its first failure stays its result so that a
      // tile left unwritten is never reported as success. The other filters stop at their first failure.
      if (status_ == 0) status_ = filtered;
      return;
    }
    // Only the core is written, skipping b pixels on each side; cores do not overlap, so workers
    // write disjoint parts of the destination.
    for (int r = 0; r < t.h; ++r) {
      std::memcpy(Row(control.destination, t.y + r) + t.x, Row(out, t.b + r) + t.b,
                  sizeof(float) * static_cast<size_t>(t.w));
    }
  }

  int status() const { return status_; }

 private:
  // Allocates both buffers at the largest padded size and sets the filter up for it. Any failed
  // allocation leaves status -1 and ready_ false; the destructor frees whichever of the output
  // buffer and filter were obtained.
  void Start(const FilterControl& control) {
    started_ = true;
    const int maxW = control.maxBufferWidth, maxH = control.maxBufferHeight;
    int tileStride = 0;
    float* tilePixels = AllocImageFloat(maxW, maxH, &tileStride);
    outPixels_ = AllocImageFloat(maxW, maxH, &outStride_);
    filter_ = MakeTileFilter(control.params);
    if (tilePixels == nullptr || outPixels_ == nullptr || filter_ == nullptr) {
      FreeImageFloat(tilePixels);
      status_ = -1;
      return;
    }
    tile_.view = PlaneView{tilePixels, static_cast<uint64_t>(maxW), static_cast<uint64_t>(maxH), tileStride};
    tile_.owned = true;
    // A set-up failure becomes the worker's status and keeps it from running any tile.
    status_ = SetupStatus(filter_->Setup(maxW, maxH));
    ready_ = status_ == 0;
    stateW_ = outW_ = maxW;
    stateH_ = outH_ = maxH;
  }

  TileBuffer tile_;
  float* outPixels_ = nullptr;
  int outStride_ = 0;
  TileFilter* filter_ = nullptr;
  bool started_ = false;
  bool ready_ = false;
  int status_ = 0;
  int stateW_ = 0, stateH_ = 0, outW_ = 0, outH_ = 0;
};

// Checks the planes and parameters, plans tiles and runs one TileWorker per thread over them.
// Returns the first non-zero worker status, kStageCancelled after a cancel, -1 for unequal or
// empty planes or a failed plan, or the parameter check's status.
int RunEngine(const PlaneView& source, const PlaneView& destination, const FilterParameters& params,
              int64_t border, int64_t floorKB, int threads) {
  if (source.data == nullptr || destination.data == nullptr || source.width == 0 || source.height == 0)
    return -1;
  if (source.width != destination.width || source.height != destination.height) return -1;
  const int valid = ValidateParameters(params);
  if (valid != kFilterOk) return valid;

  int count = 0;
  FilterTile* tiles = PlanFilterTiles(source, border, TileBudgetKB(border, floorKB), &count);
  if (tiles == nullptr) return -1;
  FilterControl control;
  control.source = source;
  control.destination = destination;
  control.params = params;
  control.tiles = tiles;
  control.tileCount = count;
  // The largest padded size over all tiles, which each worker allocates when it starts.
  for (int i = 0; i < count; ++i) {
    control.maxBufferWidth = std::max(control.maxBufferWidth, tiles[i].w + 2 * tiles[i].b);
    control.maxBufferHeight = std::max(control.maxBufferHeight, tiles[i].h + 2 * tiles[i].b);
  }

  // A threads value of 0 or below means the stage thread count.
  const int n = TileThreadCount(threads > 0 ? threads : StageThreadCount(), count);
  FilterTile whole;
  if (n == 1 && params.engine == Engine::kDeconvolve) {
    // On one thread the deconvolution runs once over the whole plane: no tile overlap is paid for.
    whole = FilterTile{0, 0, static_cast<int32_t>(source.width), static_cast<int32_t>(source.height),
                       static_cast<int32_t>(border)};
    control.tiles = &whole;
    control.tileCount = 1;
    control.maxBufferWidth = whole.w + 2 * whole.b;
    control.maxBufferHeight = whole.h + 2 * whole.b;
  }
  int status = 0;
  {
    // The workers live in this block, so their buffers and filters are freed before the tile
    // array.
    std::vector<TileWorker> workers(static_cast<size_t>(n));
    ParallelFor(n, control.tileCount, [&](int64_t index, int worker) {
      workers[static_cast<size_t>(worker)].Run(control, static_cast<int>(index));
    });
    // The calling thread's status first, then the others' in the order they were started.
    for (const TileWorker& w : workers) {
      if (status != 0) break;
      status = w.status();
    }
    // Tiles left for a cancel leave the destination unwritten there.
    if (StageCancelled()) status = kStageCancelled;
  }
  FreeFilterTiles(tiles);
  return status;
}

}  // namespace

// Deconvolves source into destination, with kernel as the point-spread function, for the given
// number of passes; each tile's border covers the reach of all passes.
int DeconvolvePlaneTiled(const PlaneView& source, const PlaneView& destination, const float* kernel, int kw,
                         int kh, int iterations, int threads) {
  FilterParameters p;
  p.engine = Engine::kDeconvolve;
  p.kernel = kernel;
  p.kw = kw;
  p.kh = kh;
  p.iterations = iterations;
  return RunEngine(source, destination, p, DeconvolveTileBorder(kw, kh, iterations), kDeconvolveBudgetFloorKB,
                   threads);
}

int BilateralFilterPlaneTiled(const PlaneView& source, const PlaneView& destination, float size,
                              float valueVariance, int threads) {
  FilterParameters p;
  p.engine = Engine::kBilateral;
  p.size = size;
  p.valueVariance = valueVariance;
  const int64_t border = BilateralTileBorder(size);
  // The bilateral radius is the border, clamped to the int range.
  p.radius = static_cast<int>(std::min<int64_t>(border, kIntMax));
  return RunEngine(source, destination, p, border, kBilateralBudgetFloorKB, threads);
}

int GaussianBlurPlaneTiled(const PlaneView& source, const PlaneView& destination, int n, float sigma,
                           int threads) {
  FilterParameters p;
  p.engine = Engine::kGaussian;
  p.n = n;
  p.sigma = sigma;
  return RunEngine(source, destination, p, GaussianTileBorder(n), kGaussianBudgetFloorKB, threads);
}

int DetailBlendPlaneTiled(const PlaneView& source, const PlaneView& destination, const float* kernel,
                          int kernelHeight, int kernelWidth, float amount, int threads) {
  FilterParameters p;
  p.engine = Engine::kDetailBlend;
  p.kernel = kernel;
  p.kw = kernelWidth;
  p.kh = kernelHeight;
  p.amount = amount;
  return RunEngine(source, destination, p, DetailBlendTileBorder(kernelWidth, kernelHeight),
                   kDetailBlendBudgetFloorKB, threads);
}

