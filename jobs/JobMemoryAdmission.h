// Admission of conversion jobs by memory. Workers that run side by side each hold a whole image and its
// planes; on a machine or in a container with less memory than all of them need at once, the kernel would
// kill the process (a cgroup limit) or the system would start swapping. A job therefore starts only when
// its estimated peak, with the peaks of the jobs already running, fits into the memory the process may
// still take; otherwise its worker waits (the job stays counted as a queued one) until a running job ends.
// With nothing running a job always starts, however large. A job that failed for memory beside others can
// ask to run alone: it then waits until nothing runs, and nothing starts beside it.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>

#include "platform/MemoryAvailability.h"

// A conversion's peak above the idle process, from its raw image's pixel count (margins included): the
// planes of the stages scale with the pixels, and a part does not (tables, the XMP packet, the stage
// threads' buffers). Measured with the registered defaults: 20 MP peak about 720 MB alone and 750 MB a
// worker side by side (bench_batch), 80 MP about 2.7 GB alone. A file whose size cannot be told counts
// with the fixed part alone: the loading stage refuses it at once.
// Two settings raise the peak beyond that, both in the save stage (20 MP, peak resident size of the program
// converting one file: 777 MiB with the defaults, 1013 MiB with a full-size preview, 1096 MiB with the lens
// corrections written as opcodes, 1346 MiB with both and every stage at its heaviest); the other settings
// (noise reduction, sharpening, lens corrections applied, 8 or 16 bits) stay within the 35 bytes.
inline constexpr uint64_t kJobPeakBytesPerPixel = 35;
inline constexpr uint64_t kJobPeakFullSizePreviewBytesPerPixel = 12;
inline constexpr uint64_t kJobPeakLensOpcodesBytesPerPixel = 16;
inline constexpr uint64_t kJobPeakFixedBytes = uint64_t{64} << 20;
uint64_t JobPeakBytesPerPixel(bool fullSizePreview, bool lensOpcodes);
uint64_t EstimateJobPeakBytes(uint64_t rawPixels, uint64_t bytesPerPixel = kJobPeakBytesPerPixel);

// An amount of memory as the job's log line gives it: "2.9 GB", "750 MB".
std::string MemoryAmountText(uint64_t bytes);

// The room kept free beside the estimates: estimates are averages, and the file cache, thread stacks and
// the rest of the system need a little too. 64 MB and 1/32 of the limit (or of the machine's memory).
uint64_t AdmissionMargin(const MemoryAvailability& memory);

// What the decision weighs, in bytes.
struct AdmissionFigures {
  uint64_t runningEstimates = 0;  // the estimates of the jobs running now
  uint64_t runningHeld = 0;       // what those jobs hold already (counted in the memory in use), each at most
                                  // its estimate
  uint64_t estimate = 0;          // the job that asks
  uint64_t ownHeld = 0;           // memory its worker keeps from earlier jobs and will use again, at most the
                                  // estimate
  // What the process holds above its idle size now: the held figures count up to it only, for a block's
  // pages take memory only once written (UINT64_MAX: not known).
  uint64_t residentAboveIdle = UINT64_MAX;
};

// Whether a job fits beside the running ones: their estimates, its own and the margin within the memory
// available now plus what the running jobs and its worker already hold (the reading counts that as used, as
// far as the process's resident size has grown by it).
// Memory that cannot be read admits.
bool JobFitsInMemory(const MemoryAvailability& memory, const AdmissionFigures& figures);

class JobMemoryAdmission {
 public:
  using MemorySource = std::function<MemoryAvailability()>;

  explicit JobMemoryAdmission(MemorySource source = ReadMemoryAvailability);

  JobMemoryAdmission(const JobMemoryAdmission&) = delete;
  JobMemoryAdmission& operator=(const JobMemoryAdmission&) = delete;

  struct Request {
    uint64_t estimate = 0;
    // Start only when no other job runs, and let none start beside it; such a request goes before the
    // others that wait.
    bool alone = false;
    // The memory the job's worker holds now and will use for this job (its pool); empty: none.
    std::function<uint64_t()> heldBytes;
    // Tested while waiting: false gives up (the job was cancelled). Empty: always wanted.
    std::function<bool()> stillWanted;
    // Called once, on the waiting thread, when the job first has to wait.
    std::function<void()> onFirstWait;
  };

  // Blocks until the job may start and returns its ticket (never 0), or returns 0 when stillWanted turned
  // false first. Waiting jobs look again whenever a job ends and every few tenths of a second (memory that
  // other processes give back). *crowded (when given) tells whether memory was short: the job had to wait,
  // or it starts only because nothing else runs although its estimate does not fit what is free.
  uint64_t admit(const Request& request, bool* crowded = nullptr);
  // The job of the ticket has ended (0 is ignored).
  void release(uint64_t ticket);
  // Whether another job ran beside this one at any time since it was admitted.
  bool ranBesideOthers(uint64_t ticket) const;
  // Makes the waiting jobs look again now (after a cancel).
  void wake();
  // Where the memory figures come from from now on.
  void setMemorySource(MemorySource source);
  // Called (on a waiting thread, without the admission's lock) when a job has to wait: lets workers that
  // run nothing give back the memory they keep for their next job.
  void setIdleMemoryRelease(std::function<void()> release);
  // Calls the release set above (on the calling thread): for a job admitted to run alone, which the memory
  // that the other workers keep would otherwise crowd.
  void releaseIdleMemory();
  // Jobs admitted and not yet released.
  size_t runningJobs() const;
  // All the room a job has with nothing else running: the memory available now plus what its worker holds for
  // it (as admission counts that); 0 when the memory cannot be read. For a job admitted although its
  // estimate does not fit, to say so.
  uint64_t roomAlone(const Request& request);

 private:
  struct Running {
    uint64_t estimate = 0;
    std::function<uint64_t()> heldBytes;
    bool besideOthers = false;
  };

  // With the lock held. *tight: memory was short, though the job may start (nothing else runs).
  bool Fits(const Request& request, bool* tight);
  AdmissionFigures Figures(const Request& request, const MemoryAvailability& memory) const;

  MemorySource mSource;
  std::function<void()> mIdleMemoryRelease;
  mutable std::mutex mMutex;
  std::condition_variable mChanged;
  std::map<uint64_t, Running> mRunning;
  uint64_t mNextTicket = 0;
  uint64_t mExclusive = 0;   // the ticket of a job running alone
  int mAloneWaiting = 0;     // requests to run alone that wait
  uint64_t mWakeups = 0;     // counts wake() calls, so that a wait ends on one
  uint64_t mIdleResident = 0;  // the process's smallest resident size seen with no job running, 0: none yet
};
