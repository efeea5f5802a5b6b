// The program's vector level as TALVOREN_SIMD sets it, told by --version, with a warning for a word it
// cannot take.
#include <gtest/gtest.h>

#include <string>

#include "ConsoleRunner.h"
#include "SettingsTestSupport.h"
#include "platform/VectorLevel.h"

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

}  // namespace

#endif
