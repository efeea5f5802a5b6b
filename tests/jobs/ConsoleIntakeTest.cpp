// The console program taking files in, end to end: a raw file deeper in a folder than a path can name
// (PATH_MAX) is found and named with the reason it cannot be converted, failing the batch; one file named
// several times in one run (a folder and a file in it, two spellings, a hard link) is converted once with a
// line for each repeat; and names carrying control characters never break or forge a line.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "ConsoleRunner.h"
#include "ConsoleTestFiles.h"
#include "SettingsTestSupport.h"
#include "support/RunCommand.h"

#ifdef TALVOREN_APP_PATH

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using consoletest::RunResult;
using consoletest::CountOf;
using consoletest::Has;
using consoletest::WriteSmallOrf;

// The lines of a text, each without its line break.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0;
  for (size_t end = text.find('\n'); end != std::string::npos; end = text.find('\n', start)) {
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  if (start < text.size()) lines.push_back(text.substr(start));
  return lines;
}

std::string Tail(const std::string& text, size_t n) { return text.size() < n ? text : text.substr(text.size() - n); }

class ConsoleIntake : public ::testing::Test {
 protected:
  void SetUp() override {
    root = settingstest::MakeTempFolder();
    ASSERT_FALSE(root.empty());
  }
  void TearDown() override {
    // rm walks trees of any depth; the deep one is past what a path can name.
    RunCommand("rm -rf -- '" + root.string() + "'");
  }

  RunResult Talvoren(std::vector<std::string> args) {
    consoletest::Run run;
    run.workingFolder = root;
    run.config = root / "config";
    run.args = std::move(args);
    run.killAfter = 300s;
    return consoletest::RunTalvoren(run);
  }

  fs::path root;
};

TEST_F(ConsoleIntake, ARawFileDeeperThanAPathCanNameIsNamedAndFailsTheBatch) {
  fs::create_directories(root / "card");
  WriteSmallOrf(root / "card" / "A.ORF");
  // 2 100 folders "d" below card: the whole path passes PATH_MAX. Made one level at a time from the one above.
  constexpr int kDepth = 2100;
  int fd = ::open((root / "card").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  std::string deep = (root / "card").string();
  for (int level = 0; level < kDepth; ++level) {
    ASSERT_EQ(::mkdirat(fd, "d", 0755), 0) << level;
    const int next = ::openat(fd, "d", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ::close(fd);
    ASSERT_GE(next, 0) << level;
    fd = next;
    deep += "/d";
  }
  WriteSmallOrf(root / "B.ORF");
  ASSERT_EQ(::renameat(AT_FDCWD, (root / "B.ORF").c_str(), fd, "B.ORF"), 0);
  ::close(fd);
  deep += "/B.ORF";
  ASSERT_GT(deep.size(), static_cast<size_t>(PATH_MAX));

  const RunResult r = Talvoren({"--batch", "card"});
  EXPECT_EQ(r.status, 1) << Tail(r.out, 2000) << Tail(r.err, 2000);
  EXPECT_EQ(CountOf(r.err, "talvoren: cannot convert \"" + deep + "\": file name too long\n"), 1u) << Tail(r.err, 2000);
  EXPECT_TRUE(fs::is_regular_file(root / "card" / "A.dng"));
  EXPECT_EQ(Tail(r.out, 40), "Done: 1 converted, 1 failed, 0 skipped.\n");
}

TEST_F(ConsoleIntake, AFileNamedAgainInOneRunIsConvertedOnce) {
  fs::create_directories(root / "dd");
  WriteSmallOrf(root / "dd" / "p.orf");
  WriteSmallOrf(root / "dd" / "q.orf");
  fs::create_hard_link(root / "dd" / "q.orf", root / "other.orf");
  const std::string p = (root / "dd" / "p.orf").string();
  const std::string q = (root / "dd" / "q.orf").string();
  const std::string other = (root / "other.orf").string();
  const RunResult r = Talvoren({"--batch", "dd", "dd/p.orf", "./dd/../dd/p.orf", "other.orf"});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(CountOf(r.out, "\"" + p + "\" is named again: it is converted once.\n"), 2u) << r.out;
  EXPECT_EQ(CountOf(r.out, "\"" + other + "\" is the same file as \"" + q + "\": it is converted once.\n"), 1u)
      << r.out;
  EXPECT_EQ(CountOf(r.out, ": Success. Saved to"), 2u) << r.out;
  EXPECT_TRUE(fs::is_regular_file(root / "dd" / "p.dng"));
  EXPECT_TRUE(fs::is_regular_file(root / "dd" / "q.dng"));
  EXPECT_FALSE(fs::exists(root / "dd" / "p-2.dng"));
  EXPECT_FALSE(fs::exists(root / "dd" / "q-2.dng"));
  EXPECT_FALSE(fs::exists(root / "other.dng"));
  EXPECT_EQ(Tail(r.out, 40), "Done: 2 converted, 0 failed, 0 skipped.\n");
}

TEST_F(ConsoleIntake, ControlCharactersInNamesAreShownEscaped) {
  fs::create_directories(root / "names");
  WriteSmallOrf(root / "names" / "a\nFORGED.ORF");
  WriteSmallOrf(root / "names" / "b\r\x1B[2J\t.ORF");
  // A broken raw file's error line names it too.
  const fs::path broken = root / "broken" / "c\nFORGED ERROR.ORF";
  fs::create_directories(broken.parent_path());
  std::ofstream(broken) << "not a raw file at all";
  const std::string names = (root / "names").string();
  const RunResult r = Talvoren({"--batch", "names", "broken", "gone\nFORGED.ORF"});
  EXPECT_EQ(r.status, 1) << r.out << r.err;
  for (const std::string& line : Lines(r.out + r.err)) {
    EXPECT_NE(line.rfind("FORGED", 0), 0u) << "a line forged by a name: " << line;
    EXPECT_EQ(line.find_first_of("\r\x1B\t"), std::string::npos) << line;
  }
  EXPECT_TRUE(Has(r.out, "[T1] a\\x0AFORGED.ORF: Success. Saved to \"" + names + "/a\\x0AFORGED.dng\"")) << r.out;
  EXPECT_TRUE(Has(r.out, "[T1] b\\x0D\\x1B[2J\\x09.ORF: Success. Saved to \"" + names + "/b\\x0D\\x1B[2J\\x09.dng\""))
      << r.out;
  EXPECT_TRUE(Has(r.err, "[T1] c\\x0AFORGED ERROR.ORF: ERROR: ")) << r.err;
  EXPECT_TRUE(Has(r.err, "talvoren: cannot convert \"gone\\x0AFORGED.ORF\": no such file or directory\n")) << r.err;
  // The outputs keep the names' bytes.
  EXPECT_TRUE(fs::is_regular_file(root / "names" / "a\nFORGED.dng"));
  EXPECT_TRUE(fs::is_regular_file(root / "names" / "b\r\x1B[2J\t.dng"));
}

}  // namespace

#endif
