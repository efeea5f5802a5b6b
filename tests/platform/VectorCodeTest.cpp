// Vector code in one form: intrinsics and target attributes appear only in the Highway kernel files (which
// define HWY_TARGET_INCLUDE and are compiled once per vector level) and their per-level helpers, never in a
// plain source, where they would run whatever level is in force.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

TEST(VectorCode, IntrinsicsOnlyInHighwayKernelFiles) {
  const fs::path root = TALVOREN_SOURCE_DIR;
  const std::regex intrinsics(R"(\b_mm(256|512)?_\w+\s*\(|\b__m(128|256|512)[di]?\b|[a-z]*mmintrin\.h|__attribute__\s*\(\(\s*target\s*\()");
  std::vector<std::string> offenders;
  int files = 0;
  for (const char* folder : {"app", "dng", "dngkit", "jobs", "platform", "process", "raw"}) {
    if (!fs::exists(root / folder)) continue;
    for (const auto& entry : fs::recursive_directory_iterator(root / folder)) {
      const std::string ext = entry.path().extension().string();
      if (ext != ".cpp" && ext != ".h" && ext != ".c") continue;
      std::ifstream in(entry.path());
      std::stringstream text;
      text << in.rdbuf();
      const std::string s = text.str();
      ++files;
      const bool kernel = s.find("#define HWY_TARGET_INCLUDE") != std::string::npos ||
                          s.find("defined(HWY_TARGET_TOGGLE)") != std::string::npos;
      if (!kernel && std::regex_search(s, intrinsics)) offenders.push_back(entry.path().lexically_relative(root));
    }
  }
  EXPECT_GT(files, 100);
  EXPECT_TRUE(offenders.empty()) << ::testing::PrintToString(offenders);
}

}  // namespace
