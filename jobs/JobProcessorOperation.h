// The worker that converts queued images: a long-lived operation that takes one job after another from the
// job queue and runs it through the stages, reporting progress and log lines to the main thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include <wx/string.h>

#include "jobs/JobStages.h"
#include "platform/AlignedAlloc.h"
#include "platform/OperationQueue.h"

class JobQueue;
struct RawImageContext;
struct TalvorenProcessingJob;

inline constexpr const char* kPowerAssertionName = "Talvoren Q-Nexalith processing images.";

// Result codes that the pipeline reports with lines of their own.
inline constexpr int kStatusMemoryError = -1;
inline constexpr int kStatusUnsupportedFormat = -1030;
inline constexpr int kStatusExceptionCaught = -8899;
// The save stage's status for an output that cannot be created; also a job whose folder failed planning.
inline constexpr int kStatusCannotCreateOutput = -1095;

// The ISO speed above which the noise reduction and sharpening steps may be skipped altogether.
inline constexpr uint32_t kFastPathIsoAbove = 12799;

class JobProcessorOperation : public Operation {
 public:
  // The worker does not own the queue, which must outlive it.
  explicit JobProcessorOperation(JobQueue* jobQueue, JobStageFunctions stages = DefaultJobStageFunctions());
  ~JobProcessorOperation() override;

  void setThreadNumber(int32_t number) { mThreadNumber = number; }
  int32_t threadNumber() const { return mThreadNumber; }

  // Ends the current job at its next step; the worker goes on with the next job.
  void cancelCurrentJob();
  // Marks the operation cancelled (its loop ends) and cancels the current job.
  void cancel() override;

  void main() override;

  // From any thread: when this worker runs no admitted job, gives the memory it keeps for its next job back
  // to the system (another job waits for memory).
  void releaseIdleMemory();

  // From any thread: post a status notification / a log line with this worker as the sender.
  void postStatusUpdateEvent();
  void postLogEvent(const std::string& utf8Text, int32_t type);

 private:
  struct JobRun;

  void RunJob(JobRun& run);
  // Waits until the job may start by memory (alone: only when no other job runs); false when it was
  // cancelled while it waited.
  bool Admit(JobRun& run, uint64_t estimate, bool alone);
  void ReleaseAdmission(JobRun& run);
  // The steps once, with a memory exception turned into a failure that may be retried.
  int RunAttempt(JobRun& run);

  // The steps of a job, in their order. Each is reached only while the job may continue and counts its tasks;
  // a cancel leaves with 0, a failed step with its status.
  struct Step;
  int RunSteps(JobRun& run);
  // The status to leave with, or none when every step went through.
  std::optional<int> RunStepList(JobRun& run, std::span<const Step> steps);
  // Noise reduction and sharpening off at a high ISO speed: the bit depth is all there is to do.
  static bool TakesFastPath(const JobRun& run);
  int Loading(JobRun& run);
  int RawProcessing(JobRun& run);
  int LensCorrection(JobRun& run);
  int BitDepthConversion(JobRun& run);  // the fast path's one step
  int FloatPlanes(JobRun& run);
  int LumaChroma(JobRun& run);
  int LuminanceNoiseStage1(JobRun& run);
  int ColorNoiseReduction(JobRun& run);
  int Sharpening(JobRun& run);
  int LuminanceNoiseStage2(JobRun& run);
  int BackToRgb(JobRun& run);
  int Saving(JobRun& run);
  bool MayContinue() const { return mContinueJob.load(); }
  void CountTasks(JobRun& run, int n);
  void PostLine(const wxString& line, int32_t type);

  std::atomic<bool> mContinueJob{true};
  // Whether the current job holds an admission (its pool is in use then).
  std::atomic<bool> mHoldsAdmission{false};
  int32_t mThreadNumber = 0;
  JobQueue* mJobQueue;
  JobStageFunctions mStages;
  // The large blocks of this worker's jobs (planes and images), kept from one stage and one job to the next.
  BlockPool* mBlockPool;
};

// Replaces the date and time placeholders of an output path from the context's date texts (EXIF form
// "YYYY:MM:DD HH:MM:SS", local time): "Shot Date"/"Shot Time" from the digitized date,
// "Modification Date"/"Modification Time" from the modification date, "Creation Date"/"Creation Time" from
// the original date. A pair whose date text does not parse stays as it is.
wxString ResolveDatePlaceholders(const wxString& path, const RawImageContext& context,
                                 const wxString& dateFormat);
