// The signals that ask the program to end: SIGINT (Ctrl-C), SIGTERM (kill, shutdown), SIGHUP (the terminal or
// the session going away) and SIGPIPE (standard output or error closed under the program, as when its output
// goes through `| head -1`: nobody reads what it says any more). Their handler does nothing but record the
// signal: it writes the signal's number into a pipe. A thread of its own reads the pipe and hands each signal to
// the program's watcher on that ordinary thread, where it may lock, allocate and post work to the main loop.
//
// The same thread makes sure that a signal ends the program even when the program cannot end by itself (a
// worker stuck in a system call on a hung network mount or a device that never answers): at once while no
// watcher is there to act on the signal, and otherwise when the program has not ended a few seconds after the
// first signal. It then removes this process's temporary files (the claims below) and ends with 128 + the
// signal.
#pragma once

#include <chrono>
#include <functional>
#include <string>

// First thing in main: installs the handlers and starts the thread. From then on SIGXFSZ is ignored, so that a
// write beyond the file size limit (ulimit -f) fails with EFBIG, which the writer reports, instead of killing
// the program. Calling it again does nothing.
void InstallTerminationSignalHandlers();

// How long the program has, after the first signal, to end by itself.
inline constexpr std::chrono::seconds kTerminationGrace{5};

class TerminationSignalWatcher {
 public:
  // Hands every signal from now on to `onSignal`, on the signal thread, until the watcher is destroyed.
  // Installs the handlers when main has not. One watcher at a time per process.
  explicit TerminationSignalWatcher(std::function<void(int signal)> onSignal);
  // From then on a signal ends the program at once again.
  ~TerminationSignalWatcher();

  TerminationSignalWatcher(const TerminationSignalWatcher&) = delete;
  TerminationSignalWatcher& operator=(const TerminationSignalWatcher&) = delete;

  // The first signal received, 0 before any.
  static int firstSignal();
  // A descriptor that becomes readable once a signal has been received and stays so, for a wait that must
  // end on a signal (poll it beside the descriptor being waited for); -1 before the handlers are installed.
  static int signalledDescriptor();
};

// A temporary file that this process is writing, by its folder's descriptor and its name: while the claim
// lives, a program ended without waiting removes the file. Made before the file is created (a name claimed but
// never created is harmless to remove: it is this process's own). The descriptor is duplicated and kept.
class TemporaryFileClaim {
 public:
  TemporaryFileClaim(int folderDescriptor, const std::string& name);
  ~TemporaryFileClaim();

  TemporaryFileClaim(const TemporaryFileClaim&) = delete;
  TemporaryFileClaim& operator=(const TemporaryFileClaim&) = delete;

 private:
  unsigned long mId;
};

// The conventional exit status of a process ended by a signal: 128 + its number.
inline int ExitStatusForSignal(int signal) { return 128 + signal; }
