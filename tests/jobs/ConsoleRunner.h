// Runs the program as its own process for the console tests: either without a terminal, in a chosen working
// folder, with a private config folder, standard output and standard error kept apart, and, when the tests
// run as the superuser, optionally as an ordinary user (through setpriv), so that permissions mean what they
// mean for users; or on a terminal of its own that answers its questions.
#pragma once

#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "support/DefaultSignals.h"

#ifdef TALVOREN_APP_PATH

namespace consoletest {

// The ordinary user the tests switch to when they run as the superuser ("nobody" on Debian).
inline constexpr uid_t kOrdinaryUser = 65534;
inline constexpr gid_t kOrdinaryGroup = 65534;

struct Run {
  std::filesystem::path workingFolder;
  std::filesystem::path config;  // XDG_CONFIG_HOME
  std::vector<std::string> args;
  std::vector<std::pair<std::string, std::string>> environment;  // added to the program's environment
  bool asOrdinaryUser = false;   // drop the superuser's rights (no effect when not the superuser)
  // A program still running after this long is taken for hanging: it is killed and the run fails with
  // status -1 and a line saying so at the end of `err` (0: waits for as long as it runs).
  std::chrono::seconds killAfter{0};
};

struct RunResult {
  int status = -1;
  std::string out;  // standard output
  std::string err;  // standard error
};

inline RunResult RunTalvoren(const Run& run) {
  RunResult result;
  int out[2], err[2];
  if (::pipe(out) != 0 || ::pipe(err) != 0) return result;
  const pid_t child = ::fork();
  if (child == 0) {
    ::dup2(out[1], STDOUT_FILENO);
    ::dup2(err[1], STDERR_FILENO);
    for (int fd : {out[0], out[1], err[0], err[1]}) ::close(fd);
    if (std::freopen("/dev/null", "r", stdin) == nullptr) ::_exit(126);
    if (!run.workingFolder.empty() && ::chdir(run.workingFolder.c_str()) != 0) ::_exit(126);
    ::setenv("XDG_CONFIG_HOME", run.config.c_str(), 1);
    ::unsetenv("NO_COLOR");
    for (const auto& [name, value] : run.environment) ::setenv(name.c_str(), value.c_str(), 1);
    std::vector<std::string> argv;
    if (run.asOrdinaryUser && ::geteuid() == 0) {
      argv = {"/usr/bin/setpriv", "--reuid=" + std::to_string(kOrdinaryUser),
              "--regid=" + std::to_string(kOrdinaryGroup), "--clear-groups", "--"};
    }
    argv.push_back(TALVOREN_APP_PATH);
    argv.insert(argv.end(), run.args.begin(), run.args.end());
    std::vector<char*> pointers;
    for (std::string& a : argv) pointers.push_back(a.data());
    pointers.push_back(nullptr);
    ::execv(pointers[0], pointers.data());
    ::_exit(127);
  }
  ::close(out[1]);
  ::close(err[1]);
  // Both pipes at once, so that neither can fill up and stall the program.
  pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
  std::string* sinks[2] = {&result.out, &result.err};
  int open = 2;
  std::array<char, 4096> buffer{};
  const auto deadline = std::chrono::steady_clock::now() + run.killAfter;
  bool killed = false;
  while (open > 0) {
    int wait = -1;
    if (run.killAfter.count() > 0) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0 && !killed) {
        ::kill(child, SIGKILL);
        killed = true;
      }
      wait = killed ? -1 : static_cast<int>(left.count());
    }
    const int ready = ::poll(fds, 2, wait);
    if (ready < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (ready == 0) continue;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      const ssize_t n = ::read(fds[i].fd, buffer.data(), buffer.size());
      if (n > 0) {
        sinks[i]->append(buffer.data(), static_cast<size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        ::close(fds[i].fd);
        fds[i].fd = -1;
        --open;
      }
    }
  }
  int raw = 0;
  ::waitpid(child, &raw, 0);
  result.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
  if (killed) {
    result.status = -1;
    result.err += "(killed: still running after " + std::to_string(run.killAfter.count()) + " s)\n";
  }
  return result;
}

struct TerminalResult {
  int status = -1;
  std::string output;  // everything the program wrote to its terminal
};

// Runs the program on a terminal of its own, with a private config folder and the variables given added to
// its environment, and types the answers (each with a return), one at each "[y/N]" question.
inline TerminalResult RunOnTerminal(const std::filesystem::path& config, const std::vector<std::string>& args,
                                    const std::vector<std::string>& answers = {},
                                    const std::vector<std::pair<std::string, std::string>>& environment = {}) {
  TerminalResult result;
  int master = -1;
  const pid_t child = ::forkpty(&master, nullptr, nullptr, nullptr);
  if (child < 0) return result;
  if (child == 0) {
    ::setenv("XDG_CONFIG_HOME", config.c_str(), 1);
    ::unsetenv("NO_COLOR");
    for (const auto& [name, value] : environment) ::setenv(name.c_str(), value.c_str(), 1);
    std::vector<char*> argv{const_cast<char*>(TALVOREN_APP_PATH)};
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    ::execv(TALVOREN_APP_PATH, argv.data());
    ::_exit(127);
  }
  size_t answered = 0;
  size_t searchFrom = 0;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  std::array<char, 4096> buffer{};
  while (std::chrono::steady_clock::now() < deadline) {
    pollfd p{master, POLLIN, 0};
    if (::poll(&p, 1, 200) <= 0) continue;
    const ssize_t n = ::read(master, buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;  // the program has ended (EIO on Linux)
    result.output.append(buffer.data(), static_cast<size_t>(n));
    const size_t prompt = result.output.find("[y/N]", searchFrom);
    if (prompt != std::string::npos && answered < answers.size()) {
      const std::string line = answers[answered++] + "\n";
      if (::write(master, line.data(), line.size()) != static_cast<ssize_t>(line.size())) break;
      searchFrom = prompt + 1;
    }
  }
  ::close(master);
  int raw = 0;
  ::waitpid(child, &raw, 0);
  result.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
  return result;
}

// Whether runs as an ordinary user are possible: either the tests are not the superuser, or setpriv can
// switch to the ordinary user and that user can start the program (it must be able to reach the build).
inline bool CanRunAsOrdinaryUser() {
  if (::geteuid() != 0) return true;
  if (::access("/usr/bin/setpriv", X_OK) != 0) return false;
  Run probe;
  probe.config = std::filesystem::temp_directory_path();
  probe.args = {"--version"};
  probe.asOrdinaryUser = true;
  return RunTalvoren(probe).status == 0;
}

// Lets the ordinary user into a folder made by the tests (which mkdtemp makes private).
inline void OpenToEveryone(const std::filesystem::path& folder) {
  std::filesystem::permissions(folder, std::filesystem::perms::all);
}

}  // namespace consoletest

#endif
