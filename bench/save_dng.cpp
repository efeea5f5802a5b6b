// The save stage at 20 megapixels (5184 x 3888, three 16-bit samples, 121 MB): packing the RGB plane in place
// to 8, 10, 12 and 14 bits; the negative's set-up; the previews (stage images, thumbnail, 1024-pixel JPEG
// preview); and whole saves to the temporary folder, uncompressed 12 bits without previews and lossless
// 16 bits with previews. Counters: MB/s of RGB-plane bytes (bytes_per_second); seconds per image from the
// time column. Each iteration starts from a fresh copy of the plane (outside the timing where the step
// rewrites it). The set-up of the negative has no byte counter: it does not touch the pixels at 16 bits.
#include <benchmark/benchmark.h>

#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "dng/SaveDng.h"
#include "platform/AlignedAlloc.h"
#include "raw/OutputXmp.h"
#include "raw/RawImageContext.h"
#include "support/SaveContext.h"

namespace {

constexpr int32_t kWidth = 5184;
constexpr int32_t kHeight = 3888;
constexpr size_t kSamples = size_t(kWidth) * kHeight * 3;
constexpr int64_t kBytes = int64_t(kSamples) * 2;

const std::vector<uint16_t>& Scene() {
  static std::vector<uint16_t> pixels = [] {
    std::vector<uint16_t> p(kSamples);
    std::mt19937 rng(11);
    // A smooth 12-bit scene with sensor-like noise.
    for (int32_t r = 0; r < kHeight; ++r)
      for (int32_t c = 0; c < kWidth; ++c)
        for (int32_t k = 0; k < 3; ++k)
          p[(size_t(r) * kWidth + c) * 3 + k] = uint16_t((300 + (r * 3 + c * 2 + k * 700) % 3500 + (rng() & 63)) & 4095);
    return p;
  }();
  return pixels;
}

// A context as the save stage receives it from the bit-depth stage.
class Context {
 public:
  Context() {
    PrepareSaveContext(ctx, "OLYMPUS CORPORATION", "E-M1MarkIII", kWidth, kHeight, 2.1f, 1.0f, 1.6f);
    ctx.mWhiteLevels[0] = ctx.mWhiteLevels[1] = ctx.mWhiteLevels[2] = 4095;
    Refill();
  }
  ~Context() { FreeRawImageContext(&ctx); }
  void Refill() { std::memcpy(ctx.mRgb16Plane, Scene().data(), size_t(kBytes)); }

  RawImageContext ctx;
};

void BM_PackInPlace(benchmark::State& state) {
  const uint32_t bits = static_cast<uint32_t>(state.range(0));
  Context c;
  for (auto _ : state) {
    state.PauseTiming();
    c.Refill();
    state.ResumeTiming();
    benchmark::DoNotOptimize(PackRgb16Plane(c.ctx, bits, PackedRowBytes(kWidth, bits)));
  }
  state.SetBytesProcessed(state.iterations() * kBytes);
}
BENCHMARK(BM_PackInPlace)->Arg(8)->Arg(10)->Arg(12)->Arg(14)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_PrepareNegative(benchmark::State& state) {
  InitializeXmpToolkit();
  Context c;
  DngSaveOptions options;
  options.profileType = 1;
  options.bitsPerSample = 16;
  for (auto _ : state) {
    DngSaveState s;
    benchmark::DoNotOptimize(PrepareDngNegative(s, "/photos/P1010001.ORF", c.ctx, options));
  }
}
BENCHMARK(BM_PrepareNegative)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Previews(benchmark::State& state) {
  InitializeXmpToolkit();
  Context c;
  DngSaveOptions options;
  options.profileType = 1;
  options.bitsPerSample = 16;
  options.previewSize = 1;
  for (auto _ : state) {
    state.PauseTiming();
    DngSaveState s;
    PrepareDngNegative(s, "/photos/P1010001.ORF", c.ctx, options);
    state.ResumeTiming();
    benchmark::DoNotOptimize(AddDngPreviews(s, c.ctx, options));
  }
  state.SetBytesProcessed(state.iterations() * kBytes);
}
BENCHMARK(BM_Previews)->Unit(benchmark::kMillisecond)->UseRealTime();

// The whole stage: argument 0 uncompressed 12 bits without previews, 1 lossless 16 bits with previews.
void BM_SaveDng(benchmark::State& state) {
  InitializeXmpToolkit();
  const bool lossless = state.range(0) == 1;
  Context c;
  const std::string planned = (std::filesystem::temp_directory_path() / "talvoren_bench_save.dng").string();
  for (auto _ : state) {
    state.PauseTiming();
    c.Refill();
    state.ResumeTiming();
    wxString out = wxString::FromUTF8(planned);
    const int r = SaveDng("/photos/P1010001.ORF", out, &c.ctx, 1, lossless ? 16 : 12, lossless ? 1 : 0, false, false,
                          false, 1, 1, 0, false, false, false, 0, lossless ? 1 : 0, 0, true);
    if (r != 0) state.SkipWithError("SaveDng failed");
  }
  std::filesystem::remove(planned);
  state.SetBytesProcessed(state.iterations() * kBytes);
}
BENCHMARK(BM_SaveDng)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
