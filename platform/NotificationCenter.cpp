// The notification centre: a list of observers under a mutex, called outside it.
#include "platform/NotificationCenter.h"

#include <algorithm>
#include <utility>

// A missing key and an int32 value both give an empty string.
std::string Notification::stringValue(const std::string& key) const {
  auto it = userInfo.find(key);
  if (it == userInfo.end()) return std::string();
  if (const std::string* text = std::get_if<std::string>(&it->second)) return *text;
  return std::string();
}

int32_t Notification::intValue(const std::string& key, int32_t fallback) const {
  auto it = userInfo.find(key);
  if (it == userInfo.end()) return fallback;
  if (const int32_t* value = std::get_if<int32_t>(&it->second)) return *value;
  return fallback;
}

// A function-local static, created on the first call; C++ makes that creation thread-safe.
NotificationCenter& NotificationCenter::defaultCenter() {
  static NotificationCenter center;
  return center;
}

NotificationObserverToken NotificationCenter::addObserver(const std::string& name, const void* object,
                                                          NotificationObserver observer) {
  std::lock_guard<std::mutex> lock(mMutex);
  // Tokens start at 1 and only increase, so removing one observer never affects another.
  NotificationObserverToken token = mNextToken++;
  mEntries.push_back(Entry{token, name, object, std::move(observer)});
  return token;
}

void NotificationCenter::removeObserver(NotificationObserverToken token) {
  std::lock_guard<std::mutex> lock(mMutex);
  // An unknown token does nothing. Erase-remove keeps the order of the remaining entries, and that
  // order is the calling order.
  mEntries.erase(std::remove_if(mEntries.begin(), mEntries.end(),
                                [token](const Entry& e) { return e.token == token; }),
                 mEntries.end());
}

void NotificationCenter::postNotification(const Notification& notification) {
  // Matching observers are copied under the lock and called outside it, so an observer may add or
  // remove observers without deadlock. Observers added during a post are first called on the next
  // post.
  std::vector<std::pair<NotificationObserverToken, NotificationObserver>> targets;
  {
    std::lock_guard<std::mutex> lock(mMutex);
    for (const Entry& e : mEntries) {
      // An entry with a null object matches any sender; otherwise only the identical pointer
      // matches.
      if (e.name == notification.name && (e.object == nullptr || e.object == notification.object)) {
        targets.emplace_back(e.token, e.observer);
      }
    }
  }
  for (auto& [token, observer] : targets) {
    // An observer removed by an earlier one in this round is not called any more.
    bool stillThere;
    {
      std::lock_guard<std::mutex> lock(mMutex);
      // The copied function keeps the observer callable, so this check is what stops an observer
      // removed earlier in the same round from being called.
      stillThere = std::any_of(mEntries.begin(), mEntries.end(), [t = token](const Entry& e) { return e.token == t; });
    }
    if (stillThere) observer(notification);
  }
}

void NotificationCenter::postNotification(const std::string& name, const void* object, NotificationUserInfo userInfo) {
  postNotification(Notification{name, object, std::move(userInfo)});
}
