/*
 * Tests the power-assertion calls: the argument checks, creation when the system bus cannot be
 * reached or has no logind on it, and that an assertion taken is counted and released only once.
 * Each test that points DBUS_SYSTEM_BUS_ADDRESS elsewhere puts back the old value, or unsets it,
 * before its checks, so later tests see the environment unchanged. After every failed creation the
 * count of held assertions is checked to be 0, which shows that a refusal records nothing.
 */
#include "platform/PowerAssertion.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

// Declared so posix_spawn can hand this process's environment to dbus-daemon.
extern char** environ;

namespace {

TEST(PowerAssertion, RefusesUnknownTypesLevelsAndNullIdentifiers) {
  // A marker value: the check below shows that none of the refused calls wrote the identifier.
  PowerAssertionId id = 12345;
  EXPECT_EQ(PowerAssertionCreateWithName("PreventSystemSleep", kPowerAssertionLevelOn, "x", &id),
            kPowerAssertionBadArgument);
  EXPECT_EQ(PowerAssertionCreateWithName(kPowerAssertionTypeNoIdleSleep, kPowerAssertionLevelOff, "x", &id),
            kPowerAssertionBadArgument);
  EXPECT_EQ(PowerAssertionCreateWithName(kPowerAssertionTypeNoIdleSleep, kPowerAssertionLevelOn, "x", nullptr),
            kPowerAssertionBadArgument);
  EXPECT_EQ(id, 12345u);
  // An identifier that was never handed out is refused rather than ignored.
  EXPECT_EQ(PowerAssertionRelease(987654), kPowerAssertionBadArgument);
}

TEST(PowerAssertion, WithoutASystemBusCreationFailsCleanly) {
  // Point the bus address at a socket that cannot exist: creation must fail at once, without ending the
  // process, and leave the identifier alone.
  const char* saved = std::getenv("DBUS_SYSTEM_BUS_ADDRESS");
  // The value is copied because setenv may invalidate the pointer getenv returned.
  std::string savedValue = saved ? saved : "";
  setenv("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/talvoren-test-bus", 1);
  PowerAssertionId id = 777;
  int status = PowerAssertionCreateWithName(kPowerAssertionTypeNoIdleSleep, kPowerAssertionLevelOn,
                                            "Talvoren test", &id);
  // The old address is restored before any expectation runs, so a failing check cannot leave later
  // tests on the unreachable bus.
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
  // Skips rather than fails where no usable bus exists; only a successful creation is tested
  // further.
  if (status != kPowerAssertionSuccess) {
    GTEST_SKIP() << "no system bus with logind here: the assertion cannot be taken";
  }
  EXPECT_EQ(PowerAssertionCount(), 1);
  EXPECT_EQ(PowerAssertionRelease(id), kPowerAssertionSuccess);
  // The first release removed the identifier, so a second release is refused and the count drops
  // back to 0.
  EXPECT_EQ(PowerAssertionRelease(id), kPowerAssertionBadArgument);
  EXPECT_EQ(PowerAssertionCount(), 0);
}

// A private message bus without logind: the call reaches a real bus and is refused there, and creation
// fails cleanly.
TEST(PowerAssertion, ABusWithoutLogindRefusesTheInhibitorCleanly) {
  const char* daemon = "/usr/bin/dbus-daemon";
  // The daemon is looked for only at this fixed path.
  if (access(daemon, X_OK) != 0) GTEST_SKIP() << "dbus-daemon is not installed";
  // mkdtemp replaces the X's in place, so the array then holds the created folder's name.
  char folderTemplate[] = "/tmp/talvoren-bus-XXXXXX";
  ASSERT_NE(mkdtemp(folderTemplate), nullptr);
  const std::string folder = folderTemplate;
  const std::string socketPath = folder + "/bus";
  const std::string configPath = folder + "/bus.conf";
  FILE* config = std::fopen(configPath.c_str(), "w");
  ASSERT_NE(config, nullptr);
  // The bus listens on a socket inside the temporary folder and lets any client send to or own any
  // name, but no logind service runs on it, so the inhibitor request reaches the bus and is
  // refused there.
  std::fprintf(config,
               "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\" "
               "\"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
               "<busconfig><type>custom</type><listen>unix:path=%s</listen><auth>EXTERNAL</auth>"
               "<policy context=\"default\"><allow send_destination=\"*\"/><allow own=\"*\"/></policy>"
               "</busconfig>\n",
               socketPath.c_str());
  std::fclose(config);

  const std::string configArgument = "--config-file=" + configPath;
  char* argv[] = {const_cast<char*>(daemon), const_cast<char*>(configArgument.c_str()),
                  const_cast<char*>("--nofork"), nullptr};
  pid_t pid = 0;
  ASSERT_EQ(posix_spawn(&pid, daemon, nullptr, nullptr, argv, environ), 0);
  struct stat info {};
  // Waits up to 500 × 10 ms, about 5 s, for the daemon to create its socket.
  for (int i = 0; i < 500 && stat(socketPath.c_str(), &info) != 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  bool listening = stat(socketPath.c_str(), &info) == 0;

  const char* saved = std::getenv("DBUS_SYSTEM_BUS_ADDRESS");
  std::string savedValue = saved ? saved : "";
  setenv("DBUS_SYSTEM_BUS_ADDRESS", ("unix:path=" + socketPath).c_str(), 1);
  PowerAssertionId id = 555;
  int status = kPowerAssertionSuccess;
  if (listening) {
    status = PowerAssertionCreateWithName(kPowerAssertionTypeNoIdleSleep, kPowerAssertionLevelOn, "Talvoren test",
                                          &id);
  }
  if (saved) {
    setenv("DBUS_SYSTEM_BUS_ADDRESS", savedValue.c_str(), 1);
  } else {
    unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
  }
  // The daemon is stopped and reaped and the folder removed before the skip below, so nothing
  // outlives the test whether or not the bus came up.
  kill(pid, SIGTERM);
  waitpid(pid, nullptr, 0);
  std::filesystem::remove_all(folder);

  // The skip comes only after the cleanup above.
  if (!listening) GTEST_SKIP() << "the private bus did not start";
  EXPECT_EQ(status, kPowerAssertionUnavailable);
  EXPECT_EQ(id, 555u);
  EXPECT_EQ(PowerAssertionCount(), 0);
}

}  // namespace
