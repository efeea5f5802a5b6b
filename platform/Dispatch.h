// Dispatch queues and semaphores: a serial queue with synchronous and asynchronous submission, a counting
// semaphore, and the main queue that the program's main loop drains.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>

using DispatchBlock = std::function<void()>;

// A serial queue: blocks run one at a time, in the order they were submitted, on the queue's own thread.
// `sync` waits until its block has run (and rethrows what the block threw); `async` returns at once.
// Calling `sync` from a block of the same queue would wait for itself: it is refused with std::logic_error.
class DispatchQueue {
 public:
  // Throws std::system_error with the error number when its thread cannot be started (StartThread).
  explicit DispatchQueue(std::string label);
  // Runs every block still pending, then ends the queue's thread.
  ~DispatchQueue();

  DispatchQueue(const DispatchQueue&) = delete;
  DispatchQueue& operator=(const DispatchQueue&) = delete;

  void async(DispatchBlock block);
  void sync(const DispatchBlock& block);

  // `sync` for a block with a result.
  template <class F>
  auto syncResult(F&& f) -> decltype(f()) {
    using R = decltype(f());
    if constexpr (std::is_void_v<R>) {
      sync([&] { f(); });
    } else {
      R result{};
      sync([&] { result = f(); });
      return result;
    }
  }

  const std::string& label() const { return mLabel; }
  // True while the calling thread is the queue's own thread (inside one of its blocks).
  bool isCurrent() const;

 private:
  void Run();

  std::string mLabel;
  std::mutex mMutex;
  std::condition_variable mWake;
  std::deque<DispatchBlock> mBlocks;
  bool mStopping = false;
  std::thread mThread;
};

// A counting semaphore: `signal` raises the count and wakes one waiter; `wait` lowers it, waiting while it
// is zero.
class DispatchSemaphore {
 public:
  explicit DispatchSemaphore(int64_t initialCount = 0);

  DispatchSemaphore(const DispatchSemaphore&) = delete;
  DispatchSemaphore& operator=(const DispatchSemaphore&) = delete;

  void signal();
  // Waits without a time limit.
  void wait();
  // Waits at most `timeout`; false when the time ran out (the count is then unchanged).
  bool waitFor(std::chrono::milliseconds timeout);

  int64_t count() const;

 private:
  mutable std::mutex mMutex;
  std::condition_variable mAvailable;
  int64_t mCount;
};

// The main queue: blocks submitted from any thread run on the thread that drains the queue (the main loop:
// the console loop, or the window's event loop, which registers a wake-up handler to be told when a block
// arrives). Blocks run in the order they were submitted.
class DispatchMainQueue {
 public:
  DispatchMainQueue() = default;

  DispatchMainQueue(const DispatchMainQueue&) = delete;
  DispatchMainQueue& operator=(const DispatchMainQueue&) = delete;

  void async(DispatchBlock block);

  // Runs every pending block, including those submitted while draining, and returns how many ran.
  size_t drain();
  // Waits up to `timeout` for a block, then drains; returns how many ran.
  size_t waitAndDrain(std::chrono::milliseconds timeout);
  // Drains repeatedly until `done` returns true (tested after each drain and on every wake-up) or the
  // timeout passes; returns the value of `done` at the end.
  bool runUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout);

  size_t pendingCount() const;

  // Called (on the submitting thread) after every `async`, so that an event loop can schedule a drain.
  void setWakeUpHandler(std::function<void()> handler);

 private:
  mutable std::mutex mMutex;
  std::condition_variable mArrived;
  std::deque<DispatchBlock> mBlocks;
  std::function<void()> mWakeUp;
};

// The process's main queue.
DispatchMainQueue& DispatchGetMainQueue();
