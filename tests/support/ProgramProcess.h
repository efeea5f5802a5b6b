// The program itself as a child process, the way a user or the system runs and ends it: started with its own
// settings folder and its output in a file, waited for with a time limit, signalled; and what a run leaves
// behind in a folder.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace programtest {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Polls `done` until it holds or the time is up.
inline bool WaitFor(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    if (done()) return true;
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

// The program, started with its own settings folder; standard output and error go to one file.
class AppProcess {
 public:
  AppProcess(const std::string& program, const fs::path& configFolder, const fs::path& outputFile,
             const std::vector<std::string>& args) {
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) {
      const std::string entry = *e;
      if (entry.rfind("XDG_CONFIG_HOME=", 0) == 0) continue;
      env.push_back(entry);
    }
    env.push_back("XDG_CONFIG_HOME=" + configFolder.string());
    env.push_back("NO_AT_BRIDGE=1");
    env.push_back("GSETTINGS_BACKEND=memory");
    std::vector<std::string> argv{program};
    argv.insert(argv.end(), args.begin(), args.end());

    std::vector<char*> argp, envp;
    for (std::string& a : argv) argp.push_back(a.data());
    argp.push_back(nullptr);
    for (std::string& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, outputFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
    if (posix_spawn(&mPid, argp[0], &actions, nullptr, argp.data(), envp.data()) != 0) mPid = -1;
    posix_spawn_file_actions_destroy(&actions);
  }
  ~AppProcess() {
    if (mPid > 0 && !mStatus) {
      kill(mPid, SIGKILL);
      waitpid(mPid, nullptr, 0);
    }
  }
  AppProcess(const AppProcess&) = delete;
  AppProcess& operator=(const AppProcess&) = delete;

  pid_t pid() const { return mPid; }
  bool running() {
    Poll();
    return mPid > 0 && !mStatus;
  }
  // The raw wait status once the process has ended within the time given.
  std::optional<int> waitForExit(std::chrono::milliseconds timeout) {
    WaitFor([&] { return !running(); }, timeout);
    return mStatus;
  }

 private:
  void Poll() {
    if (mPid <= 0 || mStatus) return;
    int status = 0;
    if (waitpid(mPid, &status, WNOHANG) == mPid) mStatus = status;
  }

  pid_t mPid = -1;
  std::optional<int> mStatus;
};

// The hidden temporary files that a save leaves while it writes.
inline std::vector<fs::path> HiddenFiles(const fs::path& folder) {
  std::vector<fs::path> hidden;
  for (const auto& entry : fs::directory_iterator(folder)) {
    if (entry.path().filename().string().rfind('.', 0) == 0) hidden.push_back(entry.path());
  }
  return hidden;
}

inline std::vector<fs::path> FilesWithExtension(const fs::path& folder, const std::string& extension) {
  std::vector<fs::path> files;
  for (const auto& entry : fs::directory_iterator(folder)) {
    if (entry.path().extension() == extension) files.push_back(entry.path());
  }
  return files;
}

// Lines in which a sanitizer or the run-time checks report a fault.
inline std::vector<std::string> SanitizerReports(const std::string& output) {
  std::vector<std::string> reports;
  size_t start = 0;
  while (start < output.size()) {
    size_t end = output.find('\n', start);
    if (end == std::string::npos) end = output.size();
    const std::string line = output.substr(start, end - start);
    if (line.find("Sanitizer") != std::string::npos || line.find("runtime error:") != std::string::npos) {
      reports.push_back(line);
    }
    start = end + 1;
  }
  return reports;
}

}  // namespace programtest
