// Whole-plane adaptive Wiener filters: the luma denoise of the luminance stages and the pre-pass of colour
// noise reduction. Each filter run spreads its rows over the stage threads: the extremes and the filtered
// rows are independent per row; the noise estimate adds every window variance in row order (one chunk of
// rows after another, folded in turn), so the results are those of one thread, bit for bit.
#include "process/WienerFilters.h"

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <functional>
#include <limits>
#include <mutex>
#include <vector>

#include "platform/AlignedAlloc.h"
#include "platform/FilterOps.h"
#include "platform/ParallelFor.h"
#include "platform/Processors.h"
#include "platform/StageCancel.h"

namespace {

// The part of a plane inside a frame of the given width.
PlaneView Inner(const PlaneView& plane, uint64_t frame) {
  PlaneView area = plane;
  area.data = PlaneRow<float>(plane, frame) + frame;
  area.width = plane.width - 2 * frame;
  area.height = plane.height - 2 * frame;
  return area;
}

// Rows [first, end) of a plane.
PlaneView Rows(const PlaneView& plane, int64_t first, int64_t end) {
  PlaneView rows = plane;
  rows.data = PlaneRow<float>(plane, static_cast<uint64_t>(first));
  rows.height = static_cast<uint64_t>(end - first);
  return rows;
}

// The area size as the filters take it; 0 when the plane has no area inside the frame.
int AreaSide(uint64_t side, uint64_t frame) {
  if (side <= 2 * frame || side - 2 * frame > 0x7FFFFFFFu) return 0;
  return static_cast<int>(side - 2 * frame);
}

bool SameSize(const PlaneView& a, const PlaneView& b) { return a.width == b.width && a.height == b.height; }

// Rows of one estimate chunk: enough to make the hand-over between threads rare, few enough that every
// thread's variances stay in its cache.
constexpr int64_t kEstimateChunkRows = 16;

// The work memory of one filter call: a buffer of WienerFilterBufferSize bytes per thread, and room for a
// chunk of window variances per thread.
class WienerWork {
 public:
  ~WienerWork() {
    for (void* b : mBuffers) AlignedFree64(b);
    for (double* v : mVariances) AlignedFree64(v);
  }
  // False when memory is short.
  bool Allocate(int threads, int bufferBytes, int64_t width) {
    mBuffers.assign(static_cast<size_t>(threads), nullptr);
    mVariances.assign(static_cast<size_t>(threads), nullptr);
    for (int i = 0; i < threads; ++i) {
      mBuffers[static_cast<size_t>(i)] = AlignedAlloc64(bufferBytes);
      mVariances[static_cast<size_t>(i)] =
          static_cast<double*>(AlignedAlloc64(kEstimateChunkRows * width * static_cast<int64_t>(sizeof(double))));
      if (mBuffers[static_cast<size_t>(i)] == nullptr || mVariances[static_cast<size_t>(i)] == nullptr) return false;
    }
    return true;
  }
  int threads() const { return static_cast<int>(mBuffers.size()); }
  void* buffer(int worker) const { return mBuffers[static_cast<size_t>(worker)]; }
  double* variances(int worker) const { return mVariances[static_cast<size_t>(worker)]; }

