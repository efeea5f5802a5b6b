// The console program with what a hostile user puts where files are expected, end to end: FIFOs and devices
// under raw file, sidecar and settings names are refused at once with "not a regular file" (never waited
// on), and names that are not UTF-8 convert, named or found in a folder, keeping their bytes to the output
// and shown as \xFF in the lines, in the C locale as in a UTF-8 one.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "ConsoleRunner.h"
#include "ConsoleTestFiles.h"
#include "SettingsTestSupport.h"

#ifdef TALVOREN_APP_PATH

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using consoletest::RunResult;
using consoletest::Has;
using consoletest::WriteSmallOrf;

// Far longer than any run here takes; a program still running then is waiting on something.
constexpr std::chrono::seconds kHang = 120s;

// Whether every byte of the text belongs to valid UTF-8 (what a terminal can show).
bool IsUtf8(const std::string& text) {
  for (size_t i = 0; i < text.size();) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    const size_t n = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
    if (n == 0 || i + n > text.size()) return false;
    for (size_t k = 1; k < n; ++k) {
      if ((static_cast<unsigned char>(text[i + k]) & 0xC0) != 0x80) return false;
    }
    i += n;
  }
  return true;
}

class ConsoleHostileNames : public ::testing::Test {
 protected:
  void SetUp() override {
    root = settingstest::MakeTempFolder();
    ASSERT_FALSE(root.empty());
  }
  void TearDown() override {
    std::error_code ignored;
    fs::remove_all(root, ignored);
  }

  RunResult Talvoren(std::vector<std::string> args, std::vector<std::pair<std::string, std::string>> environment = {},
                     const fs::path& config = {}) {
    consoletest::Run run;
    run.workingFolder = root;
    run.config = config.empty() ? root / "config" : config;
    run.args = std::move(args);
    run.environment = std::move(environment);
    run.killAfter = kHang;
    return consoletest::RunTalvoren(run);
  }

  fs::path root;
};

