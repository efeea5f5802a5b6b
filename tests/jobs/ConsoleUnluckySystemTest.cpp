// The console front end on an unlucky machine: a system call that never returns (a hung network mount, a
// device that never answers), a closed pipe on its output, a file size limit, a share without exclusive rename
// or links, a neighbour in another PID namespace sweeping the same folder, a folder renamed during a save and
// settings writes killed half-way. The faults come from the system, so the real program runs, some with a
// preloaded library that gives it the unlucky file system (tests/support/preload).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstring>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "support/ChildProcess.h"
#include "support/DngCheck.h"
#include "support/FileText.h"
#include "support/OrfWriter.h"
#include "support/RunLeftovers.h"
#include "support/ScratchFolder.h"

#if defined(TALVOREN_APP_PATH) && defined(TALVOREN_SHIM_PATH)

namespace {

using namespace testprocess;
using namespace std::chrono_literals;

constexpr const char* kTemporaryMarker = ".talvoren-save-";

// How a run ended: its exit status, or the signal that killed it, or still running.
struct Ending {
  bool ended = false;
  int status = -1;  // when it exited
  int signal = 0;   // when a signal killed it
};

std::string Describe(const Ending& e) {
  if (!e.ended) return "still running";
  if (e.signal != 0) return std::string("killed by ") + strsignal(e.signal);
  return "exit status " + std::to_string(e.status);
}

struct Launch {
  std::vector<std::string> argv;
  std::vector<std::pair<std::string, std::string>> environment;
  int out = -1;  // the program's standard output and error
  int err = -1;
  std::optional<rlim_t> fileSizeLimit;
  std::optional<std::pair<rlim_t, rlim_t>> openFileLimit;  // soft, hard
};

pid_t Start(const Launch& launch) {
  const pid_t pid = ::fork();
  if (pid != 0) return pid;
  ::dup2(launch.out, STDOUT_FILENO);
  ::dup2(launch.err, STDERR_FILENO);
  const int null = ::open("/dev/null", O_RDONLY);
  ::dup2(null, STDIN_FILENO);
  for (const auto& [name, value] : launch.environment) ::setenv(name.c_str(), value.c_str(), 1);
  if (launch.fileSizeLimit) {
    const struct rlimit limit = {*launch.fileSizeLimit, *launch.fileSizeLimit};
    ::setrlimit(RLIMIT_FSIZE, &limit);
  }
  if (launch.openFileLimit) {
    const struct rlimit limit = {launch.openFileLimit->first, launch.openFileLimit->second};
    ::setrlimit(RLIMIT_NOFILE, &limit);
  }
  std::vector<char*> args;
  for (const std::string& a : launch.argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  ::execvp(args[0], args.data());
  ::_exit(127);
}

Ending WaitFor(pid_t pid, std::chrono::milliseconds limit) {
  Ending ending;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    int raw = 0;
    if (::waitpid(pid, &raw, WNOHANG) == pid) {
      ending.ended = true;
      if (WIFEXITED(raw)) ending.status = WEXITSTATUS(raw);
      if (WIFSIGNALED(raw)) ending.signal = WTERMSIG(raw);
      return ending;
    }
    if (std::chrono::steady_clock::now() >= deadline) return ending;
    std::this_thread::sleep_for(10ms);
  }
}

// Ends a run that the test gave up on.
void Kill(pid_t pid) {
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
}

bool CanUnsharePidNamespace() {
  ChildProcess probe({"unshare", "--pid", "--fork", "true"}, {}, "", "/dev/null");
  const std::optional<int> status = probe.wait(30s);
  return probe.started() && status && *status == 0;
}

class ConsoleUnlucky : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(mScratch.path().empty());
    mPhotos = fs::path(mScratch.path()) / "photos";
    fs::create_directories(mPhotos);
  }

  // P1010001.ORF ... in the photos folder (or `folder`), the given size each.
  std::vector<std::string> WriteRawFiles(const std::vector<std::pair<uint32_t, uint32_t>>& sizes,
                                         const fs::path& folder = {}) {
    std::vector<std::string> paths;
    for (size_t i = 0; i < sizes.size(); ++i) {
      SyntheticOrf orf;
      orf.width = sizes[i].first;
      orf.height = sizes[i].second;
      char name[32];
      std::snprintf(name, sizeof name, "P101%04zu.ORF", i + 1);
      paths.push_back(((folder.empty() ? mPhotos : folder) / name).string());
      EXPECT_TRUE(WriteOrf(paths.back(), orf));
    }
    return paths;
  }

  // The program's environment: its own settings and, with `preload`, the unlucky file system.
  std::vector<std::pair<std::string, std::string>> Environment(
      std::vector<std::pair<std::string, std::string>> shim = {}) const {
    std::vector<std::pair<std::string, std::string>> environment{{"XDG_CONFIG_HOME", config().string()}};
    if (!shim.empty()) {
      environment.emplace_back("LD_PRELOAD", TALVOREN_SHIM_PATH);
      // A sanitizer's run time wants to come first; the preloaded library comes before it here.
      const char* asan = std::getenv("ASAN_OPTIONS");
      environment.emplace_back("ASAN_OPTIONS",
                               std::string(asan != nullptr ? asan : "") + ":verify_asan_link_order=0");
      environment.insert(environment.end(), shim.begin(), shim.end());
    }
    return environment;
  }

  // Starts `talvoren ARGS`, its output going to a file of the test's (see Output).
  pid_t Run(const std::vector<std::string>& args, std::vector<std::pair<std::string, std::string>> shim = {},
            const std::vector<std::string>& before = {}, int index = 0, Launch launch = {}) {
    launch.argv = before;
    launch.argv.push_back(TALVOREN_APP_PATH);
    launch.argv.insert(launch.argv.end(), args.begin(), args.end());
    launch.environment = Environment(std::move(shim));
    const int out = ::open(OutputFile(index).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    launch.out = launch.err = out;
    const pid_t pid = Start(launch);
    ::close(out);
    return pid;
  }

  // Stores the settings, every one as `--set KEY=VALUE`.
  void StoreSettings(const std::vector<std::string>& settings) {
    std::vector<std::string> args;
    for (const std::string& setting : settings) args.insert(args.end(), {"--set", setting});
    const pid_t app = Run(args);
    const Ending ending = WaitFor(app, 60s);
    if (!ending.ended) Kill(app);
    ASSERT_TRUE(ending.ended && ending.status == 0) << Describe(ending) << Output();
  }

  // The shim settings for a save whose flush to the disk waits until the test releases it.
  std::vector<std::pair<std::string, std::string>> StalledSave(int index) const {
    return {{"TALVOREN_SHIM_STALL_FSYNC", kTemporaryMarker},
            {"TALVOREN_SHIM_STALL_NOTE", Note(index)},
            {"TALVOREN_SHIM_RELEASE", mScratch.file("release")}};
  }
  std::string Note(int index) const { return mScratch.file("stalled-" + std::to_string(index)); }
  void Release() const { WriteBytes(mScratch.file("release"), {}); }

  std::string Output(int index = 0) const { return Slurp(OutputFile(index)); }
  std::string OutputFile(int index) const { return mScratch.file("output-" + std::to_string(index) + ".txt"); }

  static std::vector<fs::path> Temporaries(const fs::path& folder) {
    std::vector<fs::path> found;
    for (const fs::path& hidden : HiddenFiles(folder)) {
      if (hidden.filename().string().find(kTemporaryMarker) != std::string::npos) found.push_back(hidden);
    }
    return found;
  }

  // Every .dng file in the folder passes our check; returns their names.
  static std::set<std::string> CompleteDngFiles(const fs::path& folder) {
    std::set<std::string> names;
    for (const fs::path& dng : FilesWithExtension(folder, ".dng")) {
      EXPECT_EQ(CheckDngFile(dng.string()), std::vector<std::string>{}) << dng;
      names.insert(dng.filename().string());
    }
    return names;
  }

  fs::path config() const { return fs::path(mScratch.path()) / "config"; }

  ScratchFolder mScratch{"/tmp/talvoren-unlucky-XXXXXX"};
  fs::path mPhotos;
};

