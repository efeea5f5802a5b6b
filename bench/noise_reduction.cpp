// Speed of the noise-reduction and sharpening chain on a 20-megapixel image (5184 x 3888 inner pixels, RGGB,
// 12-bit) at the stage thread count, with the same image's demosaic in the same run for the ratio.
//
// The mosaic tiles a Kodak test image (mirrored at its edges) when the shared images are present, else a
// synthetic pattern, and carries the Poisson-Gaussian noise of the published profile for the ISO speed
// (the colour pass's bilateral grid grows with the value range of its tiles, so noise matters for its
// speed). The chain is what the pipeline runs at the registered defaults (all three levels 0): luminance
// noise reduction stage 1, colour noise reduction, sharpening, stage 2, with the strengths, radius and blend
// derived from the ISO speed; each iteration starts from the same luma and colour-difference planes.
//
// At the end a summary prints the medians of three repetitions: the chain's time per ISO speed next to the
// demosaic time and their ratio, and the time of each step alone.
#include <benchmark/benchmark.h>

#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "jobs/StageParameters.h"
#include "platform/AlignedAlloc.h"
#include "platform/Processors.h"
#include "platform/VectorLevel.h"
#include "process/ColorNoise.h"
#include "process/ContextPlanes.h"
#include "process/Demosaic.h"
#include "process/DemosaicTestImages.h"
#include "process/LuminanceNoise.h"
#include "process/PlaneConversions.h"
#include "process/Sharpening.h"
#include "process/TiledFilters.h"
#include "process/WienerFilters.h"
#include "raw/RawImageContext.h"
#include "support/NoiseProfiles.h"

using namespace demosaic_test;

namespace {

constexpr int kInnerWidth = 5184;
constexpr int kInnerHeight = 3888;
constexpr double kMegapixels = kInnerWidth * double(kInnerHeight) / 1e6;
constexpr int kDefaultLevel = 0;  // the registered default of all three levels
const char kNoiseModel[] = "E-M1MarkIII";

// The noise coefficients of kNoiseModel at `iso`; zero when the file or the row is missing.
NoiseProfile LoadNoiseProfile(uint32_t iso) {
  std::map<uint32_t, NoiseProfile> profiles;
  LoadNoiseProfiles(std::string(TALVOREN_SHARED_DIR) + "/data/noise-profiles.tsv", kNoiseModel, &profiles);
  const auto it = profiles.find(iso);
  return it == profiles.end() ? NoiseProfile() : it->second;
}

// The noisy 20-megapixel mosaic for an ISO speed (0: without noise).
RawFrame MakeMosaic(uint32_t iso) {
  Image8 tile;
  const bool haveTile = LoadTestImage(TestSetFiles(TALVOREN_SHARED_DIR, "kodak24")[0], &tile);
  const NoiseProfile profile = iso ? LoadNoiseProfile(iso) : NoiseProfile();
  std::mt19937_64 random(iso);
  std::normal_distribution<double> gauss(0.0, 1.0);
  return MakeFrame(kInnerWidth, kInnerHeight, kCfaRggb, [&](int y, int x) -> uint16_t {
    const int colour = CfaColorAt(kCfaRggb, y, x);
    const int ch = (colour & 1) ? 1 : colour;
    double level;
    if (haveTile) {
      auto fold = [](int v, int n) {
        v %= 2 * n;
        return v < n ? v : 2 * n - 1 - v;
      };
      level = tile.at(fold(y, tile.height), fold(x, tile.width), ch) * 16 / 4095.0;
    } else {
      level = 0.5 + 0.25 * std::sin(x * 0.013 + ch) + 0.2 * std::cos(y * 0.021 * (ch + 1) + x * 0.002);
    }
    // Gaussian approximation of the Poisson part: the mean photon counts are in the thousands here.
    const double sigma = std::sqrt(std::max(profile.a[ch] * level + profile.b[ch], 0.0));
    const double v = std::round((level + sigma * gauss(random)) * 4095.0);
    return static_cast<uint16_t>(std::clamp(v, 0.0, 4095.0));
  });
}

// A context as the reader leaves it for a Four Thirds camera (crop factor 2), neutral white balance.
void FillContext(const RawFrame& f, uint32_t iso, RawImageContext* ctx) {
  ctx->mRawWidth = static_cast<uint32_t>(f.width);
  ctx->mRawHeight = static_cast<uint32_t>(f.height);
  for (int i = 0; i < 4; ++i) ctx->mCropBox[i] = f.crop[i];
  ctx->mCfaPattern = f.pattern;
  for (auto& w : ctx->mWhiteLevels) w = 4095;
  ctx->mCropFactor = 2.0f;
  ctx->mIsoSpeed = iso;
  for (float& m : ctx->mWbMultipliers) m = 1.0f;
  const int64_t bytes = static_cast<int64_t>(f.samples.size()) * 2;
  ctx->mRawPlane = static_cast<uint16_t*>(AlignedAlloc64(bytes));
  if (ctx->mRawPlane != nullptr) std::memcpy(ctx->mRawPlane, f.samples.data(), static_cast<size_t>(bytes));
}

// One ISO speed's image: the demosaiced context with luma and colour differences in planes 0-2, and a copy
// of those three planes to restore before every run of the chain.
struct Prepared {
  RawImageContext ctx;
  std::vector<float> saved[3];
  bool ok = false;

