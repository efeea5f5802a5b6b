// One whole conversion of a 20-megapixel raw file (5240 x 3912, compressed layout, typical maker note) as the
// program runs it: a job through the job queue on one worker, read, every stage and the save with previews,
// with the settings' registered defaults. Counters: seconds in each stage group (s_*) and the cores it kept
// busy on average (cores_*), CPU, user and system seconds of the job and the system share, the process's
// peak resident size and the peak above its idle size per pixel. When LibRaw's dcraw_emu is installed, DcrawEmu times `dcraw_emu -q 3 -T` (AHD demosaic,
// TIFF output) on the same file in the same run, as the reference that scripts/bench compares with.
//
// $TALVOREN_BENCH_ORF names another raw file to convert (scripts/bench passes the one it made).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <filesystem>
#include <string>
#include <vector>

#include "WholeJob.h"
#include "platform/Processors.h"

extern char** environ;

namespace {

void BM_Convert(benchmark::State& state) {
  const wholejob::LoadedSettings settings = wholejob::LoadSettings(true, false);
  SetReduceProcessorUse(settings.reduceProcessorUse);
  // One worker for all repetitions, as in the program: what it keeps from job to job counts.
  static wholejob::StageClock clock;
  static wholejob::JobRunner runner(1, clock.TimedStages());
  clock.Reset();
  const std::vector<std::string> inputs{wholejob::SamplePath()};
  const std::vector<std::string> outputs{wholejob::WorkFolder() + "/CONVERTED.DNG"};
  wholejob::ResetPeakResident();
  const wholejob::CpuTimes before = wholejob::ProcessCpuTimes();
  for (auto _ : state) {
    if (runner.Run(settings.options, inputs, outputs) != 1) {
      state.SkipWithError("the conversion wrote no file");
      break;
    }
    state.PauseTiming();
    wholejob::RemoveFiles(outputs);
    state.ResumeTiming();
  }
  const wholejob::CpuTimes after = wholejob::ProcessCpuTimes();
  wholejob::SetCpuCounters(state, before, after, 1.0);
  wholejob::SetMemoryCounters(state, 1);
  const double jobs = static_cast<double>(state.iterations());
  for (int s = 0; s < wholejob::kStages; ++s) {
    const std::string name = wholejob::kStageNames[s];
    state.counters[name] = benchmark::Counter(clock.Seconds(s) / jobs);
    // Cores busy on average during the stage group.
    state.counters["cores" + name.substr(1)] =
        benchmark::Counter(clock.Seconds(s) > 0.0 ? clock.CpuSeconds(s) / clock.Seconds(s) : 0.0);
  }
  state.counters["stage_threads"] = StageThreadCount();
}

// Runs dcraw_emu on the sample and waits; false when it cannot be started or fails.
bool RunDcrawEmu(const std::string& input, rusage* usage) {
  std::vector<std::string> args{"dcraw_emu", "-q", "3", "-T", input};
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  const int spawned = posix_spawnp(&pid, "dcraw_emu", &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) return false;
  int status = 0;
  if (wait4(pid, &status, 0, usage) != pid) return false;
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

void BM_DcrawEmu(benchmark::State& state) {
  const std::string input = wholejob::WorkFolder() + "/DCRAW.ORF";
  std::filesystem::remove(input);
  std::filesystem::create_symlink(std::filesystem::absolute(wholejob::SamplePath()), input);
  const std::string tiff = input + ".tiff";
  double user = 0.0, system = 0.0;
  for (auto _ : state) {
    rusage usage{};
    if (!RunDcrawEmu(input, &usage) || !std::filesystem::exists(tiff)) {
      state.SkipWithError("dcraw_emu is not installed or wrote no TIFF");
      break;
    }
    user += static_cast<double>(usage.ru_utime.tv_sec) + static_cast<double>(usage.ru_utime.tv_usec) * 1e-6;
    system += static_cast<double>(usage.ru_stime.tv_sec) + static_cast<double>(usage.ru_stime.tv_usec) * 1e-6;
    state.PauseTiming();
    std::filesystem::remove(tiff);
    state.ResumeTiming();
  }
  const double n = static_cast<double>(std::max<int64_t>(state.iterations(), 1));
  state.counters["user_s"] = benchmark::Counter(user / n);
  state.counters["sys_s"] = benchmark::Counter(system / n);
}

}  // namespace

BENCHMARK(BM_Convert)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1)->Repetitions(5);
BENCHMARK(BM_DcrawEmu)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1)->Repetitions(5);

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  wholejob::Initialise();
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
