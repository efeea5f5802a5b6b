// External editors' files handed to the console front end: a marked DNG is converted over at once; any other
// file is asked about on the terminal, and left alone without one.
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "SettingsTestSupport.h"
#include "support/OrfWriter.h"
#include "support/FileText.h"

#ifdef TALVOREN_APP_PATH

namespace {

namespace fs = std::filesystem;

bool IsDng(const fs::path& p) { return Slurp(p).rfind(std::string("II*\0", 4), 0) == 0; }

struct RunResult {
  int status = -1;
  std::string output;
};

// Runs the program with a private config folder and the arguments given, without a shell; standard input
// is /dev/null, standard output and error go into one pipe.
RunResult RunWithoutTerminal(const fs::path& config, const std::vector<std::string>& args) {
  RunResult result;
  int out[2];
  if (::pipe(out) != 0) return result;
  const pid_t child = ::fork();
  if (child == 0) {
    ::dup2(out[1], STDOUT_FILENO);
    ::dup2(out[1], STDERR_FILENO);
    ::close(out[0]);
    ::close(out[1]);
    std::freopen("/dev/null", "r", stdin);
    ::setenv("XDG_CONFIG_HOME", config.c_str(), 1);
    std::vector<char*> argv{const_cast<char*>(TALVOREN_APP_PATH)};
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    ::execv(TALVOREN_APP_PATH, argv.data());
    ::_exit(127);
  }
  ::close(out[1]);
  std::array<char, 4096> buffer{};
  ssize_t n;
  while ((n = ::read(out[0], buffer.data(), buffer.size())) > 0 || (n < 0 && errno == EINTR)) {
    if (n > 0) result.output.append(buffer.data(), static_cast<size_t>(n));
  }
  ::close(out[0]);
  int raw = 0;
  ::waitpid(child, &raw, 0);
  result.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
  return result;
}

// Runs the program on a terminal of its own and types the answers (each with a return), one per question.
RunResult RunOnTerminal(const fs::path& config, const std::vector<std::string>& args,
                        const std::vector<std::string>& answers) {
  RunResult result;
  int master = -1;
  const pid_t child = ::forkpty(&master, nullptr, nullptr, nullptr);
  if (child < 0) return result;
  if (child == 0) {
    ::setenv("XDG_CONFIG_HOME", config.c_str(), 1);
    std::vector<char*> argv{const_cast<char*>(TALVOREN_APP_PATH)};
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    ::execv(TALVOREN_APP_PATH, argv.data());
    ::_exit(127);
  }
  size_t answered = 0;
  size_t searchFrom = 0;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  std::array<char, 4096> buffer{};
  while (std::chrono::steady_clock::now() < deadline) {
    pollfd p{master, POLLIN, 0};
    if (::poll(&p, 1, 200) <= 0) continue;
    const ssize_t n = ::read(master, buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;  // the program has ended (EIO on Linux)
    result.output.append(buffer.data(), static_cast<size_t>(n));
    const size_t prompt = result.output.find("[y/N]", searchFrom);
    if (prompt != std::string::npos && answered < answers.size()) {
      const std::string line = answers[answered++] + "\n";
      if (::write(master, line.data(), line.size()) != static_cast<ssize_t>(line.size())) break;
      searchFrom = prompt + 1;
    }
  }
  ::close(master);
  int raw = 0;
  ::waitpid(child, &raw, 0);
  result.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
  return result;
}

class ExternalEditConsole : public ::testing::Test {
 protected:
  void SetUp() override {
    root = settingstest::MakeTempFolder();
    ASSERT_FALSE(root.empty());
    config = root / "config";
    photos = root / "photos";
    fs::create_directories(photos);
    SyntheticOrf orf;
    orf.width = 96;
    orf.height = 64;
    ASSERT_TRUE(WriteOrf((photos / "P1010001.ORF").string(), orf));
    ASSERT_TRUE(WriteOrf((photos / "P1010002.ORF").string(), orf));
  }
  void TearDown() override { fs::remove_all(root); }
  fs::path root, config, photos;
};

TEST_F(ExternalEditConsole, AMarkedDngInAFolderRunIsConvertedOverAndATiffIsLeftAloneWithoutATerminal) {
  const fs::path marked = photos / "P1010001-TalvorenEdit.dng";
  const fs::path tiff = photos / "P1010002-TalvorenEdit.tif";
  std::ofstream(marked) << "the editor's DNG";
  std::ofstream(tiff) << "the editor's TIFF";

  RunResult r = RunWithoutTerminal(config, {"--batch", photos.string(), marked.string(), tiff.string()});
  EXPECT_EQ(r.status, 0) << r.output;
  // The folder's raw files are converted under their planned names; the marked DNG is replaced in place.
  EXPECT_NE(r.output.find("Saved to \"" + marked.string() + "\""), std::string::npos) << r.output;
  EXPECT_TRUE(IsDng(marked));
  EXPECT_TRUE(IsDng(photos / "P1010001.dng"));
  EXPECT_TRUE(IsDng(photos / "P1010002.dng"));
  // Nobody could answer the question: the TIFF stays, and a line says so.
  EXPECT_EQ(Slurp(tiff), "the editor's TIFF");
  EXPECT_NE(r.output.find("Overwrite External Edit Image: left \"" + tiff.string() + "\" as it was"), std::string::npos)
      << r.output;
  EXPECT_FALSE(fs::exists(photos / "P1010001-2.dng")) << r.output;
}

TEST_F(ExternalEditConsole, AFileWithoutItsRawFileIsReportedAndTheOthersAreStillConverted) {
  const fs::path orphan = photos / "Q9999999-TalvorenEdit.dng";
  std::ofstream(orphan) << "orphan";
  RunResult r = RunWithoutTerminal(config, {"--batch", orphan.string(), (photos / "P1010001.ORF").string()});
  EXPECT_EQ(r.status, 1) << r.output;
  EXPECT_NE(r.output.find("File Open Error Unable to find an associated ORF file for external edit TIFF image."),
            std::string::npos)
      << r.output;
  EXPECT_NE(r.output.find(orphan.string()), std::string::npos) << r.output;
  EXPECT_EQ(Slurp(orphan), "orphan");
  EXPECT_TRUE(IsDng(photos / "P1010001.dng")) << r.output;
}

TEST_F(ExternalEditConsole, OnATerminalTheQuestionIsAskedAndAnswered) {
  const fs::path tiff = photos / "P1010001_v2.tif";
  struct Case {
    const char* answer;
    bool replaced;
  };
  const Case cases[] = {{"n", false}, {"", false}, {"maybe", false}, {"y", true}};
  for (const Case& c : cases) {
    std::ofstream(tiff) << "the editor's TIFF";
    RunResult r = RunOnTerminal(config, {"--batch", tiff.string()}, {c.answer});
    EXPECT_EQ(r.status, 0) << c.answer << ": " << r.output;
    EXPECT_NE(r.output.find("An associated ORF was found for this TIFF image."), std::string::npos) << r.output;
    EXPECT_EQ(IsDng(tiff), c.replaced) << c.answer << ": " << r.output;
    if (!c.replaced) {
      EXPECT_EQ(Slurp(tiff), "the editor's TIFF") << c.answer;
      EXPECT_NE(r.output.find("Left \"" + tiff.string() + "\" as it was."), std::string::npos) << r.output;
    }
  }
  EXPECT_FALSE(fs::exists(photos / "P1010001.dng")) << "the replaced file is the only output";
}

TEST_F(ExternalEditConsole, CtrlCAtTheQuestionLeavesTheFileAndCancels) {
  const fs::path first = photos / "P1010001-v2.tif";
  const fs::path second = photos / "P1010002-v2.tif";
  std::ofstream(first) << "first";
  std::ofstream(second) << "second";
  // Ctrl-C typed at the first question; the second is then not asked.
  RunResult r = RunOnTerminal(config, {"--batch", first.string(), second.string()}, {"\x03"});
  EXPECT_EQ(r.status, 130) << r.output;
  EXPECT_EQ(Slurp(first), "first");
  EXPECT_EQ(Slurp(second), "second");
  EXPECT_EQ(r.output.find("Overwrite External Edit Image: \"" + second.string() + "\""), std::string::npos)
      << r.output;
}

TEST_F(ExternalEditConsole, SeveralFilesAreAskedAboutOneAfterTheOther) {
  const fs::path first = photos / "P1010001-TalvorenEdit.tif";
  const fs::path second = photos / "P1010002_v1.dng";
  std::ofstream(first) << "first";
  std::ofstream(second) << "second";
  RunResult r = RunOnTerminal(config, {"--batch", first.string(), second.string()}, {"n", "yes"});
  EXPECT_EQ(r.status, 0) << r.output;
  const size_t askedFirst = r.output.find("Overwrite External Edit Image: \"" + first.string() + "\"");
  const size_t askedSecond = r.output.find("Overwrite External Edit Image: \"" + second.string() + "\"");
  ASSERT_NE(askedFirst, std::string::npos) << r.output;
  ASSERT_NE(askedSecond, std::string::npos) << r.output;
  EXPECT_LT(askedFirst, askedSecond);
  EXPECT_EQ(Slurp(first), "first");
  EXPECT_TRUE(IsDng(second)) << r.output;
}

}  // namespace

#endif