  explicit Prepared(uint32_t iso) {
    const RawFrame f = MakeMosaic(iso);
    FillContext(f, iso, &ctx);
    if (DemosaicRawImage(&ctx, 0) != 0 || ConvertRgb16ToFloatPlanes(&ctx, true, 1.0f) != 0 ||
        ConvertRgbToLumaChroma(&ctx, 0.45454544f, 1.0f, 1.0f, 1.0f) != 0)
      return;
    for (int p = 0; p < 3; ++p) {
      const PlaneView v = ContextFloatPlane(ctx, p);
      saved[p].resize(static_cast<size_t>(v.width) * v.height);
      for (uint64_t y = 0; y < v.height; ++y)
        std::memcpy(&saved[p][y * v.width], PlaneRow<float>(v, y), v.width * sizeof(float));
    }
    ok = true;
  }
  ~Prepared() { FreeRawImageContext(&ctx); }
  Prepared(const Prepared&) = delete;
  Prepared& operator=(const Prepared&) = delete;

  void Restore() {
    for (int p = 0; p < 3; ++p) {
      const PlaneView v = ContextFloatPlane(ctx, p);
      for (uint64_t y = 0; y < v.height; ++y)
        std::memcpy(PlaneRow<float>(v, y), &saved[p][y * v.width], v.width * sizeof(float));
    }
  }
};

Prepared& PreparedFor(uint32_t iso) {
  static std::map<uint32_t, std::unique_ptr<Prepared>> cache;
  std::unique_ptr<Prepared>& p = cache[iso];
  if (!p) p = std::make_unique<Prepared>(iso);  // about 0.9 GB with its planes
  return *p;
}

// The image of an ISO speed, or null with the benchmark marked skipped when it cannot be made.
Prepared* PreparedOrSkip(uint32_t iso, benchmark::State& state) {
  Prepared& prepared = PreparedFor(iso);
  if (prepared.ok) return &prepared;
  state.SkipWithError("the image could not be prepared");
  return nullptr;
}

// CPU seconds of the whole process (all threads) so far.
double ProcessCpuSeconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) * 1e-6;
}

// The process CPU time of the timed part of every iteration, as counters: "cpu s" per iteration and
// "cores", the CPU time over the real time (how many cores the step kept busy).
class CpuMeter {
 public:
  void Start() {
    mRealStart = std::chrono::steady_clock::now();
    mStart = ProcessCpuSeconds();
  }
  void Stop() {
    mTotal += ProcessCpuSeconds() - mStart;
    mReal += std::chrono::duration<double>(std::chrono::steady_clock::now() - mRealStart).count();
  }
  void Report(benchmark::State& state) const {
    const double n = static_cast<double>(std::max<benchmark::IterationCount>(state.iterations(), 1));
    state.counters["cpu s"] = mTotal / n;
    if (mReal > 0) state.counters["cores"] = mTotal / mReal;
  }

 private:
  std::chrono::steady_clock::time_point mRealStart;
  double mStart = 0;
  double mTotal = 0;
  double mReal = 0;
};

// The chain's steps as the pipeline runs them at the default levels.
enum Step { kStage1 = 1, kColour = 2, kSharpen = 4, kStage2 = 8, kChain = 15 };

