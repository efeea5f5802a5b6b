// The program's vector level as TALVOREN_SIMD sets it, told by --version, with a warning for a word it
// cannot take; and what the manual and the README say of it: the level leaves the output's bytes as they are,
// the number of processors does not.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <regex>
#include <string>

#include "ConsoleRunner.h"
#include "SettingsTestSupport.h"
#include "platform/VectorLevel.h"
#include "support/OrfWriter.h"
#include "support/ProcessorLimit.h"

#ifdef TALVOREN_APP_PATH

namespace {

namespace fs = std::filesystem;

TEST(VectorLevelProgram, VersionNamesTheLevelThatTheEnvironmentChose) {
  const fs::path root = settingstest::MakeTempFolder();
  ASSERT_FALSE(root.empty());
  const std::string highest = VectorLevelName(ProcessorVectorLevel());
  struct Case {
    std::string asked;
    std::string used;     // the level --version names
    bool warns;           // a warning line on standard error
  };
  std::vector<Case> cases = {{"", highest, false}, {"sse4", "sse4", false}, {"AVX2", highest, true},
                             {"neon", highest, true}};
  for (VectorLevel level : {VectorLevel::kAvx2, VectorLevel::kAvx512}) {
    const bool has = level <= ProcessorVectorLevel();
    cases.push_back({VectorLevelName(level), has ? VectorLevelName(level) : highest, !has});
  }
  for (const Case& c : cases) {
    consoletest::Run run;
    run.config = root / "config";
    run.args = {"--version"};
    // Always set, so that a TALVOREN_SIMD of the test's own run does not reach the program: empty counts as unset.
    run.environment.emplace_back("TALVOREN_SIMD", c.asked);
    const consoletest::RunResult r = consoletest::RunTalvoren(run);
    EXPECT_EQ(r.status, 0) << c.asked << ": " << r.err;
    EXPECT_NE(r.out.find("vector instructions: " + c.used + "\n"), std::string::npos) << c.asked << ": " << r.out;
    if (c.warns) {
      EXPECT_NE(r.err.find("talvoren: TALVOREN_SIMD=" + c.asked), std::string::npos) << c.asked << ": " << r.err;
      EXPECT_NE(r.err.find("using " + c.used + "\n"), std::string::npos) << c.asked << ": " << r.err;
    } else {
      EXPECT_EQ(r.err, "") << c.asked;
    }
  }
  fs::remove_all(root);
}

// The bytes of a file with every date and time written as text blanked: the previews carry the moment they
// were made.
std::string BytesWithoutTimes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  static const std::regex kDateTime("[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}");
  return std::regex_replace(bytes, kDateTime, "YYYY-MM-DDThh:mm:ss");
}

std::string Text(const fs::path& path) {
  std::ifstream in(path);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

TEST(VectorLevelProgram, OutputsAreTheSameAtEveryLevelButFollowTheProcessorCount) {
  if (ProcessorLimit::Available() < 2) GTEST_SKIP() << "one processor: the count cannot be changed here";
  const fs::path root = settingstest::MakeTempFolder();
  ASSERT_FALSE(root.empty());
  SyntheticOrf orf;
  // Large enough for the bands of two threads to meet in the picture (small ones make one band).
  orf.width = 2048;
  orf.height = 1536;
  ASSERT_TRUE(WriteOrf((root / "P.ORF").string(), orf));
  // Colour noise reduction on: its tiles follow the thread count, as the demosaic's bands do.
  const auto convert = [&](const std::string& name, int processors, const std::string& level, bool reduce) {
    const fs::path config = root / ("config-" + name);
    consoletest::Run run;
    run.config = config;
    run.workingFolder = root;
    run.args = {"--set", "rawOptions_colorNoiseReductionLevel=4", "--set",
                std::string("reduceProcessorUse=") + (reduce ? "YES" : "NO"), "--set", "saveToOptions_saveToLocation=2",
                "--set", "saveToOptions_folderPath=" + (root / name).string()};
    EXPECT_EQ(consoletest::RunTalvoren(run).status, 0) << name;
    fs::create_directories(root / name);
    run.args = {"--batch", "P.ORF"};
    run.environment = {{"TALVOREN_SIMD", level}, {"TZ", "UTC"}};
    const ProcessorLimit limit(processors);
    const consoletest::RunResult r = consoletest::RunTalvoren(run);
    EXPECT_EQ(r.status, 0) << name << ": " << r.err;
    return BytesWithoutTimes(root / name / "P.dng");
  };
  const std::string one = convert("one", 1, "sse4", false);
  ASSERT_FALSE(one.empty());
  EXPECT_TRUE(convert("one-highest", 1, VectorLevelName(ProcessorVectorLevel()), false) == one) << "another level";
  EXPECT_FALSE(convert("two", 2, "sse4", false) == one) << "two processors";
  EXPECT_TRUE(convert("two-reduced", 2, VectorLevelName(ProcessorVectorLevel()), true) == one)
      << "two processors halved by reduceProcessorUse";
  fs::remove_all(root);

  // Said where the level is described, and in the README.
  const std::string manual = Text(fs::path(TALVOREN_SOURCE_DIR) / "resources" / "desktop" / "talvoren.1");
  const size_t entry = manual.find(".B TALVOREN_SIMD");
  ASSERT_NE(entry, std::string::npos);
  const std::string simd = manual.substr(entry, manual.find(".SH", entry) - entry);
  for (const char* said : {"same byte for byte at every level", "The number of\nprocessors does", "reduceProcessorUse",
                           "taskset"}) {
    EXPECT_NE(simd.find(said), std::string::npos) << said << "\n" << simd;
  }
  const std::string readme = Text(fs::path(TALVOREN_SOURCE_DIR) / "README.md");
  EXPECT_NE(readme.find("only on\n  the same number of processors"), std::string::npos);
}

}  // namespace

#endif
