// The two notifications by which the workers report to the main thread, their keys and the log line types,
// and the posting helpers: both enqueue a block on the main queue, which posts the notification there.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include <wx/string.h>

class DispatchMainQueue;
class NotificationCenter;

inline constexpr const char* kJobProcessorStatusNotification = "JobProcessorStatusNotification";
inline constexpr const char* kJobProcessorLogNotification = "JobProcessorLogNotification";
inline constexpr const char* kLogMessageKey = "LogMessage";
inline constexpr const char* kLogMessageTypeKey = "LogMessageType";

// Types of log lines (2 is not used).
enum LogMessageType : int32_t {
  kLogMessageProgress = 0,
  kLogMessageSuccess = 1,
  kLogMessageError = 3,
  kLogMessageCanceled = 4,
};

// Where the notifications go: the main queue that runs the posting blocks and the centre that delivers them.
struct JobNotificationTarget {
  DispatchMainQueue* mainQueue;
  NotificationCenter* center;
};

// The process's main queue and default notification centre.
JobNotificationTarget DefaultJobNotificationTarget();

// Posts "JobProcessorStatusNotification" with `sender` as its object, from a block on the main queue.
// `keepAlive` (may be null) is held until the block has run.
void PostJobStatusNotification(const JobNotificationTarget& target, const void* sender,
                               std::shared_ptr<const void> keepAlive);

// Posts "JobProcessorLogNotification" with the UTF-8 text under "LogMessage" and the type under
// "LogMessageType", from a block on the main queue.
void PostJobLogNotification(const JobNotificationTarget& target, const void* sender,
                            std::shared_ptr<const void> keepAlive, std::string utf8Text, int32_t type);

// A line as UTF-8, or an empty text when it cannot be converted.
std::string LogLineToUtf8(const wxString& line);
