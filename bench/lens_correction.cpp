// Lens correction speed on a 20-megapixel image (5184 x 3888): the whole stage as the pipeline runs it
// (vignetting, then distortion and lateral chromatic aberration with a per-plane model) on all cores, its two
// steps alone, and the demosaic stage of the same image in the same run for the ratio. Each lens run reports
// "x demosaic": its time over the demosaic time measured just before it. The load average at the start of
// each benchmark is reported with it ("load1"), since other work on the machine skews the figures.
#include <benchmark/benchmark.h>

#include <chrono>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <vector>

#include "dng/LensOpcodes.h"
#include "dngkit/dng_image.h"
#include "dngkit/dng_negative.h"
#include "dngkit/dng_pixel_buffer.h"
#include "dngkit/dng_tag_types.h"
#include "platform/AlignedAlloc.h"
#include "platform/Processors.h"
#include "process/Demosaic.h"
#include "process/DemosaicTestSupport.h"
#include "process/LensCorrection.h"
#include "process/QvDngHost.h"
#include "raw/MakerNote.h"
#include "raw/RawImageContext.h"

using namespace demosaic_test;

namespace {

constexpr int kInnerWidth = 5184;
constexpr int kInnerHeight = 3888;
constexpr double kMegapixels = kInnerWidth * double(kInnerHeight) / 1e6;

double gDemosaicSeconds = 0.0;

// Processor time of the whole process (every thread), seconds.
double ProcessCpuSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + 1e-9 * static_cast<double>(ts.tv_nsec);
}

double LoadAverage() {
  double load = -1.0;
  if (FILE* f = std::fopen("/proc/loadavg", "r")) {
    if (std::fscanf(f, "%lf", &load) != 1) load = -1.0;
    std::fclose(f);
  }
  return load;
}

// A 12-bit RGGB mosaic with smooth detail and noise, the same for every benchmark.
const RawFrame& Mosaic() {
  static const RawFrame frame = [] {
    const auto noise = NoiseFill(7, 200);
    return MakeFrame(kInnerWidth, kInnerHeight, kCfaRggb, [&](int y, int x) -> uint16_t {
      const int colour = CfaColorAt(kCfaRggb, y, x);
      const double v = 0.45 + 0.2 * std::sin(x * 0.013 + colour) + 0.15 * std::cos(y * 0.021 * (colour + 1) + x * 0.002);
      return static_cast<uint16_t>(v * 3800.0 + noise(y, x));
    });
  }();
  return frame;
}

// The demosaiced image of the mosaic, made once.
const std::vector<uint16_t>& Rgb() {
  static const std::vector<uint16_t> rgb = [] {
    ContextHolder h(Mosaic(), 4095);
    if (DemosaicRawImage(&h.ctx, 0) != 0) std::abort();
    return h.Rgb();
  }();
  return rgb;
}

// A context holding a fresh copy of the demosaiced image and a typical wide-angle lens model: barrel
// distortion, lateral colour in red and blue, and about one stop of corner vignetting.
struct LensContext {
  RawImageContext ctx;
  LensContext(bool vignette, bool geometry, int planeMode = 3) {
    const std::vector<uint16_t>& rgb = Rgb();
    ctx.mWidth = kInnerWidth;
    ctx.mHeight = kInnerHeight;
    ctx.mRgb16Stride = kInnerWidth * 6;
    ctx.mRgb16Plane = static_cast<uint16_t*>(AlignedAlloc64(static_cast<int64_t>(rgb.size()) * 2));
    std::memcpy(ctx.mRgb16Plane, rgb.data(), rgb.size() * 2);
    if (geometry) {
      ctx.mDistortionModel = static_cast<LensDistortionModel*>(std::calloc(1, sizeof(LensDistortionModel)));
      const double radial[3][4] = {
          {1.0015, -0.045, 0.012, -0.001}, {1.0, -0.045, 0.012, -0.001}, {0.9985, -0.045, 0.012, -0.001}};
      std::memcpy(ctx.mDistortionModel->mRadialCoefficients, radial, sizeof(radial));
      ctx.mDistortionModel->mPlaneMode = static_cast<uint8_t>(planeMode);
      ctx.mDistortionModel->mProjection = 1;
      ctx.mDistortionModel->mCenterX = ctx.mDistortionModel->mCenterY = 0.5;
    }
    if (vignette) {
      ctx.mVignetteModel = static_cast<VignetteModel*>(std::calloc(1, sizeof(VignetteModel)));
      const double k[5] = {0.55, 0.25, 0.12, 0.0, 0.0};
      std::memcpy(ctx.mVignetteModel->mCoefficients, k, sizeof(k));
      ctx.mVignetteModel->mCenterX = ctx.mVignetteModel->mCenterY = 0.5;
    }
  }
  ~LensContext() {
    AlignedFree64(ctx.mRgb16Plane);
    std::free(ctx.mDistortionModel);
    std::free(ctx.mVignetteModel);
  }
  LensContext(const LensContext&) = delete;
  LensContext& operator=(const LensContext&) = delete;
};

