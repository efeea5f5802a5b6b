// The queue of pending conversion jobs, its four progress counters and the sequence number of output names.
// All of that state is touched only inside one serial queue (the job-data queue); a counting semaphore
// tells the workers how many jobs wait. The application owns one JobQueue for its lifetime.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>

#include "jobs/JobMemoryAdmission.h"
#include "jobs/JobNotifications.h"
#include "jobs/JobStages.h"
#include "platform/Dispatch.h"
#include "platform/OperationQueue.h"

struct TalvorenProcessingJob;

// The reverse-domain identifier of the application; the job-data queue's label is this plus ".JobQueue".
inline constexpr const char* kApplicationIdentifier = "org.talvoren.Talvoren";
// The user-defaults key under which the next sequence number is kept.
inline constexpr const char* kSequenceStartDefaultsKey = "fileNameOptions_sequenceStart";
// Progress tasks of one job.
inline constexpr uint64_t kTasksPerJob = 12;

class JobQueue {
 public:
  explicit JobQueue(JobNotificationTarget notifications = DefaultJobNotificationTarget());
  // Stops the workers (as stopProcessing does) and destroys the jobs still queued.
  ~JobQueue();

  JobQueue(const JobQueue&) = delete;
  JobQueue& operator=(const JobQueue&) = delete;

  // Main thread. Takes ownership of the job: counts it (1 job, 12 tasks), appends it, posts a status
  // notification and wakes one worker.
  void addJobToProcessingQueue(TalvorenProcessingJob* job);
  // Worker. Waits for a job or a wake-up; returns the front job (now owned by the caller) or null when the
  // queue is empty.
  TalvorenProcessingJob* removeJobFromProcessingQueue();
  // Worker, without waiting: n more tasks done.
  void updateProcessingJobTaskStatus(int32_t n);
  // Worker, without waiting: one more job done; the counters return to zero when the batch is complete.
  void updateProcessingJobStatus();
  // Percent of the batch's tasks done (0 to 100), jobs done and jobs of the batch.
  void getProcessingStats(int32_t* percent, int32_t* completed, int32_t* total);
  uint64_t totalProcessingJobs();
  // Every job ever added, for a front end's closing summary (the batch counters return to zero).
  uint64_t jobsQueued() const { return mJobsQueued.load(); }

  // Main thread: the interface half (stopProcessingUI), then empties the queue and zeroes the counters,
  // then tells every worker to drop its current job at its next step.
  void cancelProcessing();
  // The interface half of cancelling alone: calls the handler set below.
  void stopProcessingUI();
  // Main thread: empties the queue, zeroes the counters, cancels every worker, wakes those that wait and
  // returns when all of them have ended.
  void stopProcessing();
  void setStopProcessingUIHandler(std::function<void()> handler) { mStopProcessingUIHandler = std::move(handler); }

  // Output naming's sequence numbers. The store handler keeps the next value in the user defaults under
  // "fileNameOptions_sequenceStart"; the take handler, when set, takes a number from there (the stored value,
  // advanced by the increment in the same step) so that processes sharing the settings never take one number
  // twice. Both run inside the job-data queue. Past 2147483647 the number starts again at 0 (AdvancedCounter),
  // with a log line.
  void loadSequenceSettings(int32_t start, int32_t increment);
  int32_t getSequenceStartAndIncrement();
  int32_t sequenceStart();
  void setSequenceStart(int32_t value);
  void setSequenceStartStoreHandler(std::function<void(int32_t)> handler);
  void setSequenceTakeHandler(std::function<int32_t(int32_t increment)> handler);

  // Starts up to `count` workers numbered from 1 on the operation queue, each running the given stages. A
  // worker whose thread cannot be started (the process at its limit on threads) ends the starting: the jobs
  // run on the workers that did start. Returns how many started, and the error of the start that failed.
  struct WorkerStart {
    int started = 0;
    int error = 0;
  };
  WorkerStart startJobProcessors(int count, const JobStageFunctions& stages = DefaultJobStageFunctions());

  // The admission of the workers' jobs by memory (it reads the process's memory from the system unless
  // given another source).
  JobMemoryAdmission& memoryAdmission() { return mMemoryAdmission; }

  // Posts "JobProcessorStatusNotification" with this queue as the sender.
  void postStatusUpdateEvent();

  const JobNotificationTarget& notificationTarget() const { return mNotifications; }
  DispatchQueue& jobDataQueue() { return mJobDataLockQueue; }
  OperationQueue& jobProcessorQueue() { return mJobProcessorQueue; }

 private:
  // Inside the job-data queue: destroys every queued job and zeroes the four counters.
  void EmptyQueueAndZeroCounters();

  JobNotificationTarget mNotifications;
  std::function<void()> mStopProcessingUIHandler;

  // Touched only inside mJobDataLockQueue.
  std::deque<TalvorenProcessingJob*> mProcessingQueue;
  uint64_t mTotalJobs = 0;
  uint64_t mJobsCompleted = 0;
  uint64_t mTotalTasks = 0;
  uint64_t mTasksCompleted = 0;
  int32_t mSequenceStart = 1;
  int32_t mSequenceIncrement = 1;
  std::function<void(int32_t)> mSequenceStartStore;
  std::function<int32_t(int32_t)> mSequenceTake;
  std::atomic<uint64_t> mJobsQueued{0};
  JobMemoryAdmission mMemoryAdmission;

  DispatchSemaphore mJobQueueSema{0};
  DispatchQueue mJobDataLockQueue{std::string(kApplicationIdentifier) + ".JobQueue"};
  // Last, so that it is destroyed first: the workers use everything above.
  OperationQueue mJobProcessorQueue;
};
