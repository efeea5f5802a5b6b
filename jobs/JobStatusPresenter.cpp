// The job notification receivers.
#include "jobs/JobStatusPresenter.h"

#include "jobs/JobNotifications.h"
#include "jobs/JobQueue.h"

// Success lines get the green colour, and error and canceled lines both get the red one; progress
// lines and any other type get none, so the view's default is used.
std::optional<LogColour> LogColourForType(int32_t type) {
  switch (type) {
    case kLogMessageSuccess:
      return kSuccessLogColour;
    case kLogMessageError:
    case kLogMessageCanceled:
      return kErrorLogColour;
    default:
      return std::nullopt;
  }
}

JobStatusPresenter::JobStatusPresenter(JobQueue& jobQueue, JobProgressView& view) : mJobQueue(jobQueue), mView(view) {}

JobStatusPresenter::~JobStatusPresenter() { unsubscribe(); }

// Unsubscribing first means a second call replaces the two observers and the cancel handler
// instead of adding duplicates. The callbacks capture this, so the unsubscribe in the destructor
// is what stops them from running on a destroyed presenter.
void JobStatusPresenter::subscribe() {
  unsubscribe();
  NotificationCenter* center = mJobQueue.notificationTarget().center;
  mStatusObserver = center->addObserver(kJobProcessorStatusNotification, nullptr,
                                        [this](const Notification& n) { jobProcessorStatusNotification(n); });
  mLogObserver = center->addObserver(kJobProcessorLogNotification, nullptr,
                                     [this](const Notification& n) { jobProcessorLogNotification(n); });
  mJobQueue.setStopProcessingUIHandler([this] { stopProcessingUI(); });
}

// A token of 0 marks no subscription. The queue's cancel handler is cleared only when this
// presenter had subscribed, so calling this while unsubscribed leaves a handler set elsewhere
// alone.
void JobStatusPresenter::unsubscribe() {
  NotificationCenter* center = mJobQueue.notificationTarget().center;
  if (mStatusObserver != 0) center->removeObserver(mStatusObserver);
  if (mLogObserver != 0) center->removeObserver(mLogObserver);
  if (mStatusObserver != 0 || mLogObserver != 0) mJobQueue.setStopProcessingUIHandler(nullptr);
  mStatusObserver = 0;
  mLogObserver = 0;
}

// A line without a type counts as progress. With logOnlyErrors set, only error and canceled lines
// get through, and only an error opens a hidden log window.
void JobStatusPresenter::jobProcessorLogNotification(const Notification& notification) {
  const wxString text = wxString::FromUTF8(notification.stringValue(kLogMessageKey));
  const int32_t type = notification.intValue(kLogMessageTypeKey, kLogMessageProgress);
  if (mLogOnlyErrors && type != kLogMessageError && type != kLogMessageCanceled) return;
  mView.appendLogText(text, LogColourForType(type));
  if (type == kLogMessageError && !mView.isLogWindowVisible()) mView.showLogWindow();
}

// The dock bar is created once, at the first status notification. The text counts from one: with 2
// of 5 completed it shows "Processing image 3 of 5...". A percent of 0 with jobs pending shows an
// indeterminate bar, and a total of 0 resets everything to idle.
void JobStatusPresenter::jobProcessorStatusNotification(const Notification&) {
  if (!mDockProgressBarCreated) {
    mDockProgressBarCreated = true;
    mView.createDockProgressBar();
  }
  int32_t percent = 0, completed = 0, total = 0;
  mJobQueue.getProcessingStats(&percent, &completed, &total);
  if (total > 0) {
    mView.setStatusText(wxString::Format("Processing image %d of %d...", completed + 1, total));
    mView.setCancelButtonEnabled(true);
    if (percent > 0) {
      mView.setStatusBarValue(percent);
      mView.setDockProgressValue(percent);
      mView.setDockProgressAlpha(0.65);
      mView.setDockProgressHidden(false);
      mView.redrawDockTile();
    } else {
      mView.setStatusBarIndeterminate();
    }
  } else {
    mView.setStatusText("Idle");
    mView.setStatusBarValue(0);
    mView.setCancelButtonEnabled(false);
    mView.setDockProgressValue(0);
    mView.setDockProgressHidden(true);
    mView.redrawDockTile();
  }
}

// Alpha 0 makes the dock progress invisible; a later status notification with a percent above 0
// sets it back to 0.65.
void JobStatusPresenter::stopProcessingUI() {
  mView.setStatusText("Canceling...");
  mView.setCancelButtonEnabled(false);
  mView.setStatusBarIndeterminate();
  mView.setDockProgressValue(0);
  mView.setDockProgressAlpha(0.0);
  mView.redrawDockTile();
}
