// The console front end in a memory cgroup too small for all its workers' images at once (a container, a
// service with a memory limit): the jobs take turns instead of the kernel killing the process. Runs where the
// tests may make a memory cgroup (the superuser with cgroup v2's or v1's memory controller); skipped elsewhere.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/Processors.h"
#include "support/ChildProcess.h"
#include "support/FileText.h"
#include "support/OrfWriter.h"
#include "support/RunLeftovers.h"
#include "support/ScratchFolder.h"
#include "support/TestCgroup.h"

#ifdef TALVOREN_APP_PATH

namespace {

using namespace testprocess;

// A memory cgroup of its own for the program, of `limitBytes`: out of memory is out of memory, not swapping.
class MemoryCgroup : public TestCgroup {
 public:
  explicit MemoryCgroup(uint64_t limitBytes) : TestCgroup("memory") {
    if (!ok()) return;
    const std::string limit = std::to_string(limitBytes);
    if (!set(v2() ? "memory.max" : "memory.limit_in_bytes", limit)) fail("cannot set the memory limit");
    set(v2() ? "memory.swap.max" : "memory.memsw.limit_in_bytes", v2() ? "0" : limit);
  }

  // Processes the kernel killed in the group for want of memory.
  int oomKills() const {
    for (const char* file : {"memory.events", "memory.oom_control"}) {
      const std::string text = get(file);
      const size_t at = text.find("oom_kill ");
      if (at != std::string::npos) return std::atoi(text.c_str() + at + 9);
    }
    return 0;
  }
};

// A parallel batch of files whose conversions do not all fit at once: every file is converted, the run
// ends with 0 and leaves no temporary file (without the admission the kernel killed it: exit 137).
TEST(ConsoleMemoryLimit, AParallelBatchThatDoesNotFitAtOnceConvertsEveryFile) {
  // 6 MP files: an estimate of about 270 MB each; in 480 MB one runs at a time, while two side by side
  // would already take more than the limit.
  constexpr uint64_t kLimit = uint64_t{480} << 20;
  constexpr int kFiles = 4;
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the estimates are the plain build's: the sanitizers' shadow memory and quarantine come on top";
#endif
  MemoryCgroup cgroup(kLimit);
  if (!cgroup.ok()) GTEST_SKIP() << "no memory cgroup for the test: " << cgroup.why();

  ScratchFolder scratch;
  ASSERT_FALSE(scratch.path().empty());
  const fs::path photos = fs::path(scratch.path()) / "photos";
  const fs::path config = fs::path(scratch.path()) / "config";
  fs::create_directories(photos);
  fs::create_directories(config);
  SyntheticOrf orf;
  orf.width = 3000;
  orf.height = 2000;
  const std::vector<uint8_t> bytes = BuildOrf(orf);
  std::vector<std::string> files;
  for (int i = 1; i <= kFiles; ++i) {
    files.push_back((photos / ("P10" + std::to_string(10000 + i) + ".ORF")).string());
    ASSERT_TRUE(WriteBytes(files.back(), bytes));
  }
  const EnvChanges env{{"XDG_CONFIG_HOME", config.string()}};
  {
    ChildProcess set({TALVOREN_APP_PATH, "--set", "batchImagesOneByOne=NO"}, env, "", scratch.file("set.txt"));
    ASSERT_EQ(set.wait(std::chrono::seconds(60)), std::optional<int>(0)) << set.output();
  }

  // The shell joins the group, then becomes the program.
  std::vector<std::string> argv{"/bin/sh", "-c", "echo $$ > \"$0\" && exec \"$@\"", cgroup.procs(), TALVOREN_APP_PATH,
                                "--batch"};
  argv.insert(argv.end(), files.begin(), files.end());
  ChildProcess run(argv, env, "", scratch.file("run.txt"));
  const std::optional<int> status = run.wait(std::chrono::minutes(10));
  const std::string output = run.output();
  ASSERT_TRUE(status.has_value()) << output;
  EXPECT_EQ(*status, 0) << output;
  EXPECT_EQ(cgroup.oomKills(), 0);
  EXPECT_EQ(FilesWithExtension(photos, ".dng").size(), static_cast<size_t>(kFiles)) << output;
  EXPECT_TRUE(HiddenFiles(photos).empty());
  EXPECT_NE(output.find("Done: " + std::to_string(kFiles) + " converted, 0 failed, 0 skipped."), std::string::npos)
      << output;
  // With two workers or more the others waited for memory, each saying so once.
  if (PhysicalCoreCount() >= 2) {
    EXPECT_NE(output.find(": Waiting for memory...\n"), std::string::npos) << output;
  }
}

// Raw files of `width` x `height` written into a fresh photos folder, and the settings for a parallel batch.
struct MemoryBatch {
  ScratchFolder scratch;
  fs::path photos, config;
  std::vector<std::string> files;
  EnvChanges env;

