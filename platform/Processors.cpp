// Processor counts from the scheduler's affinity mask and the CPU topology in sysfs.
#include "platform/Processors.h"

#include <sched.h>
#include <unistd.h>

#include <fstream>
#include <set>
#include <string>
#include <utility>

std::atomic<uint8_t> gReduceProcessorUse{0};

// Relaxed ordering is enough because no other data is published together with this byte.
void SetReduceProcessorUse(bool on) { gReduceProcessorUse.store(on ? 1 : 0, std::memory_order_relaxed); }

bool ReduceProcessorUse() { return gReduceProcessorUse.load(std::memory_order_relaxed) != 0; }

int ActiveProcessorCount() {
  cpu_set_t set;
  CPU_ZERO(&set);
  // The affinity mask comes first, so a process limited to some CPUs counts only those. When the
  // mask is unavailable it falls back to the online count, and then to 1.
  if (sched_getaffinity(0, sizeof(set), &set) == 0) {
    int n = CPU_COUNT(&set);
    if (n > 0) return n;
  }
  long online = sysconf(_SC_NPROCESSORS_ONLN);
  return online > 0 ? static_cast<int>(online) : 1;
}

int StageThreadCount() {
  int n = ActiveProcessorCount();
  // Halving rounds down: 7 processors give 3, and 1 processor gives 0, which the clamp raises to
  // 1.
  if (ReduceProcessorUse()) n /= 2;
  return n < 1 ? 1 : n;
}

namespace {

bool ReadInt(const std::string& path, int* value) {
  std::ifstream in(path);
  return static_cast<bool>(in >> *value);
}

int CountPhysicalCores() {
  // A core is one (package, core) pair among the CPUs the system has online.
  std::set<std::pair<int, int>> cores;
  long configured = sysconf(_SC_NPROCESSORS_CONF);
  for (long cpu = 0; cpu < configured; ++cpu) {
    std::string base = "/sys/devices/system/cpu/cpu" + std::to_string(cpu) + "/topology/";
    int package = 0, core = 0;
    // A CPU without a readable core_id is skipped. A missing package id counts as package 0.
    if (!ReadInt(base + "core_id", &core)) continue;
    if (!ReadInt(base + "physical_package_id", &package)) package = 0;
    cores.emplace(package, core);
  }
  return cores.empty() ? 1 : static_cast<int>(cores.size());
}

}  // namespace

int PhysicalCoreCount() {
  // The count is taken once, at the first call; later topology changes are not seen.
  static const int count = CountPhysicalCores();
  return count;
}
