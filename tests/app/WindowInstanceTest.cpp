// The session's window socket: its private folder, the hand-over of a later start's files, a window that is
// ending, has died or does not answer, and connections that are not a hand-over of this user.
#include "app/WindowInstance.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/ScratchFolder.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Uses lstat so a link reports its own mode rather than its target's, and keeps the permission
// bits with setuid, setgid and sticky; a missing path gives 0, which fails any 0700 or 0600
// expectation.
mode_t ModeOf(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

// What a serving window received, for a test to wait on.
struct Received {
  // Guards handOvers, so count() can read while the handler appends from whichever thread serve
  // runs it on.
  std::mutex mutex;
  std::vector<std::vector<std::string>> handOvers;

  // Records the paths before calling answer, so by the time a claiming start gets its reply,
  // count() already includes that hand-over; the tests check count() right after claim() returns
  // for this reason.
  WindowInstance::Handler handler(bool accept = true) {
    return [this, accept](std::vector<std::string> paths, std::function<void(bool)> answer) {
      {
        std::lock_guard<std::mutex> lock(mutex);
        handOvers.push_back(std::move(paths));
      }
      answer(accept);
    };
  }
  size_t count() {
    std::lock_guard<std::mutex> lock(mutex);
    return handOvers.size();
  }
};

// Connects to the socket, sends `request` and returns what came back before the window closed.
std::string RawExchange(const std::string& socketPath, const std::string& request) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // The zeroed address keeps the last byte of sun_path as the terminator, so an overlong path is
  // cut short rather than left unterminated.
  std::strncpy(address.sun_path, socketPath.c_str(), sizeof(address.sun_path) - 1);
  std::string reply;
  // MSG_NOSIGNAL keeps a window that already closed from raising SIGPIPE in the test. Shutting the
  // write side tells the window the request is complete. The loop then reads byte by byte until
  // the window closes or recv fails.
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0) {
    ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    ::shutdown(fd, SHUT_WR);
    char c;
    while (::recv(fd, &c, 1, 0) == 1) reply.push_back(c);
  } else {
    // Kept apart from an empty reply, which means the window accepted the connection and then
    // closed without answering; the forked test maps the two to exit codes 2 and 0.
    reply = "no connection";
  }
  ::close(fd);
  return reply;
}

TEST(WindowInstanceFolder, IsPrivateToTheUserAndFallsBackWhenTheRuntimeFolderIsUnfit) {
  // runtime is set to 0700 so it counts as a usable runtime folder of this user.
  ScratchFolder runtime, fallback, elsewhere;
  ::chmod(runtime.path().c_str(), 0700);
  const std::string uid = std::to_string(::getuid());
  const std::string own = runtime.file("talvoren");
  // The fallback folder carries the uid, e.g. "talvoren-1000" for uid 1000.
  const std::string backup = fallback.file("talvoren-" + uid);
  std::string why;

  // A runtime folder of the user's: a folder of ours inside it, closed to others.
  EXPECT_EQ(WindowInstanceFolder(runtime.path().c_str(), fallback.path(), &why), own);
  EXPECT_EQ(ModeOf(own), 0700u);
  // Opened up by someone meanwhile: closed again.
  ::chmod(own.c_str(), 0755);
  EXPECT_EQ(WindowInstanceFolder(runtime.path().c_str(), fallback.path(), &why), own);
  EXPECT_EQ(ModeOf(own), 0700u);

  // No runtime folder, a relative one, one open to others, one that is too long for a socket, or a link where
  // our folder should be: the private folder in the fallback root.
  ScratchFolder shared;
  ::chmod(shared.path().c_str(), 0777);
  ScratchFolder linked;
  ::chmod(linked.path().c_str(), 0700);
  // A link named like our folder, pointing at elsewhere; the check at the end that elsewhere stays
  // empty shows nothing was created through it.
  fs::create_directory_symlink(elsewhere.path(), linked.file("talvoren"));
  // A 100-character folder name plus the scratch path and the socket's name exceeds sun_path's 108
  // bytes.
  const std::string deep = runtime.file(std::string(100, 'd'));
  fs::create_directory(deep);
  ::chmod(deep.c_str(), 0700);
  const struct {
    const char* name;
    const char* runtimeDir;
  } cases[] = {{"unset", nullptr},
               {"relative", "run/user"},
               {"open to others", shared.path().c_str()},
               {"too long", deep.c_str()},
               {"a link in its place", linked.path().c_str()}};
  for (const auto& c : cases) {
    EXPECT_EQ(WindowInstanceFolder(c.runtimeDir, fallback.path(), &why), backup) << c.name;
    EXPECT_EQ(ModeOf(backup), 0700u) << c.name;
  }
  EXPECT_TRUE(fs::is_empty(elsewhere.path()));
}

