/*
 * Runs the first stage of luminance noise reduction on a raw image context's float planes 0, 3 and
 * 4: a directional 3 x 3 smoothing, then optionally a Gaussian blur, then a Wiener denoise and a
 * bilateral filter. The smoothing splits the rows into bands that run in parallel and checks for
 * cancellation row by row. Strength sets the smoothing amount and the bilateral size. An ISO of
 * 10000 or more, or an amount above 0.33, selects the heavier chains, which end by exchanging
 * planes 0 and 3.
 */
#include "process/LuminanceNoise.h"

#include <algorithm>

#include "platform/ParallelFor.h"
#include "platform/Processors.h"
#include "platform/StageCancel.h"
#include "process/ContextPlanes.h"
#include "process/LuminanceNoiseLanes.h"
#include "process/TiledFilters.h"
#include "process/WienerFilters.h"
#include "raw/RawImageContext.h"

namespace {

// The single-precision value nearest 1/16383.
constexpr float kLineEpsilon = 6.1038882e-05f;

// Rows past the edges are clamped: row 0 serves as its own upper neighbour and the last row as its
// own lower one, so a one-row plane passes the same row three times.
void SmoothRow(const PlaneView& src, const PlaneView& dst, int64_t y, float amount) {
  const int64_t w = static_cast<int64_t>(src.width);
  const int64_t h = static_cast<int64_t>(src.height);
  const float* up = PlaneRow<float>(src, static_cast<uint64_t>(y > 0 ? y - 1 : 0));
  const float* mid = PlaneRow<float>(src, static_cast<uint64_t>(y));
  const float* down = PlaneRow<float>(src, static_cast<uint64_t>(y + 1 < h ? y + 1 : h - 1));
  float* out = PlaneRow<float>(dst, static_cast<uint64_t>(y));
  DirectionalSmoothRow(up, mid, down, out, w, amount, kLineEpsilon);
}

}  // namespace

// Returns 0 without writing anything when a plane is missing or empty.
int DirectionalSmooth3x3(const PlaneView& source, const PlaneView& destination, float strength) {
  if (source.data == nullptr || destination.data == nullptr || source.width == 0 || source.height == 0) return 0;
  const int threads = StageThreadCount();
  const int64_t h = static_cast<int64_t>(source.height);
  const float amount = std::min(strength, 1.0f);
  // One band per thread, the last one taking the rows that do not divide evenly.
  const int64_t rows = h / threads;
  // When the height is below the thread count, rows is 0 and the last band does all the work. For
  // example, with 5 rows and 8 threads, bands 0 to 6 are empty and band 7 takes rows 0 to 4. With
  // 10 rows and 4 threads, the bands take 0–1, 2–3, 4–5 and 6–9.
  ParallelFor(threads, threads, [&](int64_t band, int) {
    const int64_t first = band * rows;
    const int64_t end = band + 1 < threads ? first + rows : h;
    for (int64_t y = first; y < end; ++y) {
      if (StageCancelledAtRow(y, first)) return;
      SmoothRow(source, destination, y, amount);
    }
  });
  return StageCancelled() ? kStageCancelled : 0;
}

// Strength 0 gives 0.15 and strength 1 gives about 0.295.
float LuminanceStage1Smoothing(float strength) { return 0.14545456f * strength + 0.15f; }

// Always odd, from 3 to 7. Strength 2 gives 5; strength 3.5 gives 8, which is raised to 9 and then
// capped at 7.
int LuminanceStage1BilateralSize(float strength) {
  int k = std::max(3, static_cast<int>(2.0f * strength) + 1);
  if (k % 2 == 0) ++k;
  return std::min(k, 7);
}

int ReduceLuminanceNoiseStage1(RawImageContext* context, int iso, float strength) {
  // Written negated so that a NaN strength also returns 0.
  if (!(strength > 0.0f)) return 0;
  if (context == nullptr || context->mFloatPlanes[0] == nullptr || context->mFloatPlanes[3] == nullptr ||
      context->mFloatPlanes[4] == nullptr) {
    return -1;
  }
  const float s = strength;
  const float t = LuminanceStage1Smoothing(s);
  const int k = LuminanceStage1BilateralSize(s);
  auto plane = [context](int i) { return ContextFloatPlane(*context, i); };

  // A smoothing that could not run leaves its destination unwritten, so its failure ends the stage.
  if (iso >= 10000) {
    if (const int smoothed = DirectionalSmooth3x3(plane(0), plane(3), t); smoothed != 0) return smoothed;
    GaussianBlurPlaneTiled(plane(3), plane(0), 3, t + 0.15f);
    const int wiener = WienerDenoisePlane(plane(0), plane(3), plane(4), 0.0f, 1.0f, 0.25f);
    if (wiener != 0) return wiener;
    const int bilateral = BilateralFilterPlaneTiled(plane(0), plane(3), static_cast<float>(k), s * 1.5259022e-05f);
    ExchangeFloatPlanes(context, 0, 3);
    return bilateral;
  }
  // With strength 1, t is about 0.295, blend about 0.886 and noiseScale about 0.148. The chain
  // with the blur needs t above 0.33, which means strength above roughly 1.24.
  const float blend = std::min(3.0f * t, 1.0f);
  const float noiseScale = std::min(t / 2.0f, 1.0f);
  if (t > 0.33f) {
    if (const int smoothed = DirectionalSmooth3x3(plane(0), plane(3), t); smoothed != 0) return smoothed;
    GaussianBlurPlaneTiled(plane(3), plane(0), 3, t);
    const int wiener = WienerDenoisePlane(plane(0), plane(3), plane(4), 0.0f, blend, noiseScale);
    if (wiener != 0) return wiener;
    const int bilateral = BilateralFilterPlaneTiled(plane(0), plane(3), static_cast<float>(k), s * 3.8147555e-06f);
    ExchangeFloatPlanes(context, 0, 3);
    return bilateral;
  }
  if (const int smoothed = DirectionalSmooth3x3(plane(0), plane(3), t); smoothed != 0) return smoothed;
  const int wiener = WienerDenoisePlane(plane(3), plane(0), plane(4), 0.0f, blend, noiseScale);
  if (wiener != 0) return wiener;
  return BilateralFilterPlaneTiled(plane(3), plane(0), static_cast<float>(k), s * 3.8147555e-06f);
}