void BM_DemosaicStage(benchmark::State& state) {
  const RawFrame& f = Mosaic();
  const double load = LoadAverage();
  double total = 0.0, cpu = 0.0;
  for (auto _ : state) {
    state.PauseTiming();
    ContextHolder h(f, 4095);
    state.ResumeTiming();
    const auto start = std::chrono::steady_clock::now();
    const double cpuStart = ProcessCpuSeconds();
    benchmark::DoNotOptimize(DemosaicRawImage(&h.ctx, 0));
    cpu += ProcessCpuSeconds() - cpuStart;
    total += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  }
  state.counters["cpu seconds"] = cpu / static_cast<double>(state.iterations());
  gDemosaicSeconds = total / static_cast<double>(state.iterations());
  state.counters["threads"] = StageThreadCount();
  state.counters["load1"] = load;
  state.counters["MP/s"] = benchmark::Counter(kMegapixels * state.iterations(), benchmark::Counter::kIsRate);
}

// range(0): 0 the whole stage (vignetting and geometry), 1 vignetting alone, 2 geometry alone, 3 geometry alone
// with one coefficient set for all planes (distortion only, the planes share their windows).
void BM_LensCorrectionStage(benchmark::State& state) {
  const int which = static_cast<int>(state.range(0));
  const bool vignette = which <= 1, geometry = which != 1;
  Rgb();
  const double load = LoadAverage();
  double total = 0.0, cpu = 0.0;
  for (auto _ : state) {
    state.PauseTiming();
    LensContext h(vignette, geometry, which == 3 ? 1 : 3);
    state.ResumeTiming();
    const auto start = std::chrono::steady_clock::now();
    const double cpuStart = ProcessCpuSeconds();
    const int status = LensCorrectionStage(&h.ctx, geometry, geometry, vignette);
    cpu += ProcessCpuSeconds() - cpuStart;
    total += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (status != 0) state.SkipWithError("lens correction failed");
  }
  const double seconds = total / static_cast<double>(state.iterations());
  state.counters["cpu seconds"] = cpu / static_cast<double>(state.iterations());
  const char* const labels[] = {"vignetting + geometry, plane mode 3", "vignetting", "geometry, plane mode 3",
                                "geometry, plane mode 1"};
  state.SetLabel(labels[which]);
  state.counters["threads"] = StageThreadCount();
  state.counters["load1"] = load;
  state.counters["seconds"] = seconds;
  if (gDemosaicSeconds > 0.0) state.counters["x demosaic"] = seconds / gDemosaicSeconds;
  state.counters["MP/s"] = benchmark::Counter(kMegapixels * state.iterations(), benchmark::Counter::kIsRate);
}

// The opcode path of the same corrections: the save stage records them as opcodes, and a reader (here the DNG
// layer's own stage-2 and stage-3 processing, which the previews go through) applies FixVignetteRadial and
// WarpRectilinear to the 16-bit image.
void BM_LensOpcodesApplied(benchmark::State& state) {
  const std::vector<uint16_t>& rgb = Rgb();
  qv_dng_host host;
  std::unique_ptr<dng_negative> negative = dng_negative::Make(host);
  negative->SetRGB();
  LensContext models(true, true, 3);
  AddLensOpcodes(host, *negative, models.ctx, true, true, true);
  const dng_rect bounds(0, 0, kInnerHeight, kInnerWidth);
  const double load = LoadAverage();
  double total = 0.0, cpu = 0.0;
  for (auto _ : state) {
    state.PauseTiming();
    std::unique_ptr<dng_image> image =
        std::make_unique<dng_simple_image>(bounds, 3, ttShort, gDefaultDNGMemoryAllocator);
    dng_pixel_buffer source(bounds, 0, 3, ttShort, const_cast<uint16_t*>(rgb.data()));
    image->Put(source);
    state.ResumeTiming();
    const auto start = std::chrono::steady_clock::now();
    const double cpuStart = ProcessCpuSeconds();
    negative->OpcodeList2().Apply(host, *negative, image);
    negative->OpcodeList3().Apply(host, *negative, image);
    cpu += ProcessCpuSeconds() - cpuStart;
    total += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    benchmark::DoNotOptimize(image.get());
  }
  const double seconds = total / static_cast<double>(state.iterations());
  state.counters["cpu seconds"] = cpu / static_cast<double>(state.iterations());
  state.counters["threads"] = StageThreadCount();
  state.counters["load1"] = load;
  state.counters["seconds"] = seconds;
  if (gDemosaicSeconds > 0.0) state.counters["x demosaic"] = seconds / gDemosaicSeconds;
  state.SetLabel("FixVignetteRadial + WarpRectilinear, three planes");
}

}  // namespace

BENCHMARK(BM_DemosaicStage)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_LensCorrectionStage)->DenseRange(0, 3)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_LensOpcodesApplied)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

BENCHMARK_MAIN();