TEST(WindowInstanceFolder, RefusesAFolderOfAnotherUser) {
  if (::getuid() != 0) GTEST_SKIP() << "needs root to give a folder to another user";
  ScratchFolder fallback;
  // Under root the uid is 0, so this is the name the fallback would choose; giving it to uid 65534
  // must make the call refuse it, returning "" with a reason.
  const std::string taken = fallback.file("talvoren-0");
  fs::create_directory(taken);
  ASSERT_EQ(::chown(taken.c_str(), 65534, 65534), 0);
  std::string why;
  EXPECT_EQ(WindowInstanceFolder(nullptr, fallback.path(), &why), "");
  EXPECT_NE(why.find("belongs to another user"), std::string::npos) << why;
}

TEST(WindowInstance, ALaterStartHandsItsFilesToTheFirstAndTheSocketIsTheUsersOnly) {
  ScratchFolder folder;
  Received received;
  WindowInstance window(folder.path());
  ASSERT_EQ(window.claim({}, 1s), WindowInstance::Claim::kPrimary);
  EXPECT_EQ(ModeOf(window.socketPath()), 0600u);
  window.serve(received.handler());

  WindowInstance later(folder.path());
  EXPECT_EQ(later.claim({"/photos/A.ORF", "/photos/B.ORF"}, 5s), WindowInstance::Claim::kHandedOver);
  WindowInstance empty(folder.path());
  // A start with no files still hands over rather than becoming a second window.
  EXPECT_EQ(empty.claim({}, 5s), WindowInstance::Claim::kHandedOver);
  ASSERT_EQ(received.count(), 2u);
  EXPECT_EQ(received.handOvers[0], (std::vector<std::string>{"/photos/A.ORF", "/photos/B.ORF"}));
  EXPECT_TRUE(received.handOvers[1].empty());

  // Given up, the session goes to the next start, and the socket is gone.
  window.stop();
  // Both instances share one folder, so later.socketPath() is the socket the stopped window had
  // bound.
  EXPECT_FALSE(fs::exists(later.socketPath()));
  WindowInstance next(folder.path());
  EXPECT_EQ(next.claim({"/photos/C.ORF"}, 1s), WindowInstance::Claim::kPrimary);
}

TEST(WindowInstance, AStartWaitsForAnEndingWindowAndThenBecomesTheWindow) {
  ScratchFolder folder;
  Received received;
  auto ending = std::make_unique<WindowInstance>(folder.path());
  ASSERT_EQ(ending->claim({}, 1s), WindowInstance::Claim::kPrimary);
  // This window refuses every hand-over. The later start keeps trying until the stop at 300 ms
  // frees the session, and becomes the window then. Each refused try is recorded, hence at least
  // one.
  ending->serve(received.handler(false));
  std::thread letGo([&] {
    std::this_thread::sleep_for(300ms);
    ending->stop();
  });
  WindowInstance later(folder.path());
  EXPECT_EQ(later.claim({"/photos/A.ORF"}, 10s), WindowInstance::Claim::kPrimary);
  letGo.join();
  EXPECT_GE(received.count(), 1u);
}

