// Demosaic speed on a 20-megapixel mosaic (5184 x 3888 inner pixels, RGGB, 12-bit): variants A and B of the
// stage's driver over 1..N threads, the tests' per-pixel reference for comparison, and LibRaw's AHD
// interpolation of the same mosaic in the same run. The mosaic tiles a Kodak test image when the shared
// images are present (natural detail drives the data-dependent passes), else a synthetic pattern. The
// driver and stage benchmarks run at the process's vector level (TALVOREN_SIMD lowers it), the one-band
// and per-pass ones at every usable level.
#include <benchmark/benchmark.h>

#include <cmath>
#include <string>
#include <vector>

#include "platform/Processors.h"
#include "platform/VectorLevel.h"
#include "process/Demosaic.h"
#include "process/DemosaicLibRaw.h"
#include "process/DemosaicTestImages.h"

using namespace demosaic_test;

namespace {

constexpr int kInnerWidth = 5184;
constexpr int kInnerHeight = 3888;
constexpr double kMegapixels = kInnerWidth * double(kInnerHeight) / 1e6;

const RawFrame& Mosaic() {
  static const RawFrame frame = [] {
    Image8 tile;
    const bool haveTile = LoadTestImage(TestSetFiles(TALVOREN_SHARED_DIR, "kodak24")[0], &tile);
    return MakeFrame(kInnerWidth, kInnerHeight, kCfaRggb, [&](int y, int x) -> uint16_t {
      const int colour = CfaColorAt(kCfaRggb, y, x);
      const int ch = (colour & 1) ? 1 : colour;
      if (haveTile) {
        // Mirror the tile at its edges so the mosaic has no seams of its own.
        auto fold = [](int v, int n) {
          v %= 2 * n;
          return v < n ? v : 2 * n - 1 - v;
        };
        return static_cast<uint16_t>(tile.at(fold(y, tile.height), fold(x, tile.width), ch) * 16);
      }
      const double v = 0.5 + 0.25 * std::sin(x * 0.013 + ch) + 0.2 * std::cos(y * 0.021 * (ch + 1) + x * 0.002);
      return static_cast<uint16_t>(v * 4095.0);
    });
  }();
  return frame;
}

void RunDriver(benchmark::State& state, DemosaicVariant variant, DemosaicForm form) {
  const RawFrame& f = Mosaic();
  const int threads = static_cast<int>(state.range(0));
  std::vector<uint16_t> rgb(static_cast<size_t>(kInnerWidth) * kInnerHeight * 3);
  DemosaicBand tmpl = MakeDemosaicTemplate(f.width, f.height, f.crop[0], f.crop[1], f.crop[2], f.crop[3], f.pattern);
  tmpl.mRawPlane = f.samples.data();
  tmpl.mRgb16Plane = rgb.data();
  tmpl.mWhiteLevel = 4095;
  int count = 0;
  DivideDemosaicBands(tmpl, threads, &count, nullptr, 0);
  std::vector<int32_t> ends(static_cast<size_t>(count));
  DivideDemosaicBands(tmpl, threads, &count, ends.data(), count);
  for (auto _ : state) {
    RunFormOnBands(form, variant, tmpl, ends.data(), count);
    benchmark::DoNotOptimize(rgb.data());
    benchmark::ClobberMemory();
  }
  state.counters["bands"] = count;
  state.SetLabel(VectorLevelName(ActiveVectorLevel()));
  state.counters["MP/s"] = benchmark::Counter(kMegapixels * state.iterations(), benchmark::Counter::kIsRate);
}

void BM_DemosaicA(benchmark::State& state) { RunDriver(state, DemosaicVariant::kA, DemosaicForm::kStage); }
void BM_DemosaicB(benchmark::State& state) { RunDriver(state, DemosaicVariant::kB, DemosaicForm::kStage); }
void BM_DemosaicAPerPixel(benchmark::State& state) {
  RunDriver(state, DemosaicVariant::kA, DemosaicForm::kReference);
}

// The whole mosaic as one band, demosaicing into *rgb (sized here).
DemosaicBand WholeImageBand(const RawFrame& f, std::vector<uint16_t>* rgb) {
  rgb->assign(static_cast<size_t>(kInnerWidth) * kInnerHeight * 3, 0);
  DemosaicBand band = MakeDemosaicTemplate(f.width, f.height, f.crop[0], f.crop[1], f.crop[2], f.crop[3], f.pattern);
  band.mRawPlane = f.samples.data();
  band.mRgb16Plane = rgb->data();
  band.mWhiteLevel = 4095;
  return band;
}

// Adds each argument list of `args` once for every usable vector level (the level as the last argument).
void AtEveryLevel(benchmark::internal::Benchmark* b, const std::vector<std::vector<int64_t>>& args) {
  for (const std::vector<int64_t>& a : args) {
    for (VectorLevel level : UsableVectorLevels()) {
      std::vector<int64_t> withLevel = a;
      withLevel.push_back(static_cast<int64_t>(level));
      b->Args(withLevel);
    }
  }
}

// Every pass over the whole image as one band on the calling thread: the CPU time of a demosaic.
void BM_DemosaicOneBand(benchmark::State& state) {
  const RawFrame& f = Mosaic();
  std::vector<uint16_t> rgb;
  const DemosaicBand tmpl = WholeImageBand(f, &rgb);
  const int32_t end = tmpl.mEndRow;
  const auto variant = state.range(0) == 0 ? DemosaicVariant::kA : DemosaicVariant::kB;
  const ScopedVectorLevel level(static_cast<VectorLevel>(state.range(1)));
  for (auto _ : state) {
    RunDemosaicPassesOnBands(variant, tmpl, &end, 1);
    benchmark::DoNotOptimize(rgb.data());
    benchmark::ClobberMemory();
  }
  state.SetLabel(std::string(variant == DemosaicVariant::kA ? "A, " : "B, ") + VectorLevelName(level.level()));
  state.counters["MP/s"] = benchmark::Counter(kMegapixels * state.iterations(), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_DemosaicOneBand)
    ->Apply([](benchmark::internal::Benchmark* b) { AtEveryLevel(b, {{0}, {1}}); })
    ->Unit(benchmark::kMillisecond);

// The whole stage as the pipeline calls it, at the stage thread count (plane allocation and release included).
void BM_DemosaicStage(benchmark::State& state) {
  const RawFrame& f = Mosaic();
  for (auto _ : state) {
    state.PauseTiming();
    ContextHolder h(f, 4095);
    state.ResumeTiming();
    benchmark::DoNotOptimize(DemosaicRawImage(&h.ctx, static_cast<int>(state.range(0))));
  }
  state.counters["threads"] = StageThreadCount();
  state.counters["MP/s"] = benchmark::Counter(kMegapixels * state.iterations(), benchmark::Counter::kIsRate);
}

// Each pass alone over the whole image as one band on the calling thread (after the earlier passes ran once),
// passes 4 to 6 as the one round the grouped form runs.
void BM_DemosaicPassAlone(benchmark::State& state) {
  const RawFrame& f = Mosaic();
  std::vector<uint16_t> rgb;
  DemosaicBand band = WholeImageBand(f, &rgb);
  std::vector<uint16_t> colourRows(static_cast<size_t>(DemosaicColourScratchLength(band.mInnerWidth)));
  band.mColourRows = colourRows.data();
  using Pass = void (*)(const DemosaicBand&);
  const Pass passes[] = {DemosaicPass1A,       DemosaicPass2,       DemosaicPass3A,       DemosaicColourPasses,
                         DemosaicPass1B,       DemosaicPass3B,      ReferencePass1A,      ReferencePass2,
                         ReferencePass3A,      ReferencePass4,      ReferencePass5,       ReferencePass6};
  const char* const names[] = {"1A",           "2",           "3A",          "4-6",         "1B",
                               "3B",           "1A per pixel", "2 per pixel", "3A per pixel", "4 per pixel",
                               "5 per pixel",  "6 per pixel"};
  const int which = static_cast<int>(state.range(0));
  const ScopedVectorLevel level(static_cast<VectorLevel>(state.range(1)));
  for (int p = 0; p < 4; ++p) passes[p](band);
  for (auto _ : state) passes[which](band);
  const std::string at = which < 6 ? std::string(", ") + VectorLevelName(level.level()) : "";
  state.SetLabel(std::string("pass ") + names[which] + at);
  state.counters["MP/s"] = benchmark::Counter(kMegapixels * state.iterations(), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_DemosaicPassAlone)
    ->Apply([](benchmark::internal::Benchmark* b) {
      AtEveryLevel(b, {{0}, {1}, {2}, {3}, {4}, {5}});
      for (int which = 6; which < 12; ++which) b->Args({which, static_cast<int64_t>(ActiveVectorLevel())});
    })
    ->Unit(benchmark::kMillisecond);

void ThreadCounts(benchmark::internal::Benchmark* b) {
  const int n = ActiveProcessorCount();
  for (int t = 1; t < n; t *= 2) b->Arg(t);
  b->Arg(n);
}

#ifdef TALVOREN_HAVE_LIBRAW
// LibRaw's AHD of the same mosaic: open, unpack and the whole dcraw_process (AHD is most of it).
void BM_LibRawAhd(benchmark::State& state) {
  const RawFrame& f = Mosaic();
  for (auto _ : state) {
    std::vector<float> rgb;
    benchmark::DoNotOptimize(LibRawDemosaic(f, 3, &rgb));
  }
  state.counters["MP/s"] = benchmark::Counter(kMegapixels * state.iterations(), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_LibRawAhd)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);
#endif

}  // namespace

BENCHMARK(BM_DemosaicA)->Apply(ThreadCounts)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_DemosaicB)->Apply(ThreadCounts)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_DemosaicAPerPixel)->Arg(1)->Arg(8)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_DemosaicStage)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

BENCHMARK_MAIN();
