#include "process/LuminanceNoise.h"

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <new>

#include "platform/Processors.h"
#include "process/ContextPlanes.h"
#include "process/TiledFilters.h"
#include "process/WienerFilters.h"
#include "raw/RawImageContext.h"

namespace {

// The single-precision value nearest 1/16383.
constexpr float kLineEpsilon = 6.1038882e-05f;

std::atomic<int> gThreadStartLimit{-1};

struct SmoothBand {
  PlaneView source;
  PlaneView destination;
  float strength = 0.0f;
  int band = 0;
  int bandCount = 1;
  int64_t rowsPerBand = 0;
};

inline float MiddleThreeSum(float a, float b, float c, float d, float e) {
  const float lo = std::min(std::min(std::min(a, b), std::min(c, d)), e);
  const float hi = std::max(std::max(std::max(a, b), std::max(c, d)), e);
  return a + b + c + d + e - lo - hi;
}

void SmoothRow(const PlaneView& src, const PlaneView& dst, int64_t y, float amount) {
  const int64_t w = static_cast<int64_t>(src.width);
  const int64_t h = static_cast<int64_t>(src.height);
  const float* up = PlaneRow<float>(src, static_cast<uint64_t>(y > 0 ? y - 1 : 0));
  const float* mid = PlaneRow<float>(src, static_cast<uint64_t>(y));
  const float* down = PlaneRow<float>(src, static_cast<uint64_t>(y + 1 < h ? y + 1 : h - 1));
  float* out = PlaneRow<float>(dst, static_cast<uint64_t>(y));
  for (int64_t x = 0; x < w; ++x) {
    const int64_t l = x > 0 ? x - 1 : 0;
    const int64_t r = x + 1 < w ? x + 1 : w - 1;
    const float c = mid[x];
    const float n = up[x], s = down[x], wv = mid[l], e = mid[r];
    const float nw = up[l], ne = up[r], sw = down[l], se = down[r];
    const float p = MiddleThreeSum(n, wv, c, e, s);
    const float q = MiddleThreeSum(nw, ne, c, sw, se);
    const float ref = (4.0f * c + (2.0f / 3.0f) * p + (1.0f / 3.0f) * q) / 7.0f;
    const float m[4] = {(nw + se) * 0.5f, (n + s) * 0.5f, (ne + sw) * 0.5f, (wv + e) * 0.5f};
    float num = 0.0f;
    float den = 0.0f;
    for (float mk : m) {
      const float wk = 1.0f / (std::fabs(mk - ref) + kLineEpsilon);
      num += wk * mk;
      den += wk;
    }
    const float wc = 1.0f / (std::fabs(c - ref) + kLineEpsilon);
    num += wc * c;
    den += wc;
    const float mean = num / den;
    out[x] = std::max(0.0f, c + amount * (mean - c));
  }
}

void SmoothBandRows(const SmoothBand& band) {
  const int64_t h = static_cast<int64_t>(band.source.height);
  const int64_t first = band.band * band.rowsPerBand;
  const int64_t end = band.band + 1 < band.bandCount ? first + band.rowsPerBand : h;
  const float amount = std::min(band.strength, 1.0f);
  for (int64_t y = first; y < end; ++y) SmoothRow(band.source, band.destination, y, amount);
}

void* SmoothBandThread(void* arg) {
  SmoothBandRows(*static_cast<SmoothBand*>(arg));
  return nullptr;
}

int StartSmoothThread(pthread_t* handle, SmoothBand* band, int started) {
  const int limit = gThreadStartLimit.load();
  if (limit >= 0 && started >= limit) return -1;
  return pthread_create(handle, nullptr, SmoothBandThread, band) == 0 ? 0 : -1;
}

}  // namespace

void SetDirectionalSmoothThreadStartLimitForTesting(int limit) { gThreadStartLimit.store(limit); }

int DirectionalSmooth3x3(const PlaneView& source, const PlaneView& destination, float strength) {
  if (source.data == nullptr || destination.data == nullptr || source.width == 0 || source.height == 0) return 0;
  const int threads = StageThreadCount();
  const int64_t h = static_cast<int64_t>(source.height);
  if (threads < 2) {
    SmoothBand band{source, destination, strength, 0, 1, h};
    SmoothBandRows(band);
    return 0;
  }
  SmoothBand* bands = new (std::nothrow) SmoothBand[threads];
  pthread_t* handles = new (std::nothrow) pthread_t[threads - 1];
  if (bands == nullptr || handles == nullptr) {
    delete[] bands;
    delete[] handles;
    return -1;
  }
  const int64_t rows = h / threads;
  for (int i = 0; i < threads; ++i) bands[i] = SmoothBand{source, destination, strength, i, threads, rows};
  int started = 0;
  int status = 0;
  for (int i = 0; i < threads - 1; ++i) {
    if (StartSmoothThread(&handles[i], &bands[i], started) != 0) {
      status = -1;
      break;
    }
    ++started;
  }
  if (status == 0) SmoothBandRows(bands[threads - 1]);
  for (int i = 0; i < started; ++i) pthread_join(handles[i], nullptr);
  delete[] bands;
  delete[] handles;
  return status;
}

float LuminanceStage1Smoothing(float strength) { return 0.14545456f * strength + 0.15f; }

int LuminanceStage1BilateralSize(float strength) {
  int k = std::max(3, static_cast<int>(2.0f * strength) + 1);
  if (k % 2 == 0) ++k;
  return std::min(k, 7);
}

int ReduceLuminanceNoiseStage1(RawImageContext* context, int iso, float strength) {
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
    if (DirectionalSmooth3x3(plane(0), plane(3), t) != 0) return -1;
    GaussianBlurPlaneTiled(plane(3), plane(0), 3, t + 0.15f);
    const int wiener = WienerDenoisePlane(plane(0), plane(3), plane(4), 0.0f, 1.0f, 0.25f);
    if (wiener != 0) return wiener;
    const int bilateral = BilateralFilterPlaneTiled(plane(0), plane(3), static_cast<float>(k), s * 1.5259022e-05f);
    ExchangeFloatPlanes(context, 0, 3);
    return bilateral;
  }
  const float blend = std::min(3.0f * t, 1.0f);
  const float noiseScale = std::min(t / 2.0f, 1.0f);
  if (t > 0.33f) {
    if (DirectionalSmooth3x3(plane(0), plane(3), t) != 0) return -1;
    GaussianBlurPlaneTiled(plane(3), plane(0), 3, t);
    const int wiener = WienerDenoisePlane(plane(0), plane(3), plane(4), 0.0f, blend, noiseScale);
    if (wiener != 0) return wiener;
    const int bilateral = BilateralFilterPlaneTiled(plane(0), plane(3), static_cast<float>(k), s * 3.8147555e-06f);
    ExchangeFloatPlanes(context, 0, 3);
    return bilateral;
  }
  if (DirectionalSmooth3x3(plane(0), plane(3), t) != 0) return -1;
  const int wiener = WienerDenoisePlane(plane(3), plane(0), plane(4), 0.0f, blend, noiseScale);
  if (wiener != 0) return wiener;
  return BilateralFilterPlaneTiled(plane(3), plane(0), static_cast<float>(k), s * 3.8147555e-06f);
}
