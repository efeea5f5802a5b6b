// The termination signals, recorded by their handler and acted on by a watcher thread.
#include "platform/TerminationSignals.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <iterator>

namespace {

constexpr int kWatchedSignals[] = {SIGINT, SIGTERM, SIGHUP};
// The byte that tells the watcher thread to end (no signal has the number 0).
constexpr unsigned char kStopByte = 0;

// Written by the handler, read by the watcher thread.
int gSignalPipe[2] = {-1, -1};
// Written once, at the first signal, and never read: readable from then on.
int gLatchPipe[2] = {-1, -1};
std::atomic<int> gFirstSignal{0};
struct sigaction gPreviousActions[sizeof kWatchedSignals / sizeof kWatchedSignals[0]];

static_assert(std::atomic<int>::is_always_lock_free, "the handler needs a lock-free atomic");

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

void ClosePipe(int (&fds)[2]) {
  for (int& fd : fds) {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
}

}  // namespace

TerminationSignalWatcher::TerminationSignalWatcher(std::function<void(int)> onSignal) : mOnSignal(std::move(onSignal)) {
  gFirstSignal.store(0);
  if (::pipe2(gSignalPipe, O_CLOEXEC) != 0 || ::pipe2(gLatchPipe, O_CLOEXEC | O_NONBLOCK) != 0) {
    ClosePipe(gSignalPipe);
    ClosePipe(gLatchPipe);
    return;
  }
  mThread = std::thread([this] { Watch(); });
  // Restarted system calls: a signal arriving on a thread in the middle of a read or write must not turn
  // into a failure of that call.
  struct sigaction action {};
  action.sa_handler = RecordSignal;
  action.sa_flags = SA_RESTART;
  sigemptyset(&action.sa_mask);
  for (size_t i = 0; i < std::size(kWatchedSignals); ++i) sigaction(kWatchedSignals[i], &action, &gPreviousActions[i]);
}

TerminationSignalWatcher::~TerminationSignalWatcher() {
  if (!mThread.joinable()) return;
  for (size_t i = 0; i < std::size(kWatchedSignals); ++i) sigaction(kWatchedSignals[i], &gPreviousActions[i], nullptr);
  WriteByte(gSignalPipe[1], kStopByte);
  mThread.join();
  ClosePipe(gSignalPipe);
  ClosePipe(gLatchPipe);
}

int TerminationSignalWatcher::firstSignal() { return gFirstSignal.load(); }

int TerminationSignalWatcher::signalledDescriptor() { return gLatchPipe[0]; }

void TerminationSignalWatcher::Watch() {
  for (;;) {
    unsigned char byte = 0;
    const ssize_t n = ::read(gSignalPipe[0], &byte, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n != 1 || byte == kStopByte) return;
    if (mOnSignal) mOnSignal(byte);
  }
}