int RunSteps(RawImageContext* ctx, const StageParameters& p, int steps) {
  const int iso = static_cast<int>(ctx->mIsoSpeed);
  int r = 0;
  if ((steps & kStage1) && r == 0) r = ReduceLuminanceNoiseStage1(ctx, iso, std::max(p.mLuminanceStrength, 0.0f));
  if ((steps & kColour) && r == 0) r = ReduceColorNoise(ctx, p.mColorStrength, p.mColorRadius);
  if ((steps & kSharpen) && r == 0) r = SharpenLuma(ctx, kDefaultLevel, iso);
  if ((steps & kStage2) && r == 0 && p.mLuminanceStrength > 0.0f)
    r = WienerDenoisePlane(ContextFloatPlane(*ctx, 0), ContextFloatPlane(*ctx, 3), ContextFloatPlane(*ctx, 4), 0.0f,
                           p.mStage2Blend, p.mStage2NoiseScale);
  return r;
}

void BM_Chain(benchmark::State& state, int steps) {
  const auto iso = static_cast<uint32_t>(state.range(0));
  Prepared* const image = PreparedOrSkip(iso, state);
  if (image == nullptr) return;
  Prepared& prepared = *image;
  const StageParameters p = ComputeStageParameters(iso, kDefaultLevel, kDefaultLevel);
  CpuMeter cpu;
  for (auto _ : state) {
    state.PauseTiming();
    prepared.Restore();
    cpu.Start();
    state.ResumeTiming();
    const int r = RunSteps(&prepared.ctx, p, steps);
    state.PauseTiming();
    cpu.Stop();
    state.ResumeTiming();
    if (r != 0) {
      state.SkipWithError("a stage failed");
      break;
    }
  }
  cpu.Report(state);
  state.counters["threads"] = StageThreadCount();
  state.counters["MP/s"] = benchmark::Counter(kMegapixels * state.iterations(), benchmark::Counter::kIsRate);
}

void BM_DefaultChain(benchmark::State& state) { BM_Chain(state, kChain); }
void BM_Stage1(benchmark::State& state) { BM_Chain(state, kStage1); }
void BM_ColourNoise(benchmark::State& state) { BM_Chain(state, kColour); }
void BM_Sharpen(benchmark::State& state) { BM_Chain(state, kSharpen); }
void BM_Stage2(benchmark::State& state) { BM_Chain(state, kStage2); }

// The demosaic stage as the pipeline calls it, on the same image (its plane allocation included).
void BM_Demosaic(benchmark::State& state) {
  const auto iso = static_cast<uint32_t>(state.range(0));
  const RawFrame f = MakeMosaic(iso);
  CpuMeter cpu;
  for (auto _ : state) {
    state.PauseTiming();
    RawImageContext ctx;
    FillContext(f, iso, &ctx);
    cpu.Start();
    state.ResumeTiming();
    benchmark::DoNotOptimize(DemosaicRawImage(&ctx, 0));
    state.PauseTiming();
    cpu.Stop();
    FreeRawImageContext(&ctx);
    state.ResumeTiming();
  }
  cpu.Report(state);
  state.counters["threads"] = StageThreadCount();
  state.counters["MP/s"] = benchmark::Counter(kMegapixels * state.iterations(), benchmark::Counter::kIsRate);
}

// The filter calls inside the chain, each alone on one plane with the chain's default parameters at the
// ISO speed (stage 1 at strengths up to about 1.24 and ISO speeds below 10000: smoothing, Wiener, bilateral;
// colour: Wiener pre-pass and bilateral grid, each run on two planes; sharpening: deconvolution and detail).
enum Part { kSmooth, kLumaWiener, kLumaBilateral, kChromaWiener, kChromaGrid, kDeconvolve, kDetail, kPartCount };
const char* const kPartNames[kPartCount] = {"smooth 3x3",    "luma Wiener", "luma bilateral", "chroma Wiener",
                                            "chroma grid",   "deconvolve",  "detail blend"};

