// The session's window socket: a lock that says which process is the window, a socket beside it that only
// the same user may use, and the small exchange of one hand-over ("talvoren-open 1\n", then each path ended
// by a zero byte; the window answers '1' when it took them, '0' when it is ending).
#include "app/WindowInstance.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

#include "platform/ThreadStart.h"

namespace {

constexpr char kRequestHeader[] = "talvoren-open 1\n";
constexpr const char* kSocketName = "window.socket";
constexpr const char* kLockName = "window.lock";
// A hand-over larger than this is not a list of file names.
constexpr size_t kMaxRequestBytes = 8u << 20;
// How long a connected start may take to send its list.
constexpr int kRequestTimeoutMs = 5000;

void CloseFd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

std::string Reason(const std::string& path, const char* what) { return path + ": " + what; }

// Makes the folder when missing, then checks that it is a real folder of this user and closes it to others.
bool PrepareFolder(const std::string& path, std::string* why) {
  if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) {
    *why = Reason(path, std::strerror(errno));
    return false;
  }
  // Opened without following a link, so that the checks and the mode change hit the folder itself.
  const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    *why = Reason(path, errno == ELOOP || errno == ENOTDIR ? "not a folder" : std::strerror(errno));
    return false;
  }
  struct stat st {};
  bool ok = ::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode);
  if (ok && st.st_uid != ::getuid()) {
    *why = Reason(path, "belongs to another user");
    ok = false;
  }
  if (ok && (st.st_mode & 077) != 0 && ::fchmod(fd, 0700) != 0) {
    *why = Reason(path, "cannot be closed to other users");
    ok = false;
  }
  ::close(fd);
  return ok;
}

bool FitsSocketAddress(const std::string& folder) {
  return folder.size() + 1 + std::strlen(kSocketName) < sizeof(sockaddr_un{}.sun_path);
}

sockaddr_un SocketAddress(const std::string& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  return address;
}

bool PeerIsThisUser(int fd) {
  ucred peer{};
  socklen_t size = sizeof(peer);
  return ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &size) == 0 && size == sizeof(peer) &&
         peer.uid == ::getuid();
}

