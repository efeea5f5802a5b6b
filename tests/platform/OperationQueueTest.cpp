/*
 * Tests for OperationQueue and DispatchQueue. Looping operations run at the same time until
 * cancelAllOperations sets their flag, and waitUntilAllOperationsAreFinished then drains the
 * queue. An exception thrown from main is contained and the operation still counts as finished.
 * Thread-start failures are injected through ScopedFault: addOperation returns EAGAIN and keeps
 * nothing, and the DispatchQueue constructor throws std::system_error with that code.
 */
#include "platform/OperationQueue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <system_error>
#include <thread>

#include "platform/Dispatch.h"
#include "platform/FaultPoints.h"

namespace {

using namespace std::chrono_literals;

// Loops until cancelled, like a long-lived worker.
class LoopingOperation : public Operation {
 public:
  // Points at a counter the test owns, which outlives the queue's wait.
  explicit LoopingOperation(std::atomic<int>* running) : mRunning(running) {}
  void main() override {
    mRunning->fetch_add(1);
    while (!isCancelled()) std::this_thread::sleep_for(1ms);
    // Decremented only once cancellation is seen, so running reaching 0 shows that every operation
    // has left its loop.
    mRunning->fetch_sub(1);
  }

 private:
  std::atomic<int>* mRunning;
};

class ThrowingOperation : public Operation {
 public:
  void main() override { throw 42; }
};

TEST(OperationQueue, OperationsRunConcurrentlyUntilCancelled) {
  std::atomic<int> running{0};
  OperationQueue queue;
  std::shared_ptr<Operation> first = std::make_shared<LoopingOperation>(&running);
  queue.addOperation(first);
  queue.addOperation(std::make_shared<LoopingOperation>(&running));
  queue.addOperation(std::make_shared<LoopingOperation>(&running));
  // Waits up to about two seconds for all three to be inside main at once, which needs each on its
  // own thread.
  for (int i = 0; i < 2000 && running.load() < 3; ++i) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(running.load(), 3);
  EXPECT_EQ(queue.operationCount(), 3u);
  // operations() lists them in the order they were added.
  EXPECT_EQ(queue.operations().front(), first);
  EXPECT_FALSE(first->isCancelled());

  queue.cancelAllOperations();
  EXPECT_TRUE(first->isCancelled());
  queue.waitUntilAllOperationsAreFinished();
  EXPECT_EQ(running.load(), 0);
  // Finished operations leave the queue.
  EXPECT_EQ(queue.operationCount(), 0u);
  EXPECT_TRUE(first->isFinished());
}

TEST(OperationQueue, AThrowingOperationFinishesAndDoesNotEndTheProcess) {
  OperationQueue queue;
  auto op = std::make_shared<ThrowingOperation>();
  queue.addOperation(op);
  // Returns even though main threw, because the queue still marks the operation finished.
  queue.waitUntilAllOperationsAreFinished();
  EXPECT_TRUE(op->isFinished());
  EXPECT_TRUE(queue.operations().empty());
}

// An operation whose thread cannot be started (the process at its limit on threads) is refused with the error
// and never runs; the queue goes on with the others.
TEST(OperationQueue, AnOperationWithoutAThreadIsRefusedAndNeverRuns) {
  std::atomic<int> running{0};
  OperationQueue queue;
  EXPECT_EQ(queue.addOperation(std::make_shared<LoopingOperation>(&running)), 0);
  auto refused = std::make_shared<LoopingOperation>(&running);
  {
    // The fault holds only inside this block, so later additions start threads normally.
    const ScopedFault fault(FaultPoint::kThreadStart, 0);
    EXPECT_EQ(queue.addOperation(refused), EAGAIN);
  }
  EXPECT_EQ(queue.operationCount(), 1u);
  EXPECT_EQ(queue.addOperation(std::make_shared<LoopingOperation>(&running)), 0);
  for (int i = 0; i < 2000 && running.load() < 2; ++i) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(running.load(), 2);
  queue.cancelAllOperations();
  queue.waitUntilAllOperationsAreFinished();
  EXPECT_FALSE(refused->isFinished());
  // Only this test's pointer remains.
  EXPECT_EQ(refused.use_count(), 1);  // the queue kept nothing of it
}

// A serial queue without its thread cannot exist: its constructor says why.
TEST(DispatchQueueStart, AQueueWhoseThreadCannotStartThrowsTheError) {
  const ScopedFault fault(FaultPoint::kThreadStart, 0);
  try {
    DispatchQueue queue("test.queue");
    // Reached only if the constructor returned despite the fault.
    ADD_FAILURE() << "no exception";
  } catch (const std::system_error& error) {
    // The thread-start error code is carried in the system_error.
    EXPECT_EQ(error.code().value(), EAGAIN);
  }
}

}  // namespace
