// Starting a chosen program on a file: what the program inherits from this process, and starts that fail.
#include "platform/Workspace.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include "support/ScratchFolder.h"

namespace {


std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

bool WaitForFile(const std::string& path) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < end) {
    if (std::filesystem::exists(path)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

TEST(Workspace, TheProgramInheritsNoDescriptorBeyondTheStandardStreams) {
  ScratchFolder folder;
  // A descriptor without close-on-exec, as a raw file or an output being written by another worker may be.
  const std::string open = folder.file("being-written.dng");
  const int fd = ::open(open.c_str(), O_CREAT | O_WRONLY, 0644);
  ASSERT_GE(fd, 0);
  constexpr int kHigh = 200;
  ASSERT_EQ(::dup2(fd, kHigh), kHigh);
  ASSERT_EQ(::fcntl(kHigh, F_GETFD) & FD_CLOEXEC, 0);

  const std::string result = folder.file("result.txt");
  const std::string program = folder.file("viewer");
  std::ofstream(program) << "#!/bin/sh\n"
                            "if [ -e /proc/$$/fd/" << kHigh << " ] || [ -e /proc/$$/fd/" << fd << " ]; then r=open; "
                            "else r=closed; fi\n"
                            "printf '%s' \"$r\" > \"" << result << ".part\" && mv \"" << result << ".part\" \""
                         << result << "\"\n";
  ::chmod(program.c_str(), 0755);

  const bool started = OpenFileWithApplication(folder.file("OUT.dng"), program);
  ::close(kHigh);
  ::close(fd);
  ASSERT_TRUE(started);
  ASSERT_TRUE(WaitForFile(result));
  EXPECT_EQ(ReadFile(result), "closed");
}

TEST(Workspace, AProgramThatCannotBeStartedIsReportedAsNotStarted) {
  ScratchFolder folder;
  // An executable file that is neither a program nor a script with an interpreter line.
  const std::string text = folder.file("notes");
  std::ofstream(text) << "just some notes\n";
  ::chmod(text.c_str(), 0755);
  EXPECT_FALSE(OpenFileWithApplication(folder.file("OUT.dng"), text));
  EXPECT_FALSE(OpenFileWithApplication(folder.file("OUT.dng"), folder.file("missing")));
  EXPECT_FALSE(OpenFileWithApplication(folder.file("OUT.dng"), ""));
  EXPECT_FALSE(OpenFileWithApplication("", "/bin/true"));
}

}  // namespace
