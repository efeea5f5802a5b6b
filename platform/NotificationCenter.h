// Notifications by name: observers register for a name (and optionally one sender) and are called
// synchronously, on the posting thread, in the order they registered.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <variant>
#include <vector>

using NotificationValue = std::variant<std::string, int32_t>;
using NotificationUserInfo = std::map<std::string, NotificationValue>;

struct Notification {
  std::string name;
  const void* object = nullptr;  // the sender, for identity only
  NotificationUserInfo userInfo;

  // The user-info value under `key` when it holds a text (empty otherwise).
  std::string stringValue(const std::string& key) const;
  // The user-info value under `key` when it holds a number (`fallback` otherwise).
  int32_t intValue(const std::string& key, int32_t fallback = 0) const;
};

using NotificationObserver = std::function<void(const Notification&)>;
using NotificationObserverToken = uint64_t;

class NotificationCenter {
 public:
  NotificationCenter() = default;

  NotificationCenter(const NotificationCenter&) = delete;
  NotificationCenter& operator=(const NotificationCenter&) = delete;

  static NotificationCenter& defaultCenter();

  // `object` null: notifications of that name from any sender.
  NotificationObserverToken addObserver(const std::string& name, const void* object, NotificationObserver observer);
  void removeObserver(NotificationObserverToken token);

  // Calls every matching observer before it returns. Observers may add or remove observers.
  void postNotification(const Notification& notification);
  void postNotification(const std::string& name, const void* object, NotificationUserInfo userInfo = {});

 private:
  struct Entry {
    NotificationObserverToken token;
    std::string name;
    const void* object;
    NotificationObserver observer;
  };

  std::mutex mMutex;
  std::vector<Entry> mEntries;
  NotificationObserverToken mNextToken = 1;
};