void BM_ChainPart(benchmark::State& state) {
  const auto part = static_cast<Part>(state.range(0));
  const auto iso = static_cast<uint32_t>(state.range(1));
  Prepared* const image = PreparedOrSkip(iso, state);
  if (image == nullptr) return;
  Prepared& prepared = *image;
  const RawImageContext& ctx = prepared.ctx;
  const StageParameters p = ComputeStageParameters(iso, kDefaultLevel, kDefaultLevel);
  const float s = p.mLuminanceStrength, t = LuminanceStage1Smoothing(s);
  const float a = p.mColorStrength;
  double g[9], d[9];
  Gaussian3x3(SharpeningSigma(ctx, kDefaultLevel, static_cast<int>(iso)), g);
  DetailKernel3x3(0.575, d);
  float psf[9], detail[9];
  for (int i = 0; i < 9; ++i) {
    psf[i] = static_cast<float>(g[i]);
    detail[i] = static_cast<float>(d[i]);
  }
  auto plane = [&](int i) { return ContextFloatPlane(ctx, i); };
  CpuMeter cpu;
  for (auto _ : state) {
    state.PauseTiming();
    prepared.Restore();
    cpu.Start();
    state.ResumeTiming();
    int r = 0;
    switch (part) {
      case kSmooth: r = DirectionalSmooth3x3(plane(0), plane(3), t); break;
      case kLumaWiener:
        r = WienerDenoisePlane(plane(0), plane(3), plane(4), 0.0f, std::min(3.0f * t, 1.0f), std::min(t / 2.0f, 1.0f));
        break;
      case kLumaBilateral:
        r = BilateralFilterPlaneTiled(plane(0), plane(3), static_cast<float>(LuminanceStage1BilateralSize(s)),
                                      s * 3.8147555e-06f);
        break;
      case kChromaWiener:
        r = WienerFilterPlane(plane(1), plane(4), std::max(3, static_cast<int>(p.mColorRadius)), 0.0f);
        break;
      case kChromaGrid: r = DenoiseChromaPlaneTiled(plane(1), plane(4), 3.0f * a + 11.0f, 0.0025f * a + 0.0005f); break;
      case kDeconvolve: r = DeconvolvePlaneTiled(plane(0), plane(3), psf, 3, 3, 5); break;
      case kDetail: r = DetailBlendPlaneTiled(plane(0), plane(3), detail, 3, 3, 1.25f); break;
      default: break;
    }
    state.PauseTiming();
    cpu.Stop();
    state.ResumeTiming();
    if (r != 0) {
      state.SkipWithError("the filter failed");
      break;
    }
  }
  cpu.Report(state);
  state.SetLabel(kPartNames[part]);
  state.counters["MP/s"] = benchmark::Counter(kMegapixels * state.iterations(), benchmark::Counter::kIsRate);
}

