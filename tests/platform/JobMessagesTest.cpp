// Per-thread message captures: each thread's messages reach only the capture it installed.
#include "platform/JobMessages.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <thread>
#include <vector>

namespace {

TEST(JobMessages, ACaptureCollectsWhatItsThreadReportsInOrder) {
  // Reported while no capture is installed on this thread, so the capture made on the next line
  // never sees it.
  ReportJobMessage("dropped: nobody listens");
  JobMessageCapture capture;
  ReportJobMessage("first");
  // The newline becomes a space, so this arrives as "second line".
  ReportJobMessage("second\nline");  // one line each
  // After that newline change it matches the message before it, so the expected list holds "second
  // line" only once.
  ReportJobMessage("second line");   // the same message again is kept once
  // An empty message adds nothing to the expected list.
  ReportJobMessage("");
  EXPECT_EQ(capture.Take(), (std::vector<std::string>{"first", "second line"}));
  // Take hands back what was collected and leaves the capture empty.
  EXPECT_TRUE(capture.empty());
}

TEST(JobMessages, TheInnermostCaptureCollectsAndTheOuterOneResumesAfterIt) {
  JobMessageCapture outer;
  ReportJobMessage("outer 1");
  {
    JobMessageCapture inner;
    ReportJobMessage("inner");
    EXPECT_EQ(inner.Take(), std::vector<std::string>{"inner"});
  }
  ReportJobMessage("outer 2");
  EXPECT_EQ(outer.Take(), (std::vector<std::string>{"outer 1", "outer 2"}));
}

TEST(JobMessages, AFloodIsCutShortWithACount) {
  JobMessageCapture capture;
  for (int i = 0; i < 1000; ++i) ReportJobMessage("message " + std::to_string(i));
  const std::vector<std::string> taken = capture.Take();
  // Of 1000 reports, 32 are kept ("message 0" to "message 31") and one closing line counts the
  // rest: 1000 - 32 = 968.
  ASSERT_EQ(taken.size(), 33u);
  EXPECT_EQ(taken.front(), "message 0");
  EXPECT_EQ(taken.back(), "968 more messages left out");
}

// Many threads reporting at once: every thread gets all of its own messages and none of the others'.
TEST(JobMessages, ThreadsNeverSeeEachOthersMessages) {
  constexpr int kThreads = 8;
  constexpr int kRounds = 2000;
  std::vector<int> own(kThreads, 0), foreign(kThreads, 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // Each lambda writes only slot t of own and foreign, so the shared counters need no lock.
    threads.emplace_back([t, &own, &foreign] {
      for (int round = 0; round < kRounds; ++round) {
        JobMessageCapture capture;
        ReportJobMessage("thread " + std::to_string(t));
        // Every message taken counts as own if it is this thread's text, else as foreign; with a
        // fresh capture each round, exactly one own message per round is expected.
        for (const std::string& m : capture.Take()) (m == "thread " + std::to_string(t) ? own : foreign)[t]++;
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  for (int t = 0; t < kThreads; ++t) {
    EXPECT_EQ(own[t], kRounds) << t;
    EXPECT_EQ(foreign[t], 0) << t;
  }
}

TEST(JobMessages, SystemErrorTextsContinueASentence) {
  // Lower case with no closing period, so each text can end a longer sentence.
  EXPECT_EQ(SystemErrorText(ENOSPC), "no space left on device");
  EXPECT_EQ(SystemErrorText(EROFS), "read-only file system");
  EXPECT_EQ(SystemErrorText(EACCES), "permission denied");
}

}  // namespace
