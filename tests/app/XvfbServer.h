// A private virtual X display for window tests. Xvfb picks a free display number itself (-displayfd), so
// that any number of test programs can each run their own at once.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <string>

extern char** environ;

namespace apptest {

class XvfbServer {
 public:
  // screen: WIDTHxHEIGHT or WIDTHxHEIGHTxDEPTH (24 bits when not given).
  explicit XvfbServer(std::string screen = "1600x1200") {
    if (screen.find('x') == screen.rfind('x')) screen += "x24";
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 3);
    const int devnull = open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (devnull >= 0) posix_spawn_file_actions_adddup2(&actions, devnull, 2);
    std::string args[] = {"Xvfb", "-displayfd", "3", "-nolisten", "tcp", "-screen", "0", screen};
    char* argv[] = {args[0].data(), args[1].data(), args[2].data(), args[3].data(), args[4].data(),
                    args[5].data(), args[6].data(), args[7].data(), nullptr};
    const int rc = posix_spawnp(&mPid, "Xvfb", &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    if (devnull >= 0) close(devnull);
    close(fds[1]);
    if (rc != 0) {
      close(fds[0]);
      mPid = -1;
      return;
    }
    std::string number;
    char c = 0;
    while (read(fds[0], &c, 1) == 1 && c != '\n') number.push_back(c);
    close(fds[0]);
    if (number.empty()) {
      Stop();
      return;
    }
    mDisplay = ":" + number;
  }
  ~XvfbServer() { Stop(); }
  XvfbServer(const XvfbServer&) = delete;
  XvfbServer& operator=(const XvfbServer&) = delete;

  bool ok() const { return !mDisplay.empty(); }
  // The display's name for $DISPLAY (":N"); empty when the server did not start.
  const std::string& display() const { return mDisplay; }

 private:
  void Stop() {
    if (mPid <= 0) return;
    kill(mPid, SIGTERM);
    int status = 0;
    while (waitpid(mPid, &status, 0) < 0 && errno == EINTR) {
    }
    mPid = -1;
    mDisplay.clear();
  }

  pid_t mPid = -1;
  std::string mDisplay;
};

}  // namespace apptest
