// A program run by a test as a process of its own, with its own environment, working folder and output file:
// waited for with a time limit, ended (SIGTERM, then SIGKILL) when the test is done with it.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/DefaultSignals.h"
#include "support/FileText.h"

extern char** environ;

namespace testprocess {

// Environment changes: a value sets the variable, nullopt removes it.
using EnvChanges = std::map<std::string, std::optional<std::string>>;

class ChildProcess {
 public:
  ChildProcess(const std::vector<std::string>& argv, const EnvChanges& env, const std::string& workingFolder,
               const std::string& outputFile)
      : mOutputFile(outputFile) {
    std::vector<std::string> variables;
    for (char** e = environ; *e != nullptr; ++e) {
      const std::string entry(*e);
      if (env.count(entry.substr(0, entry.find('='))) == 0) variables.push_back(entry);
    }
    for (const auto& [name, value] : env) {
      if (value) variables.push_back(name + "=" + *value);
    }
    std::vector<char*> envp, args;
    for (std::string& v : variables) envp.push_back(v.data());
    envp.push_back(nullptr);
    std::vector<std::string> argvCopy = argv;
    for (std::string& a : argvCopy) args.push_back(a.data());
    args.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, outputFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    if (!workingFolder.empty()) posix_spawn_file_actions_addchdir_np(&actions, workingFolder.c_str());
    if (posix_spawnp(&mPid, args[0], &actions, nullptr, args.data(), envp.data()) != 0) mPid = -1;
    posix_spawn_file_actions_destroy(&actions);
  }
  ~ChildProcess() { terminate(); }
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  bool started() const { return mPid > 0; }
  pid_t pid() const { return mPid; }
  // Standard output and error so far.
  std::string output() const { return Slurp(mOutputFile); }
  bool running() { return mPid > 0 && !wait(std::chrono::milliseconds(0)); }

  // The exit status once the process has ended within `limit` (-1 when killed by a signal); nothing while
  // it runs.
  std::optional<int> wait(std::chrono::milliseconds limit) {
    if (mStatus) return mStatus;
    if (mPid <= 0) return -1;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      int status = 0;
      const pid_t done = waitpid(mPid, &status, WNOHANG);
      if (done == mPid) {
        mStatus = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        return mStatus;
      }
      if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }

  // Asks the process to end, and kills it when it does not within a few seconds.
  void terminate() {
    if (mPid <= 0 || mStatus) return;
    kill(mPid, SIGTERM);
    if (!wait(std::chrono::seconds(15))) {
      kill(mPid, SIGKILL);
      wait(std::chrono::seconds(15));
    }
  }

 private:
  pid_t mPid = -1;
  std::string mOutputFile;
  std::optional<int> mStatus;
};

// Polls `done` every `interval` until it holds or the time is up.
template <class F>
bool WaitUntil(F done, std::chrono::milliseconds limit,
               std::chrono::milliseconds interval = std::chrono::milliseconds(100)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(interval);
  }
  return true;
}

}  // namespace testprocess