TEST(WindowInstance, ASocketLeftByAWindowThatDiedIsReplaced) {
  ScratchFolder folder;
  // A bound socket without a listener and without the lock: what a killed window leaves behind.
  const std::string path = folder.file("window.socket");
  // Binding creates the socket file; closing without unlinking leaves it there with nothing
  // listening, so a connection to it is refused.
  const int stale = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, path.c_str(), sizeof(address.sun_path) - 1);
  ASSERT_EQ(::bind(stale, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
  ::close(stale);
  ASSERT_TRUE(fs::exists(path));

  WindowInstance window(folder.path());
  EXPECT_EQ(window.claim({"/photos/A.ORF"}, 2s), WindowInstance::Claim::kPrimary);
  Received received;
  window.serve(received.handler());
  WindowInstance later(folder.path());
  EXPECT_EQ(later.claim({"/photos/B.ORF"}, 5s), WindowInstance::Claim::kHandedOver);
  EXPECT_EQ(received.count(), 1u);
}

TEST(WindowInstance, AWindowThatDoesNotAnswerIsGivenUpOn) {
  ScratchFolder folder;
  WindowInstance window(folder.path());
  ASSERT_EQ(window.claim({}, 1s), WindowInstance::Claim::kPrimary);  // holds the session, never serves
  WindowInstance later(folder.path());
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(later.claim({"/photos/A.ORF"}, 400ms), WindowInstance::Claim::kNoAnswer);
  // The 5 s bound checks that claim() gives up near its own 400 ms timeout instead of hanging.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
}

TEST(WindowInstance, OnlyAbsolutePathsOfAWellFormedHandOverReachTheWindow) {
  ScratchFolder folder;
  Received received;
  WindowInstance window(folder.path());
  ASSERT_EQ(window.claim({}, 1s), WindowInstance::Claim::kPrimary);
  window.serve(received.handler());

  // Without the "talvoren-open" first line the window answers nothing and calls no handler.
  EXPECT_EQ(RawExchange(window.socketPath(), "hello\n/photos/A.ORF"), "");
  // The length is explicit because the request holds NUL separators: 16 for the first line, 15 for
  // "relative/A.ORF" and its NUL, 14 for "/photos/B.ORF" and its NUL, and 1 for the last NUL make
  // 46. The relative path is dropped; "1" is the handler's acceptance.
  EXPECT_EQ(RawExchange(window.socketPath(), std::string("talvoren-open 1\nrelative/A.ORF\0/photos/B.ORF\0\0", 46)),
            "1");
  ASSERT_EQ(received.count(), 1u);
  EXPECT_EQ(received.handOvers[0], std::vector<std::string>{"/photos/B.ORF"});
}

TEST(WindowInstance, AnotherUserIsRefusedEvenWhenTheSocketIsOpenedUp) {
  if (::getuid() != 0) GTEST_SKIP() << "needs root to connect as another user";
  ScratchFolder folder;
  Received received;
  WindowInstance window(folder.path());
  ASSERT_EQ(window.claim({}, 1s), WindowInstance::Claim::kPrimary);
  window.serve(received.handler());
  // Only the peer's credentials stand in the way now.
  ::chmod(folder.path().c_str(), 0711);
  ::chmod(window.socketPath().c_str(), 0666);

  const pid_t child = ::fork();
  if (child == 0) {
    // The group is changed first because, once the uid is no longer 0, setgid would no longer be
    // allowed. _exit skips the parent's copied atexit work in this forked child.
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(3);
    // 16 bytes of first line plus 13 of path plus its NUL make 30.
    const std::string reply = RawExchange(window.socketPath(), std::string("talvoren-open 1\n/photos/A.ORF\0", 30));
    ::_exit(reply.empty() ? 0 : reply == "no connection" ? 2 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "1: answered, 2: could not connect, 3: could not change user";
  EXPECT_EQ(received.count(), 0u);
}

TEST(WindowInstance, RelativePathsAreMadeAbsoluteAgainstTheWorkingFolder) {
  const std::string cwd = fs::current_path().string();
  // The empty entry is dropped, relative entries are joined to the working folder, and absolute
  // ones stay as they are.
  EXPECT_EQ(AbsolutePaths({"A.ORF", "/photos/B.ORF", "", "sub/C.ORI"}),
            (std::vector<std::string>{cwd + "/A.ORF", "/photos/B.ORF", cwd + "/sub/C.ORI"}));
}

}  // namespace
