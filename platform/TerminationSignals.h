// The signals that ask the program to end: SIGINT (Ctrl-C), SIGTERM (kill, shutdown) and SIGHUP (the
// terminal or the session going away). Their handler does nothing but record the signal: it writes the
// signal's number into a pipe. A watcher thread reads the pipe and hands each signal to the program on that
// ordinary thread, where it may lock, allocate and post work to the main loop.
#pragma once

#include <atomic>
#include <functional>
#include <thread>

class TerminationSignalWatcher {
 public:
  // Installs the handlers and starts the watcher thread, which calls `onSignal` once for every signal
  // received. One watcher at a time per process.
  explicit TerminationSignalWatcher(std::function<void(int signal)> onSignal);
  // Puts the previous handlers back and ends the watcher thread.
  ~TerminationSignalWatcher();

  TerminationSignalWatcher(const TerminationSignalWatcher&) = delete;
  TerminationSignalWatcher& operator=(const TerminationSignalWatcher&) = delete;

  // The first signal received, 0 before any.
  static int firstSignal();
  // A descriptor that becomes readable once a signal has been received and stays so, for a wait that must
  // end on a signal (poll it beside the descriptor being waited for); -1 without a watcher.
  static int signalledDescriptor();

 private:
  void Watch();

  std::function<void(int)> mOnSignal;
  std::thread mThread;
};

// The conventional exit status of a process ended by a signal: 128 + its number.
inline int ExitStatusForSignal(int signal) { return 128 + signal; }
