// The console program taking files in, end to end: names carrying control characters never break or forge a
// line.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "ConsoleRunner.h"
#include "SettingsTestSupport.h"
#include "support/OrfWriter.h"
#include "support/RunCommand.h"

#ifdef TALVOREN_APP_PATH

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using consoletest::RunResult;

void WriteSmallOrf(const fs::path& path) {
  SyntheticOrf orf;
  orf.width = 96;
  orf.height = 64;
  ASSERT_TRUE(WriteOrf(path.string(), orf)) << path;
}

bool Has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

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

class ConsoleIntake : public ::testing::Test {
 protected:
  void SetUp() override {
    root = settingstest::MakeTempFolder();
    ASSERT_FALSE(root.empty());
  }
  void TearDown() override { RunCommand("rm -rf -- '" + root.string() + "'"); }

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
