// The console front end where few threads can be had: a pids cgroup with room for a few tasks, a user allowed a
// few processes (ulimit -u), and thread starts that fail after the first few (the preloaded system-call shim).
// A parallel batch converts every file on the threads it gets; where not even one conversion can have a
// thread, one line says so and names the limit, and the run ends with 1. Never a crash, and never a memory or
// format error for it. The cgroup and the other user need the superuser; those cases skip elsewhere.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "ConsoleTestFiles.h"
#include "support/ChildProcess.h"
#include "support/FileText.h"
#include "support/OrfWriter.h"
#include "support/RunLeftovers.h"
#include "support/ScratchFolder.h"
#include "support/TestCgroup.h"

#if defined(TALVOREN_APP_PATH) && defined(TALVOREN_SHIM_PATH)

namespace {

using namespace testprocess;
using namespace std::chrono_literals;

constexpr const char* kNoThreadLine = "talvoren: no file can be converted: a thread for the conversions could not "
                                      "be started (resource temporarily unavailable";

// One run: the limit given and what must come of it.
struct Case {
  int limit;
  bool converts;          // every file converted; else the one line and nothing converted
  bool largeFiles = false;  // 12-megapixel files instead of small ones
};

std::string CaseName(const Case& c) {
  return "limit " + std::to_string(c.limit) + (c.largeFiles ? ", 12 MP files" : "");
}

// A user id that no process has: the user's count of processes is the program's alone.
uid_t UnusedUserId() {
  for (uid_t uid = 61234; uid < 61334; ++uid) {
    bool used = false;
    for (const auto& entry : fs::directory_iterator("/proc")) {
      const std::string name = entry.path().filename().string();
      if (name.empty() || name[0] < '0' || name[0] > '9') continue;
      const std::string status = Slurp((entry.path() / "status").string());
      const size_t at = status.find("\nUid:");
      if (at != std::string::npos && std::strtoul(status.c_str() + at + 5, nullptr, 10) == uid) used = true;
    }
    if (!used) return uid;
  }
  return 0;
}

class ConsoleScarceThreads : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(mScratch.path().empty());
    mConfig = fs::path(mScratch.path()) / "config";
    fs::create_directories(mConfig);
    ChildProcess set({TALVOREN_APP_PATH, "--set", "batchImagesOneByOne=NO"}, Env(), "", mScratch.file("set.txt"));
    ASSERT_EQ(set.wait(60s), std::optional<int>(0)) << set.output();
  }

  EnvChanges Env() const { return {{"XDG_CONFIG_HOME", mConfig.string()}}; }

  // A folder of two raw files for one run.
  fs::path Photos(const Case& c) {
    const fs::path folder = fs::path(mScratch.path()) / ("photos-" + std::to_string(mRuns++));
    fs::create_directories(folder);
    SyntheticOrf orf;
    orf.width = c.largeFiles ? 4240 : 320;
    orf.height = c.largeFiles ? 2832 : 240;
    for (const char* name : {"P1010001.ORF", "P1010002.ORF"}) EXPECT_TRUE(WriteOrf((folder / name).string(), orf));
    return folder;
  }

  // Runs `before... talvoren --batch FOLDER` and checks what came of it.
  void RunAndCheck(const Case& c, std::vector<std::string> argv, const EnvChanges& env, const fs::path& photos,
                   const std::string& limitText) {
    SCOPED_TRACE(CaseName(c));
    argv.insert(argv.end(), {TALVOREN_APP_PATH, "--batch", photos.string()});
    ChildProcess run(argv, env, "", mScratch.file("run.txt"));
    const std::optional<int> status = run.wait(10min);
    const std::string output = run.output();
    ASSERT_TRUE(status.has_value()) << output;
    for (const char* never : {"terminate called", "Memory error", "Not enough memory",
                              "Unsupported model or file format", "XMP Toolkit", "(err="}) {
      EXPECT_EQ(output.find(never), std::string::npos) << never << "\n" << output;
    }
    EXPECT_TRUE(HiddenFiles(photos).empty()) << output;
    if (c.converts) {
      EXPECT_EQ(*status, 0) << output;
      EXPECT_EQ(FilesWithExtension(photos, ".dng").size(), 2u) << output;
      EXPECT_NE(output.find("Done: 2 converted, 0 failed, 0 skipped."), std::string::npos) << output;
    } else {
      EXPECT_EQ(*status, 1) << output;
      EXPECT_TRUE(FilesWithExtension(photos, ".dng").empty()) << output;
      EXPECT_EQ(consoletest::CountOf(output, kNoThreadLine), 1u) << output;
      EXPECT_NE(output.find(limitText + ")\n"), std::string::npos) << output;
      EXPECT_NE(output.find("Done: 0 converted, 2 failed, 0 skipped."), std::string::npos) << output;
    }
  }

  ScratchFolder mScratch;
  fs::path mConfig;
  int mRuns = 0;
};

