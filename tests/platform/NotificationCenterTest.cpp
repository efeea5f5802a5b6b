/*
 * Checks NotificationCenter delivery. Observers register for a name and an optional sender, and
 * each post calls the matching ones in the order they were added. A removal made during a post
 * stops a later observer within that same post. Notification's typed getters return a fallback for
 * missing keys or for values of another kind.
 */
#include "platform/NotificationCenter.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

TEST(NotificationCenter, DeliversByNameAndSenderInRegistrationOrder) {
  NotificationCenter center;
  int senderA = 0, senderB = 0;
  std::vector<std::string> calls;
  // A nullptr sender means this observer is called for the name whatever the sender.
  center.addObserver("Status", nullptr, [&](const Notification&) { calls.push_back("any"); });
  center.addObserver("Status", &senderA, [&](const Notification&) { calls.push_back("fromA"); });
  center.addObserver("Log", nullptr, [&](const Notification& n) {
    calls.push_back("log:" + n.stringValue("LogMessage") + ":" + std::to_string(n.intValue("LogMessageType", -1)));
  });

  center.postNotification("Status", &senderA);
  center.postNotification("Status", &senderB);
  center.postNotification("Log", &senderB, {{"LogMessage", std::string("hello")}, {"LogMessageType", int32_t(3)}});
  // No observer is registered for "Other", so this post adds nothing.
  center.postNotification("Other", &senderA);
  // senderA's post reaches both Status observers, senderB's post reaches only the one with no
  // sender, then the Log observer reads both values.
  std::vector<std::string> expected{"any", "fromA", "any", "log:hello:3"};
  EXPECT_EQ(calls, expected);
}

TEST(NotificationCenter, RemovedObserversAreNotCalledEvenWithinTheSamePost) {
  NotificationCenter center;
  int first = 0, second = 0;
  NotificationObserverToken secondToken = 0;
  center.addObserver("N", nullptr, [&](const Notification&) {
    ++first;
    center.removeObserver(secondToken);
  });
  // Assigned before any post, so the first observer's removal finds a real token.
  secondToken = center.addObserver("N", nullptr, [&](const Notification&) { ++second; });
  center.postNotification("N", nullptr);
  center.postNotification("N", nullptr);
  EXPECT_EQ(first, 2);
  // The first observer runs before the second in each post and removes it, so the second is never
  // called, not even in the first post.
  EXPECT_EQ(second, 0);
}

TEST(Notification, ValuesOfTheWrongKindOrMissingKeysGiveTheFallback) {
  Notification n{"N", nullptr, {{"text", std::string("t")}, {"number", int32_t(4)}}};
  // An int stored under "number" reads as the empty string.
  EXPECT_EQ(n.stringValue("number"), "");
  EXPECT_EQ(n.intValue("text", -7), -7);
  EXPECT_EQ(n.intValue("missing", -7), -7);
  EXPECT_EQ(n.stringValue("text"), "t");
  EXPECT_EQ(n.intValue("number"), 4);
}

}  // namespace