  MemoryBatch(int count, uint32_t width, uint32_t height) {
    photos = fs::path(scratch.path()) / "photos";
    config = fs::path(scratch.path()) / "config";
    fs::create_directories(photos);
    fs::create_directories(config);
    SyntheticOrf orf;
    orf.width = width;
    orf.height = height;
    const std::vector<uint8_t> bytes = BuildOrf(orf);
    for (int i = 1; i <= count; ++i) {
      files.push_back((photos / ("P10" + std::to_string(10000 + i) + ".ORF")).string());
      EXPECT_TRUE(WriteBytes(files.back(), bytes));
    }
    env = {{"XDG_CONFIG_HOME", config.string()}};
    ChildProcess set({TALVOREN_APP_PATH, "--set", "batchImagesOneByOne=NO"}, env, "", scratch.file("set.txt"));
    EXPECT_EQ(set.wait(std::chrono::seconds(60)), std::optional<int>(0)) << set.output();
  }

  // Runs the batch through `sh -c SCRIPT` ("$@" is the program and its arguments); its status and output.
  std::pair<std::optional<int>, std::string> Run(const std::string& script, const std::string& argument = "x") {
    std::vector<std::string> argv{"/bin/sh", "-c", script, argument, TALVOREN_APP_PATH, "--batch"};
    argv.insert(argv.end(), files.begin(), files.end());
    ChildProcess run(argv, env, "", scratch.file("run.txt"));
    const std::optional<int> status = run.wait(std::chrono::minutes(10));
    return {status, run.output()};
  }
};

// An address-space limit (ulimit -v) is room as a cgroup's limit is: a parallel batch that does not fit in it at
// once takes turns instead of failing for memory and being tried again alone.
TEST(ConsoleMemoryLimit, AnAddressSpaceLimitIsRoomTheJobsTakeTurnsIn) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the sanitizers reserve terabytes of address space";
#endif
  constexpr int kFiles = 8;
  // 4 MP files, an estimate of about 218 MB each: some fit beside the idle program's address space (its
  // threads' stacks and heaps take a few hundred MB), all eight do not.
  MemoryBatch batch(kFiles, 2400, 1800);
  const auto [status, output] = batch.Run("ulimit -v 1400000 && exec \"$@\"");
  ASSERT_TRUE(status.has_value()) << output;
  EXPECT_EQ(*status, 0) << output;
  EXPECT_NE(output.find("Done: 8 converted, 0 failed, 0 skipped."), std::string::npos) << output;
  EXPECT_EQ(output.find("trying again alone"), std::string::npos) << output;
  if (PhysicalCoreCount() >= 2) {
    EXPECT_NE(output.find(": Waiting for memory...\n"), std::string::npos) << output;
  }
  EXPECT_TRUE(HiddenFiles(batch.photos).empty());
}

// A job whose estimate exceeds all the memory there is, with nothing else running, is tried, but the log first
// says what it needs, what there is, and that it tries anyway: the kernel may end the program for it.
TEST(ConsoleMemoryLimit, AJobThatCannotFitEvenAloneSaysSoBeforeItStarts) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the estimates are the plain build's: the sanitizers' shadow memory and quarantine come on top";
#endif
  MemoryCgroup cgroup(uint64_t{150} << 20);
  if (!cgroup.ok()) GTEST_SKIP() << "no memory cgroup for the test: " << cgroup.why();
  // 4 MP: an estimate of about 218 MB (decimal) in 157 MB.
  MemoryBatch batch(1, 2400, 1800);
  const auto [status, output] = batch.Run("echo $$ > \"$0\" && exec \"$@\"", cgroup.procs());
  ASSERT_TRUE(status.has_value()) << output;
  const size_t line = output.find(": Needs about 218 MB of memory where ");
  EXPECT_NE(line, std::string::npos) << output;
  EXPECT_NE(output.find(" is free; trying anyway...\n", line), std::string::npos) << output;
  EXPECT_LT(line, output.find(": Loading RAW image...")) << output;
}

}  // namespace

#endif
