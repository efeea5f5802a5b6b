// The receivers of the job notifications, against a recording front end.
#include "jobs/JobStatusPresenter.h"

#include <gtest/gtest.h>

#include "JobTestSupport.h"

namespace {

using jobtest::DefaultOptions;
using jobtest::Gate;
using jobtest::Harness;

// A front end that turns each view call into text in `calls`, `log` or `statusTexts`, in the order
// the presenter makes them, so a test can compare whole call sequences with one EXPECT_EQ.
class RecordingView : public JobProgressView {
 public:
  // A coloured line is stored as its text followed by " @red,green,blue", so the expected strings
  // show both the text and the colour it was given.
  void appendLogText(const wxString& text, const std::optional<LogColour>& colour) override {
    std::string entry = std::string(text.utf8_str());
    if (colour) entry += " @" + std::to_string(colour->red) + "," + std::to_string(colour->green) + "," +
                         std::to_string(colour->blue);
    log.push_back(entry);
  }
  bool isLogWindowVisible() const override { return logWindowVisible; }
  // Marks the window visible as well as counting the call, so the count of 1 after two errors
  // shows that the second error made no further call while isLogWindowVisible reported true.
  void showLogWindow() override {
    ++logWindowShown;
    logWindowVisible = true;
  }
  void setStatusText(const wxString& text) override {
    statusTexts.push_back(std::string(text.utf8_str()));
    calls.push_back("status " + statusTexts.back());
  }
  void setCancelButtonEnabled(bool enabled) override { calls.push_back(enabled ? "cancel on" : "cancel off"); }
  // The cast truncates toward zero, so a recorded "bar 13" means a value from 13 up to, but not
  // including, 14.
  void setStatusBarValue(double value) override { calls.push_back("bar " + std::to_string(static_cast<int>(value))); }
  void setStatusBarIndeterminate() override { calls.push_back("bar busy"); }
  void createDockProgressBar() override {
    ++dockCreated;
    calls.push_back("dock create");
  }
  void setDockProgressValue(double value) override {
    calls.push_back("dock " + std::to_string(static_cast<int>(value)));
  }
  void setDockProgressAlpha(double alpha) override {
    // Alpha is recorded as a truncated percentage, so "dock alpha 0" means an alpha below 0.01.
    calls.push_back("dock alpha " + std::to_string(static_cast<int>(alpha * 100)));
  }
  void setDockProgressHidden(bool hidden) override { calls.push_back(hidden ? "dock hide" : "dock show"); }
  void redrawDockTile() override { calls.push_back("dock redraw"); }

