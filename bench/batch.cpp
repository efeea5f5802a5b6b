// A batch of 32 20-megapixel raw files (the sample of the convert benchmark under 32 names) through the job
// queue, with the worker count and stage threads that the settings give: the registered defaults (one image
// at a time, every stage on all processors), one worker per physical core ("batchImagesOneByOne" off), that
// with "reduceProcessorUse" on (stages on half the processors), and fixed worker counts in between.
// Counters: files per minute, CPU seconds per file and the system share, the process's peak resident size
// and the peak above its idle size per worker and pixel.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "WholeJob.h"
#include "platform/Processors.h"

namespace {

constexpr int kFiles = 32;

// The inputs: links to the sample under 32 names, made once.
const std::vector<std::string>& Inputs() {
  static const std::vector<std::string> inputs = [] {
    std::vector<std::string> names;
    const std::filesystem::path sample = std::filesystem::absolute(wholejob::SamplePath());
    for (int i = 0; i < kFiles; ++i) {
      const std::string name = wholejob::WorkFolder() + "/BATCH" + std::to_string(i) + ".ORF";
      std::filesystem::remove(name);
      std::filesystem::create_symlink(sample, name);
      names.push_back(name);
    }
    return names;
  }();
  return inputs;
}

// workers 0: as the settings give (one when batchImagesOneByOne is on, else the physical cores).
void RunBatch(benchmark::State& state, bool batchImagesOneByOne, bool reduceProcessorUse, int workers) {
  const wholejob::LoadedSettings settings = wholejob::LoadSettings(batchImagesOneByOne, reduceProcessorUse);
  SetReduceProcessorUse(settings.reduceProcessorUse);
  if (workers == 0) workers = settings.batchImagesOneByOne ? 1 : PhysicalCoreCount();
  std::vector<std::string> outputs;
  for (int i = 0; i < kFiles; ++i) outputs.push_back(wholejob::WorkFolder() + "/BATCH" + std::to_string(i) + ".DNG");
  wholejob::RemoveFiles(outputs);
  wholejob::ResetPeakResident();
  const wholejob::CpuTimes before = wholejob::ProcessCpuTimes();
  double seconds = 0.0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    // Workers start with the batch, as they do when the program starts.
    wholejob::JobRunner runner(workers, DefaultJobStageFunctions());
    const int written = runner.Run(settings.options, Inputs(), outputs);
    seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    state.PauseTiming();
    wholejob::RemoveFiles(outputs);
    state.ResumeTiming();
    if (written != kFiles) {
      state.SkipWithError("a job of the batch wrote no file");
      break;
    }
  }
  const wholejob::CpuTimes after = wholejob::ProcessCpuTimes();
  state.counters["stage_threads"] = StageThreadCount();
  SetReduceProcessorUse(false);
  wholejob::SetCpuCounters(state, before, after, kFiles);
  wholejob::SetMemoryCounters(state, workers);
  state.counters["files_per_min"] =
      benchmark::Counter(seconds > 0.0 ? kFiles * static_cast<double>(state.iterations()) * 60.0 / seconds : 0.0);
  state.counters["workers"] = workers;
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  wholejob::Initialise();
  Inputs();
  auto add = [](const std::string& name, bool oneByOne, bool reduce, int workers) {
    benchmark::RegisterBenchmark(name.c_str(), [=](benchmark::State& s) { RunBatch(s, oneByOne, reduce, workers); })
        ->Unit(benchmark::kSecond)
        ->UseRealTime()
        ->Iterations(1);
  };
  add("Batch/defaults", true, false, 0);
  add("Batch/all_cores", false, false, 0);
  add("Batch/all_cores_reduced", false, true, 0);
  for (int workers : {2, 4}) add("Batch/workers:" + std::to_string(workers), false, false, workers);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
