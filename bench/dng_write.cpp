// DNG image data writing at 20 megapixels (5472 x 3648, three 16-bit samples, 120 MB): the uncompressed
// strip written from the caller's buffer in one Put, lossless JPEG tiles encoded on the converter's host
// threads, and a plain fwrite of the same bytes as the baseline in the same run. Files go to the temporary
// folder. Counters: MB/s of image bytes (bytes_per_second); seconds per image from the time column.
// Also the preview renders of the same image (its stage-3 image through a two-matrix camera profile to 8-bit
// sRGB) at the thumbnail's 256 and the preview's 1024 and full size, on the converter's host threads.
// The encoder and stage 2 run at the vector level of the process (TALVOREN_SIMD chooses it for a run).
#include <benchmark/benchmark.h>

#include <cstdio>
#include <filesystem>
#include <random>
#include <vector>

#include "dng/QvDngFileStream.h"
#include "dngkit/dng_ifd.h"
#include "dngkit/dng_camera_profile.h"
#include "dngkit/dng_image_writer.h"
#include "dngkit/dng_lossless_jpeg.h"
#include "dngkit/dng_negative.h"
#include "dngkit/dng_render.h"
#include "platform/VectorLevel.h"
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

// One 256 x 256 lossless JPEG tile on the calling thread: the encoder's speed per core.
void BM_LosslessJpegOneTile(benchmark::State& state) {
  const auto& img = Image();
  std::vector<uint8> out;
  for (auto _ : state) {
    EncodeLosslessJPEG(img.data() + size_t(1000) * kWidth * 3 + 3000, 256, 256, 3, 16, int32(kWidth * 3), 3, out);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * 256 * 256 * 6);
}

// A negative over the image with its stage-3 image built once.
dng_negative& RenderNegative() {
  static qv_dng_host host;
  static std::unique_ptr<dng_negative> negative = [] {
    auto n = dng_negative::Make(host);
    n->SetRGB();
    dng_vector neutral(3);
    neutral[0] = 0.47;
    neutral[1] = 1.0;
    neutral[2] = 0.66;
    n->SetCameraNeutral(neutral);
    auto profile = std::make_unique<dng_camera_profile>();
    dng_matrix cm1(3, 3), cm2(3, 3);
    const double m1[9] = {0.9033, -0.3597, 0.0260, -0.2351, 0.9700, 0.3111, -0.0181, 0.0807, 0.5838};
    const double m2[9] = {0.8380, -0.2630, -0.0639, -0.2887, 1.0725, 0.2496, -0.0627, 0.1427, 0.5438};
    for (int i = 0; i < 9; ++i) {
      cm1[i / 3][i % 3] = m1[i];
      cm2[i / 3][i % 3] = m2[i];
    }
    profile->SetCalibrationIlluminant1(lsStandardLightA);
    profile->SetCalibrationIlluminant2(lsD65);
    profile->SetColorMatrix1(cm1);
    profile->SetColorMatrix2(cm2);
    n->AddProfile(std::move(profile));
    auto& img = const_cast<std::vector<uint16>&>(Image());
    n->SetStage1Image(std::make_unique<qv_dng_buffer_image>(dng_rect(int32(kHeight), int32(kWidth)), 3, ttShort, img.data(), 0, false));
    n->SetBlackLevel(0);
    n->SetWhiteLevel(65535);
    n->SetDefaultCropSize(kWidth, kHeight);
    n->BuildStage2Image(host);
    n->BuildStage3Image(host);
    return n;
  }();
  return *negative;
}

void BM_RenderPreview(benchmark::State& state) {
  const dng_negative& negative = RenderNegative();
  qv_dng_host host;
  for (auto _ : state) {
    dng_render render(host, negative);
    render.SetFinalSpace(dng_space_sRGB::Get());
    render.SetFinalPixelType(ttByte);
    render.SetMaximumSize(uint32(state.range(0)));
    auto image = render.Render();
    benchmark::DoNotOptimize(image.get());
  }
  state.counters["threads"] = host.PerformAreaTaskThreads();
  state.SetItemsProcessed(int64_t(state.iterations()) * int64_t(kWidth) * kHeight);
}

// Stage 2 of a 20-megapixel RGB negative with a camera's levels (black 0, white 4095: no identity), on the
// host's threads.
void BM_Stage2(benchmark::State& state) {
  qv_dng_host host;
  auto& img = const_cast<std::vector<uint16>&>(Image());
  for (auto _ : state) {
    auto n = dng_negative::Make(host);
    n->SetRGB();
    n->SetStage1Image(std::make_unique<qv_dng_buffer_image>(dng_rect(int32(kHeight), int32(kWidth)), 3, ttShort,
                                                            img.data(), 0, false));
    n->SetBlackLevel(0);
    n->SetWhiteLevel(4095);
    n->BuildStage2Image(host);
    benchmark::DoNotOptimize(n->Stage2Image());
  }
  state.SetItemsProcessed(int64_t(state.iterations()) * int64_t(kWidth) * kHeight);
}
BENCHMARK(BM_Stage2)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK(BM_RenderPreview)->Arg(256)->Arg(1024)->Arg(0)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_LosslessJpegOneTile)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_PlainFwrite)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_UncompressedStrip)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_LosslessJpegTiles)->Unit(benchmark::kMillisecond)->UseRealTime();
int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::AddCustomContext("vector level", VectorLevelName(ActiveVectorLevel()));
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
