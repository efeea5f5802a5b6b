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
// At the end a summary prints the chain's time per ISO speed next to the demosaic time and their ratio.
#include <benchmark/benchmark.h>

#include <algorithm>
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
#include "process/ColorNoise.h"
#include "process/ContextPlanes.h"
#include "process/Demosaic.h"
#include "process/DemosaicTestImages.h"
#include "process/LuminanceNoise.h"
#include "process/PlaneConversions.h"
#include "process/Sharpening.h"
#include "process/WienerFilters.h"
#include "raw/RawImageContext.h"

using namespace demosaic_test;

namespace {

constexpr int kInnerWidth = 5184;
constexpr int kInnerHeight = 3888;
constexpr double kMegapixels = kInnerWidth * double(kInnerHeight) / 1e6;
constexpr int kDefaultLevel = 0;  // the registered default of all three levels
const char kNoiseModel[] = "E-M1MarkIII";

struct NoiseProfile {
  double a[3] = {};
  double b[3] = {};
};

// The noise coefficients of kNoiseModel at `iso`, by the column names of the file's header; zero when the
// file or the row is missing.
NoiseProfile LoadNoiseProfile(uint32_t iso) {
  NoiseProfile p;
  std::ifstream in(std::string(TALVOREN_SHARED_DIR) + "/data/noise-profiles.tsv");
  std::string line;
  if (!in || !std::getline(in, line)) return p;
  auto split = [](const std::string& text) {
    std::vector<std::string> fields;
    std::stringstream ss(text);
    std::string field;
    while (std::getline(ss, field, '\t')) fields.push_back(field);
    return fields;
  };
  const std::vector<std::string> header = split(line);
  auto column = [&](const char* name) {
    const auto it = std::find(header.begin(), header.end(), name);
    return it == header.end() ? header.size() : static_cast<size_t>(it - header.begin());
  };
  const char* const names[6] = {"a_r", "a_g", "a_b", "b_r", "b_g", "b_b"};
  while (std::getline(in, line)) {
    const std::vector<std::string> f = split(line);
    const size_t model = column("model"), isoColumn = column("iso");
    if (model >= f.size() || isoColumn >= f.size() || f[model] != kNoiseModel ||
        std::strtoul(f[isoColumn].c_str(), nullptr, 10) != iso)
      continue;
    for (int i = 0; i < 6; ++i) {
      const size_t c = column(names[i]);
      const double v = c < f.size() ? std::strtod(f[c].c_str(), nullptr) : 0.0;
      (i < 3 ? p.a[i] : p.b[i - 3]) = v;
    }
  }
  return p;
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
  Prepared& prepared = PreparedFor(iso);
  if (!prepared.ok) {
    state.SkipWithError("the image could not be prepared");
    return;
  }
  const StageParameters p = ComputeStageParameters(iso, kDefaultLevel, kDefaultLevel);
  for (auto _ : state) {
    state.PauseTiming();
    prepared.Restore();
    state.ResumeTiming();
    if (RunSteps(&prepared.ctx, p, steps) != 0) {
      state.SkipWithError("a stage failed");
      break;
    }
  }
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
  for (auto _ : state) {
    state.PauseTiming();
    RawImageContext ctx;
    FillContext(f, iso, &ctx);
    state.ResumeTiming();
    benchmark::DoNotOptimize(DemosaicRawImage(&ctx, 0));
    state.PauseTiming();
    FreeRawImageContext(&ctx);
    state.ResumeTiming();
  }
  state.counters["threads"] = StageThreadCount();
  state.counters["MP/s"] = benchmark::Counter(kMegapixels * state.iterations(), benchmark::Counter::kIsRate);
}

// The directional smoothing alone (plane 0 into plane 3), the stage-1 step with the most arithmetic per pixel.
void BM_DirectionalSmooth(benchmark::State& state) {
  Prepared& prepared = PreparedFor(static_cast<uint32_t>(state.range(0)));
  if (!prepared.ok) {
    state.SkipWithError("the image could not be prepared");
    return;
  }
  const float t = LuminanceStage1Smoothing(
      ComputeStageParameters(prepared.ctx.mIsoSpeed, kDefaultLevel, kDefaultLevel).mLuminanceStrength);
  for (auto _ : state)
    benchmark::DoNotOptimize(
        DirectionalSmooth3x3(ContextFloatPlane(prepared.ctx, 0), ContextFloatPlane(prepared.ctx, 3), t));
  state.counters["MP/s"] = benchmark::Counter(kMegapixels * state.iterations(), benchmark::Counter::kIsRate);
}

// Keeps the real time of every run by name for the summary.
class SummaryReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs)
      if (!run.error_occurred && run.run_type == Run::RT_Iteration && run.iterations > 0)
        seconds[run.benchmark_name()] = run.GetAdjustedRealTime() * 1e-3;  // reported in milliseconds
    ConsoleReporter::ReportRuns(runs);
  }
  std::map<std::string, double> seconds;
};

}  // namespace

const int kIsoSpeeds[] = {200, 1600, 6400};

void IsoArgs(benchmark::internal::Benchmark* b) {
  for (int iso : kIsoSpeeds) b->Arg(iso);
  b->ArgName("iso")->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);
}

// Registered ISO by ISO so that each image is built once.
BENCHMARK(BM_Demosaic)->Apply(IsoArgs);
BENCHMARK(BM_DefaultChain)->Apply(IsoArgs);
BENCHMARK(BM_Stage1)->Apply(IsoArgs);
BENCHMARK(BM_ColourNoise)->Apply(IsoArgs);
BENCHMARK(BM_Sharpen)->Apply(IsoArgs);
BENCHMARK(BM_Stage2)->Apply(IsoArgs);
BENCHMARK(BM_DirectionalSmooth)->Apply(IsoArgs);

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  SummaryReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();

  double load[3] = {};
  if (getloadavg(load, 3) < 0) load[0] = load[1] = load[2] = -1;
  std::printf("\n20 MP, %d stage threads, load average %.2f %.2f %.2f at the end\n", StageThreadCount(), load[0],
              load[1], load[2]);
  std::printf("%-6s %10s %10s %8s %10s %10s %10s %10s\n", "ISO", "demosaic s", "chain s", "ratio", "stage1 s",
              "colour s", "sharpen s", "stage2 s");
  for (int iso : kIsoSpeeds) {
    auto get = [&](const char* name) {
      const std::string prefix = std::string(name) + "/iso:" + std::to_string(iso) + "/";
      for (const auto& [run, seconds] : reporter.seconds)
        if (run.compare(0, prefix.size(), prefix) == 0) return seconds;
      return 0.0;
    };
    const double demosaic = get("BM_Demosaic"), chain = get("BM_DefaultChain");
    std::printf("%-6d %10.3f %10.3f %8.2f %10.3f %10.3f %10.3f %10.3f\n", iso, demosaic, chain,
                demosaic > 0 ? chain / demosaic : 0.0, get("BM_Stage1"), get("BM_ColourNoise"), get("BM_Sharpen"),
                get("BM_Stage2"));
  }
  std::printf("Target: the chain within 4 x the demosaic time.\n");
  return 0;
}
