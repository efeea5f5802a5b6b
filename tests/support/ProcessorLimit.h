// The calling thread's processors limited to the first `count` of them while the object lives (threads
// started meanwhile keep the limit), so that the stages run on that many threads; count 0 keeps them all.
#pragma once

#include <sched.h>

class ProcessorLimit {
 public:
  explicit ProcessorLimit(int count) {
    mSaved = sched_getaffinity(0, sizeof mOld, &mOld) == 0;
    if (!mSaved || count <= 0) return;
    cpu_set_t limited;
    CPU_ZERO(&limited);
    int taken = 0;
    for (int cpu = 0; cpu < CPU_SETSIZE && taken < count; ++cpu) {
      if (CPU_ISSET(cpu, &mOld)) {
        CPU_SET(cpu, &limited);
        ++taken;
      }
    }
    sched_setaffinity(0, sizeof limited, &limited);
  }
  ~ProcessorLimit() {
    if (mSaved) sched_setaffinity(0, sizeof mOld, &mOld);
  }
  ProcessorLimit(const ProcessorLimit&) = delete;
  ProcessorLimit& operator=(const ProcessorLimit&) = delete;

  // The processors the calling thread may run on.
  static int Available() {
    cpu_set_t set;
    return sched_getaffinity(0, sizeof set, &set) == 0 ? CPU_COUNT(&set) : 1;
  }

 private:
  cpu_set_t mOld;
  bool mSaved = false;
};
