// Raw decode speed at 20 megapixels (5240 x 3912, the E-M1 Mark II/III and E-M1X frame): our three strip
// decoders from memory, single thread (the formats are serial), LibRaw's unpack of the same synthetic ORF
// files from memory in the same run (its figure includes parsing the file's directories, which is small
// beside decoding), and the whole reading stage (ReadRawFile from a file, with level normalisation).
// Counters: MB/s of strip bytes (bytes_per_second) and Mpix/s.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "platform/AlignedAlloc.h"
#include "raw/RawDecoders.h"
#include "raw/RawFileReader.h"
#include "raw/RawImageContext.h"
#include "support/OrfWriter.h"

#if defined(TALVOREN_HAVE_LIBRAW)
#include <libraw/libraw.h>
#endif

namespace {

constexpr uint32_t kWidth = 5240;
constexpr uint32_t kHeight = 3912;
constexpr double kPixels = double(kWidth) * kHeight;

struct Sample {
  std::vector<uint16_t> samples;
  std::vector<uint8_t> file;
  OrfLayoutInfo layout;
  std::string path;
};

const Sample& SampleFor(uint16_t layout) {
  static std::map<uint16_t, Sample> cache;
  auto it = cache.find(layout);
  if (it != cache.end()) return it->second;
  Sample s;
  SyntheticOrf orf;
  orf.width = kWidth;
  orf.height = kHeight;
  orf.layout = layout;
  orf.model = "E-M1MarkIII";
  // A photograph-like scene with sensor noise for the compressed layout (what the camera would compress),
  // full-range noise for the packed ones (their speed does not depend on content).
  orf.samples = layout == kRawLayoutCompressed ? MakeSceneSamples(kWidth, kHeight, 20, 256, 4000, 24)
                                               : MakeNoiseSamples(kWidth, kHeight, 20);
  s.samples = orf.samples;
  s.file = BuildOrf(orf, &s.layout);
  s.path = (std::filesystem::temp_directory_path() / ("talvoren-bench-" + std::to_string(layout) + ".orf")).string();
  WriteBytes(s.path, s.file);
  return cache.emplace(layout, std::move(s)).first->second;
}

void SetCounters(benchmark::State& state, const Sample& s) {
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * s.layout.stripLength);
  state.counters["Mpix/s"] =
      benchmark::Counter(kPixels / 1e6, benchmark::Counter::kIsIterationInvariantRate);
  state.counters["strip_MB"] = s.layout.stripLength / 1e6;
}

void BM_OurDecoder(benchmark::State& state) {
  const uint16_t layout = static_cast<uint16_t>(state.range(0));
  const Sample& s = SampleFor(layout);
  std::vector<uint16_t> plane(static_cast<size_t>(kWidth) * kHeight);
  const uint8_t* strip = s.file.data() + s.layout.stripOffset;
  const int64_t size = static_cast<int64_t>(s.file.size()) - s.layout.stripOffset;
  int status = 0;
  for (auto _ : state) {
    if (layout == kRawLayoutCompressed) {
      status |= DecodeCompressedStrip(strip, size, kWidth, kHeight, plane.data());
    } else if (layout == kRawLayoutPacked32) {
      status |= DecodePacked32Strip(strip, size, kWidth, kHeight, plane.data());
    } else {
      status |= DecodePacked3ByteStrip(strip, size, kWidth, kHeight, 12, plane.data());
    }
    benchmark::DoNotOptimize(plane.data());
  }
  if (status != 0 || plane != s.samples) state.SkipWithError("decoded samples differ from the written ones");
  SetCounters(state, s);
}

#if defined(TALVOREN_HAVE_LIBRAW)
void BM_LibRawUnpack(benchmark::State& state) {
  const uint16_t layout = static_cast<uint16_t>(state.range(0));
  const Sample& s = SampleFor(layout);
  LibRaw libraw;
  bool same = true;
  for (auto _ : state) {
    if (libraw.open_buffer(const_cast<uint8_t*>(s.file.data()), s.file.size()) != LIBRAW_SUCCESS ||
        libraw.unpack() != LIBRAW_SUCCESS) {
      state.SkipWithError("LibRaw cannot decode the file");
      break;
    }
    benchmark::DoNotOptimize(libraw.imgdata.rawdata.raw_image);
    state.PauseTiming();
    const uint16_t* raw = libraw.imgdata.rawdata.raw_image;
    same = same && raw != nullptr && libraw.imgdata.sizes.raw_width == kWidth &&
           std::equal(s.samples.begin(), s.samples.end(), raw);
    libraw.recycle();
    state.ResumeTiming();
  }
  if (!same) state.SkipWithError("LibRaw's samples differ from the written ones");
  SetCounters(state, s);
}
BENCHMARK(BM_LibRawUnpack)->Arg(kRawLayoutCompressed)->Arg(kRawLayoutPacked32)->Arg(kRawLayoutPacked3Byte)
    ->Unit(benchmark::kMillisecond)->UseRealTime();
#endif

void BM_ReadRawFile(benchmark::State& state) {
  const uint16_t layout = static_cast<uint16_t>(state.range(0));
  const Sample& s = SampleFor(layout);
  const wxString path = wxString::FromUTF8(s.path);
  for (auto _ : state) {
    RawImageContext context;
    const int status = ReadRawFile(path, &context, {});
    if (status != 0) state.SkipWithError("the reader refused the file");
    FreeRawImageContext(&context);
  }
  SetCounters(state, s);
}

// Level normalisation of a 20-megapixel plane (black 256, white 4095), the last step of the reading stage.
void BM_NormalizeLevels(benchmark::State& state) {
  const Sample& s = SampleFor(kRawLayoutPacked32);
  RawImageContext context;
  context.mRawWidth = kWidth;
  context.mRawHeight = kHeight;
  context.mRawPlane = static_cast<uint16_t*>(AlignedAlloc64(int64_t{kWidth} * kHeight * 2));
  for (auto _ : state) {
    state.PauseTiming();
    std::copy(s.samples.begin(), s.samples.end(), context.mRawPlane);
    for (int i = 0; i < 4; ++i) {
      context.mBlackLevels[i] = 256;
      context.mWhiteLevels[i] = 4095;
    }
    state.ResumeTiming();
    if (NormalizeLevels(&context) != 0) state.SkipWithError("normalisation failed");
  }
  FreeRawImageContext(&context);
  state.counters["Mpix/s"] = benchmark::Counter(kPixels / 1e6, benchmark::Counter::kIsIterationInvariantRate);
}

}  // namespace

BENCHMARK(BM_NormalizeLevels)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_OurDecoder)->Arg(kRawLayoutCompressed)->Arg(kRawLayoutPacked32)->Arg(kRawLayoutPacked3Byte)
    ->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ReadRawFile)->Arg(kRawLayoutCompressed)->Arg(kRawLayoutPacked32)->Arg(kRawLayoutPacked3Byte)
    ->Unit(benchmark::kMillisecond)->UseRealTime();

BENCHMARK_MAIN();
