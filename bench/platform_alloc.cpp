// Cost of the plane allocations a stage makes per image (a 20-megapixel float plane).
#include <benchmark/benchmark.h>

#include "platform/AlignedAlloc.h"

static void BM_AllocImageFloat(benchmark::State& state) {
  const int width = static_cast<int>(state.range(0));
  const int height = width * 3 / 4;
  for (auto _ : state) {
    int stride = 0;
    float* image = AllocImageFloat(width, height, &stride);
    benchmark::DoNotOptimize(image);
    FreeImageFloat(image);
  }
}
BENCHMARK(BM_AllocImageFloat)->Arg(1024)->Arg(5184);

BENCHMARK_MAIN();