struct StuckCase {
  const char* what;
  const char* call;     // the shim's variable naming the call that never returns
  const char* matches;  // part of the path it never returns for
  int files;
  bool folderArgument;  // the batch names the photos folder rather than its files
  int signal;
  size_t converted;
  bool afterGrace;  // the program waits for its conversions first, and then says that they did not stop
};

// A worker (or the main thread, before the batch) stuck in a system call must not keep the program from ending:
// after a few seconds it ends anyway, with 128 + the signal and no temporary file. Its line names no cause
// (from where it stands a stuck call and a slow one look alike).
TEST_F(ConsoleUnlucky, ASignalEndsTheProgramEvenWhenACallNeverReturns) {
  const StuckCase cases[] = {
      {"the second raw file's open", "TALVOREN_SHIM_STALL_OPEN", "P1010002.ORF", 2, false, SIGTERM, 1, true},
      {"the save's flush", "TALVOREN_SHIM_STALL_FSYNC", kTemporaryMarker, 1, false, SIGINT, 0, true},
      {"the folder's listing, before the batch starts", "TALVOREN_SHIM_STALL_OPEN", "/photos", 1, true, SIGHUP, 0,
       false},
  };
  for (const StuckCase& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(mPhotos);
    fs::create_directories(mPhotos);
    fs::remove(Note(0));
    std::vector<std::string> files = WriteRawFiles(std::vector<std::pair<uint32_t, uint32_t>>(c.files, {1000, 750}));
    if (c.folderArgument) files = {mPhotos.string()};
    std::vector<std::string> args{"--batch"};
    args.insert(args.end(), files.begin(), files.end());
    const pid_t app = Run(args, {{c.call, c.matches}, {"TALVOREN_SHIM_STALL_NOTE", Note(0)}});
    ASSERT_TRUE(WaitUntil([&] { return fs::exists(Note(0)); }, 120s, 10ms)) << Output();
    ASSERT_EQ(::kill(app, c.signal), 0);
    const Ending ending = WaitFor(app, 60s);
    if (!ending.ended) Kill(app);
    const std::string text = Output();
    EXPECT_TRUE(ending.ended && ending.status == 128 + c.signal) << Describe(ending) << "\n" << text;
    EXPECT_TRUE(SanitizerReports(text).empty()) << text;
    EXPECT_EQ(Temporaries(mPhotos), std::vector<fs::path>{});
    EXPECT_EQ(CompleteDngFiles(mPhotos).size(), c.converted) << text;
    const std::string line = "talvoren: the conversions did not stop within 5 s; ending without them\n";
    EXPECT_EQ(text.find(line) != std::string::npos, c.afterGrace) << text;
    EXPECT_EQ(text.find("does not answer"), std::string::npos) << text;
  }
}

