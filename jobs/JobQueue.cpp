// The job queue and its counters, kept inside the serial job-data queue.
#include "jobs/JobQueue.h"

#include <malloc.h>

#include <cmath>
#include <memory>

#include "jobs/JobProcessorOperation.h"
#include "jobs/ProcessingJob.h"
#include "jobs/UserDefaults.h"
#include "platform/PowerAssertion.h"
#include "xmp/XmpToolkit.h"

JobQueue::JobQueue(JobNotificationTarget notifications) : mNotifications(notifications) {
  // A job that has to wait for memory first takes back what the workers without a job keep for their next
  // one, and what the C library keeps of freed buffers.
  mMemoryAdmission.setIdleMemoryRelease([this] {
    for (const std::shared_ptr<Operation>& operation : mJobProcessorQueue.operations()) {
      if (auto worker = std::dynamic_pointer_cast<JobProcessorOperation>(operation)) worker->releaseIdleMemory();
    }
    malloc_trim(0);
  });
}

JobQueue::~JobQueue() { stopProcessing(); }

void JobQueue::addJobToProcessingQueue(TalvorenProcessingJob* job) {
  if (job == nullptr) return;
  mJobDataLockQueue.sync([&] {
    mTotalJobs += 1;
    mTotalTasks += kTasksPerJob;
    mProcessingQueue.push_back(job);
  });
  mJobsQueued.fetch_add(1);
  postStatusUpdateEvent();
  mJobQueueSema.signal();
}

TalvorenProcessingJob* JobQueue::removeJobFromProcessingQueue() {
  // Wait outside the job-data queue, so that a waiting worker never holds it.
  mJobQueueSema.wait();
  return mJobDataLockQueue.syncResult([&]() -> TalvorenProcessingJob* {
    if (mProcessingQueue.empty()) return nullptr;
    TalvorenProcessingJob* job = mProcessingQueue.front();
    mProcessingQueue.pop_front();
    return job;
  });
}

void JobQueue::updateProcessingJobTaskStatus(int32_t n) {
  mJobDataLockQueue.async([this, n] { mTasksCompleted += static_cast<uint64_t>(static_cast<int64_t>(n)); });
}

void JobQueue::updateProcessingJobStatus() {
  mJobDataLockQueue.async([this] {
    mJobsCompleted += 1;
    if (mJobsCompleted >= mTotalJobs) {
      mJobsCompleted = 0;
      mTotalJobs = 0;
      mTasksCompleted = 0;
      mTotalTasks = 0;
    }
  });
}

void JobQueue::getProcessingStats(int32_t* percent, int32_t* completed, int32_t* total) {
  mJobDataLockQueue.sync([&] {
    // Without tasks (no batch, or a running job of a cancelled batch counting on) there is no share to
    // show: 0 rather than a division by zero.
    double share = 0.0;
    if (mTotalTasks != 0) share = std::round(static_cast<double>(mTasksCompleted) * 100.0 / static_cast<double>(mTotalTasks));
    if (share > 100.0) share = 100.0;
    if (percent) *percent = static_cast<int32_t>(share);
    if (completed) *completed = static_cast<int32_t>(mJobsCompleted);
    if (total) *total = static_cast<int32_t>(mTotalJobs);
  });
}

uint64_t JobQueue::totalProcessingJobs() {
  return mJobDataLockQueue.syncResult([&] { return mTotalJobs; });
}

void JobQueue::EmptyQueueAndZeroCounters() {
  while (!mProcessingQueue.empty()) {
    TalvorenProcessingJob* job = mProcessingQueue.front();
    mProcessingQueue.pop_front();
    delete job;
  }
  mJobsCompleted = 0;
  mTotalJobs = 0;
  mTasksCompleted = 0;
  mTotalTasks = 0;
}

void JobQueue::stopProcessingUI() {
  if (mStopProcessingUIHandler) mStopProcessingUIHandler();
}

void JobQueue::cancelProcessing() {
  stopProcessingUI();
  mJobDataLockQueue.sync([&] { EmptyQueueAndZeroCounters(); });
  for (const std::shared_ptr<Operation>& operation : mJobProcessorQueue.operations()) {
    if (auto worker = std::dynamic_pointer_cast<JobProcessorOperation>(operation)) worker->cancelCurrentJob();
  }
  // Jobs waiting for memory are still queued ones: they go without a line.
  mMemoryAdmission.wake();
}

void JobQueue::stopProcessing() {
  mJobDataLockQueue.sync([&] { EmptyQueueAndZeroCounters(); });
  mJobProcessorQueue.cancelAllOperations();
  mMemoryAdmission.wake();
  size_t workers = mJobProcessorQueue.operationCount();
  for (size_t i = 0; i < workers; ++i) mJobQueueSema.signal();
  mJobProcessorQueue.waitUntilAllOperationsAreFinished();
}

void JobQueue::loadSequenceSettings(int32_t start, int32_t increment) {
  mJobDataLockQueue.sync([&] {
    mSequenceStart = start;
    mSequenceIncrement = increment;
  });
}

int32_t JobQueue::getSequenceStartAndIncrement() {
  return mJobDataLockQueue.syncResult([&] {
    // The stored number is the one in force: another process may have taken numbers since this one last did.
    const int32_t taken = mSequenceTake ? mSequenceTake(mSequenceIncrement) : mSequenceStart;
    mSequenceStart = AdvancedCounter(taken, mSequenceIncrement);
    if (int64_t{taken} + mSequenceIncrement > INT32_MAX) {
      PostJobLogNotification(mNotifications, this, nullptr,
                             LogLineToUtf8(wxString::Format("The sequence number starts again at 0: %d + %d would "
                                                            "pass %d, the largest it can be.\n",
                                                            taken, mSequenceIncrement, INT32_MAX)),
                             kLogMessageProgress);
    }
    if (!mSequenceTake && mSequenceStartStore) mSequenceStartStore(mSequenceStart);
    return taken;
  });
}

int32_t JobQueue::sequenceStart() {
  return mJobDataLockQueue.syncResult([&] { return mSequenceStart; });
}

void JobQueue::setSequenceStart(int32_t value) {
  mJobDataLockQueue.sync([&] {
    mSequenceStart = value;
    if (mSequenceStartStore) mSequenceStartStore(mSequenceStart);
  });
}

void JobQueue::setSequenceStartStoreHandler(std::function<void(int32_t)> handler) {
  mJobDataLockQueue.sync([&] { mSequenceStartStore = std::move(handler); });
}

void JobQueue::setSequenceTakeHandler(std::function<int32_t(int32_t)> handler) {
  mJobDataLockQueue.sync([&] { mSequenceTake = std::move(handler); });
}

JobQueue::WorkerStart JobQueue::startJobProcessors(int count, const JobStageFunctions& stages) {
  // Process-wide set-up that the libraries would otherwise do lazily, and unguarded, in the first workers.
  PowerAssertionPrepareThreads();
  PrepareXmpToolkitForThreads();
  WorkerStart start;
  for (int i = 1; i <= count; ++i) {
    auto worker = std::make_shared<JobProcessorOperation>(this, stages);
    worker->setThreadNumber(i);
    start.error = mJobProcessorQueue.addOperation(worker);
    if (start.error != 0) break;
    ++start.started;
  }
  return start;
}

void JobQueue::postStatusUpdateEvent() { PostJobStatusNotification(mNotifications, this, nullptr); }