// The grid kernel alone on one thread (with its buffers kept from tile to tile), over every fourth tile of
// the colour-difference plane as the pipeline gives it to the grid (after the Wiener pre-pass), tiled as for
// several stage threads. Counters: megapixels a second (buffer pixels), the mean number of value-axis layers
// of the tiles' grids and their cells per pixel.
void BM_ChromaTileKernel(benchmark::State& state) {
  const auto iso = static_cast<uint32_t>(state.range(0));
  Prepared* const image = PreparedOrSkip(iso, state);
  if (image == nullptr) return;
  Prepared& prepared = *image;
  const StageParameters p = ComputeStageParameters(iso, kDefaultLevel, kDefaultLevel);
  const float a = p.mColorStrength;
  const float sigmaS = 3.0f * a + 11.0f, sigmaR = 0.0025f * a + 0.0005f;
  prepared.Restore();
  const PlaneView source = ContextFloatPlane(prepared.ctx, 4);
  if (WienerFilterPlane(ContextFloatPlane(prepared.ctx, 1), source, std::max(3, static_cast<int>(p.mColorRadius)),
                        0.0f) != 0) {
    state.SkipWithError("the pre-pass failed");
    return;
  }
  int count = 0;
  ChromaTile* tiles = PlanChromaDenoiseTiles(source.width, source.height, sigmaS, &count);
  struct Fetched {
    std::vector<float> pixels;
    int64_t tw, th, border;
  };
  std::vector<Fetched> fetched;
  double layers = 0.0, cells = 0.0;
  for (int i = 0; i < count; i += 4) {
    const ChromaTile& t = tiles[i];
    Fetched f{std::vector<float>((t.w + 2 * t.border) * (t.h + 2 * t.border)), static_cast<int64_t>(t.w + 2 * t.border),
              static_cast<int64_t>(t.h + 2 * t.border), static_cast<int64_t>(t.border)};
    ChromaDenoiseFetchTile(source, t, f.pixels.data());
    const auto [lo, hi] = std::minmax_element(f.pixels.begin(), f.pixels.end());
    const double gz = std::trunc(static_cast<double>((*hi - *lo) / sigmaR)) + 5.0;
    layers += gz;
    cells += (std::trunc(static_cast<double>(static_cast<float>(f.tw - 1) / sigmaS)) + 5.0) *
             (std::trunc(static_cast<double>(static_cast<float>(f.th - 1) / sigmaS)) + 5.0) * gz;
    fetched.push_back(std::move(f));
  }
  FreeChromaTiles(tiles);
  std::vector<float> output;
  int64_t pixels = 0;
  for (const Fetched& f : fetched) {
    pixels += f.tw * f.th;
    output.resize(std::max<size_t>(output.size(), f.pixels.size()));
  }
  ChromaTileWork* work = NewChromaTileWork();
  for (auto _ : state) {
    for (const Fetched& f : fetched) {
      if (ChromaDenoiseTileKernel(f.pixels.data(), f.tw, f.th, sigmaS, sigmaR, output.data(), f.border, work) != 0) {
        state.SkipWithError("the kernel failed");
        break;
      }
    }
    benchmark::DoNotOptimize(output.data());
  }
  FreeChromaTileWork(work);
  state.counters["tiles"] = static_cast<double>(fetched.size());
  state.counters["layers"] = layers / static_cast<double>(std::max<size_t>(fetched.size(), 1));
  state.counters["cells/px"] = cells / static_cast<double>(std::max<int64_t>(pixels, 1));
  state.counters["Mpx/s"] =
      benchmark::Counter(static_cast<double>(pixels) * 1e-6, benchmark::Counter::kIsIterationInvariantRate);
}

// Keeps the real time of every run by name for the summary.
class SummaryReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs)
      if (!run.error_occurred && run.run_type == Run::RT_Aggregate && run.aggregate_name == "median") {
        seconds[run.benchmark_name()] = run.GetAdjustedRealTime() * 1e-3;  // reported in milliseconds
        const auto cpu = run.counters.find("cpu s");
        if (cpu != run.counters.end()) cpuSeconds[run.benchmark_name()] = cpu->second.value;
      }
    ConsoleReporter::ReportRuns(runs);
  }
  std::map<std::string, double> seconds;
  std::map<std::string, double> cpuSeconds;
};

}  // namespace

const int kIsoSpeeds[] = {200, 1600, 6400};

void IsoArgs(benchmark::internal::Benchmark* b) {
  for (int iso : kIsoSpeeds) b->Arg(iso);
  b->ArgName("iso")->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0)->Repetitions(3);
}

// Registered ISO by ISO so that each image is built once.
BENCHMARK(BM_Demosaic)->Apply(IsoArgs);
BENCHMARK(BM_DefaultChain)->Apply(IsoArgs);
BENCHMARK(BM_Stage1)->Apply(IsoArgs);
BENCHMARK(BM_ColourNoise)->Apply(IsoArgs);
BENCHMARK(BM_Sharpen)->Apply(IsoArgs);
BENCHMARK(BM_Stage2)->Apply(IsoArgs);
BENCHMARK(BM_ChainPart)
    ->ArgsProduct({benchmark::CreateDenseRange(0, kPartCount - 1, 1), {1600}})
    ->ArgNames({"part", "iso"})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->MinTime(1.0);
BENCHMARK(BM_ChromaTileKernel)
    ->Arg(200)
    ->Arg(1600)
    ->Arg(6400)
    ->ArgName("iso")
    ->Unit(benchmark::kMillisecond)
    ->MinTime(1.0);

