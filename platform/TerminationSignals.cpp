// The termination signals: recorded by their handler, acted on by the program's watcher on the signal thread,
// and ended by that thread itself when the program does not end in time.
#include "platform/TerminationSignals.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/TerminationSignalSet.h"
#include "platform/ThreadStart.h"

namespace {

// How long the last work of a program ended without waiting may take: removing a file on the mount that hangs
// may hang as well.
constexpr std::chrono::seconds kLastWorkLimit{2};

// Written by the handler, read by the signal thread. Both ends non-blocking: a handler must never wait on a
// full pipe (a closed output raises SIGPIPE at every write), and a byte lost then changes nothing.
int gSignalPipe[2] = {-1, -1};
// Written once, at the first signal, and never read: readable from then on.
int gLatchPipe[2] = {-1, -1};
std::atomic<int> gFirstSignal{0};

static_assert(std::atomic<int>::is_always_lock_free, "the handler needs a lock-free atomic");

// Never destroyed: the signal thread may still use them while the program's static objects are destroyed on
// its way out.
std::mutex& ListenerMutex() {
  static std::mutex* mutex = new std::mutex;
  return *mutex;
}
const std::function<void(int)>* gListener = nullptr;  // guarded by ListenerMutex()

struct Claim {
  unsigned long id;
  int folder;
  std::string name;
};
std::mutex& ClaimsMutex() {
  static std::mutex* mutex = new std::mutex;
  return *mutex;
}
std::vector<Claim>& Claims() {
  static auto* claims = new std::vector<Claim>;
  return *claims;
}
unsigned long gNextClaimId = 1;  // guarded by ClaimsMutex()

bool Watched(int signal) {
  for (int watched : kTerminationSignals) {
    if (signal == watched) return true;
  }
  return false;
}

void WriteByte(int fd, unsigned char byte) {
  if (fd < 0) return;
  while (::write(fd, &byte, 1) < 0 && errno == EINTR) {
  }
}

// Only async-signal-safe work here: an atomic exchange and two writes.
void RecordSignal(int signal) {
  const int savedErrno = errno;
  int none = 0;
  if (gFirstSignal.compare_exchange_strong(none, signal)) WriteByte(gLatchPipe[1], 1);
  WriteByte(gSignalPipe[1], static_cast<unsigned char>(signal));
  errno = savedErrno;
}

void RemoveClaimedFiles() {
  // A worker holds the lock only to add or drop a claim; should it never let go, the files stay.
  std::unique_lock<std::mutex> lock(ClaimsMutex(), std::defer_lock);
  for (int i = 0; i < 100 && !lock.try_lock(); ++i) ::usleep(10000);
  if (!lock.owns_lock()) return;
  for (const Claim& claim : Claims()) ::unlinkat(claim.folder, claim.name.c_str(), 0);
}

[[noreturn]] void EndWithoutWaiting(int signal, bool afterGrace) {
  static std::atomic<bool> done{false};
  const auto lastWork = [afterGrace] {
    if (afterGrace) {
      // A file or device that does not answer and work that is merely slow look alike from here: the line
      // names no cause.
      char text[96];
      const int length = std::snprintf(text, sizeof text,
                                       "talvoren: the conversions did not stop within %lld s; ending without them\n",
                                       static_cast<long long>(kTerminationGrace.count()));
      if (length > 0 && static_cast<size_t>(length) < sizeof text) {
        [[maybe_unused]] const ssize_t ignored = ::write(STDERR_FILENO, text, static_cast<size_t>(length));
      }
    }
    RemoveClaimedFiles();
    done.store(true);
  };
  if (std::thread worker; StartThread(&worker, lastWork) == 0) {
    worker.detach();
  } else {
    lastWork();
  }
  const auto deadline = std::chrono::steady_clock::now() + kLastWorkLimit;
  while (!done.load() && std::chrono::steady_clock::now() < deadline) ::usleep(10000);
  ::_exit(ExitStatusForSignal(signal));
}

int MillisecondsUntil(std::chrono::steady_clock::time_point deadline) {
  const auto left =
      std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
  if (left <= 0) return 0;
  return left > INT_MAX ? INT_MAX : static_cast<int>(left);
}

void SignalThread() {
  bool ending = false;
  std::chrono::steady_clock::time_point deadline;
  for (;;) {
    pollfd p{gSignalPipe[0], POLLIN, 0};
    const int n = ::poll(&p, 1, ending ? MillisecondsUntil(deadline) : -1);
    if (n < 0 && errno == EINTR) continue;
    if (n == 0 || (n < 0 && ending)) {
      if (n < 0) std::this_thread::sleep_until(deadline);
      EndWithoutWaiting(gFirstSignal.load(), true);
    }
    if (n < 0) return;
    unsigned char byte = 0;
    if (::read(gSignalPipe[0], &byte, 1) != 1 || !Watched(byte)) continue;
    bool handedOver = false;
    {
      std::lock_guard<std::mutex> lock(ListenerMutex());
      if (gListener != nullptr) {
        (*gListener)(byte);
        handedOver = true;
      }
    }
    // Nobody to end the program in order: before the program is ready to, or after it stopped listening.
    if (!handedOver) EndWithoutWaiting(gFirstSignal.load(), false);
    if (!ending) {
      ending = true;
      deadline = std::chrono::steady_clock::now() + kTerminationGrace;
    }
  }
}

// Standard input, output and error open, on /dev/null where the program was started without them: otherwise
// the next descriptors opened (the signal pipe, a file being written) would take their numbers, and what the
// program prints would go into them.
void ReserveStandardDescriptors() {
  for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
    if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    const int null = ::open("/dev/null", O_RDWR);
    if (null >= 0 && null != fd) {
      ::dup2(null, fd);
      ::close(null);
    }
  }
}

