// Two processes sharing one settings file, as the window and a batch run from a terminal do: each changes
// settings of its own and names files (taking sequence numbers) at the same time as the other. No change may
// be lost to the other's older copy of the file, and no number may be taken twice.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "SettingsTestSupport.h"
#include "support/FileText.h"

namespace {

using namespace settingstest;

constexpr int kNumbersPerProcess = 200;

// The registered keys of one type, the sequence keys left out.
std::vector<std::string> KeysOfType(DefaultsType type) {
  std::vector<std::string> keys;
  for (const RegisteredDefault& d : RegisteredSettingsDefaults()) {
    const std::string key = d.key;
    if (d.type == type && key.rfind("fileNameOptions_sequence", 0) != 0) keys.push_back(key);
  }
  return keys;
}

// What process `which` stores under its keys at step i.
std::string ValueAt(int which, int step) {
  return which == 0 ? std::to_string(1000 + step) : "process-b-" + std::to_string(step);
}

// One process: waits for the start, then names kNumbersPerProcess files, changing one of its keys after each,
// and writes the numbers it took to `numbersFd`.
[[noreturn]] void RunProcess(int which, const std::filesystem::path& settingsPath, int startFd, int numbersFd) {
  UserDefaults defaults(wxString(settingsPath.string()));
  defaults.registerDefaults(RegisteredSettingsDefaults());
  DispatchMainQueue mainQueue;
  NotificationCenter center;
  JobQueue queue(JobNotificationTarget{&mainQueue, &center});
  ConversionSettings settings(defaults, queue);
  settings.setupOptionsPanel();
  // "Sequence Number" in the name, so that the number shows in it.
  settings.mFileNamePart1 = "Sequence Number";
  settings.mSequenceDigits = 0;
  const std::vector<std::string> keys = KeysOfType(which == 0 ? DefaultsType::kInteger : DefaultsType::kString);

  char go = 0;
  if (::read(startFd, &go, 1) != 1) ::_exit(2);
  std::string numbers;
  for (int i = 0; i < kNumbersPerProcess; ++i) {
    numbers += std::string(settings.getOutputName("P1010001").BeforeLast('.').utf8_str()) + "\n";
    const wxString key(keys[static_cast<size_t>(i) % keys.size()]);
    const bool stored = which == 0 ? defaults.setInteger(std::stoi(ValueAt(which, i)), key)
                                   : defaults.setString(wxString(ValueAt(which, i)), key);
    if (!stored) ::_exit(3);
  }
  const bool written = ::write(numbersFd, numbers.data(), numbers.size()) == static_cast<ssize_t>(numbers.size());
  ::_exit(written ? 0 : 4);
}

TEST(SettingsShared, TwoProcessesKeepEachOthersChangesAndNeverTakeTheSameNumber) {
  const std::filesystem::path folder = MakeTempFolder();
  ASSERT_FALSE(folder.empty());
  const std::filesystem::path settingsPath = folder / "talvoren" / "settings.ini";

  int start[2], results[2][2];
  ASSERT_EQ(::pipe(start), 0);
  pid_t children[2];
  for (int which = 0; which < 2; ++which) {
    ASSERT_EQ(::pipe(results[which]), 0);
    children[which] = ::fork();
    ASSERT_GE(children[which], 0);
    if (children[which] == 0) {
      ::close(start[1]);
      ::close(results[which][0]);
      RunProcess(which, settingsPath, start[0], results[which][1]);
    }
    ::close(results[which][1]);
  }
  ::close(start[0]);
  // Both start at once.
  ASSERT_EQ(::write(start[1], "gg", 2), 2);
  ::close(start[1]);

  std::vector<int> numbers;
  for (int which = 0; which < 2; ++which) {
    std::string text;
    char buffer[4096];
    for (ssize_t n; (n = ::read(results[which][0], buffer, sizeof buffer)) > 0;) text.append(buffer, static_cast<size_t>(n));
    ::close(results[which][0]);
    int status = 0;
    ASSERT_EQ(::waitpid(children[which], &status, 0), children[which]);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "process " << which << " status " << status;
    size_t begin = 0;
    for (size_t end; (end = text.find('\n', begin)) != std::string::npos; begin = end + 1) {
      numbers.push_back(std::stoi(text.substr(begin, end - begin)));
    }
  }

  // 400 numbers, all different: 1 to 400, each taken once.
  ASSERT_EQ(numbers.size(), 2u * kNumbersPerProcess);
  const std::set<int> distinct(numbers.begin(), numbers.end());
  EXPECT_EQ(distinct.size(), numbers.size());
  EXPECT_EQ(*distinct.begin(), 1);
  EXPECT_EQ(*distinct.rbegin(), 2 * kNumbersPerProcess);

  // Every change of both survives: each key holds the last value its process stored.
  UserDefaults after(wxString(settingsPath.string()));
  after.registerDefaults(RegisteredSettingsDefaults());
  EXPECT_EQ(after.integerForKey("fileNameOptions_sequenceStart"), 2 * kNumbersPerProcess + 1);
  for (int which = 0; which < 2; ++which) {
    const std::vector<std::string> keys = KeysOfType(which == 0 ? DefaultsType::kInteger : DefaultsType::kString);
    ASSERT_FALSE(keys.empty());
    for (size_t k = 0; k < keys.size(); ++k) {
      int last = -1;
      for (int i = 0; i < kNumbersPerProcess; ++i) {
        if (static_cast<size_t>(i) % keys.size() == k) last = i;
      }
      const std::string expected = ValueAt(which, last);
      const std::string stored = std::string(after.stringForKey(wxString(keys[k])).utf8_str());
      EXPECT_EQ(stored, expected) << keys[k] << "\n" << Slurp(settingsPath);
    }
  }
  std::filesystem::remove_all(folder);
}

// Whether process `pid` waits for a lock on the file with inode `inode` (a "->" line of /proc/locks).
bool WaitsForLock(pid_t pid, ino_t inode) {
  std::istringstream locks(Slurp("/proc/locks"));
  const std::string inodeEnd = ":" + std::to_string(inode) + " ";
  for (std::string line; std::getline(locks, line);) {
    std::istringstream fields(line);
    std::string number, arrow, kind, advisory, mode, who, file;
    if (fields >> number >> arrow >> kind >> advisory >> mode >> who >> file && arrow == "->" &&
        who == std::to_string(pid) && (file + " ").find(inodeEnd) != std::string::npos) {
      return true;
    }
  }
  return false;
}

ino_t Inode(int fd) {
  struct stat st {};
  return ::fstat(fd, &st) == 0 ? st.st_ino : 0;
}

// An exclusive lock on the settings' lock file, held as another process's change holds it.
int LockFile(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd >= 0 && ::flock(fd, LOCK_EX) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// The lock file removed by another hand (a cleaner of old files) while a process waits for it: the waiter must
// not go on with the removed file's lock while the next process, which opens the file there now, is inside its
// own change, or both take the same number.
TEST(SettingsShared, AChangeWaitingOnARemovedLockFileWaitsForTheNextHolder) {
  if (!std::filesystem::exists("/proc/locks")) GTEST_SKIP() << "no /proc/locks to see a process wait for a lock";
  const std::filesystem::path folder = MakeTempFolder();
  ASSERT_FALSE(folder.empty());
  const std::filesystem::path settingsPath = folder / "settings.ini";
  const std::filesystem::path lockPath = folder / "settings.ini.lock";
  const int first = LockFile(lockPath);
  ASSERT_GE(first, 0);

  int result[2];
  ASSERT_EQ(::pipe(result), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(result[0]);
    ::close(first);  // the lock is the open file's, which the copy of the descriptor would share
    UserDefaults defaults(wxString(settingsPath.string()));
    defaults.registerDefaults(RegisteredSettingsDefaults());
    const int32_t taken = defaults.takeInteger("fileNameOptions_sequenceStart", 1);
    ::_exit(::write(result[1], &taken, sizeof taken) == sizeof taken ? 0 : 4);
  }
  ::close(result[1]);
  auto waitUntil = [&](auto condition) {
    for (int i = 0; i < 6000 && !condition(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return condition();
  };
  ASSERT_TRUE(waitUntil([&] { return WaitsForLock(child, Inode(first)); })) << Slurp("/proc/locks");

  // The file goes, the next process makes it anew and is inside its change when the first holder lets go.
  ASSERT_EQ(::unlink(lockPath.c_str()), 0);
  const int next = LockFile(lockPath);
  ASSERT_GE(next, 0);
  ::close(first);
  int status = 0;
  bool ended = false, waitsAgain = false;
  waitUntil([&] {
    waitsAgain = WaitsForLock(child, Inode(next));
    ended = ended || ::waitpid(child, &status, WNOHANG) == child;
    return waitsAgain || ended;
  });
  EXPECT_FALSE(ended) << "the waiting change went on while another held the lock";
  EXPECT_TRUE(waitsAgain) << Slurp("/proc/locks");
  // The next process's change: it leaves number 100 to take.
  std::ofstream(settingsPath) << "fileNameOptions_sequenceStart=100\n";
  ::close(next);

  int32_t taken = -1;
  EXPECT_EQ(::read(result[0], &taken, sizeof taken), static_cast<ssize_t>(sizeof taken));
  ::close(result[0]);
  if (!ended) {
    ASSERT_EQ(::waitpid(child, &status, 0), child);
  }
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_EQ(taken, 100) << "the number the other process's change left";
  UserDefaults after(wxString(settingsPath.string()));
  after.registerDefaults(RegisteredSettingsDefaults());
  EXPECT_EQ(after.integerForKey("fileNameOptions_sequenceStart"), 101);
  std::filesystem::remove_all(folder);
}

}  // namespace
