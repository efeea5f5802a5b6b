// Every input that ever made a fuzz target fail, replayed through the same harness: kept small in
// tests/data/fuzz/TARGET/ (every target has its folder, none is empty), the ones too big to keep generated
// here (XMP nested far past its limit, settings files past their cap), plus the shared set of mutated raw
// files. Each must simply return; a sanitizer build of this test reports any undefined behaviour they still
// cause.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

#include "fuzz/harness/FuzzHarnesses.h"
#include "support/HostileXmp.h"
#include "support/OrfWriter.h"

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
  for (const auto& [name, harness] : targets) {
    SCOPED_TRACE(name);
    EXPECT_TRUE(fs::is_directory(kept / name)) << kept / name;
    EXPECT_GT(ReplayFolder(kept / name, harness), 0) << "no kept inputs in " << kept / name;
  }
}

void Feed(Harness harness, const std::string& bytes) {
  harness(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
}

// Nesting far past the XMP limit, however the text hides it, in a sidecar and in the raw file's own XMP tag:
// once a stack overflow of the toolkit's recursive parser. Megabytes, so made here rather than kept.
TEST(FuzzFindings, GeneratedDeepNestingRunsThrough) {
  using hostilexmp::Disguise;
  for (Disguise disguise : {Disguise::kNone, Disguise::kProcessingInstruction, Disguise::kComment, Disguise::kCdata,
                            Disguise::kDoctype}) {
    const std::string deep = hostilexmp::DeepPacket(70000, disguise);
    Feed(FuzzSidecar, deep);
    Feed(FuzzSidecar, hostilexmp::Recode(deep, 2, disguise == Disguise::kCdata));
    Feed(FuzzSidecar, hostilexmp::Recode(deep, 4, false));
  }
  SyntheticOrf orf;
  orf.width = 64;
  orf.height = 48;
  orf.xmpPacket = hostilexmp::DeepPacket(70000, Disguise::kProcessingInstruction);
  const std::vector<uint8_t> raw = BuildOrf(orf);
  FuzzRawFile(raw.data(), raw.size());
}

// Settings files past the 1 MB that is read of them: once read whole, however big.
TEST(FuzzFindings, GeneratedSettingsFilesPastTheCapRunThrough) {
  std::string line = "dngOptions_make=";
  line += std::string((size_t{1} << 20) + 1000 - line.size(), 'a');
  Feed(FuzzSettingsFile, line);
  Feed(FuzzSettingsFile, std::string(size_t{3} << 20, '\0'));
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
