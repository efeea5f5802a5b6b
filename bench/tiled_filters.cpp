// Throughput of the tiled filter engines on a 20-megapixel float plane (5184 x 3888) over 1..N threads, with
// the stages' typical parameters, and of the whole-plane Wiener filters on the calling thread. Items are
// pixels, so items_per_second / 1e6 is megapixels per second; the speed-up is the ratio to the 1-thread row.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <vector>

#include "platform/AlignedAlloc.h"
#include "platform/FilterOps.h"
#include "platform/Processors.h"
#include "process/TiledFilters.h"
#include "process/WienerFilters.h"

namespace {

constexpr int kWidth = 5184, kHeight = 3888;

struct Planes {
  Planes() {
    for (auto& p : planes) {
      int stride = 0;
      float* data = AllocImageFloat(kWidth, kHeight, &stride);
      p = PlaneView{data, kWidth, kHeight, stride};
    }
    std::mt19937 rng(7);
    std::uniform_real_distribution<float> grain(-0.03f, 0.03f);
    for (const PlaneView& p : planes) {
      for (int y = 0; y < kHeight; ++y) {
        float* row = PlaneRow<float>(p, y);
        for (int x = 0; x < kWidth; ++x)
          row[x] = 0.5f + 0.3f * std::sin(x * 0.01f) * std::cos(y * 0.013f) + grain(rng);
      }
    }
  }
  PlaneView planes[4];
};

Planes& Shared() {
  static Planes p;
  return p;
}

std::vector<float> Gaussian3(double sigma) {
  const double e = std::exp(-1.0 / (2.0 * sigma * sigma)), c = std::exp(-1.0 / (sigma * sigma));
  const double s = 1.0 + 4.0 * e + 4.0 * c;
  const float fc = float(1.0 / s), fe = float(e / s), fk = float(c / s);
  return {fk, fe, fk, fe, fc, fe, fk, fe, fk};
}

std::vector<float> Gaussian5() {
  const double t[5] = {0.023758671, 0.23047373, 0.49153513, 0.23047373, 0.023758671};
  std::vector<float> k(25);
  for (int j = 0; j < 5; ++j)
    for (int i = 0; i < 5; ++i) k[j * 5 + i] = float(t[j] * t[i]);
  return k;
}

template <typename Run>
void Measure(benchmark::State& state, Run run) {
  Planes& p = Shared();
  const int threads = static_cast<int>(state.range(0));
  for (auto _ : state) {
    if (run(p, threads) != 0) {
      state.SkipWithError("engine failed");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations() * int64_t{kWidth} * kHeight);
  state.counters["threads"] = threads;
}

// High-resolution shot: 5 x 5 PSF of sigma 0.8125, 6 iterations.
void BM_Deconvolve5x5x6(benchmark::State& state) {
  const std::vector<float> k = Gaussian5();
  Measure(state, [&](Planes& p, int t) { return DeconvolvePlaneTiled(p.planes[0], p.planes[1], k.data(), 5, 5, 6, t); });
}
// Sharpening level 3: 3 x 3 PSF, 5 iterations.
void BM_Deconvolve3x3x5(benchmark::State& state) {
  const std::vector<float> k = Gaussian3(0.65249);
  Measure(state, [&](Planes& p, int t) { return DeconvolvePlaneTiled(p.planes[0], p.planes[1], k.data(), 3, 3, 5, t); });
}
// The deconvolution of the tiles of a plane on one thread, without the engine's fetch and copy: what each
// stage thread spends on its tiles (the tiles of the engine's plan read in place, as the engine reads the
// tiles inside the plane, into one output buffer, as each engine thread has).
void BM_DeconvolveTiles(benchmark::State& state) {
  const int k = static_cast<int>(state.range(0)), iterations = static_cast<int>(state.range(1));
  const std::vector<float> K = k == 5 ? Gaussian5() : Gaussian3(0.65249);
  Planes& p = Shared();
  const int64_t border = DeconvolveTileBorder(k, k, iterations);
  int count = 0;
  FilterTile* tiles = PlanFilterTiles(p.planes[0], border, TileBudgetKB(border, kDeconvolveBudgetFloorKB), &count);
  const int bw = tiles[0].w + 2 * tiles[0].b, bh = tiles[0].h + 2 * tiles[0].b;
  DeconvolveLR32f lr;
  int stride = 0;
  float* out = AllocImageFloat(bw, bh, &stride);
  const PlaneView outView{out, static_cast<uint64_t>(bw), static_cast<uint64_t>(bh), stride};
  if (tiles == nullptr || out == nullptr || lr.Setup(K.data(), k, bw - k, bh - k) != 0) {
    FreeImageFloat(out);
    state.SkipWithError("no plan");
    FreeFilterTiles(tiles);
    return;
  }
  for (auto _ : state) {
    for (int i = 0; i < count; ++i) {
      const int64_t x = std::min<int64_t>(tiles[i].x, kWidth - bw), y = std::min<int64_t>(tiles[i].y, kHeight - bh);
      const PlaneView in{PlaneRow<float>(p.planes[0], y) + x, static_cast<uint64_t>(bw), static_cast<uint64_t>(bh),
                         p.planes[0].stride};
      if (lr.Run(in, outView, bw - k, bh - k, iterations) != 0) {
        state.SkipWithError("deconvolution failed");
        break;
      }
    }
  }
  FreeFilterTiles(tiles);
  FreeImageFloat(out);
  state.SetItemsProcessed(state.iterations() * int64_t{kWidth} * kHeight);
  state.counters["tile_w"] = bw;
  state.counters["tile_h"] = bh;
}
void BM_BilateralSize3(benchmark::State& state) {
  Measure(state, [](Planes& p, int t) { return BilateralFilterPlaneTiled(p.planes[0], p.planes[1], 3.0f, 3.8147555e-06f, t); });
}
void BM_BilateralSize5(benchmark::State& state) {
  Measure(state, [](Planes& p, int t) { return BilateralFilterPlaneTiled(p.planes[0], p.planes[1], 5.0f, 3.8147555e-06f, t); });
}
void BM_GaussianN3(benchmark::State& state) {
  Measure(state, [](Planes& p, int t) { return GaussianBlurPlaneTiled(p.planes[0], p.planes[1], 3, 0.4409091f, t); });
}
void BM_DetailBlend3x3(benchmark::State& state) {
  std::vector<float> k = Gaussian3(0.525), narrow = Gaussian3(0.13125);
  for (int i = 0; i < 9; ++i) k[i] = k[i] - narrow[i] + (i == 4 ? 1.0f : 0.0f);
  Measure(state, [&](Planes& p, int t) { return DetailBlendPlaneTiled(p.planes[0], p.planes[1], k.data(), 3, 3, 1.0f, t); });
}
// The Wiener filters run on the calling thread only.
void BM_WienerDenoise(benchmark::State& state) {
  Measure(state, [](Planes& p, int) { return WienerDenoisePlane(p.planes[1], p.planes[2], p.planes[3], 0.0f, 0.8863637f, 0.1477273f); });
}
void BM_WienerFilterR3(benchmark::State& state) {
  Measure(state, [](Planes& p, int) { return WienerFilterPlane(p.planes[0], p.planes[1], 3, 0.0f); });
}

void ThreadCounts(benchmark::internal::Benchmark* b) {
  const int most = ActiveProcessorCount();
  for (int t = 1; t < most; t *= 2) b->Arg(t);
  b->Arg(most);
  b->UseRealTime()->Unit(benchmark::kMillisecond);
}

}  // namespace

BENCHMARK(BM_Deconvolve5x5x6)->Apply(ThreadCounts);
BENCHMARK(BM_Deconvolve3x3x5)->Apply(ThreadCounts);
BENCHMARK(BM_DeconvolveTiles)->Args({3, 5})->Args({3, 2})->Args({5, 6})->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BilateralSize3)->Apply(ThreadCounts);
BENCHMARK(BM_BilateralSize5)->Apply(ThreadCounts);
BENCHMARK(BM_GaussianN3)->Apply(ThreadCounts);
BENCHMARK(BM_DetailBlend3x3)->Apply(ThreadCounts);
BENCHMARK(BM_WienerDenoise)->Arg(1)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WienerFilterR3)->Arg(1)->UseRealTime()->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
