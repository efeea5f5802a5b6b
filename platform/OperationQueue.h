// Operations and the operation queue: each operation added to a queue runs its `main` on a thread of its own
// until it returns; cancelling only marks the operation, which its `main` tests.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <list>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

class Operation : public std::enable_shared_from_this<Operation> {
 public:
  Operation() = default;
  virtual ~Operation() = default;

  Operation(const Operation&) = delete;
  Operation& operator=(const Operation&) = delete;

  // The work of the operation; runs once, on the thread the queue gives it.
  virtual void main() = 0;

  // Marks the operation cancelled; a running `main` sees it through `isCancelled`. Overrides call this one.
  virtual void cancel();
  bool isCancelled() const { return mCancelled.load(); }
  bool isFinished() const { return mFinished.load(); }

 private:
  friend class OperationQueue;
  std::atomic<bool> mCancelled{false};
  std::atomic<bool> mFinished{false};
};

class OperationQueue {
 public:
  OperationQueue() = default;
  // Waits for every operation to finish: cancel them first when they run an endless loop.
  ~OperationQueue();

  OperationQueue(const OperationQueue&) = delete;
  OperationQueue& operator=(const OperationQueue&) = delete;

  // Starts the operation's `main` on a new thread. The queue keeps the operation alive until it finished.
  // Returns 0, or the error number of a thread that could not be started (StartThread): the operation is then
  // not in the queue and never runs.
  int addOperation(std::shared_ptr<Operation> operation);

  // The operations that have not finished yet, in the order they were added.
  std::vector<std::shared_ptr<Operation>> operations() const;
  size_t operationCount() const;

  // Sends `cancel` to every operation that has not finished.
  void cancelAllOperations();
  // Blocks until every operation added so far has finished.
  void waitUntilAllOperationsAreFinished();

 private:
  struct Entry {
    std::shared_ptr<Operation> operation;
    std::thread thread;
  };

  void Finished(Operation* operation);
  void JoinFinished(std::unique_lock<std::mutex>& lock);

  mutable std::mutex mMutex;
  std::condition_variable mChanged;
  std::list<Entry> mRunning;
  std::vector<std::thread> mFinishedThreads;  // threads whose operation ended, to be joined
};
