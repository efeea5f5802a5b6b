/*
 * Exercises the three dispatch primitives through their public calls only. A serial DispatchQueue
 * runs async blocks one at a time, and its sync and syncResult wait for earlier blocks and pass
 * exceptions back. A DispatchSemaphore counts signals and wakes one waiter per signal. A
 * DispatchMainQueue runs nothing until a thread calls drain or runUntil, and then runs the blocks
 * on that thread. Shared test state is touched only inside queue blocks or through atomics, so
 * each check leans on the same ordering it verifies.
 */
#include "platform/Dispatch.h"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;

TEST(DispatchQueue, BlocksRunOneAtATimeInSubmissionOrder) {
  DispatchQueue queue("test.serial");
  // A plain vector with no lock, which stays consistent only because the queue never runs two
  // blocks at once.
  std::vector<int> order;  // touched only inside the queue
  std::atomic<int> inside{0};
  std::atomic<bool> overlapped{false};
  std::vector<std::thread> submitters;
  // Each submitter's blocks keep their order; all blocks are serial.
  for (int t = 0; t < 4; ++t) {
    submitters.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i) {
        queue.async([&, t, i] {
          // inside counts the blocks running right now, so a nonzero value on entry means two
          // blocks overlapped.
          if (inside.fetch_add(1) != 0) overlapped = true;
          order.push_back(t * 1000 + i);
          inside.fetch_sub(1);
        });
      }
    });
  }
  for (auto& s : submitters) s.join();
  // syncResult queues behind all 800 async blocks, so the size is read only after every one of
  // them has run.
  size_t count = queue.syncResult([&] { return order.size(); });
  EXPECT_EQ(count, 800u);
  EXPECT_FALSE(overlapped);
  std::vector<int> last(4, -1);
  queue.sync([&] {
    for (int v : order) {
      // Each value packs submitter t and index i as t*1000+i, so 2015 is submitter 2's block 15;
      // indices stay below 1000, which keeps the split unambiguous.
      int t = v / 1000, i = v % 1000;
      EXPECT_GT(i, last[t]);
      last[t] = i;
    }
  });
}

TEST(DispatchQueue, SyncWaitsForEarlierAsyncBlocksAndRethrows) {
  DispatchQueue queue("test.sync");
  int value = 0;
  queue.async([&] {
    std::this_thread::sleep_for(20ms);
    value = 1;
  });
  // The sleeping async block was queued first, so the sync read sees value already set to 1.
  EXPECT_EQ(queue.syncResult([&] { return value; }), 1);
  EXPECT_THROW(queue.sync([] { throw std::runtime_error("x"); }), std::runtime_error);
  // The queue still works after a block threw.
  EXPECT_EQ(queue.syncResult([] { return 7; }), 7);
}

TEST(DispatchQueue, SyncFromItsOwnQueueIsRefusedInsteadOfDeadlocking) {
  DispatchQueue queue("test.reentrant");
  bool refused = false;
  // A nested sync on the same queue would wait for the very block that is waiting on it, so the
  // queue throws logic_error instead.
  queue.sync([&] {
    try {
      queue.sync([] {});
    } catch (const std::logic_error&) {
      refused = true;
    }
  });
  EXPECT_TRUE(refused);
}

TEST(DispatchQueue, DestructorRunsPendingBlocks) {
  std::atomic<int> ran{0};
  {
    DispatchQueue queue("test.drain");
    for (int i = 0; i < 50; ++i) queue.async([&] { ran.fetch_add(1); });
  }
  EXPECT_EQ(ran.load(), 50);
}

TEST(DispatchSemaphore, CountsSignalsAndWakesOneWaiterPerSignal) {
  DispatchSemaphore sema(0);
  EXPECT_FALSE(sema.waitFor(10ms));
  sema.signal();
  sema.signal();
  EXPECT_EQ(sema.count(), 2);
  EXPECT_TRUE(sema.waitFor(0ms));
  sema.wait();
  EXPECT_EQ(sema.count(), 0);

  std::atomic<int> woken{0};
  std::vector<std::thread> waiters;
  for (int i = 0; i < 3; ++i) {
    waiters.emplace_back([&] {
      sema.wait();
      woken.fetch_add(1);
    });
  }
  sema.signal();
  // Poll for up to about 200 ms for the first wake-up, then wait 20 ms more, so that a second
  // wake-up from the one signal would be seen.
  for (int i = 0; i < 200 && woken.load() < 1; ++i) std::this_thread::sleep_for(1ms);
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(woken.load(), 1);
  sema.signal();
  sema.signal();
  for (auto& w : waiters) w.join();
  EXPECT_EQ(woken.load(), 3);
}

TEST(DispatchMainQueue, BlocksRunOnTheDrainingThreadInOrder) {
  DispatchMainQueue mainQueue;
  std::vector<int> order;
  std::thread::id ranOn;
  std::thread poster([&] {
    for (int i = 0; i < 10; ++i) {
      mainQueue.async([&, i] {
        order.push_back(i);
        ranOn = std::this_thread::get_id();
      });
    }
  });
  poster.join();
  // Posting from another thread only queues the blocks; none of them runs until drain is called on
  // this thread.
  EXPECT_EQ(mainQueue.pendingCount(), 10u);
  EXPECT_EQ(mainQueue.drain(), 10u);
  EXPECT_EQ(ranOn, std::this_thread::get_id());
  std::vector<int> expected{0, 1, 2, 3, 4, 5, 6, 7, 8, 9};
  EXPECT_EQ(order, expected);
  // A block that submits another: drain runs both.
  mainQueue.async([&] { mainQueue.async([&] { order.push_back(99); }); });
  // The count of 2 shows that drain also runs a block that was added while it was draining.
  EXPECT_EQ(mainQueue.drain(), 2u);
  EXPECT_EQ(order.back(), 99);
}

TEST(DispatchMainQueue, RunUntilWaitsForWorkFromOtherThreadsAndWakeUpHandlerIsCalled) {
  DispatchMainQueue mainQueue;
  std::atomic<int> wakeUps{0};
  mainQueue.setWakeUpHandler([&] { wakeUps.fetch_add(1); });
  int received = 0;
  std::thread poster([&] {
    for (int i = 0; i < 5; ++i) {
      std::this_thread::sleep_for(2ms);
      mainQueue.async([&] { ++received; });
    }
  });
  EXPECT_TRUE(mainQueue.runUntil([&] { return received == 5; }, 5s));
  poster.join();
  // Each of the five posts from the other thread calls the wake-up handler once.
  EXPECT_EQ(wakeUps.load(), 5);
  // With no work and a predicate that is never met, runUntil gives up after the timeout and
  // returns false.
  EXPECT_FALSE(mainQueue.runUntil([] { return false; }, 10ms));
}

}  // namespace