// Standard output or error closed under the batch (`talvoren --batch ... | head -1`) ends it as a signal does:
// the saves under way are abandoned, no temporary file stays, and the status is 141 (128 + SIGPIPE).
TEST_F(ConsoleUnlucky, AClosedOutputEndsTheBatchAsASignalDoes) {
  // Workers side by side, so that one writes its lines while another saves.
  {
    const pid_t set = Run({"--set", "batchImagesOneByOne=NO"});
    ASSERT_EQ(WaitFor(set, 60s).status, 0) << Output();
  }
  for (const bool errorOutput : {false, true}) {
    SCOPED_TRACE(errorOutput ? "standard error" : "standard output");
    fs::remove_all(mPhotos);
    fs::create_directories(mPhotos);
    WriteRawFiles({{1000, 750}, {1000, 750}, {1000, 750}, {1000, 750}});
    // An error line to write: a damaged raw file first.
    if (errorOutput) {
      ASSERT_TRUE(WriteBytes((mPhotos / "P1010000.ORF").string(), {'n', 'o', 't', ' ', 'r', 'a', 'w'}));
    }
    int pipeFds[2];
    ASSERT_EQ(::pipe2(pipeFds, O_CLOEXEC), 0);
    const int file = ::open(OutputFile(0).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    Launch launch;
    launch.argv = {TALVOREN_APP_PATH, "--batch", mPhotos.string()};
    launch.environment = Environment();
    launch.out = errorOutput ? file : pipeFds[1];
    launch.err = errorOutput ? pipeFds[1] : file;
    const pid_t app = Start(launch);
    ::close(pipeFds[1]);
    ::close(file);
    if (errorOutput) {
      ::close(pipeFds[0]);  // nobody ever reads its errors
    } else {
      // Reads up to the moment a save is under way, as `head` that has its lines, then goes.
      std::string read;
      char buffer[256];
      ::fcntl(pipeFds[0], F_SETFL, O_NONBLOCK);
      WaitUntil(
          [&] {
            ssize_t n;
            while ((n = ::read(pipeFds[0], buffer, sizeof buffer)) > 0) read.append(buffer, static_cast<size_t>(n));
            return !Temporaries(mPhotos).empty() || n == 0;
          },
          120s, 1ms);
      ::close(pipeFds[0]);
    }
    const Ending ending = WaitFor(app, 120s);
    if (!ending.ended) Kill(app);
    const std::string text = Output();
    EXPECT_TRUE(ending.ended && ending.status == 128 + SIGPIPE) << Describe(ending) << "\n" << text;
    EXPECT_TRUE(SanitizerReports(text).empty()) << text;
    EXPECT_EQ(Temporaries(mPhotos), std::vector<fs::path>{});
    CompleteDngFiles(mPhotos);
  }
}

// Under a file size limit (ulimit -f) the file that does not fit fails with its reason, and the batch goes on.
TEST_F(ConsoleUnlucky, AFileSizeLimitFailsTheFileThatDoesNotFitAndTheBatchGoesOn) {
  WriteRawFiles({{600, 450}, {2400, 1800}, {600, 450}});
  Launch launch;
  launch.argv = {TALVOREN_APP_PATH, "--batch", mPhotos.string()};
  launch.environment = Environment();
  const int out = ::open(OutputFile(0).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  launch.out = launch.err = out;
  launch.fileSizeLimit = 2 << 20;  // the small files' DNG files fit, the large one's does not
  const pid_t app = Start(launch);
  ::close(out);
  const Ending ending = WaitFor(app, 300s);
  if (!ending.ended) Kill(app);
  const std::string text = Output();
  EXPECT_TRUE(ending.ended && ending.status == 1) << Describe(ending) << "\n" << text;
  EXPECT_NE(text.find("could not write \"" + (mPhotos / "P1010002.dng").string() + "\": file too large"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("Done: 2 converted, 1 failed, 0 skipped."), std::string::npos) << text;
  EXPECT_EQ(CompleteDngFiles(mPhotos), (std::set<std::string>{"P1010001.dng", "P1010003.dng"}));
  EXPECT_EQ(Temporaries(mPhotos), std::vector<fs::path>{});
}

// Four batches publishing the same name into a folder on a share without exclusive rename or links (the shim:
// RENAME_NOREPLACE and links refused, 20 ms added to every rename), their saves released together: all four
// files stay, under four names, and nothing else does (the lock they take turns on included).
TEST_F(ConsoleUnlucky, FourBatchesOnAShareWithoutExclusiveRenameKeepAllFilesAndLeaveNothingElse) {
  constexpr int kBatches = 4;
  const std::string raw = WriteRawFiles({{600, 450}})[0];
  for (int round = 0; round < 5; ++round) {
    SCOPED_TRACE(round);
    for (const fs::path& dng : FilesWithExtension(mPhotos, ".dng")) fs::remove(dng);
    fs::remove(mScratch.file("release"));
    pid_t apps[kBatches];
    for (int i = 0; i < kBatches; ++i) {
      fs::remove(Note(i));
      std::vector<std::pair<std::string, std::string>> shim = StalledSave(i);
      shim.emplace_back("TALVOREN_SHIM_NO_EXCLUSIVE_RENAME", "1");
      apps[i] = Run({"--batch", raw}, shim, {}, i);
    }
    EXPECT_TRUE(WaitUntil(
        [&] {
          for (int i = 0; i < kBatches; ++i) {
            if (!fs::exists(Note(i))) return false;
          }
          return true;
        },
        120s, 10ms));
    Release();
    std::set<std::string> saved;
    for (int i = 0; i < kBatches; ++i) {
      const Ending ending = WaitFor(apps[i], 120s);
      if (!ending.ended) Kill(apps[i]);
      const std::string text = Output(i);
      EXPECT_TRUE(ending.ended && ending.status == 0) << Describe(ending) << "\n" << text;
      const size_t at = text.find("Saved to \"");
      if (at != std::string::npos) saved.insert(text.substr(at, text.find('"', at + 10) - at));
    }
    EXPECT_EQ(saved.size(), size_t{kBatches}) << "two runs named the same file";
    EXPECT_EQ(CompleteDngFiles(mPhotos),
              (std::set<std::string>{"P1010001.dng", "P1010001-2.dng", "P1010001-3.dng", "P1010001-4.dng"}));
    EXPECT_EQ(HiddenFiles(mPhotos), std::vector<fs::path>{});
  }
}

// A batch in another PID namespace (a container, a sandbox), where the writer's process id means nothing,
// sweeps the folder while a writer is in the middle of its save: the live writer's temporary file stays, a
// dead writer's goes.
TEST_F(ConsoleUnlucky, ASweepFromAnotherPidNamespaceLeavesALiveWritersFile) {
  if (!CanUnsharePidNamespace()) GTEST_SKIP() << "no PID namespace can be made here (unshare --pid)";
  const std::vector<std::string> raws = WriteRawFiles({{600, 450}, {600, 450}});
  const pid_t writer = Run({"--batch", raws[0]}, StalledSave(0));
  ASSERT_TRUE(WaitUntil([&] { return fs::exists(Note(0)); }, 120s, 10ms)) << Output();
  const std::vector<fs::path> live = Temporaries(mPhotos);
  ASSERT_EQ(live.size(), 1u);
  // A writer killed in the middle of its save, long ago: its file's lock is free.
  std::string dead = live[0].filename().string();
  dead.replace(1, 8, "P1010009");
  ASSERT_TRUE(WriteBytes((mPhotos / dead).string(), {'p', 'a', 'r', 't'}));

  const pid_t neighbour = Run({"--batch", raws[1]}, {}, {"unshare", "--pid", "--fork"}, 1);
  const Ending neighbourEnding = WaitFor(neighbour, 120s);
  if (!neighbourEnding.ended) Kill(neighbour);
  EXPECT_TRUE(neighbourEnding.ended && neighbourEnding.status == 0) << Describe(neighbourEnding) << Output(1);
  EXPECT_EQ(Temporaries(mPhotos), live);

  Release();
  const Ending ending = WaitFor(writer, 120s);
  if (!ending.ended) Kill(writer);
  const std::string text = Output();
  EXPECT_TRUE(ending.ended && ending.status == 0) << Describe(ending) << "\n" << text;
  EXPECT_EQ(CompleteDngFiles(mPhotos), (std::set<std::string>{"P1010001.dng", "P1010002.dng"}));
  EXPECT_EQ(Temporaries(mPhotos), std::vector<fs::path>{});
}

// The folder of a save renamed while the file is written: the file is finished where the folder now is, the
// success line names it there, and no temporary file stays.
TEST_F(ConsoleUnlucky, AFolderRenamedDuringASaveGetsItsFileAndKeepsNoTemporary) {
  const std::string raw = WriteRawFiles({{600, 450}})[0];
  const pid_t app = Run({"--batch", raw}, StalledSave(0));
  ASSERT_TRUE(WaitUntil([&] { return fs::exists(Note(0)); }, 120s, 10ms)) << Output();
  const fs::path renamed = fs::path(mScratch.path()) / "photos renamed";
  fs::rename(mPhotos, renamed);
  Release();
  const Ending ending = WaitFor(app, 120s);
  if (!ending.ended) Kill(app);
  const std::string text = Output();
  EXPECT_TRUE(ending.ended && ending.status == 0) << Describe(ending) << "\n" << text;
  EXPECT_NE(text.find("Saved to \"" + (renamed / "P1010001.dng").string() + "\""), std::string::npos) << text;
  EXPECT_EQ(CompleteDngFiles(renamed), std::set<std::string>{"P1010001.dng"});
  EXPECT_EQ(Temporaries(renamed), std::vector<fs::path>{});
}

// A read that fails (a failing card reader, a share that went away) is named as what it is, for the raw file
// wherever the failure starts in it, for its sidecar and for the settings file; the batch goes on.
TEST_F(ConsoleUnlucky, AReadErrorIsNamedAsOneAndTheBatchGoesOn) {
  const std::vector<std::string> raws = WriteRawFiles({{600, 450}, {600, 450}, {600, 450}});
  const std::string failing = raws[1];
  const fs::path settings = config() / "talvoren" / "settings.ini";
  fs::create_directories(settings.parent_path());
  const auto rawSize = static_cast<long long>(fs::file_size(failing));
  const std::string sidecar = failing + ".xmp";
  const std::string sidecarText =
      "<x:xmpmeta xmlns:x=\"adobe:ns:meta/\"><rdf:RDF xmlns:rdf=\"http://www.w3.org/1999/02/22-rdf-syntax-ns#\">"
      "<rdf:Description rdf:about=\"\" xmlns:xmp=\"http://ns.adobe.com/xap/1.0/\" xmp:Rating=\"3\"/>"
      "</rdf:RDF></x:xmpmeta>";
  struct Case {
    const char* what;
    std::string matches;   // part of the path whose reads fail
    long long after;       // bytes that still read
    bool withSidecar;
    std::string line;      // what the program says
    int status;
    const char* done;
  };
  const Case cases[] = {
      {"raw file from its first byte", "P1010002.ORF", 0, false,
       "could not read \"" + failing + "\": input/output error", 1, "Done: 2 converted, 1 failed, 0 skipped."},
      {"raw file in its directories", "P1010002.ORF", 200, false,
       "could not read \"" + failing + "\": input/output error", 1, "Done: 2 converted, 1 failed, 0 skipped."},
      {"raw file in its raw data", "P1010002.ORF", rawSize / 2, false,
       "could not read \"" + failing + "\": input/output error", 1, "Done: 2 converted, 1 failed, 0 skipped."},
      {"raw file in its last bytes", "P1010002.ORF", rawSize - 8, false,
       "could not read \"" + failing + "\": input/output error", 1, "Done: 2 converted, 1 failed, 0 skipped."},
      {"sidecar", ".xmp", 10, true, "sidecar \"" + sidecar + "\" left out: input/output error", 0,
       "Done: 3 converted, 0 failed, 0 skipped."},
      {"settings file", "settings.ini", 0, false,
       "settings file \"" + settings.string() + "\" left out: input/output error; the defaults are used", 0,
       "Done: 3 converted, 0 failed, 0 skipped."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    for (const fs::path& dng : FilesWithExtension(mPhotos, ".dng")) fs::remove(dng);
    fs::remove(sidecar);
    if (c.withSidecar) {
      ASSERT_TRUE(WriteBytes(sidecar, std::vector<uint8_t>(sidecarText.begin(), sidecarText.end())));
    }
    ASSERT_TRUE(WriteBytes(settings.string(), {'\n'}));
    const pid_t app = Run({"--batch", mPhotos.string()}, {{"TALVOREN_SHIM_EIO_READ", c.matches},
                                                          {"TALVOREN_SHIM_EIO_AFTER", std::to_string(c.after)}});
    const Ending ending = WaitFor(app, 300s);
    if (!ending.ended) Kill(app);
    const std::string text = Output();
    EXPECT_TRUE(ending.ended && ending.status == c.status) << Describe(ending) << "\n" << text;
    EXPECT_NE(text.find(c.line), std::string::npos) << text;
    EXPECT_NE(text.find(c.done), std::string::npos) << text;
    for (const char* wrong : {"Unsupported model", "truncated or corrupt", "not a raw file", "could not be read whole"}) {
      EXPECT_EQ(text.find(wrong), std::string::npos) << wrong << "\n" << text;
    }
    EXPECT_EQ(Temporaries(mPhotos), std::vector<fs::path>{});
  }
}

// With few open files allowed (ulimit -n 16), a parallel batch converts every file: the program raises its soft
// limit where the hard one allows, and a job that still runs out of descriptors beside the others is tried
// again alone.
TEST_F(ConsoleUnlucky, FewOpenFilesAllowedStillConvertEveryFileOfAParallelBatch) {
  WriteRawFiles(std::vector<std::pair<uint32_t, uint32_t>>(16, {600, 450}));
  StoreSettings({"batchImagesOneByOne=NO"});
  const std::pair<rlim_t, rlim_t> limits[] = {{16, 4096}, {16, 16}};
  for (const auto& [soft, hard] : limits) {
    SCOPED_TRACE("soft " + std::to_string(soft) + ", hard " + std::to_string(hard));
    for (const fs::path& dng : FilesWithExtension(mPhotos, ".dng")) fs::remove(dng);
    Launch launch;
    launch.openFileLimit = std::make_pair(soft, hard);
    const pid_t app = Run({"--batch", mPhotos.string()}, {}, {}, 0, launch);
    const Ending ending = WaitFor(app, 300s);
    if (!ending.ended) Kill(app);
    const std::string text = Output();
    EXPECT_TRUE(ending.ended && ending.status == 0) << Describe(ending) << "\n" << text;
    EXPECT_NE(text.find("Done: 16 converted, 0 failed, 0 skipped."), std::string::npos) << text;
    EXPECT_EQ(CompleteDngFiles(mPhotos).size(), 16u);
    EXPECT_EQ(HiddenFiles(mPhotos), std::vector<fs::path>{});
  }
}

// A parallel batch into a nearly full disk (a tmpfs with room for two of the four files) whose saves all write
// at once: the saves that failed for space beside the others are tried again alone, so two files are converted,
// as one by one, and the other two fail with the reason; no temporary file stays.
TEST_F(ConsoleUnlucky, ANearlyFullDiskTakesInParallelWhatItTakesOneByOne) {
  if (::geteuid() != 0) GTEST_SKIP() << "mounting a small file system needs the superuser";
  WriteRawFiles(std::vector<std::pair<uint32_t, uint32_t>>(4, {1200, 900}));
  const fs::path disk = fs::path(mScratch.path()) / "disk";
  fs::create_directories(disk);
  // How large one output is: one file converted beside the raw files.
  StoreSettings({"batchImagesOneByOne=NO"});
  {
    const pid_t app = Run({"--batch", (mPhotos / "P1010001.ORF").string()});
    const Ending ending = WaitFor(app, 300s);
    if (!ending.ended) Kill(app);
    ASSERT_TRUE(ending.ended && ending.status == 0) << Output();
  }
  const uintmax_t dngBytes = fs::file_size(mPhotos / "P1010001.dng");
  fs::remove(mPhotos / "P1010001.dng");
  const std::string size = "size=" + std::to_string(dngBytes * 5 / 2 / 4096 * 4096);
  ChildProcess mount({"mount", "-t", "tmpfs", "-o", size, "tmpfs", disk.string()}, {}, "", "/dev/null");
  const std::optional<int> mounted = mount.wait(60s);
  if (!mount.started() || !mounted || *mounted != 0) GTEST_SKIP() << "no tmpfs can be mounted here";
  struct Unmount {
    std::string path;
    ~Unmount() { ::umount2(path.c_str(), MNT_DETACH); }
  } unmount{disk.string()};
  StoreSettings({"saveToOptions_saveToLocation=2", "saveToOptions_folderPath=" + disk.string()});

  // Every temporary file is opened before any save writes: the four saves really go side by side.
  const pid_t app = Run({"--batch", mPhotos.string()}, {{"TALVOREN_SHIM_STALL_OPEN", kTemporaryMarker},
                                                        {"TALVOREN_SHIM_STALL_NOTE", Note(0)},
                                                        {"TALVOREN_SHIM_RELEASE", mScratch.file("release")}});
  EXPECT_TRUE(WaitUntil([&] { return fs::exists(Note(0)) && fs::file_size(Note(0)) >= 4; }, 300s, 10ms)) << Output();
  Release();
  const Ending ending = WaitFor(app, 300s);
  if (!ending.ended) Kill(app);
  const std::string text = Output();
  EXPECT_TRUE(ending.ended && ending.status == 1) << Describe(ending) << "\n" << text;
  EXPECT_NE(text.find("Done: 2 converted, 2 failed, 0 skipped."), std::string::npos) << text;
  EXPECT_NE(text.find(": no space left on device"), std::string::npos) << text;
  EXPECT_EQ(CompleteDngFiles(disk).size(), 2u);
  EXPECT_EQ(HiddenFiles(disk), std::vector<fs::path>{});
}

// `--set` killed while it writes the settings file leaves a temporary file beside it; the next change of the
// settings removes it, and those of older versions, and nothing else.
TEST_F(ConsoleUnlucky, SettingsWritesKilledHalfWayLeaveNothingForLong) {
  const fs::path folder = config() / "talvoren";
  {
    const pid_t app = Run({"--set", "fileNameOptions_sequenceStart=10"},
                          {{"TALVOREN_SHIM_STALL_FSYNC", "settings.ini"}, {"TALVOREN_SHIM_STALL_NOTE", Note(0)}});
    ASSERT_TRUE(WaitUntil([&] { return fs::exists(Note(0)); }, 60s, 10ms)) << Output();
    Kill(app);
  }
  std::vector<std::string> left;
  for (const auto& entry : fs::directory_iterator(folder)) left.push_back(entry.path().filename().string());
  EXPECT_EQ(left.size(), 2u) << "the lock file and the temporary file";
  const std::vector<std::string> older = {"settings.ini.a8Kq2Z", "settings.ini.Q7x0bB"};
  const std::vector<std::string> others = {"settings.ini.backup", "settings.ini.lock", "settings.ini.orig",
                                           "other.ini.a8Kq2Z"};
  for (const std::string& name : older) ASSERT_TRUE(WriteBytes((folder / name).string(), {'x'}));
  for (const std::string& name : others) ASSERT_TRUE(WriteBytes((folder / name).string(), {'x'}));

  const pid_t app = Run({"--set", "fileNameOptions_sequenceStart=20"});
  const Ending ending = WaitFor(app, 60s);
  EXPECT_TRUE(ending.ended && ending.status == 0) << Describe(ending) << Output();
  std::set<std::string> now;
  for (const auto& entry : fs::directory_iterator(folder)) now.insert(entry.path().filename().string());
  std::set<std::string> expected(others.begin(), others.end());
  expected.insert("settings.ini");
  EXPECT_EQ(now, expected);
  EXPECT_NE(Slurp(folder / "settings.ini").find("fileNameOptions_sequenceStart=20"), std::string::npos);
}

// Two programs that store their first settings at once both create the config folder: the one whose mkdir
// comes second finds it made and must go on with it, neither failing its change nor taking a sequence number
// that is not in the file (the folder of a new user, a window and a batch started together).
TEST_F(ConsoleUnlucky, AConfigFolderMadeByAnotherProgramAtTheSameMomentIsUsed) {
  struct Case {
    const char* what;
    std::vector<std::string> args;
    const char* stored;  // a line of the settings file afterwards
  };
  WriteRawFiles({{64, 48}});
  const Case cases[] = {
      {"a setting stored", {"--set", "dngOptions_previewSize=0"}, "dngOptions_previewSize=0"},
      // The first file takes number 1 and leaves 2 for the next.
      {"a sequence number taken", {"--batch", mPhotos.string()}, "fileNameOptions_sequenceStart=2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(config());
    fs::create_directories(config());
    const pid_t app = Run(c.args, {{"TALVOREN_SHIM_MKDIR_RACE", (config() / "talvoren").string()}});
    const Ending ending = WaitFor(app, 120s);
    if (!ending.ended) Kill(app);
    EXPECT_TRUE(ending.ended && ending.status == 0) << Describe(ending) << Output();
    EXPECT_NE(Slurp(config() / "talvoren" / "settings.ini").find(c.stored), std::string::npos) << Output();
    EXPECT_EQ(Output().find("couldn't be created"), std::string::npos) << Output();
  }
}

}  // namespace

#endif
