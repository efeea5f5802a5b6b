// Posting of the job notifications through the main queue.
#include "jobs/JobNotifications.h"

#include <utility>

#include "platform/Dispatch.h"
#include "platform/NotificationCenter.h"

JobNotificationTarget DefaultJobNotificationTarget() {
  return JobNotificationTarget{&DispatchGetMainQueue(), &NotificationCenter::defaultCenter()};
}

void PostJobStatusNotification(const JobNotificationTarget& target, const void* sender,
                               std::shared_ptr<const void> keepAlive) {
  NotificationCenter* center = target.center;
  // The center pointer is copied out of target before the block is queued, because target is only
  // a reference and the block may run after this call has returned.
  target.mainQueue->async([center, sender, keepAlive = std::move(keepAlive)] {
    center->postNotification(kJobProcessorStatusNotification, sender);
  });
}

void PostJobLogNotification(const JobNotificationTarget& target, const void* sender,
                            std::shared_ptr<const void> keepAlive, std::string utf8Text, int32_t type) {
  NotificationCenter* center = target.center;
  // The text is moved into the block and the type is copied, so the block owns everything it
  // posts, whatever the caller does with its own values afterwards.
  target.mainQueue->async([center, sender, keepAlive = std::move(keepAlive), text = std::move(utf8Text), type] {
    NotificationUserInfo info;
    info[kLogMessageKey] = text;
    info[kLogMessageTypeKey] = type;
    center->postNotification(kJobProcessorLogNotification, sender, std::move(info));
  });
}

std::string LogLineToUtf8(const wxString& line) {
  wxScopedCharBuffer utf8 = line.utf8_str();
  if (utf8.data() == nullptr) return std::string();
  // The length is passed explicitly, so a line with an embedded zero byte keeps the bytes after
  // that zero instead of ending there.
  return std::string(utf8.data(), utf8.length());
}
