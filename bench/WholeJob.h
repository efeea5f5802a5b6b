// Shared by the whole-job benchmarks (convert, batch): the 20-megapixel sample raw file, the settings as the
// program loads them, jobs run through the job queue with the real stages, the time spent in each stage,
// and the process's CPU time and memory.
#pragma once

#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "jobs/ConversionSettings.h"
#include "jobs/JobQueue.h"
#include "jobs/JobStages.h"
#include "jobs/ProcessingJob.h"
#include "jobs/SettingsKeys.h"
#include "jobs/UserDefaults.h"
#include "platform/AlignedAlloc.h"
#include "platform/Dispatch.h"
#include "raw/OutputXmp.h"
#include "support/SampleOrf.h"

namespace wholejob {

// A folder for the sample, the settings file and the outputs, removed at exit.
inline const std::string& WorkFolder() {
  static const std::string folder = [] {
    std::string pattern = (std::filesystem::temp_directory_path() / "talvoren-bench-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) return std::string();
    std::atexit([] { std::filesystem::remove_all(WorkFolder()); });
    return pattern;
  }();
  return folder;
}

// The sample: $TALVOREN_BENCH_ORF when set (scripts/bench gives dcraw_emu the same file), otherwise a 20 MP
// file in the compressed layout with a typical maker note, written once.
inline const std::string& SamplePath() {
  static const std::string path = [] {
    if (const char* given = std::getenv("TALVOREN_BENCH_ORF"); given != nullptr && given[0] != '\0')
      return std::string(given);
    const std::string written = WorkFolder() + "/SAMPLE.ORF";
    SyntheticOrf orf;
    SampleOrfSettings settings;
    settings.makerNote = true;
    FillSampleOrf(settings, orf);
    if (!WriteOrf(written, orf)) {
      std::fprintf(stderr, "cannot write the sample raw file %s\n", written.c_str());
      std::exit(1);
    }
    return written;
  }();
  return path;
}

// Pixels of the sample's processed image (the crop of its maker note).
inline double SamplePixels() { return 5224.0 * 3896.0; }

// The settings as the program loads them from the registered defaults, with the two interface toggles set.
struct LoadedSettings {
  TalvorenConversionOptionsObject options;
  bool batchImagesOneByOne = true;
  bool reduceProcessorUse = false;
};

inline LoadedSettings LoadSettings(bool batchImagesOneByOne, bool reduceProcessorUse) {
  UserDefaults defaults(wxString::FromUTF8(WorkFolder() + "/settings.ini"));
  defaults.registerDefaults(RegisteredSettingsDefaults());
  defaults.setBool(batchImagesOneByOne, kBatchImagesOneByOneKey);
  defaults.setBool(reduceProcessorUse, kReduceProcessorUseKey);
  JobQueue queue;
  ConversionSettings settings(defaults, queue);
  settings.setupOptionsPanel();
  LoadedSettings loaded;
  loaded.options = settings.mConversionOptions;
  loaded.batchImagesOneByOne = defaults.boolForKey(kBatchImagesOneByOneKey);
  loaded.reduceProcessorUse = defaults.boolForKey(kReduceProcessorUseKey);
  return loaded;
}

// Seconds spent in each stage group, summed over every job that ran with the timed stages.
enum Stage { kLoad, kDemosaic, kLens, kToPlanes, kLumaNr1, kColourNr, kSharpen, kLumaNr2, kToRgb, kSave, kStages };
inline constexpr std::array<const char*, kStages> kStageNames = {
    "s_load", "s_demosaic", "s_lens", "s_to_planes", "s_luma_nr1", "s_colour_nr", "s_sharpen", "s_luma_nr2",
    "s_to_rgb", "s_save"};

// With one job at a time, the process's CPU time during a stage is the stage's: CpuSeconds / Seconds tells how
// many cores it kept busy on average.
class StageClock {
 public:
  void Reset() {
    for (auto& n : mNanoseconds) n.store(0);
    for (auto& n : mCpuNanoseconds) n.store(0);
  }
  double Seconds(int stage) const { return static_cast<double>(mNanoseconds[stage].load()) * 1e-9; }
  double CpuSeconds(int stage) const { return static_cast<double>(mCpuNanoseconds[stage].load()) * 1e-9; }

  // The real stages, each timed into its group.
  JobStageFunctions TimedStages() {
    JobStageFunctions s = DefaultJobStageFunctions();
    s.readRawFile = Timed(s.readRawFile, kLoad);
    s.demosaicRawImage = Timed(s.demosaicRawImage, kDemosaic);
    s.deconvolveRgb16 = Timed(s.deconvolveRgb16, kDemosaic);
    s.lensCorrectionStage = Timed(s.lensCorrectionStage, kLens);
    s.convertRgb16ToFloatPlanes = Timed(s.convertRgb16ToFloatPlanes, kToPlanes);
    s.convertRgbToLumaChroma = Timed(s.convertRgbToLumaChroma, kToPlanes);
    s.reduceLuminanceNoiseStage1 = Timed(s.reduceLuminanceNoiseStage1, kLumaNr1);
    s.reduceColorNoise = Timed(s.reduceColorNoise, kColourNr);
    s.sharpenLuma = Timed(s.sharpenLuma, kSharpen);
    s.deconvolveLumaLight = Timed(s.deconvolveLumaLight, kSharpen);
    s.wienerDenoisePlane = Timed(s.wienerDenoisePlane, kLumaNr2);
    s.convertLumaChromaToRgb = Timed(s.convertLumaChromaToRgb, kToRgb);
    s.convertToOutputBitDepth = Timed(s.convertToOutputBitDepth, kToRgb);
    s.saveDng = Timed(s.saveDng, kSave);
    return s;
  }

 private:
  template <class R, class... A>
  std::function<R(A...)> Timed(std::function<R(A...)> stage, int group) {
    if (!stage) return stage;
    std::atomic<int64_t>* total = &mNanoseconds[group];
    std::atomic<int64_t>* cpu = &mCpuNanoseconds[group];
    return [stage, total, cpu](A... args) {
      const auto start = std::chrono::steady_clock::now();
      const int64_t cpuStart = ProcessCpuNanoseconds();
      R result = stage(std::forward<A>(args)...);
      cpu->fetch_add(ProcessCpuNanoseconds() - cpuStart);
      total->fetch_add(std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start)
                           .count());
      return result;
    };
  }

  static int64_t ProcessCpuNanoseconds() {
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return static_cast<int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec;
  }

  std::array<std::atomic<int64_t>, kStages> mNanoseconds{};
  std::array<std::atomic<int64_t>, kStages> mCpuNanoseconds{};
};

// A job queue with its workers running, as the program keeps one: the workers (and the memory they keep
// between jobs) live from one run of jobs to the next.
class JobRunner {
 public:
  JobRunner(int workers, const JobStageFunctions& stages) : mWorkers(workers) {
    mQueue.startJobProcessors(workers, stages);
  }
  ~JobRunner() {
    mQueue.stopProcessing();
    DispatchGetMainQueue().drain();
  }
  int workers() const { return mWorkers; }

