// Throughput of the plane conversions on a 20-megapixel image (5184 x 3888) over 1..N threads, next to a
// banded memcpy moving the same number of bytes on the same threads.
//
// Plane traffic counts the bytes a conversion must read plus the bytes it must write:
//   16-bit RGB -> float planes   6 + 12 = 18 bytes per pixel
//   float planes -> 16-bit RGB  12 +  6 = 18
//   RGB <-> luma / chroma       12 + 12 = 24
// BM_Memcpy/<bytes per pixel>/<threads> copies half that many bytes per pixel (it reads and writes each),
// so bytes_per_second of a conversion divided by the memcpy's at the same traffic and thread count is the
// ratio of their times.
#include <benchmark/benchmark.h>

#include <cstring>
#include <random>
#include <vector>

#include "platform/AlignedAlloc.h"
#include "platform/ImageOps.h"
#include "platform/ParallelFor.h"
#include "platform/Processors.h"
#include "platform/VectorLevel.h"
#include "process/BitDepth.h"
#include "process/PlaneConversions.h"
#include "raw/RawImageContext.h"

namespace {

constexpr int kWidth = 5184;
constexpr int kHeight = 3888;
constexpr int64_t kPixels = int64_t{kWidth} * kHeight;

// One image shared by all runs: the 16-bit plane, six float planes and a second 16-bit plane to restore
// the first from.
struct BenchImage {
  RawImageContext context;
  std::vector<uint16_t> pristine;
  BenchImage() {
    RawImageContext& c = context;
    c.mWidth = kWidth;
    c.mHeight = kHeight;
    c.mRgb16Stride = kWidth * 6;
    c.mRgb16Plane = static_cast<uint16_t*>(AlignedAlloc64(int64_t{c.mRgb16Stride} * kHeight));
    pristine.resize(kPixels * 3);
    std::mt19937 rng(1);
    for (auto& v : pristine) v = static_cast<uint16_t>(rng() % 4096);
    std::memcpy(c.mRgb16Plane, pristine.data(), pristine.size() * 2);
    std::fill(c.mWhiteLevels, c.mWhiteLevels + 4, 4095);
    std::fill(c.mBlackLevels, c.mBlackLevels + 4, 0);
    ConvertRgb16ToFloatPlanes(&c, true, 1.0f);  // allocates the float planes and fills 0-2
    for (int p = 3; p < kFloatPlaneCount; ++p)
      std::memset(c.mFloatPlanes[p], 0, static_cast<size_t>(c.mFloatStride) * kHeight);
  }
  PlaneView Float(int k) const { return {context.mFloatPlanes[k], kWidth, kHeight, context.mFloatStride}; }
  PlaneView Rgb16() const { return {context.mRgb16Plane, kWidth, kHeight, context.mRgb16Stride}; }
};

BenchImage& Image() {
  static BenchImage image;
  return image;
}

void ThreadCounts(benchmark::internal::Benchmark* b) {
  const int n = ActiveProcessorCount();
  for (int t = 1; t < n; t *= 2) b->Arg(t);
  b->Arg(n);
}

// ---------------------------------------------------------------------------------------------------------

// Copies `bytes` in `threads` bands, on threads started per call as the conversions' are.
void BandedCopy(const uint8_t* src, uint8_t* dst, size_t bytes, int threads) {
  const size_t per = bytes / threads / 64 * 64;
  ParallelFor(threads, threads, [&](int64_t i, int) {
    const size_t offset = per * static_cast<size_t>(i);
    std::memcpy(dst + offset, src + offset, i + 1 < threads ? per : bytes - offset);
  });
}

void BM_Memcpy(benchmark::State& state) {
  const int64_t trafficPerPixel = state.range(0);
  const int threads = static_cast<int>(state.range(1));
  const size_t bytes = static_cast<size_t>(kPixels * trafficPerPixel / 2);
  auto* src = static_cast<uint8_t*>(AlignedAlloc64(static_cast<int64_t>(bytes)));
  auto* dst = static_cast<uint8_t*>(AlignedAlloc64(static_cast<int64_t>(bytes)));
  std::memset(src, 1, bytes);
  std::memset(dst, 2, bytes);
  for (auto _ : state) {
    BandedCopy(src, dst, bytes, threads);
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(state.iterations() * kPixels * trafficPerPixel);
  AlignedFree64(src);
  AlignedFree64(dst);
}

void MemcpyArgs(benchmark::internal::Benchmark* b) {
  const int n = ActiveProcessorCount();
  for (int traffic : {18, 24}) {
    for (int t = 1; t < n; t *= 2) b->Args({traffic, t});
    b->Args({traffic, n});
  }
}
BENCHMARK(BM_Memcpy)->Apply(MemcpyArgs)->UseRealTime()->Unit(benchmark::kMillisecond);

// ---------------------------------------------------------------------------------------------------------

void BM_SplitRgb16ToFloatPlanes(benchmark::State& state) {
  BenchImage& image = Image();
  const int threads = static_cast<int>(state.range(0));
  for (auto _ : state) {
    SplitRgb16ToFloatPlanes(image.Rgb16(), image.Float(0), image.Float(1), image.Float(2), 64, 64, 64, 4095, 4095, 4095,
                            1.0f, true, threads);
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(state.iterations() * kPixels * 18);
}
BENCHMARK(BM_SplitRgb16ToFloatPlanes)->Apply(ThreadCounts)->UseRealTime()->Unit(benchmark::kMillisecond);

// The whole stage, with the allocation (and first touch) of six fresh float planes. It runs on a context of
// its own, so that the planes of the shared image stay touched.
void BM_ConvertRgb16ToFloatPlanes(benchmark::State& state) {
  BenchImage& image = Image();
  RawImageContext context;
  context.mWidth = kWidth;
  context.mHeight = kHeight;
  context.mRgb16Stride = image.context.mRgb16Stride;
  context.mRgb16Plane = image.context.mRgb16Plane;
  const int threads = static_cast<int>(state.range(0));
  for (auto _ : state) {
    ConvertRgb16ToFloatPlanes(&context, false, 1.0f, threads);
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(state.iterations() * kPixels * 18);
  for (float*& p : context.mFloatPlanes) FreeImageFloat(p), p = nullptr;
}
BENCHMARK(BM_ConvertRgb16ToFloatPlanes)->Apply(ThreadCounts)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_MergeFloatPlanesToRgb16_Linear16(benchmark::State& state) {
  BenchImage& image = Image();
  const int threads = static_cast<int>(state.range(0));
  for (auto _ : state) {
    MergeFloatPlanesToRgb16(image.Float(0), image.Float(1), image.Float(2), image.Rgb16(), 65535, 0, nullptr, nullptr,
                            threads);
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(state.iterations() * kPixels * 18);
}
BENCHMARK(BM_MergeFloatPlanesToRgb16_Linear16)->Apply(ThreadCounts)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_MergeFloatPlanesToRgb16_Log8(benchmark::State& state) {
  BenchImage& image = Image();
  const int threads = static_cast<int>(state.range(0));
  std::vector<int32_t> levels(kToneTableEntries), values(kToneTableEntries);
  FillLogToneTables(255, levels.data(), values.data());
  for (auto _ : state) {
    MergeFloatPlanesToRgb16(image.Float(0), image.Float(1), image.Float(2), image.Rgb16(), 255, kToneTableEntries,
                            levels.data(), values.data(), threads);
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(state.iterations() * kPixels * 18);
}
BENCHMARK(BM_MergeFloatPlanesToRgb16_Log8)->Apply(ThreadCounts)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_ConvertRgbToLumaChroma(benchmark::State& state) {
  BenchImage& image = Image();
  const int threads = static_cast<int>(state.range(0));
  for (auto _ : state) {
    ConvertRgbToLumaChroma(&image.context, 0.45454544f, 2.0f, 1.0f, 1.5f, threads);
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(state.iterations() * kPixels * 24);
}
BENCHMARK(BM_ConvertRgbToLumaChroma)->Apply(ThreadCounts)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_ConvertLumaChromaToRgb(benchmark::State& state) {
  BenchImage& image = Image();
  const int threads = static_cast<int>(state.range(0));
  for (auto _ : state) {
    ConvertLumaChromaToRgb(&image.context, 2.2f, 2.0f, 1.0f, 1.5f, threads);
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(state.iterations() * kPixels * 24);
}
BENCHMARK(BM_ConvertLumaChromaToRgb)->Apply(ThreadCounts)->UseRealTime()->Unit(benchmark::kMillisecond);

// ---------------------------------------------------------------------------------------------------------
// The row primitives of the luma/chroma pair on one cached piece of a row, one thread: items_per_second is
// samples per second. Arguments: primitive (0 power 1/2.2, 1 power 2.2, 2 BT.709, 3 clamp, 4 scale, 5 the
// forward conversion's scale, clamp and power 1/2.2), vector level (2 avx512, 1 avx2, 0 sse4; a level the
// processor lacks runs as its highest).

void BM_RowPrimitive(benchmark::State& state) {
  const int which = static_cast<int>(state.range(0));
  const ScopedVectorLevel level(static_cast<VectorLevel>(state.range(1)));
  constexpr int64_t kSamples = 1024;
  std::vector<float> in(kSamples), out(kSamples);
  std::mt19937 rng(3);
  std::uniform_real_distribution<float> dist(0.0f, 1.0f);
  for (float& v : in) v = dist(rng);
  for (auto _ : state) {
    switch (which) {
      case 0: Pow32f(in.data(), out.data(), kSamples, 0.45454544f); break;
      case 1: Pow32f(in.data(), out.data(), kSamples, 2.2f); break;
      case 2: Bt709Forward32f(in.data(), out.data(), kSamples); break;
      case 3: out = in; Clamp32fI(out.data(), kSamples, 0.0f, 1.0f); break;
      case 4: out = in; MulC32fI(out.data(), kSamples, 0.75f); break;
      default: ScaleClampPow32f(in.data(), out.data(), kSamples, 1.6f, 0.45454544f); break;
    }
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations() * kSamples);
  state.SetLabel(VectorLevelName(level.level()));
}
BENCHMARK(BM_RowPrimitive)->ArgsProduct({{0, 1, 2, 3, 4, 5}, {2, 1, 0}});

}  // namespace

BENCHMARK_MAIN();
