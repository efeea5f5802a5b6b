// The sharpening step of high-resolution shots as the pipeline runs it: split of the interleaved 16-bit RGB
// plane into float planes, three tiled Richardson-Lucy deconvolutions (5 x 5, six iterations) and the merge,
// with the stage thread count. The plane is 20 megapixels (5184 x 3888), a quarter of an 80-megapixel shot;
// the step's working memory is 16 bytes per pixel besides the plane. Items are pixels, so
// items_per_second / 1e6 is megapixels per second.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

#include "process/HighResDeconvolution.h"

namespace {

constexpr uint64_t kWidth = 5184, kHeight = 3888;

std::vector<uint16_t> Scene() {
  std::vector<uint16_t> plane(kWidth * kHeight * 3);
  std::mt19937 rng(11);
  std::uniform_int_distribution<int> grain(-800, 800);
  for (uint64_t y = 0; y < kHeight; ++y)
    for (uint64_t x = 0; x < kWidth; ++x)
      for (int c = 0; c < 3; ++c) {
        const double v = 30000.0 + 20000.0 * std::sin(x * 0.01 + c) * std::cos(y * 0.013) + grain(rng);
        plane[(y * kWidth + x) * 3 + c] = static_cast<uint16_t>(std::lround(std::fmax(0.0, std::fmin(65535.0, v))));
      }
  return plane;
}

void BM_DeconvolveRgb16(benchmark::State& state) {
  const std::vector<uint16_t> scene = Scene();
  std::vector<uint16_t> plane(scene.size());
  for (auto _ : state) {
    state.PauseTiming();
    plane = scene;
    state.ResumeTiming();
    if (DeconvolveRgb16(plane.data(), kWidth, kHeight, 65535) != 0) {
      state.SkipWithError("deconvolution failed");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(kWidth * kHeight));
}

BENCHMARK(BM_DeconvolveRgb16)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

}  // namespace

BENCHMARK_MAIN();
