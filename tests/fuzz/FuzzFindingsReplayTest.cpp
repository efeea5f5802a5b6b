// Every input that ever made a fuzz target fail, replayed through the same harness: kept small in
// tests/data/fuzz/TARGET/, plus the shared set of mutated raw files. Each must simply return; a sanitizer
// build of this test reports any undefined behaviour they still cause.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "fuzz/harness/FuzzHarnesses.h"

namespace {

namespace fs = std::filesystem;

using Harness = void (*)(const uint8_t*, size_t);

std::vector<uint8_t> ReadAll(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Runs every file of a folder through the harness; returns how many there were.
int ReplayFolder(const fs::path& folder, Harness harness) {
  if (!fs::is_directory(folder)) return 0;
  int count = 0;
  for (const auto& entry : fs::directory_iterator(folder)) {
    if (!entry.is_regular_file()) continue;
    SCOPED_TRACE(entry.path().string());
    const std::vector<uint8_t> bytes = ReadAll(entry.path());
    harness(bytes.data(), bytes.size());
    ++count;
  }
  return count;
}

TEST(FuzzFindings, KeptInputsOfEveryTargetRunThrough) {
  const fs::path kept = fs::path(TALVOREN_SOURCE_DIR) / "tests" / "data" / "fuzz";
  const std::pair<const char*, Harness> targets[] = {
      {"raw_file", FuzzRawFile}, {"maker_note", FuzzMakerNote}, {"sidecar", FuzzSidecar},
      {"settings_file", FuzzSettingsFile}};
  for (const auto& [name, harness] : targets) ReplayFolder(kept / name, harness);
}

TEST(FuzzFindings, SharedMutatedRawFilesRunThrough) {
  const fs::path shared = fs::path(TALVOREN_SHARED_DIR) / "testdata" / "fuzz-findings";
  if (!fs::is_directory(shared)) GTEST_SKIP() << "no shared fuzz findings at " << shared;
  EXPECT_EQ(ReplayFolder(shared, FuzzRawFile), 2);
}

// The harnesses on the smallest inputs: nothing at all, one byte.
TEST(FuzzFindings, EmptyAndOneByteInputs) {
  const uint8_t one = 'I';
  for (Harness harness : {FuzzRawFile, FuzzMakerNote, FuzzSidecar, FuzzSettingsFile}) {
    harness(nullptr, 0);
    harness(&one, 1);
  }
}

}  // namespace