// The program needs its own thread, the job data's and one worker's; the signal thread comes first. Every start
// beyond fails, so no stage, no worker but the first, and no XMP work has a thread of its own.
TEST_F(ConsoleScarceThreads, ThreadStartsThatFailAfterTheFirstFew) {
  const Case cases[] = {{0, false}, {1, false}, {2, false}, {3, true}, {4, true}, {6, true}, {12, true}};
  for (const Case& c : cases) {
    EnvChanges env = Env();
    env["LD_PRELOAD"] = TALVOREN_SHIM_PATH;
    // A sanitizer's run time wants to come first; the preloaded library comes before it here.
    const char* asan = std::getenv("ASAN_OPTIONS");
    env["ASAN_OPTIONS"] = std::string(asan != nullptr ? asan : "") + ":verify_asan_link_order=0";
    env["TALVOREN_SHIM_THREAD_STARTS"] = std::to_string(c.limit);
    // The shim's refusal is no limit of the system: the line names none.
    RunAndCheck(c, {}, env, Photos(c), "resource temporarily unavailable");
  }
}

// The program's process counts as one task of the group, each of its threads as one more.
TEST_F(ConsoleScarceThreads, APidsCgroupWithRoomForAFewTasks) {
  TestCgroup cgroup("pids");
  if (!cgroup.ok()) GTEST_SKIP() << "no pids cgroup for the test: " << cgroup.why();
  const Case cases[] = {{2, false}, {3, false}, {4, true}, {6, true}, {10, true}, {12, true, true}, {24, true}};
  for (const Case& c : cases) {
    ASSERT_TRUE(cgroup.set("pids.max", std::to_string(c.limit)));
    // The shell joins the group, then becomes the program.
    RunAndCheck(c, {"/bin/sh", "-c", "echo $$ > \"$0\" && exec \"$@\"", cgroup.procs()}, Env(), Photos(c),
                "the program's control group allows no more than " + std::to_string(c.limit) +
                    " processes and threads (pids.max)");
  }
}

// A user's limit counts every process and thread of the user: a user id that nothing else runs under.
TEST_F(ConsoleScarceThreads, AUserAllowedAFewProcesses) {
  if (::geteuid() != 0) GTEST_SKIP() << "only the superuser can run the program as another user";
  const uid_t uid = UnusedUserId();
  if (uid == 0) GTEST_SKIP() << "no unused user id";
  const std::string id = std::to_string(uid);
  const Case cases[] = {{2, false}, {3, false}, {4, true}, {8, true}};
  for (const Case& c : cases) {
    const fs::path photos = Photos(c);
    // The user reads the settings and writes beside the photos.
    ChildProcess own({"chown", "-R", id + ":" + id, mScratch.path()}, {}, "", "/dev/null");
    ASSERT_EQ(own.wait(60s), std::optional<int>(0));
    fs::permissions(mScratch.path(), fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
    RunAndCheck(c,
                {"prlimit", "--nproc=" + std::to_string(c.limit), "--", "setpriv", "--reuid=" + id, "--regid=" + id,
                 "--clear-groups", "--"},
                Env(), photos,
                "the user may have no more than " + std::to_string(c.limit) + " processes and threads (ulimit -u)");
  }
}

}  // namespace

#endif
