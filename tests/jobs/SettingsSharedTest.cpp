// Two processes sharing one settings file, as the window and a batch run from a terminal do: each changes
// settings of its own and names files (taking sequence numbers) at the same time as the other. No change may
// be lost to the other's older copy of the file, and no number may be taken twice.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <set>
#include <string>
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

}  // namespace
