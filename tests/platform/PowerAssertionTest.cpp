#include "platform/PowerAssertion.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace {

TEST(PowerAssertion, RefusesUnknownTypesLevelsAndNullIdentifiers) {
  PowerAssertionId id = 12345;
  EXPECT_EQ(PowerAssertionCreateWithName("PreventSystemSleep", kPowerAssertionLevelOn, "x", &id),
            kPowerAssertionBadArgument);
  EXPECT_EQ(PowerAssertionCreateWithName(kPowerAssertionTypeNoIdleSleep, kPowerAssertionLevelOff, "x", &id),
            kPowerAssertionBadArgument);
  EXPECT_EQ(PowerAssertionCreateWithName(kPowerAssertionTypeNoIdleSleep, kPowerAssertionLevelOn, "x", nullptr),
            kPowerAssertionBadArgument);
  EXPECT_EQ(id, 12345u);
  EXPECT_EQ(PowerAssertionRelease(987654), kPowerAssertionBadArgument);
}

TEST(PowerAssertion, WithoutASystemBusCreationFailsCleanly) {
  // Point the bus address at a socket that cannot exist: creation must fail at once, without ending the
  // process, and leave the identifier alone.
  const char* saved = std::getenv("DBUS_SYSTEM_BUS_ADDRESS");
  std::string savedValue = saved ? saved : "";
  setenv("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/talvoren-test-bus", 1);
  PowerAssertionId id = 777;
  int status = PowerAssertionCreateWithName(kPowerAssertionTypeNoIdleSleep, kPowerAssertionLevelOn,
                                            "Talvoren test", &id);
  if (saved) {
    setenv("DBUS_SYSTEM_BUS_ADDRESS", savedValue.c_str(), 1);
  } else {
    unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
  }
  EXPECT_EQ(status, kPowerAssertionUnavailable);
  EXPECT_EQ(id, 777u);
  EXPECT_EQ(PowerAssertionCount(), 0);
}

TEST(PowerAssertion, CreatedAssertionsAreReleasedOnce) {
  PowerAssertionId id = 0;
  int status = PowerAssertionCreateWithName(kPowerAssertionTypeNoIdleSleep, kPowerAssertionLevelOn,
                                            "Talvoren test", &id);
  if (status != kPowerAssertionSuccess) {
    GTEST_SKIP() << "no system bus with logind here: the assertion cannot be taken";
  }
  EXPECT_EQ(PowerAssertionCount(), 1);
  EXPECT_EQ(PowerAssertionRelease(id), kPowerAssertionSuccess);
  EXPECT_EQ(PowerAssertionRelease(id), kPowerAssertionBadArgument);
  EXPECT_EQ(PowerAssertionCount(), 0);
}

}  // namespace
