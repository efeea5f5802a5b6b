// How the stages of a job learn that the job was cancelled (the window's Cancel, Ctrl-C and the other ending
// signals, quitting), so that a cancel is noticed within a fraction of a second of work instead of at the end
// of the stage. A stage takes no flag of its own: the worker names its job's cancel for its thread while the
// job's stages run (ScopedStageCancel), ParallelFor hands it on to the threads it starts and takes no further
// index once it is cancelled, and the long loops of the stages ask StageCancelled() between their rows, bands
// or tiles, never per pixel. A stage that stops for a cancel returns kStageCancelled, its results incomplete.
// Outside a job (tests, benchmarks) and in the save, which a job's cancel does not stop, nothing cancels.
#pragma once

#include <atomic>
#include <cstdint>

// The status of a stage that stopped because its job was cancelled.
inline constexpr int kStageCancelled = -9910;

// What the stages ask. Cancelled() may be asked from any thread, at any time, and stays true once it is.
class StageCancel {
 public:
  virtual ~StageCancel() = default;
  virtual bool Cancelled() const = 0;
};

// A job's cancel: cancelled once the job's flag (true while the job may go on) is cleared.
class StageCancelFlag final : public StageCancel {
 public:
  explicit StageCancelFlag(const std::atomic<bool>& mayContinue) : mMayContinue(mayContinue) {}
  bool Cancelled() const override { return !mMayContinue.load(std::memory_order_relaxed); }

 private:
  const std::atomic<bool>& mMayContinue;
};

// For tests of the stages: counts the questions and answers true from question number `cancelAt` on (1: the
// first question; 0 or less: never), so that a test can cancel a stage after its first unit of work and see
// how much more it did.
class StageCancelAfter final : public StageCancel {
 public:
  explicit StageCancelAfter(int64_t cancelAt) : mCancelAt(cancelAt) {}
  bool Cancelled() const override {
    const int64_t asked = mAsked.fetch_add(1, std::memory_order_relaxed) + 1;
    return mCancelAt > 0 && asked >= mCancelAt;
  }
  int64_t asked() const { return mAsked.load(std::memory_order_relaxed); }

 private:
  const int64_t mCancelAt;
  mutable std::atomic<int64_t> mAsked{0};
};

// While it lives, the stages run on this thread, and the threads that ParallelFor starts from it, answer to
// `cancel` (null: nothing cancels them). Scopes nest; the one made last on a thread is in force.
class ScopedStageCancel {
 public:
  explicit ScopedStageCancel(const StageCancel* cancel);
  ~ScopedStageCancel();
  ScopedStageCancel(const ScopedStageCancel&) = delete;
  ScopedStageCancel& operator=(const ScopedStageCancel&) = delete;

 private:
  const StageCancel* mPrevious;
};

// The cancel in force on this thread (null: none), for code that starts threads of its own for a stage.
const StageCancel* CurrentStageCancel();

// Whether the job that this thread works for has been cancelled.
bool StageCancelled();

// For row loops: whether the job is cancelled, asked at every 16th row from `first` on (false at the others).
// Sixteen rows of the widest images are a millisecond or so of work, so the question costs nothing.
inline bool StageCancelledAtRow(int64_t row, int64_t first = 0) {
  return (row - first) % 16 == 0 && StageCancelled();
}