// For profilers: --profile-steps=MASK,ISO,N runs the chain's steps in MASK (1 stage 1, 2 colour, 4 sharpening,
// 8 stage 2) N times on the image of that ISO speed, without the benchmark library.
int ProfileSteps(const char* spec) {
  int mask = kChain, iso = 1600, runs = 10;
  if (std::sscanf(spec, "%d,%d,%d", &mask, &iso, &runs) < 1) return 2;
  Prepared& prepared = PreparedFor(static_cast<uint32_t>(iso));
  if (!prepared.ok) return 1;
  const StageParameters p = ComputeStageParameters(static_cast<uint32_t>(iso), kDefaultLevel, kDefaultLevel);
  for (int i = 0; i < runs; ++i) {
    prepared.Restore();
    if (RunSteps(&prepared.ctx, p, mask) != 0) return 1;
  }
  return 0;
}

// --checksum: a hash of the luma and colour-difference planes after one run of the chain at each ISO speed,
// to tell whether a change to the stages altered their results.
int Checksums() {
  for (int iso : {200, 1600, 6400}) {
    Prepared& prepared = PreparedFor(static_cast<uint32_t>(iso));
    if (!prepared.ok) return 1;
    prepared.Restore();
    const int r = RunSteps(&prepared.ctx, ComputeStageParameters(static_cast<uint32_t>(iso), kDefaultLevel, kDefaultLevel),
                           kChain);
    uint64_t hash = 1469598103934665603ull;
    for (int p = 0; p < 3; ++p) {
      const PlaneView v = ContextFloatPlane(prepared.ctx, p);
      for (uint64_t y = 0; y < v.height; ++y) {
        const auto* bytes = reinterpret_cast<const uint8_t*>(PlaneRow<float>(v, y));
        for (uint64_t i = 0; i < v.width * sizeof(float); ++i) hash = (hash ^ bytes[i]) * 1099511628211ull;
      }
    }
    std::printf("ISO %d: status %d, planes 0-2 hash %016llx\n", iso, r, static_cast<unsigned long long>(hash));
  }
  return 0;
}

int main(int argc, char** argv) {
  if (argc == 2 && std::strncmp(argv[1], "--profile-steps=", 16) == 0) return ProfileSteps(argv[1] + 16);
  if (argc == 2 && std::strcmp(argv[1], "--checksum") == 0) return Checksums();
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  // TALVOREN_SIMD chooses it for a run.
  benchmark::AddCustomContext("vector level", VectorLevelName(ActiveVectorLevel()));
  SummaryReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();

  double load[3] = {};
  if (getloadavg(load, 3) < 0) load[0] = load[1] = load[2] = -1;
  std::printf("\n20 MP, %d stage threads, vector level %s, load average %.2f %.2f %.2f at the end\n",
              StageThreadCount(), VectorLevelName(ActiveVectorLevel()), load[0], load[1], load[2]);
  std::printf("%-6s %10s %10s %7s %10s %10s %7s %9s %9s %9s %9s\n", "ISO", "demosaic s", "chain s", "ratio",
              "dem. cpu", "chain cpu", "ratio", "stage1 s", "colour s", "sharpen", "stage2 s");
  for (int iso : kIsoSpeeds) {
    auto get = [&](const std::map<std::string, double>& table, const char* name) {
      const std::string prefix = std::string(name) + "/iso:" + std::to_string(iso) + "/";
      for (const auto& [run, value] : table)
        if (run.compare(0, prefix.size(), prefix) == 0) return value;
      return 0.0;
    };
    const double demosaic = get(reporter.seconds, "BM_Demosaic"), chain = get(reporter.seconds, "BM_DefaultChain");
    const double demosaicCpu = get(reporter.cpuSeconds, "BM_Demosaic");
    const double chainCpu = get(reporter.cpuSeconds, "BM_DefaultChain");
    std::printf("%-6d %10.3f %10.3f %7.2f %10.3f %10.3f %7.2f %9.3f %9.3f %9.3f %9.3f\n", iso, demosaic, chain,
                demosaic > 0 ? chain / demosaic : 0.0, demosaicCpu, chainCpu,
                demosaicCpu > 0 ? chainCpu / demosaicCpu : 0.0, get(reporter.seconds, "BM_Stage1"),
                get(reporter.seconds, "BM_ColourNoise"), get(reporter.seconds, "BM_Sharpen"),
                get(reporter.seconds, "BM_Stage2"));
  }
  std::printf("Real times and process CPU times (all threads) in seconds, medians of three repetitions.\n");
  std::printf("Target: the chain within 4 x the demosaic time.\n");
  return 0;
}