bool SendAll(int fd, const char* data, size_t size) {
  while (size > 0) {
    const ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

int MillisecondsUntil(std::chrono::steady_clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  return left.count() < 0 ? 0 : static_cast<int>(std::min<long long>(left.count(), 60'000));
}

// The answer to one hand-over. Destroyed without an answer (the window ended before it got to the files),
// it closes the connection, which the waiting start reads as a refusal.
class PendingAnswer {
 public:
  explicit PendingAnswer(int fd) : mFd(fd) {}
  ~PendingAnswer() { CloseFd(mFd); }
  void answer(bool accepted) {
    if (mFd < 0) return;
    const char reply = accepted ? '1' : '0';
    SendAll(mFd, &reply, 1);
    CloseFd(mFd);
  }

 private:
  int mFd;
};

}  // namespace

std::string WindowInstanceFolder(const char* runtimeDir, const std::string& fallbackRoot, std::string* why) {
  std::string reason;
  if (runtimeDir != nullptr && runtimeDir[0] == '/') {
    struct stat st {};
    if (::lstat(runtimeDir, &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::getuid() &&
        (st.st_mode & 022) == 0) {
      const std::string folder = std::string(runtimeDir) + "/talvoren";
      if (FitsSocketAddress(folder) && PrepareFolder(folder, &reason)) return folder;
    }
  }
  const std::string folder = fallbackRoot + "/talvoren-" + std::to_string(::getuid());
  if (!FitsSocketAddress(folder)) {
    reason = Reason(folder, "path too long for a socket");
  } else if (PrepareFolder(folder, &reason)) {
    return folder;
  }
  if (why != nullptr) *why = reason;
  return std::string();
}

std::vector<std::string> AbsolutePaths(const std::vector<std::string>& paths) {
  std::string cwd;
  std::vector<char> buffer(4096);
  while (::getcwd(buffer.data(), buffer.size()) == nullptr && errno == ERANGE) buffer.resize(buffer.size() * 2);
  cwd = buffer.data();
  std::vector<std::string> absolute;
  absolute.reserve(paths.size());
  for (const std::string& p : paths) {
    if (p.empty()) continue;
    absolute.push_back(p[0] == '/' || cwd.empty() ? p : cwd + "/" + p);
  }
  return absolute;
}

WindowInstance::WindowInstance(std::string folder)
    : mFolder(std::move(folder)),
      mSocketPath(mFolder + "/" + kSocketName),
      mLockPath(mFolder + "/" + kLockName) {}

WindowInstance::~WindowInstance() {
  stop();
  CloseFd(mLockFd);
}

bool WindowInstance::TryLock() {
  if (mLockFd < 0) {
    mLockFd = ::open(mLockPath.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (mLockFd < 0) return false;
  }
  while (::flock(mLockFd, LOCK_EX | LOCK_NB) != 0) {
    if (errno != EINTR) return false;
  }
  return true;
}

bool WindowInstance::Listen() {
  // The lock is ours: a socket left behind by a window that died is stale.
  ::unlink(mSocketPath.c_str());
  mListenFd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (mListenFd < 0) return false;
  const sockaddr_un address = SocketAddress(mSocketPath);
  // The socket is born closed to others (the folder already is).
  const mode_t mask = ::umask(077);
  const bool bound = ::bind(mListenFd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) == 0;
  ::umask(mask);
  if (!bound || ::chmod(mSocketPath.c_str(), 0600) != 0 || ::listen(mListenFd, 16) != 0) {
    CloseFd(mListenFd);
    return false;
  }
  return true;
}

WindowInstance::HandOver WindowInstance::TryHandOver(const std::vector<std::string>& paths,
                                                     std::chrono::steady_clock::time_point deadline) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return HandOver::kNoWindow;
  const sockaddr_un address = SocketAddress(mSocketPath);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0 || !PeerIsThisUser(fd)) {
    CloseFd(fd);
    return HandOver::kNoWindow;
  }
  std::string request(kRequestHeader);
  for (const std::string& p : paths) {
    request += p;
    request.push_back('\0');
  }
  HandOver result = HandOver::kRefused;
  if (SendAll(fd, request.data(), request.size()) && ::shutdown(fd, SHUT_WR) == 0) {
    pollfd wait{fd, POLLIN, 0};
    int ready = 0;
    while ((ready = ::poll(&wait, 1, MillisecondsUntil(deadline))) < 0 && errno == EINTR) {
    }
    char reply = 0;
    if (ready > 0 && ::recv(fd, &reply, 1, 0) == 1 && reply == '1') result = HandOver::kTaken;
  }
  CloseFd(fd);
  return result;
}

WindowInstance::Claim WindowInstance::claim(const std::vector<std::string>& paths,
                                            std::chrono::milliseconds patience) {
  const auto deadline = std::chrono::steady_clock::now() + patience;
  for (;;) {
    if (TryLock()) return Listen() ? Claim::kPrimary : Claim::kFailed;
    if (mLockFd < 0) return Claim::kFailed;
    if (TryHandOver(paths, deadline) == HandOver::kTaken) return Claim::kHandedOver;
    // No window yet on the socket (it is starting) or one on its way out: ask again shortly.
    if (std::chrono::steady_clock::now() >= deadline) return Claim::kNoAnswer;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

int WindowInstance::serve(Handler handler) {
  if (mListenFd < 0 || mServer.joinable()) return 0;
  if (::pipe2(mWakeFds, O_CLOEXEC) != 0) return 0;
  mHandler = std::move(handler);
  const int error = StartThread(&mServer, [this] { ServeLoop(); });
  if (error != 0) stop();
  return error;
}

void WindowInstance::ServeLoop() {
  for (;;) {
    pollfd fds[2] = {{mListenFd, POLLIN, 0}, {mWakeFds[0], POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[1].revents != 0) return;
    if (fds[0].revents == 0) continue;
    const int fd = ::accept4(mListenFd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd >= 0) ServeConnection(fd);
  }
}

void WindowInstance::ServeConnection(int fd) {
  // The folder keeps others out already; the peer's credentials make sure of it.
  if (!PeerIsThisUser(fd)) {
    ::close(fd);
    return;
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kRequestTimeoutMs);
  std::string request;
  char buffer[4096];
  for (;;) {
    pollfd fds[2] = {{fd, POLLIN, 0}, {mWakeFds[0], POLLIN, 0}};
    const int ready = ::poll(fds, 2, MillisecondsUntil(deadline));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0 || fds[1].revents != 0) {
      ::close(fd);
      return;
    }
    const ssize_t n = ::recv(fd, buffer, sizeof(buffer), 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 || request.size() + static_cast<size_t>(n) > kMaxRequestBytes) {
      ::close(fd);
      return;
    }
    if (n == 0) break;
    request.append(buffer, static_cast<size_t>(n));
  }
  const size_t headerSize = sizeof(kRequestHeader) - 1;
  if (request.compare(0, headerSize, kRequestHeader) != 0) {
    ::close(fd);
    return;
  }
  std::vector<std::string> paths;
  size_t start = headerSize;
  while (start < request.size()) {
    size_t end = request.find('\0', start);
    if (end == std::string::npos) end = request.size();
    // Only absolute paths mean the same file here as in the process that sent them.
    if (end > start && request[start] == '/') paths.push_back(request.substr(start, end - start));
    start = end + 1;
  }
  auto pending = std::make_shared<PendingAnswer>(fd);
  if (!mHandler) {
    pending->answer(false);
    return;
  }
  mHandler(std::move(paths), [pending](bool accepted) { pending->answer(accepted); });
}

void WindowInstance::stop() {
  if (mServer.joinable()) {
    const char wake = 1;
    while (::write(mWakeFds[1], &wake, 1) < 0 && errno == EINTR) {
    }
    mServer.join();
  }
  CloseFd(mWakeFds[0]);
  CloseFd(mWakeFds[1]);
  if (mListenFd >= 0) {
    // Removed while the lock is still held, so that it never removes the socket of the next window.
    ::unlink(mSocketPath.c_str());
    CloseFd(mListenFd);
  }
  CloseFd(mLockFd);
  mHandler = nullptr;
}
