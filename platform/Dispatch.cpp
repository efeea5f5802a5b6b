// Dispatch queues and semaphores on std::thread, mutexes and condition variables.
#include "platform/Dispatch.h"

#include <algorithm>
#include <exception>
#include <stdexcept>
#include <system_error>

#include "platform/ThreadStart.h"

DispatchQueue::DispatchQueue(std::string label) : mLabel(std::move(label)) {
  if (const int error = StartThread(&mThread, [this] { Run(); }); error != 0) {
    throw std::system_error(error, std::generic_category(), "no thread for the queue " + mLabel);
  }
}

DispatchQueue::~DispatchQueue() {
  {
    std::lock_guard<std::mutex> lock(mMutex);
    // Set under the lock so that Run cannot test its predicate, miss the flag and then sleep
    // through the notify below.
    mStopping = true;
  }
  mWake.notify_all();
  // Run leaves only once the deque is empty, so the join returns after every block queued before
  // destruction has run.
  if (mThread.joinable()) mThread.join();
}

bool DispatchQueue::isCurrent() const { return std::this_thread::get_id() == mThread.get_id(); }

void DispatchQueue::Run() {
  for (;;) {
    DispatchBlock block;
    {
      std::unique_lock<std::mutex> lock(mMutex);
      mWake.wait(lock, [this] { return mStopping || !mBlocks.empty(); });
      if (mBlocks.empty()) return;  // stopping, and nothing is left to run
      // The block is moved out and run after the lock is released, so a block may itself call
      // async on this queue.
      block = std::move(mBlocks.front());
      mBlocks.pop_front();
    }
    // An asynchronous block has nobody to report to; what it throws must not end the queue.
    try {
      block();
    } catch (...) {
    }
  }
}

void DispatchQueue::async(DispatchBlock block) {
  {
    std::lock_guard<std::mutex> lock(mMutex);
    mBlocks.push_back(std::move(block));
  }
  mWake.notify_one();
}

void DispatchQueue::sync(const DispatchBlock& block) {
  // Waiting here would hang: the new block sits behind the one now running on this very thread.
  if (isCurrent()) throw std::logic_error("DispatchQueue::sync called from its own queue: " + mLabel);
  std::mutex doneMutex;
  std::condition_variable doneSignal;
  bool done = false;
  std::exception_ptr failure;
  // The block captures these locals by reference; they outlive it because sync returns only after
  // it sets `done` and lets go of doneMutex.
  async([&] {
    try {
      block();
    } catch (...) {
      failure = std::current_exception();
    }
    // Notify under the lock: the waiter owns doneSignal and may destroy it as soon as it sees `done`.
    std::lock_guard<std::mutex> lock(doneMutex);
    done = true;
    doneSignal.notify_one();
  });
  std::unique_lock<std::mutex> lock(doneMutex);
  doneSignal.wait(lock, [&] { return done; });
  // `failure` is read after the wait on doneMutex, so the worker's write to it is visible here.
  if (failure) std::rethrow_exception(failure);
}

DispatchSemaphore::DispatchSemaphore(int64_t initialCount) : mCount(initialCount) {}

void DispatchSemaphore::signal() {
  {
    std::lock_guard<std::mutex> lock(mMutex);
    ++mCount;
  }
  mAvailable.notify_one();
}

void DispatchSemaphore::wait() {
  std::unique_lock<std::mutex> lock(mMutex);
  // The predicate absorbs spurious wake-ups and keeps the count from going below zero.
  mAvailable.wait(lock, [this] { return mCount > 0; });
  --mCount;
}

bool DispatchSemaphore::waitFor(std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(mMutex);
  // At the timeout wait_for still checks the predicate once more, so a signal right at the
  // deadline is taken.
  if (!mAvailable.wait_for(lock, timeout, [this] { return mCount > 0; })) return false;
  --mCount;
  return true;
}

int64_t DispatchSemaphore::count() const {
  std::lock_guard<std::mutex> lock(mMutex);
  return mCount;
}

void DispatchMainQueue::async(DispatchBlock block) {
  std::function<void()> wakeUp;
  {
    std::lock_guard<std::mutex> lock(mMutex);
    mBlocks.push_back(std::move(block));
    // The handler is copied under the lock and called outside it, so it may call async or
    // setWakeUpHandler itself.
    wakeUp = mWakeUp;
  }
  // notify_all, since both waitAndDrain and runUntil may be waiting.
  mArrived.notify_all();
  if (wakeUp) wakeUp();
}

size_t DispatchMainQueue::drain() {
  size_t ran = 0;
  for (;;) {
    DispatchBlock block;
    {
      std::lock_guard<std::mutex> lock(mMutex);
      // One block per lock: blocks added while draining are run too, and a block that keeps
      // resubmitting itself keeps drain from returning.
      if (mBlocks.empty()) return ran;
      block = std::move(mBlocks.front());
      mBlocks.pop_front();
    }
    try {
      block();
    } catch (...) {
    }
    ++ran;
  }
}

size_t DispatchMainQueue::waitAndDrain(std::chrono::milliseconds timeout) {
  {
    std::unique_lock<std::mutex> lock(mMutex);
    mArrived.wait_for(lock, timeout, [this] { return !mBlocks.empty(); });
  }
  // Drains whether the wait ended on a block or on the timeout.
  return drain();
}

bool DispatchMainQueue::runUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    drain();
    if (done()) return true;
    std::unique_lock<std::mutex> lock(mMutex);
    if (mBlocks.empty()) {
      // Wake up now and then even without blocks: `done` may depend on other threads.
      auto wakeAt = std::min(deadline, std::chrono::steady_clock::now() + std::chrono::milliseconds(5));
      mArrived.wait_until(lock, wakeAt, [this] { return !mBlocks.empty(); });
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      // drain takes mMutex itself, and std::mutex is not recursive.
      lock.unlock();
      drain();
      return done();
    }
  }
}

size_t DispatchMainQueue::pendingCount() const {
  std::lock_guard<std::mutex> lock(mMutex);
  return mBlocks.size();
}

void DispatchMainQueue::setWakeUpHandler(std::function<void()> handler) {
  std::lock_guard<std::mutex> lock(mMutex);
  mWakeUp = std::move(handler);
}

DispatchMainQueue& DispatchGetMainQueue() {
  // A function-local static: built on the first call.
  static DispatchMainQueue queue;
  return queue;
}
