// Thread starts that report their failure instead of throwing it.
#include "platform/ThreadStart.h"

#include <dirent.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <new>
#include <optional>
#include <system_error>
#include <utility>

#include "platform/Cgroups.h"
#include "platform/FaultPoints.h"
#include "platform/JobMessages.h"

namespace {

// A limit counts as reached while at most one more task would fit: a thread of the process may have ended
// between the failed start and this reading.
bool Reached(uint64_t used, uint64_t limit) { return used + 1 >= limit; }

// The pids.max of the process's group, or of a group above it, that its pids.current has reached.
std::optional<uint64_t> ReachedCgroupLimit() {
  const std::string cgroups = ReadSystemFile("/proc/self/cgroup").value_or(std::string());
  const std::string mountinfo = ReadSystemFile("/proc/self/mountinfo").value_or(std::string());
  for (bool v2 : {true, false}) {
    for (const std::string& folder : CgroupFolders("", cgroups, mountinfo, v2, "pids")) {
      const std::optional<uint64_t> limit = ReadSystemNumber(folder + "/pids.max");
      const std::optional<uint64_t> used = ReadSystemNumber(folder + "/pids.current");
      if (limit && used && Reached(*used, *limit)) return limit;
    }
  }
  return std::nullopt;
}

// The tasks (processes and their threads) whose real user is `uid`, as the kernel counts them against
// RLIMIT_NPROC.
uint64_t TasksOfUser(uid_t uid) {
  uint64_t tasks = 0;
  DIR* proc = ::opendir("/proc");
  if (proc == nullptr) return 0;
  while (const dirent* entry = ::readdir(proc)) {
    if (entry->d_name[0] < '0' || entry->d_name[0] > '9') continue;
    const std::optional<std::string> status = ReadSystemFile(std::string("/proc/") + entry->d_name + "/status");
    if (!status) continue;
    const size_t uidAt = status->find("\nUid:");
    const size_t threadsAt = status->find("\nThreads:");
    if (uidAt == std::string::npos || threadsAt == std::string::npos) continue;
    if (std::strtoull(status->c_str() + uidAt + 5, nullptr, 10) != uid) continue;
    tasks += std::strtoull(status->c_str() + threadsAt + 9, nullptr, 10);
  }
  ::closedir(proc);
  return tasks;
}

// The user's RLIMIT_NPROC (ulimit -u) when the user's tasks have reached it. The superuser is not held to it.
std::optional<uint64_t> ReachedUserLimit() {
  struct rlimit limit {};
  if (::getrlimit(RLIMIT_NPROC, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY || ::getuid() == 0) {
    return std::nullopt;
  }
  if (!Reached(TasksOfUser(::getuid()), limit.rlim_cur)) return std::nullopt;
  return static_cast<uint64_t>(limit.rlim_cur);
}

// kernel.threads-max when the system's tasks (the total of /proc/loadavg) have reached it.
std::optional<uint64_t> ReachedSystemLimit() {
  const std::optional<uint64_t> limit = ReadSystemNumber("/proc/sys/kernel/threads-max");
  const std::optional<std::string> load = ReadSystemFile("/proc/loadavg");
  if (!limit || !load) return std::nullopt;
  const size_t slash = load->find('/');
  if (slash == std::string::npos) return std::nullopt;
  if (!Reached(std::strtoull(load->c_str() + slash + 1, nullptr, 10), *limit)) return std::nullopt;
  return limit;
}

}  // namespace

int StartThread(pthread_t* thread, void* (*body)(void*), void* argument, size_t stackBytes) {
  if (FaultAt(FaultPoint::kThreadStart)) return EAGAIN;
  if (stackBytes == 0) return pthread_create(thread, nullptr, body, argument);
  pthread_attr_t attributes;
  if (int error = pthread_attr_init(&attributes); error != 0) return error;
  int error = pthread_attr_setstacksize(&attributes, stackBytes);
  if (error == 0) error = pthread_create(thread, &attributes, body, argument);
  pthread_attr_destroy(&attributes);
  return error;
}

int StartThread(std::thread* thread, std::function<void()> body) {
  if (FaultAt(FaultPoint::kThreadStart)) return EAGAIN;
  try {
    *thread = std::thread(std::move(body));
    return 0;
  } catch (const std::system_error& error) {
    return error.code().value() != 0 ? error.code().value() : EAGAIN;
  } catch (const std::bad_alloc&) {
    return ENOMEM;
  }
}

std::string ThreadStartFailureText(int error) {
  std::string text = SystemErrorText(error);
  if (error != EAGAIN) return text;
  if (const std::optional<uint64_t> limit = ReachedCgroupLimit()) {
    text += ": the program's control group allows no more than " + std::to_string(*limit) +
            " processes and threads (pids.max)";
  } else if (const std::optional<uint64_t> limit = ReachedUserLimit()) {
    text += ": the user may have no more than " + std::to_string(*limit) + " processes and threads (ulimit -u)";
  } else if (const std::optional<uint64_t> limit = ReachedSystemLimit()) {
    text += ": the system allows no more than " + std::to_string(*limit) + " threads (kernel.threads-max)";
  }
  return text;
}