  std::vector<std::string> log, statusTexts, calls;
  bool logWindowVisible = false;
  int logWindowShown = 0;
  int dockCreated = 0;
};

// Builds a log notification with no sender, carrying the text and the type under the two keys the
// presenter reads.
Notification LogNotification(const std::string& text, int32_t type) {
  return Notification{kJobProcessorLogNotification, nullptr,
                      {{kLogMessageKey, text}, {kLogMessageTypeKey, type}}};
}

TEST(JobStatusPresenter, LogLinesAreColouredByTypeAndAnErrorOpensTheLogWindowOnce) {
  Harness h;
  RecordingView view;
  JobStatusPresenter presenter(*h.queue, view);
  presenter.jobProcessorLogNotification(LogNotification("step\n", kLogMessageProgress));
  presenter.jobProcessorLogNotification(LogNotification("ok\n", kLogMessageSuccess));
  // Type 2 is expected back with no colour suffix, like a progress line.
  presenter.jobProcessorLogNotification(LogNotification("unused type\n", 2));
  presenter.jobProcessorLogNotification(LogNotification("canceled\n", kLogMessageCanceled));
  // The canceled line is coloured like an error but has not opened the log window.
  EXPECT_EQ(view.logWindowShown, 0);
  presenter.jobProcessorLogNotification(LogNotification("error 1\n", kLogMessageError));
  presenter.jobProcessorLogNotification(LogNotification("error 2\n", kLogMessageError));
  std::vector<std::string> expected{"step\n", "ok\n @64,160,28", "unused type\n", "canceled\n @230,0,18",
                                    "error 1\n @230,0,18", "error 2\n @230,0,18"};
  EXPECT_EQ(view.log, expected);
  EXPECT_EQ(view.logWindowShown, 1);
}

TEST(JobStatusPresenter, OnlyErrorsDropsStepAndSuccessLinesAndCanceledLinesDoNotOpenTheWindow) {
  Harness h;
  RecordingView view;
  JobStatusPresenter presenter(*h.queue, view);
  // With only errors logged, the progress and success lines are dropped, while the canceled line
  // is still written.
  presenter.setLogOnlyErrors(true);
  presenter.jobProcessorLogNotification(LogNotification("step\n", kLogMessageProgress));
  presenter.jobProcessorLogNotification(LogNotification("ok\n", kLogMessageSuccess));
  presenter.jobProcessorLogNotification(LogNotification("canceled\n", kLogMessageCanceled));
  EXPECT_EQ(view.logWindowShown, 0);
  presenter.jobProcessorLogNotification(LogNotification("error\n", kLogMessageError));
  EXPECT_EQ(view.log, (std::vector<std::string>{"canceled\n @230,0,18", "error\n @230,0,18"}));
  EXPECT_EQ(view.logWindowShown, 1);
}

TEST(JobStatusPresenter, StatusShowsTheBatchAndTheDockBarIsCreatedOnce) {
  Harness h;
  RecordingView view;
  JobStatusPresenter presenter(*h.queue, view);
  // The notification carries no payload, so everything the presenter shows must come from the
  // queue's own state; the three checks differ only in what was done to the queue.
  Notification status{kJobProcessorStatusNotification, nullptr, {}};

  // The dock bar is created before anything else, on the first status notification.
  presenter.jobProcessorStatusNotification(status);  // nothing queued
  EXPECT_EQ(view.calls, (std::vector<std::string>{"dock create", "status Idle", "bar 0", "cancel off", "dock 0",
                                                  "dock hide", "dock redraw"}));
  view.calls.clear();

  h.add(DefaultOptions(), "/in/A.ORF");
  h.add(DefaultOptions(), "/in/B.ORF");
  presenter.jobProcessorStatusNotification(status);  // no task done yet: indeterminate
  EXPECT_EQ(view.calls, (std::vector<std::string>{"status Processing image 1 of 2...", "cancel on", "bar busy"}));
  view.calls.clear();

  h.queue->updateProcessingJobTaskStatus(3);  // 3 of 24: 13 %
  presenter.jobProcessorStatusNotification(status);
  EXPECT_EQ(view.calls, (std::vector<std::string>{"status Processing image 1 of 2...", "cancel on", "bar 13",
                                                  "dock 13", "dock alpha 65", "dock show", "dock redraw"}));
  // Still 1 after three status notifications: the dock bar is not created again.
  EXPECT_EQ(view.dockCreated, 1);
  view.calls.clear();

  // Cancelling: the interface half makes the dock bar transparent without hiding it.
  presenter.subscribe();
  // The expected calls are recorded as soon as cancelProcessing returns, with no drain of the main
  // queue and no explicit notification call.
  h.queue->cancelProcessing();
  EXPECT_EQ(view.calls, (std::vector<std::string>{"status Canceling...", "cancel off", "bar busy", "dock 0",
                                                  "dock alpha 0", "dock redraw"}));
  // The presenter is destroyed before the harness, so it is unsubscribed before the harness's
  // destructor stops the queue and drains the main queue.
  presenter.unsubscribe();
}

TEST(JobStatusPresenter, ThreeJobsWithOneWorkerShowOneThenTwoThenThreeOfThreeThenIdle) {
  Harness h;
  RecordingView view;
  JobStatusPresenter presenter(*h.queue, view);
  presenter.subscribe();
  auto calls = std::make_shared<jobtest::CallLog>();
  JobStageFunctions stages = jobtest::RecordingStages(calls);
  auto gate = std::make_shared<Gate>();
  auto read = stages.readRawFile;
  // The reader is wrapped so that each job stops at the gate before the recording reader runs; the
  // variadic parameter forwards the read options unchanged.
  stages.readRawFile = [read, gate](const wxString& p, RawImageContext* ctx, auto... rest) {
    gate->arriveAndWait();
    return read(p, ctx, rest...);
  };
  h.add(DefaultOptions(), "/in/A.ORF");
  h.add(DefaultOptions(), "/in/B.ORF");
  h.add(DefaultOptions(), "/in/C.ORF");
  // Runs the status notifications the three adds posted to the main queue.
  h.mainQueue.drain();
  ASSERT_FALSE(view.statusTexts.empty());
  EXPECT_EQ(view.statusTexts.back(), "Processing image 1 of 3...");
  EXPECT_EQ(view.calls.back(), "bar busy");  // no task of the batch counted yet

  // With one worker, the jobs run one after another in the order they were added.
  h.queue->startJobProcessors(1, stages);
  for (int job = 1; job <= 3; ++job) {
    // Arrivals are counted from the start and never reset, so waiting for `job` arrivals means the
    // worker has reached this job's reader.
    ASSERT_TRUE(gate->waitForArrivals(job));
    // The worker waits in the reader of job `job`: every earlier job has ended.
    h.mainQueue.drain();
    EXPECT_EQ(view.statusTexts.back(), "Processing image " + std::to_string(job) + " of 3...");
    // Lets only this job pass; the next job's reader blocks again until the next open.
    gate->open();
  }
  ASSERT_TRUE(h.finish());
  EXPECT_EQ(view.statusTexts.back(), "Idle");
  // The batch ends with the same idle sequence as the first status in
  // StatusShowsTheBatchAndTheDockBarIsCreatedOnce, whose last call is the dock redraw.
  EXPECT_EQ(view.calls.back(), "dock redraw");
  EXPECT_EQ(view.dockCreated, 1);
  // The success lines are green; no error opened the log window.
  EXPECT_EQ(std::count_if(view.log.begin(), view.log.end(),
                          [](const std::string& l) { return l.find("@64,160,28") != std::string::npos; }),
            3);
  EXPECT_EQ(view.logWindowShown, 0);
}

}  // namespace