 private:
  std::vector<void*> mBuffers;
  std::vector<double*> mVariances;
};

// Bands for spreading rows: a few per thread, so that a slow thread does not hold the others up.
int64_t BandCount(int64_t rows, int threads) { return std::max<int64_t>(1, std::min<int64_t>(rows, 4 * threads)); }

// Copy32f band by band; its status.
int CopyRowsParallel(const PlaneView& src, const PlaneView& dst, int threads) {
  const int64_t height = static_cast<int64_t>(src.height);
  const int64_t bands = BandCount(height, threads);
  std::vector<int> statuses(static_cast<size_t>(bands), kFilterOk);
  ParallelFor(threads, bands, [&](int64_t band, int) {
    int64_t first = 0, end = 0;
    BandRows(height, bands, band, &first, &end);
    statuses[static_cast<size_t>(band)] = Copy32f(Rows(src, first, end), Rows(dst, first, end));
  });
  for (int s : statuses)
    if (s != kFilterOk) return s;
  return kFilterOk;
}

// The extremes of the values read by one or two filter runs, folded a row at a time. A fold keeps what
// std::min and std::max keep, so the extremes are those of one value at a time in any order (a NaN is never
// taken; of two zeros either may stay, which a range cannot tell).
struct Extremes {
  float lo[2] = {std::numeric_limits<float>::infinity(), std::numeric_limits<float>::infinity()};
  float hi[2] = {-std::numeric_limits<float>::infinity(), -std::numeric_limits<float>::infinity()};
  void Fold(int k, float l, float h) {
    lo[k] = std::min(lo[k], l);
    hi[k] = std::max(hi[k], h);
  }
  void Fold(const Extremes& e) {
    for (int k = 0; k < 2; ++k) Fold(k, e.lo[k], e.hi[k]);
  }
  double Range(int k) const { return static_cast<double>(hi[k]) - static_cast<double>(lo[k]); }
};

// Folds the values that the runs read in row y (relative to the area) into the extremes.
using RowExtremes = std::function<void(int64_t, Extremes*)>;

// The sum of all window variances of the area in row order, the rows computed on all threads. With
// rowExtremes, the rows that the windows read also go through it, each while it is fresh in the cache (a
// range pass of its own would read the whole area once more), and the extremes are folded into *extremes.
double VarianceTotal(const PlaneView& src, int mw, int mh, int ax, int ay, const WienerWork& work,
                     const RowExtremes& rowExtremes = nullptr, Extremes* extremes = nullptr) {
  const int64_t width = static_cast<int64_t>(src.width);
  const int64_t height = static_cast<int64_t>(src.height);
  const int64_t chunks = (height + kEstimateChunkRows - 1) / kEstimateChunkRows;
  int64_t readFirst = 0, readEnd = 0;
  WienerReadRows(height, mh, ay, &readFirst, &readEnd);
  std::vector<Extremes> chunkExtremes(rowExtremes ? static_cast<size_t>(chunks) : 0);
  std::mutex mutex;
  std::condition_variable turn;
  int64_t folded = 0;  // chunks added to the total
  double total = 0.0;
  // Chunks are taken in increasing order, so the chunk before a waiting one is always being worked on.
  ParallelFor(work.threads(), chunks, [&](int64_t chunk, int worker) {
    const int64_t first = chunk * kEstimateChunkRows;
    const int64_t rows = std::min(kEstimateChunkRows, height - first);
    double* variances = work.variances(worker);
    for (int64_t r = 0; r < rows; ++r) {
      WienerVarianceRow32f(src, mw, mh, ax, ay, first + r, work.buffer(worker), variances + r * width);
      // Each chunk row's first read row; the last chunk also the rows below them.
      if (rowExtremes) rowExtremes(readFirst + first + r, &chunkExtremes[static_cast<size_t>(chunk)]);
    }
    if (rowExtremes && chunk == chunks - 1)
      for (int64_t y = readFirst + height; y < readEnd; ++y) rowExtremes(y, &chunkExtremes[static_cast<size_t>(chunk)]);
    std::unique_lock<std::mutex> lock(mutex);
    turn.wait(lock, [&] { return folded == chunk; });
    for (int64_t r = 0; r < rows; ++r) WienerAddVariances(variances + r * width, width, &total);
    ++folded;
    turn.notify_all();
  });
  for (const Extremes& e : chunkExtremes) extremes->Fold(e);
  return total;
}

// The extremes of read rows [first, end) (relative to the area), the rows spread over the threads.
Extremes ReadExtremes(const RowExtremes& rowExtremes, int64_t first, int64_t end, int threads) {
  const int64_t bands = BandCount(end - first, threads);
  std::vector<Extremes> parts(static_cast<size_t>(bands));
  ParallelFor(threads, bands, [&](int64_t band, int) {
    int64_t b0 = 0, b1 = 0;
    BandRows(end - first, bands, band, &b0, &b1);
    for (int64_t y = first + b0; y < first + b1; ++y) rowExtremes(y, &parts[static_cast<size_t>(band)]);
  });
  Extremes e;
  for (const Extremes& part : parts) e.Fold(part);
  return e;
}

// The values that one run's windows read in a row: the columns from ax - mw + 1 over width + mw - 1.
RowExtremes RunRows(const PlaneView& src, int mw, int ax) {
  return [=](int64_t y, Extremes* e) { WienerRangeRows32f(src, mw, ax, y, y + 1, &e->lo[0], &e->hi[0]); };
}

// The values that the two 2 x 2 runs of the luma stages read in a row (relative to the area): the first
// run (windows up and left) columns -1 .. width - 1 of rows -1 .. height - 1, the second (down and right)
// columns 0 .. width of rows 0 .. height.
RowExtremes PairRows(const PlaneView& l) {
  return [l](int64_t y, Extremes* e) {
    const int64_t width = static_cast<int64_t>(l.width), height = static_cast<int64_t>(l.height);
    float lo = std::numeric_limits<float>::infinity(), hi = -lo;
    WienerRangeRows32f(l, 1, 0, y, y + 1, &lo, &hi);  // the columns both read
    const float* row = PlaneRow<float>(l, static_cast<uint64_t>(y));
    if (y < height) e->Fold(0, std::min(lo, row[-1]), std::max(hi, row[-1]));
    if (y >= 0) e->Fold(1, std::min(lo, row[width]), std::max(hi, row[width]));
  };
}

// The extremes of both 2 x 2 runs with the estimate of the first: the estimate's pass reads rows -1 ..
// height - 1; the last row of the second run is added after it.
double PairEstimate(const PlaneView& l, const WienerWork& work, Extremes* extremes) {
  const double total = VarianceTotal(l, 2, 2, 0, 0, work, PairRows(l), extremes);
  PairRows(l)(static_cast<int64_t>(l.height), extremes);
  return total;
}

// One run of the Wiener filter with WienerFilter32f's results and statuses, its rows spread over the work's
// threads. With `filter` false the run stops after the noise estimate and leaves dst as it was, unless the
// area is of one value (then it is copied, as the full run copies it).
int WienerRun(const PlaneView& src, const PlaneView& dst, int mw, int mh, int ax, int ay, float* noise, bool filter,
              const WienerWork& work) {
  const int status = WienerCheckArguments32f(src, dst, mw, mh, ax, ay, noise, work.buffer(0));
  if (status != kFilterOk) return status;
  const int threads = work.threads();
  const int64_t width = static_cast<int64_t>(src.width);
  const int64_t height = static_cast<int64_t>(src.height);

  // An estimate takes the extremes in its own pass; on an area of one value it is not used.
  Extremes extremes;
  double total = 0.0;
  if (*noise == 0.0f) {
    total = VarianceTotal(src, mw, mh, ax, ay, work, RunRows(src, mw, ax), &extremes);
  } else {
    int64_t readFirst = 0, readEnd = 0;
    WienerReadRows(height, mh, ay, &readFirst, &readEnd);
    extremes = ReadExtremes(RunRows(src, mw, ax), readFirst, readEnd, threads);
  }
  const double range = extremes.Range(0);
  if (!(range > 0.0)) return CopyRowsParallel(src, dst, threads);
  if (*noise == 0.0f) *noise = WienerNoiseFromTotal(total, width, height, range);
  if (!filter) return kFilterOk;
  const double nu = static_cast<double>(*noise) * range * range;
  if (WienerCopiesArea(nu, mw, mh)) return CopyRowsParallel(src, dst, threads);
  const int64_t bands = BandCount(height, threads);
  ParallelFor(threads, bands, [&](int64_t band, int worker) {
    int64_t first = 0, end = 0;
    BandRows(height, bands, band, &first, &end);
    for (int64_t y = first; y < end; ++y) {
      if (StageCancelledAtRow(y, first)) return;
      WienerOutputRows32f(src, dst, mw, mh, ax, ay, nu, y, y + 1, work.buffer(worker));
    }
  });
  return StageCancelled() ? kStageCancelled : kFilterOk;
}

// The two 2 x 2 runs of the luma stages (a1: windows reaching up and left, a2: down and right) in one pass
// over the window statistics. The window of a2 at (x, y) is the window of a1 at (x + 1, y + 1), its sums
// taken in the same order, so each row t of a1's statistics over width + 1 columns gives a1 row t and a2
// row t - 1, with the bits of the runs one after the other. Returns false, with a1, a2 and *noise as they
// were, where those runs would take another path: a refused argument, an area of one value, or a noise so
// faint that an area is copied. The work buffers must hold a row of width + 1 windows. `known` gives the
// extremes of both runs' reads when an earlier pass took them.
bool WienerPairRun(const PlaneView& l, const PlaneView& a1, const PlaneView& a2, float* noise,
                   const WienerWork& work, const Extremes* known) {
  if (WienerCheckArguments32f(l, a1, 2, 2, 0, 0, noise, work.buffer(0)) != kFilterOk ||
      WienerCheckArguments32f(l, a2, 2, 2, 1, 1, noise, work.buffer(0)) != kFilterOk)
    return false;
  const int threads = work.threads();
  const int64_t width = static_cast<int64_t>(l.width);
  const int64_t height = static_cast<int64_t>(l.height);
  float estimate = *noise;
  Extremes extremes;
  double total = 0.0;
  if (known != nullptr) {
    extremes = *known;
    if (estimate == 0.0f) total = VarianceTotal(l, 2, 2, 0, 0, work);
  } else if (estimate == 0.0f) {
    total = PairEstimate(l, work, &extremes);
  } else {
    extremes = ReadExtremes(PairRows(l), -1, height + 1, threads);
  }
  const double range1 = extremes.Range(0);
  const double range2 = extremes.Range(1);
  if (!(range1 > 0.0) || !(range2 > 0.0)) return false;
  if (estimate == 0.0f) estimate = WienerNoiseFromTotal(total, width, height, range1);
  if (!(estimate >= 0.0f && estimate < 1.0f)) return false;
  const double nu1 = static_cast<double>(estimate) * range1 * range1;
  const double nu2 = static_cast<double>(estimate) * range2 * range2;
  if (WienerCopiesArea(nu1, 2, 2) || WienerCopiesArea(nu2, 2, 2)) return false;
  *noise = estimate;
  // The luma area with one more column and row: a1's windows there are a2's at the last column and row.
  PlaneView wide = l;
  wide.width += 1;
  wide.height += 1;
  const int64_t bands = BandCount(height + 1, threads);
  ParallelFor(threads, bands, [&](int64_t band, int worker) {
    int64_t first = 0, end = 0;
    BandRows(height + 1, bands, band, &first, &end);
    for (int64_t t = first; t < end; ++t) {
      if (StageCancelledAtRow(t, first)) return;
      const auto row = [&](const PlaneView& p, int64_t y) { return PlaneRow<float>(p, static_cast<uint64_t>(y)); };
      // Windows [x, x + count) are a1's at columns x .. and a2's (one row up) at columns x - 1 ..
      for (int64_t x = 0; x <= width; x += kWienerBlockColumns) {
        const int64_t count = std::min(kWienerBlockColumns, width + 1 - x);
        const double* variance = WienerWindowBlock32f(wide, 2, 2, 0, 0, t, x, count, work.buffer(worker));
        const double* mean = variance - count;
        if (t < height && x < width)
          WienerOutputRow32f(row(a1, t) + x, row(l, t) + x, mean, variance, nu1, std::min(count, width - x));
        const int64_t skip = x == 0 ? 1 : 0;  // window 0 belongs to no a2 column
        if (t > 0 && count > skip)
          WienerOutputRow32f(row(a2, t - 1) + x - 1 + skip, row(l, t - 1) + x - 1 + skip, mean + skip,
                             variance + skip, nu2, count - skip);
      }
    }
  });
  return true;
}

}  // namespace

