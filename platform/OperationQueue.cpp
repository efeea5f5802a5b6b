// The operation queue: one thread per operation, joined when it has finished.
#include "platform/OperationQueue.h"

#include <utility>

#include "platform/ThreadStart.h"

void Operation::cancel() { mCancelled.store(true); }

OperationQueue::~OperationQueue() { waitUntilAllOperationsAreFinished(); }

int OperationQueue::addOperation(std::shared_ptr<Operation> operation) {
  if (!operation) return 0;
  std::unique_lock<std::mutex> lock(mMutex);
  JoinFinished(lock);
  mRunning.push_back(Entry{operation, std::thread()});
  Entry& entry = mRunning.back();
  Operation* raw = operation.get();
  // The thread starts only after the entry is in the list (we still hold the lock), so `Finished` always
  // finds it.
  const int error = StartThread(&entry.thread, [this, raw] {
    try {
      raw->main();
    } catch (...) {
      // An operation that throws ends like one that returns.
    }
    Finished(raw);
  });
  // Nothing else has seen the entry: the lock is still held.
  if (error != 0) mRunning.pop_back();
  return error;
}

void OperationQueue::Finished(Operation* operation) {
  std::shared_ptr<Operation> keep;  // released outside the lock
  {
    std::lock_guard<std::mutex> lock(mMutex);
    for (auto it = mRunning.begin(); it != mRunning.end(); ++it) {
      if (it->operation.get() == operation) {
        operation->mFinished.store(true);
        keep = std::move(it->operation);
        mFinishedThreads.push_back(std::move(it->thread));
        mRunning.erase(it);
        break;
      }
    }
  }
  mChanged.notify_all();
}

void OperationQueue::JoinFinished(std::unique_lock<std::mutex>& lock) {
  std::vector<std::thread> threads;
  threads.swap(mFinishedThreads);
  if (threads.empty()) return;
  lock.unlock();
  for (std::thread& t : threads) {
    if (t.joinable()) t.join();
  }
  lock.lock();
}

std::vector<std::shared_ptr<Operation>> OperationQueue::operations() const {
  std::lock_guard<std::mutex> lock(mMutex);
  std::vector<std::shared_ptr<Operation>> result;
  result.reserve(mRunning.size());
  for (const Entry& entry : mRunning) result.push_back(entry.operation);
  return result;
}

size_t OperationQueue::operationCount() const {
  std::lock_guard<std::mutex> lock(mMutex);
  return mRunning.size();
}

void OperationQueue::cancelAllOperations() {
  for (const std::shared_ptr<Operation>& operation : operations()) operation->cancel();
}

void OperationQueue::waitUntilAllOperationsAreFinished() {
  std::unique_lock<std::mutex> lock(mMutex);
  mChanged.wait(lock, [this] { return mRunning.empty(); });
  JoinFinished(lock);
}
