// The receivers of the job notifications on the main thread: log lines become coloured text in the log view
// (an error opens the log window), status notifications become the status text, the progress bars and the
// cancel button's state.
#pragma once

#include <optional>

#include "jobs/JobProgressView.h"
#include "platform/NotificationCenter.h"

class JobQueue;
struct Notification;

inline constexpr LogColour kSuccessLogColour{64, 160, 28};
inline constexpr LogColour kErrorLogColour{230, 0, 18};

// The colour of a log line by its type; none for progress lines and unknown types.
std::optional<LogColour> LogColourForType(int32_t type);

class JobStatusPresenter {
 public:
  JobStatusPresenter(JobQueue& jobQueue, JobProgressView& view);
  ~JobStatusPresenter();

  JobStatusPresenter(const JobStatusPresenter&) = delete;
  JobStatusPresenter& operator=(const JobStatusPresenter&) = delete;

  // Subscribes to both notifications in the queue's notification centre and makes cancelling call
  // stopProcessingUI below.
  void subscribe();
  void unsubscribe();

  void jobProcessorLogNotification(const Notification& notification);
  void jobProcessorStatusNotification(const Notification& notification);
  // The interface half of cancelling.
  void stopProcessingUI();

  bool logOnlyErrors() const { return mLogOnlyErrors; }
  void setLogOnlyErrors(bool on) { mLogOnlyErrors = on; }

 private:
  JobQueue& mJobQueue;
  JobProgressView& mView;
  bool mLogOnlyErrors = false;
  bool mDockProgressBarCreated = false;
  NotificationObserverToken mStatusObserver = 0;
  NotificationObserverToken mLogObserver = 0;
};