void Install() {
  ReserveStandardDescriptors();
  if (::pipe2(gSignalPipe, O_CLOEXEC | O_NONBLOCK) != 0 || ::pipe2(gLatchPipe, O_CLOEXEC | O_NONBLOCK) != 0) return;
  // Without its thread (no thread to be had) the signals keep what they have, which ends the program as well.
  std::thread signals;
  if (StartThread(&signals, SignalThread) != 0) return;
  signals.detach();
  // Restarted system calls: a signal arriving on a thread in the middle of a read or write must not turn into a
  // failure of that call.
  struct sigaction action {};
  action.sa_handler = RecordSignal;
  action.sa_flags = SA_RESTART;
  sigemptyset(&action.sa_mask);
  for (int signal : kTerminationSignals) {
    if (!StaysIgnored(signal)) sigaction(signal, &action, nullptr);
  }
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  sigaction(SIGXFSZ, &ignore, nullptr);
}

}  // namespace

void InstallTerminationSignalHandlers() {
  static std::once_flag once;
  std::call_once(once, Install);
}

TerminationSignalWatcher::TerminationSignalWatcher(std::function<void(int)> onSignal) {
  InstallTerminationSignalHandlers();
  auto* listener = new std::function<void(int)>(std::move(onSignal));
  std::lock_guard<std::mutex> lock(ListenerMutex());
  delete gListener;
  gListener = listener;
}

TerminationSignalWatcher::~TerminationSignalWatcher() {
  std::lock_guard<std::mutex> lock(ListenerMutex());
  delete gListener;
  gListener = nullptr;
}

int TerminationSignalWatcher::firstSignal() { return gFirstSignal.load(); }

int TerminationSignalWatcher::signalledDescriptor() { return gLatchPipe[0]; }

TemporaryFileClaim::TemporaryFileClaim(int folderDescriptor, const std::string& name) {
  const int folder = ::fcntl(folderDescriptor, F_DUPFD_CLOEXEC, 0);
  std::lock_guard<std::mutex> lock(ClaimsMutex());
  mId = gNextClaimId++;
  if (folder >= 0) Claims().push_back(Claim{mId, folder, name});
}

TemporaryFileClaim::~TemporaryFileClaim() {
  int folder = -1;
  {
    std::lock_guard<std::mutex> lock(ClaimsMutex());
    std::vector<Claim>& claims = Claims();
    for (auto it = claims.begin(); it != claims.end(); ++it) {
      if (it->id == mId) {
        folder = it->folder;
        claims.erase(it);
        break;
      }
    }
  }
  if (folder >= 0) ::close(folder);
}