int WienerDenoisePlane(const PlaneView& luma, const PlaneView& s1, const PlaneView& s2, float noise, float blend,
                       float noiseScale) {
  if (luma.data == nullptr || s1.data == nullptr || s2.data == nullptr) return kFilterNullPtrErr;
  if (!SameSize(luma, s1) || !SameSize(luma, s2)) return kFilterSizeErr;
  constexpr uint64_t kFrame = 2;
  // A plane that is all frame has nothing to smooth.
  if (luma.width <= 2 * kFrame || luma.height <= 2 * kFrame) return kFilterOk;
  const int width = AreaSide(luma.width, kFrame), height = AreaSide(luma.height, kFrame);
  int bytes = 0;
  int status = WienerFilterBufferSize(width, height, 2, 2, &bytes);
  if (status != kFilterOk) return status;
  // Room for the one pass of both runs, which takes a row of width + 1 windows.
  int wideBytes = 0;
  const bool pair = width < std::numeric_limits<int>::max() &&
                    WienerFilterBufferSize(width + 1, height, 2, 2, &wideBytes) == kFilterOk;
  WienerWork work;
  if (!work.Allocate(StageThreadCount(), pair ? wideBytes : bytes, width)) return -1;
  const PlaneView l = Inner(luma, kFrame), a1 = Inner(s1, kFrame), a2 = Inner(s2, kFrame);
  // The extremes of both runs' reads, when the estimate below takes them.
  Extremes extremes;
  bool haveExtremes = false;
  if (noise == 0.0f && noiseScale != 1.0f) {
    // Only the estimate: the filter run below writes every pixel of a1 again.
    if (pair && WienerCheckArguments32f(l, a1, 2, 2, 0, 0, &noise, work.buffer(0)) == kFilterOk) {
      // The estimate run's steps, with the extremes of the second run taken in the same pass.
      const double total = PairEstimate(l, work, &extremes);
      haveExtremes = true;
      const double range = extremes.Range(0);
      if (range > 0.0)
        noise = WienerNoiseFromTotal(total, width, height, range);
      else
        status = CopyRowsParallel(l, a1, work.threads());
    } else {
      status = WienerRun(l, a1, 2, 2, 0, 0, &noise, false, work);
    }
    noise = noiseScale * noise;
  }
  // An estimate cut short by a cancel is no estimate.
  if (StageCancelled()) return kStageCancelled;
  // A failed filter run leaves its scratch plane without a result: the luma keeps its values then.
  if (status == kFilterOk && !(pair && WienerPairRun(l, a1, a2, &noise, work, haveExtremes ? &extremes : nullptr))) {
    status = WienerRun(l, a1, 2, 2, 0, 0, &noise, true, work);
    if (status == kFilterOk) status = WienerRun(l, a2, 2, 2, 1, 1, &noise, true, work);
  }
  if (status == kFilterOk && StageCancelled()) status = kStageCancelled;
  if (status != kFilterOk) return status;

  // a2 = a1 + a2, then the luma from half of it, band by band.
  const int64_t rows = static_cast<int64_t>(l.height);
  const int64_t bands = BandCount(rows, work.threads());
  std::vector<int> statuses(static_cast<size_t>(bands), kFilterOk);
  ParallelFor(work.threads(), bands, [&](int64_t band, int) {
    int64_t first = 0, end = 0;
    BandRows(rows, bands, band, &first, &end);
    const PlaneView lb = Rows(l, first, end), a1b = Rows(a1, first, end), a2b = Rows(a2, first, end);
    int s = AddInPlace32f(a1b, a2b);
    if (s == kFilterOk) {
      if (blend == 1.0f) {
        s = MultiplyConst32f(a2b, 0.5f, lb);
      } else {
        s = MultiplyConst32f(a2b, 0.5f, a2b);
        if (s == kFilterOk) s = BlendInPlace32f(a2b, blend, lb);
      }
    }
    statuses[static_cast<size_t>(band)] = s;
  });
  for (int s : statuses)
    if (s != kFilterOk) return s;
  return kFilterOk;
}