TEST_F(ConsoleHostileNames, SpecialFilesWhereAFileIsExpectedAreRefusedAtOnce) {
  // A folder with a good raw file, a FIFO and a device under raw file names.
  fs::create_directories(root / "card");
  WriteSmallOrf(root / "card" / "A.ORF");
  ASSERT_EQ(::mkfifo((root / "card" / "x.ORF").c_str(), 0600), 0);
  fs::create_symlink("/dev/zero", root / "card" / "z.ORF");
  fs::create_directories(root / "fifo");
  ASSERT_EQ(::mkfifo((root / "fifo" / "y.ORF").c_str(), 0600), 0);
  // A FIFO sidecar beside a good raw file.
  fs::create_directories(root / "sidecar");
  WriteSmallOrf(root / "sidecar" / "P1.ORF");
  ASSERT_EQ(::mkfifo((root / "sidecar" / "P1.ORF.xmp").c_str(), 0600), 0);
  // A FIFO settings file.
  const fs::path fifoConfig = root / "fifo-config";
  fs::create_directories(fifoConfig / "talvoren");
  ASSERT_EQ(::mkfifo((fifoConfig / "talvoren" / "settings.ini").c_str(), 0600), 0);
  fs::create_directories(root / "plain");
  WriteSmallOrf(root / "plain" / "B.ORF");

  const std::string card = (root / "card").string();
  struct Case {
    const char* what;
    std::vector<std::string> args;
    fs::path config;  // empty: the test's own
    int status;
    std::vector<std::string> lines;  // each on standard error, or standard output for the job's own
    std::string summary;
    std::vector<fs::path> converted;
  };
  const Case cases[] = {
      {"a FIFO and a device found in a folder", {"--batch", "card"}, {}, 1,
       {"talvoren: cannot convert \"" + card + "/x.ORF\": not a regular file\n",
        "talvoren: cannot convert \"" + card + "/z.ORF\": not a regular file\n"},
       "Done: 1 converted, 2 failed, 0 skipped.\n", {root / "card" / "A.dng"}},
      {"a FIFO named", {"--batch", "fifo/y.ORF"}, {}, 1,
       {"talvoren: cannot convert \"fifo/y.ORF\": not a regular file\n"}, "Done: 0 converted, 1 failed, 0 skipped.\n",
       {}},
      {"a FIFO sidecar", {"--batch", "sidecar/P1.ORF"}, {}, 0,
       {"[T1] P1.ORF: sidecar \"" + (root / "sidecar" / "P1.ORF.xmp").string() + "\" left out: not a regular file\n"},
       "Done: 1 converted, 0 failed, 0 skipped.\n", {root / "sidecar" / "P1.dng"}},
      {"a FIFO settings file", {"--batch", "plain/B.ORF"}, fifoConfig, 0,
       {"talvoren: settings file \"" + (fifoConfig / "talvoren" / "settings.ini").string() +
        "\" left out: not a regular file; the defaults are used\n"},
       "Done: 1 converted, 0 failed, 0 skipped.\n", {root / "plain" / "B.dng"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const RunResult r = Talvoren(c.args, {}, c.config);
    EXPECT_EQ(r.status, c.status) << r.out << r.err;
    for (const std::string& line : c.lines) EXPECT_TRUE(Has(r.err + r.out, line)) << line << "\n" << r.out << r.err;
    ASSERT_GE(r.out.size(), c.summary.size()) << r.out;
    EXPECT_EQ(r.out.substr(r.out.size() - c.summary.size()), c.summary);
    for (const fs::path& dng : c.converted) EXPECT_TRUE(fs::is_regular_file(dng)) << dng;
  }
  // Nothing was written in place of the FIFOs, and no job waited on one.
  EXPECT_EQ(fs::status(root / "card" / "x.ORF").type(), fs::file_type::fifo);
  EXPECT_EQ(fs::status(root / "sidecar" / "P1.ORF.xmp").type(), fs::file_type::fifo);
}

TEST_F(ConsoleHostileNames, NamesThatAreNotUtf8ConvertNamedOrFoundInAFolder) {
  struct Name {
    std::string bytes;     // without the extension
    std::string readable;  // as the lines show it
  };
  const Name names[] = {{"caf\xE9", "caf\\xE9"}, {"\xFF\xFE", "\\xFF\\xFE"}, {"caf\xC3\xA9", "caf\xC3\xA9"}};
  int run = 0;
  for (const char* locale : {"C", "C.UTF-8"}) {
    for (const bool inFolder : {false, true}) {
      for (const Name& name : names) {
        SCOPED_TRACE(std::string(locale) + (inFolder ? ", found in a folder, " : ", named, ") + name.readable);
        // A folder of its own whose name is not UTF-8 either.
        const std::string folderName = "card\xA7" + std::to_string(run++);
        const fs::path folder = root / folderName;
        fs::create_directories(folder);
        WriteSmallOrf(folder / (name.bytes + ".ORF"));
        const std::string argument = inFolder ? folderName : folderName + "/" + name.bytes + ".ORF";
        const RunResult r = Talvoren({"--batch", argument}, {{"LANG", locale}, {"LC_ALL", locale}});
        EXPECT_EQ(r.status, 0) << r.out << r.err;
        EXPECT_TRUE(fs::is_regular_file(folder / (name.bytes + ".dng"))) << "the output keeps the source's bytes";
        const std::string shownFolder = root.string() + "/card\\xA7" + std::to_string(run - 1);
        EXPECT_TRUE(Has(r.out, "[T1] " + name.readable + ".ORF: Success. Saved to \"" + shownFolder + "/" +
                                   name.readable + ".dng\""))
            << r.out;
        EXPECT_TRUE(IsUtf8(r.out) && IsUtf8(r.err)) << "lines a terminal can show";
      }
    }
  }
  // A name that gives nothing is named readably in its error line.
  const RunResult missing = Talvoren({"--batch", "gone\xE9.ORF"}, {{"LANG", "C"}, {"LC_ALL", "C"}});
  EXPECT_EQ(missing.status, 1);
  EXPECT_TRUE(Has(missing.err, "talvoren: cannot convert \"gone\\xE9.ORF\": no such file or directory\n")) << missing.err;
}

}  // namespace

#endif
