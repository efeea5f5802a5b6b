#include "platform/Workspace.h"

#include <signal.h>
#include <spawn.h>
#include <sys/types.h>
#include <sys/wait.h>

#include <cerrno>
#include <thread>

#include "platform/ThreadStart.h"

extern char** environ;

bool OpenFileWithApplication(const std::string& file, const std::string& program) {
  if (file.empty() || program.empty()) return false;

  posix_spawn_file_actions_t actions;
  if (posix_spawn_file_actions_init(&actions) != 0) return false;
  posix_spawnattr_t attributes;
  if (posix_spawnattr_init(&attributes) != 0) {
    posix_spawn_file_actions_destroy(&actions);
    return false;
  }
#if defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 34))
  // Descriptors of this process (raw files being read, outputs being written) stay here.
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
#endif
  // The worker's blocked signals and handlers are none of the program's business; a session of its own keeps
  // it out of this process's terminal signals.
  sigset_t none;
  sigemptyset(&none);
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  sigaddset(&defaults, SIGXFSZ);
  sigaddset(&defaults, SIGCHLD);
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
#ifdef POSIX_SPAWN_SETSID
  flags |= POSIX_SPAWN_SETSID;
#endif
  posix_spawnattr_setflags(&attributes, flags);
  posix_spawnattr_setsigmask(&attributes, &none);
  posix_spawnattr_setsigdefault(&attributes, &defaults);

  std::string programArgument = program;
  std::string fileArgument = file;
  char* argv[] = {programArgument.data(), fileArgument.data(), nullptr};
  pid_t pid = -1;
  const int status = posix_spawn(&pid, program.c_str(), &actions, &attributes, argv, environ);
  posix_spawnattr_destroy(&attributes);
  posix_spawn_file_actions_destroy(&actions);
  if (status != 0) return false;

  // Collect the program's exit whenever it comes. If no thread can be started the program still runs; its
  // exit status then waits for this process to end.
  std::thread collector;
  if (StartThread(&collector, [pid] {
        int exitStatus = 0;
        while (::waitpid(pid, &exitStatus, 0) < 0 && errno == EINTR) {
        }
      }) == 0) {
    collector.detach();
  }
  return true;
}
