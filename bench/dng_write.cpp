// DNG image data writing at 20 megapixels (5472 x 3648, three 16-bit samples, 120 MB): the uncompressed
// strip written from the caller's buffer in one Put, lossless JPEG tiles encoded on the converter's host
// threads, and a plain fwrite of the same bytes as the baseline in the same run. Files go to the temporary
// folder. Counters: MB/s of image bytes (bytes_per_second); seconds per image from the time column.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <filesystem>
#include <random>
#include <vector>

#include "dng/QvDngFileStream.h"
#include "dngkit/dng_ifd.h"
#include "dngkit/dng_image_writer.h"
#include "process/QvDngHost.h"

namespace {

constexpr uint32 kWidth = 5472;
constexpr uint32 kHeight = 3648;
constexpr uint64 kBytes = uint64(kWidth) * kHeight * 6;

const std::vector<uint16>& Image() {
  static std::vector<uint16> pixels = [] {
    std::vector<uint16> p(size_t(kWidth) * kHeight * 3);
    std::mt19937 rng(7);
    // A smooth scene with sensor-like noise: what a demosaiced linear image compresses like.
    for (uint32 r = 0; r < kHeight; ++r)
      for (uint32 c = 0; c < kWidth; ++c)
        for (uint32 k = 0; k < 3; ++k)
          p[(size_t(r) * kWidth + c) * 3 + k] =
              uint16(8000 + (r * 7 + c * 5 + k * 3000) % 40000 + (rng() & 255));
    return p;
  }();
  return pixels;
}

std::string TempPath(const char* name) { return (std::filesystem::temp_directory_path() / name).string(); }

void BM_PlainFwrite(benchmark::State& state) {
  const auto& img = Image();
  const std::string path = TempPath("talvoren_bench_plain.bin");
  for (auto _ : state) {
    FILE* f = std::fopen(path.c_str(), "wb");
    std::fwrite(img.data(), 1, kBytes, f);
    std::fclose(f);
  }
  std::filesystem::remove(path);
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kBytes));
}

void BM_UncompressedStrip(benchmark::State& state) {
  const auto& img = Image();
  const std::string path = TempPath("talvoren_bench_strip.dng");
  for (auto _ : state) {
    FILE* f = std::fopen(path.c_str(), "wb");
    {
      qv_dng_file_stream stream(f, true);
      stream.SetWritePosition(8);
      stream.Put(img.data(), uint32(kBytes));
      stream.Flush();
    }
  }
  std::filesystem::remove(path);
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kBytes));
}

void BM_LosslessJpegTiles(benchmark::State& state) {
  auto& img = const_cast<std::vector<uint16>&>(Image());
  const std::string path = TempPath("talvoren_bench_ljpeg.dng");
  qv_dng_buffer_image image(dng_rect(int32(kHeight), int32(kWidth)), 3, ttShort, img.data(), 0, false);
  uint64 written = 0;
  for (auto _ : state) {
    FILE* f = std::fopen(path.c_str(), "wb");
    {
      qv_dng_file_stream stream(f, true);
      qv_dng_host host;
      dng_ifd ifd;
      ifd.fImageWidth = kWidth;
      ifd.fImageLength = kHeight;
      ifd.fSamplesPerPixel = 3;
      ifd.fPhotometricInterpretation = piLinearRaw;
      ifd.fCompression = ccJPEG;
      ifd.fBitsPerSample[0] = 16;
      ifd.FindTileSize(3 * 131072);
      dng_tiff_directory dir;
      dng_basic_tag_set tags(dir, ifd);
      dng_image_writer writer;
      stream.SetWritePosition(8);
      writer.WriteImage(host, ifd, tags, stream, image);
      stream.Flush();
      written = stream.Position();
      state.counters["threads"] = host.PerformAreaTaskThreads();
    }
  }
  std::filesystem::remove(path);
  state.counters["ratio"] = double(written) / double(kBytes);
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kBytes));
}

}  // namespace

BENCHMARK(BM_PlainFwrite)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_UncompressedStrip)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_LosslessJpegTiles)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_MAIN();