int WienerFilterPlane(const PlaneView& source, const PlaneView& destination, int r, float noise) {
  if (source.data == nullptr || destination.data == nullptr) return kFilterNullPtrErr;
  if (!SameSize(source, destination)) return kFilterSizeErr;
  if (r < 1) return kFilterMaskSizeErr;
  const uint64_t frame = static_cast<uint64_t>(r);
  const int64_t rows = static_cast<int64_t>(source.height), side = static_cast<int64_t>(frame);
  // A plane that is all frame is copied: no window fits inside it.
  if (source.width <= 2 * frame || source.height <= 2 * frame) {
    for (int64_t y = 0; y < rows; ++y) {
      std::memcpy(PlaneRow<float>(destination, static_cast<uint64_t>(y)),
                  PlaneRow<float>(source, static_cast<uint64_t>(y)), sizeof(float) * source.width);
    }
    return kFilterOk;
  }
  const int width = AreaSide(source.width, frame), height = AreaSide(source.height, frame);
  int bytes = 0;
  int status = WienerFilterBufferSize(width, height, r, r, &bytes);
  if (status != kFilterOk) return status;
  WienerWork work;
  if (!work.Allocate(StageThreadCount(), bytes, width)) return -1;
  // The destination is a copy of the source outside the area; inside it the filter run writes every pixel
  // (a copy of the source where it leaves the area unfiltered), so the area is copied only when the run
  // fails, as the whole-plane copy before it would have left it.
  for (int64_t y = 0; y < rows; ++y) {
    const float* s = PlaneRow<float>(source, static_cast<uint64_t>(y));
    float* d = PlaneRow<float>(destination, static_cast<uint64_t>(y));
    if (y < side || y >= rows - side) {
      std::memcpy(d, s, sizeof(float) * source.width);
    } else {
      std::memcpy(d, s, sizeof(float) * frame);
      std::memcpy(d + source.width - frame, s + source.width - frame, sizeof(float) * frame);
    }
  }
  const int anchor = (r - 1) / 2;
  const PlaneView area = Inner(source, frame), target = Inner(destination, frame);
  status = WienerRun(area, target, r, r, anchor, anchor, &noise, true, work);
  if (status == kStageCancelled) return status;
  if (status != kFilterOk) CopyRowsParallel(area, target, work.threads());
  return status;
}