  // Runs one job per input and waits for all of them; returns the number of outputs written.
  int Run(const TalvorenConversionOptionsObject& options, const std::vector<std::string>& inputs,
          const std::vector<std::string>& outputs) {
    for (size_t i = 0; i < inputs.size(); ++i) {
      mQueue.addJobToProcessingQueue(new TalvorenProcessingJob(options, wxFileName(wxString::FromUTF8(inputs[i])),
                                                               wxFileName(wxString::FromUTF8(outputs[i])), false));
    }
    DispatchGetMainQueue().runUntil([&] { return mQueue.totalProcessingJobs() == 0; }, std::chrono::hours(1));
    DispatchGetMainQueue().drain();
    int written = 0;
    for (const std::string& output : outputs) written += std::filesystem::exists(output) ? 1 : 0;
    return written;
  }

 private:
  int mWorkers;
  JobQueue mQueue;
};

inline void RemoveFiles(const std::vector<std::string>& paths) {
  for (const std::string& path : paths) std::remove(path.c_str());
}

// User and system CPU seconds of the whole process so far.
struct CpuTimes {
  double user = 0.0;
  double system = 0.0;
};

inline CpuTimes ProcessCpuTimes() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) * 1e-6; };
  return {seconds(usage.ru_utime), seconds(usage.ru_stime)};
}

// A field of /proc/self/status in bytes ("VmRSS", "VmHWM").
inline double StatusBytes(const char* field) {
  std::ifstream status("/proc/self/status");
  std::string line;
  const std::string prefix = std::string(field) + ":";
  while (std::getline(status, line)) {
    if (line.rfind(prefix, 0) == 0) return std::atof(line.c_str() + prefix.size()) * 1024.0;
  }
  return 0.0;
}

// Lets the peak resident size start again from the current size.
inline void ResetPeakResident() {
  std::ofstream clear("/proc/self/clear_refs");
  clear << "5";
}

// The resident size before any job ran: the peaks of the jobs are counted above it.
inline double IdleResidentBytes() {
  static const double idle = StatusBytes("VmRSS");
  return idle;
}

// Sets the per-iteration counters: seconds of CPU, user and system time per job and the system share.
inline void SetCpuCounters(benchmark::State& state, const CpuTimes& before, const CpuTimes& after, double jobs) {
  const double user = after.user - before.user, system = after.system - before.system;
  const double perJob = static_cast<double>(state.iterations()) * jobs;
  state.counters["cpu_s"] = benchmark::Counter((user + system) / perJob);
  state.counters["user_s"] = benchmark::Counter(user / perJob);
  state.counters["sys_s"] = benchmark::Counter(system / perJob);
  state.counters["sys_pct"] = benchmark::Counter(user + system > 0.0 ? 100.0 * system / (user + system) : 0.0);
}

// Sets the memory counters: the process's peak above its idle size, per worker and per pixel.
inline void SetMemoryCounters(benchmark::State& state, int workers) {
  const double peak = StatusBytes("VmHWM");
  const double above = peak - IdleResidentBytes();
  state.counters["peak_MB"] = benchmark::Counter(peak / 1048576.0);
  state.counters["worker_B_per_px"] = benchmark::Counter(above / workers / SamplePixels());
}

// Sets the process up as the program's main does.
inline void Initialise() {
  ConfigureProcessHeap();
  if (!InitializeXmpToolkit()) {
    std::fprintf(stderr, "the XMP Toolkit could not be initialised\n");
    std::exit(1);
  }
  SamplePath();
  IdleResidentBytes();
}

}  // namespace wholejob
