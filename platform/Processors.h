// Processor counts and the process-wide reduce-processor-use flag.
#pragma once

#include <atomic>
#include <cstdint>

// One byte of process-wide state, set by the shell from the "reduceProcessorUse" setting and read without a
// lock by every stage when it counts its threads.
extern std::atomic<uint8_t> gReduceProcessorUse;

void SetReduceProcessorUse(bool on);
bool ReduceProcessorUse();

// The number of processors this process may run on now (1 when it cannot be told).
int ActiveProcessorCount();

// The thread count of a processing stage: the active processors, halved with a minimum of 1 while the
// reduce-processor-use flag is set. Read anew at every call so a change of the flag reaches a running job
// at its next stage.
int StageThreadCount();

// Physical processor cores from the CPU topology (1 when unknown).
int PhysicalCoreCount();
