// One window per user session. The first window started listens on a socket in a folder that only its user
// can enter; a later start of the window hands its files to that window over the socket and ends, so that a
// file manager's "open with" reaches the running window and its workers instead of starting a second one.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

// The folder of the session's socket: "talvoren" in $XDG_RUNTIME_DIR when that is a folder of the user's
// closed to others, else "talvoren-<uid>" in `fallbackRoot`. The folder is made (0700) when missing and
// closed to others when it is the user's own; one that belongs to someone else, or is not a real folder, is
// refused. Empty when no folder fits, with the reason in `why`.
std::string WindowInstanceFolder(const char* runtimeDir, const std::string& fallbackRoot, std::string* why);

// The paths as the running window must see them: relative ones made absolute against this process's
// working folder.
std::vector<std::string> AbsolutePaths(const std::vector<std::string>& paths);

class WindowInstance {
 public:
  enum class Claim {
    kPrimary,     // this process is the session's window: it holds the lock and listens
    kHandedOver,  // the running window took the files
    kNoAnswer,    // a window holds the lock but did not take the files in time
    kFailed,      // the folder's lock or socket could not be set up
  };

  // Takes the files of one hand-over on the main thread; `accept` answers the later start (false when the
  // window is on its way out, and that start then opens a window of its own). Called from the server thread.
  using Handler = std::function<void(std::vector<std::string> paths, std::function<void(bool accepted)> accept)>;

  explicit WindowInstance(std::string folder);
  ~WindowInstance();
  WindowInstance(const WindowInstance&) = delete;
  WindowInstance& operator=(const WindowInstance&) = delete;

  // Becomes the session's window, or hands `paths` (absolute) to the window that is. A window that is
  // starting or ending is waited for until `patience` has passed.
  Claim claim(const std::vector<std::string>& paths, std::chrono::milliseconds patience);

  // Serves hand-overs on a thread of its own (after a kPrimary claim): each connection of the same user
  // reaches `handler`; others are closed unanswered. Returns 0, or the error number of a thread that could
  // not be started; the session is then given up as by stop(), so that later starts open their own window.
  int serve(Handler handler);
  // Stops serving and gives the session up: the socket is removed and the lock released, so that the next
  // start opens a window of its own. Also done by the destructor.
  void stop();

  const std::string& socketPath() const { return mSocketPath; }

 private:
  bool TryLock();
  bool Listen();
  // Connects, sends the paths and waits for the answer: true when the window took them.
  enum class HandOver { kNoWindow, kTaken, kRefused };
  HandOver TryHandOver(const std::vector<std::string>& paths, std::chrono::steady_clock::time_point deadline);
  void ServeLoop();
  void ServeConnection(int fd);

  std::string mFolder;
  std::string mSocketPath;
  std::string mLockPath;
  int mLockFd = -1;
  int mListenFd = -1;
  int mWakeFds[2] = {-1, -1};
  Handler mHandler;
  std::thread mServer;
};
