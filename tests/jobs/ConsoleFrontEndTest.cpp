// The console front end, run as its own process on a folder of synthetic raw files.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "SettingsTestSupport.h"
#include "support/DngReaders.h"
#include "support/OrfWriter.h"
#include "support/FileText.h"

#ifdef TALVOREN_APP_PATH

namespace {

namespace fs = std::filesystem;

struct RunResult {
  int status = -1;
  std::string output;
};

// Runs the program with a private config folder; standard error joins standard output.
RunResult RunProgram(const fs::path& config, const std::string& args) {
  std::string command = "XDG_CONFIG_HOME='" + config.string() + "' '" + TALVOREN_APP_PATH + "' " + args + " 2>&1";
  RunResult result;
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return result;
  std::array<char, 4096> buffer{};
  size_t n;
  while ((n = fread(buffer.data(), 1, buffer.size(), pipe)) > 0) result.output.append(buffer.data(), n);
  int raw = pclose(pipe);
  result.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
  return result;
}

// The lines of a settings file other than its section headers and the sequence counter, which every queued raw
// file advances.
std::string NonCounterLines(const std::string& settings) {
  std::istringstream lines(settings);
  std::string line, rest;
  while (std::getline(lines, line)) {
    if (line.empty() || line[0] == '[' || line.rfind("fileNameOptions_sequenceStart=", 0) == 0) continue;
    rest += line + "\n";
  }
  return rest;
}

class ConsoleFrontEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    root = settingstest::MakeTempFolder();
    ASSERT_FALSE(root.empty());
    config = root / "config";
    photos = root / "photos";
    fs::create_directories(photos);
  }
  void TearDown() override { fs::remove_all(root); }
  fs::path root, config, photos;
};

TEST_F(ConsoleFrontEnd, HelpAndVersion) {
  RunResult help = RunProgram(config, "--help");
  EXPECT_EQ(help.status, 0);
  EXPECT_NE(help.output.find("--batch"), std::string::npos);
  EXPECT_NE(help.output.find("--set KEY=VALUE"), std::string::npos);
  RunResult version = RunProgram(config, "--version");
  EXPECT_EQ(version.status, 0);
  EXPECT_NE(version.output.find("talvoren "), std::string::npos);
}

TEST_F(ConsoleFrontEnd, SetChecksKeysAndTypes) {
  struct Case {
    const char* assignment;
    int status;
    const char* message;
  };
  const Case cases[] = {
      {"noSuchKey=1", 2, "unknown setting \"noSuchKey\""},
      {"rawOptions_sharpeningLevel=high", 2, "takes a whole number"},
      {"dngOptions_preserveExif=maybe", 2, "takes YES or NO"},
      {"missingEquals", 2, "KEY=VALUE"},
      {"rawOptions_sharpeningLevel=3", 0, ""},
      {"dngOptions_preserveExif=NO", 0, ""},
      {"dngOptions_make=ACME Optics", 0, ""},
  };
  for (const Case& c : cases) {
    RunResult r = RunProgram(config, std::string("--set '") + c.assignment + "'");
    EXPECT_EQ(r.status, c.status) << c.assignment << ": " << r.output;
    EXPECT_NE(r.output.find(c.message), std::string::npos) << c.assignment << ": " << r.output;
  }
  std::string stored = Slurp(config / "talvoren" / "settings.ini");
  EXPECT_NE(stored.find("rawOptions_sharpeningLevel=3"), std::string::npos) << stored;
  EXPECT_NE(stored.find("dngOptions_preserveExif=0"), std::string::npos) << stored;
  EXPECT_NE(stored.find("ACME Optics"), std::string::npos) << stored;
}

TEST_F(ConsoleFrontEnd, FolderWithABrokenFileEndsWithStatusOne) {
  SyntheticOrf orf;
  orf.width = 96;
  orf.height = 64;
  ASSERT_TRUE(WriteOrf((photos / "P1010001.ORF").string(), orf));
  ASSERT_TRUE(WriteOrf((photos / "P1010002.ORF").string(), orf));
  std::ofstream(photos / "notes.jpg") << "not a raw file";
  std::ofstream(photos / "P9999999.ORF") << "IIRO broken";

  RunResult r = RunProgram(config, "--batch '" + photos.string() + "'");
  EXPECT_EQ(r.status, 1) << r.output;
  // Each file is announced with its worker's prefix; the broken one ends with its error line.
  EXPECT_NE(r.output.find("P1010001.ORF"), std::string::npos) << r.output;
  EXPECT_NE(r.output.find("P1010002.ORF"), std::string::npos) << r.output;
  size_t broken = r.output.find("P9999999.ORF");
  ASSERT_NE(broken, std::string::npos) << r.output;
  EXPECT_NE(r.output.find("(err=", broken), std::string::npos) << r.output;
  EXPECT_EQ(r.output.find("notes.jpg"), std::string::npos) << r.output;
  EXPECT_EQ(r.output.find("\033["), std::string::npos) << "no colours when not on a terminal";

  // Only the advanced sequence number was written to the settings.
  std::string stored = Slurp(config / "talvoren" / "settings.ini");
  std::istringstream lines(stored);
  std::string line;
  while (std::getline(lines, line)) {
    if (line.empty() || line[0] == '[') continue;
    EXPECT_EQ(line.rfind("fileNameOptions_sequenceStart=", 0), 0u) << line;
  }
}

// End to end: a folder of synthetic raw files with a companion file and a broken raw file from the shared test
// data, and a file that is no raw file named on its own. The raw files become DNG files under their planned
// names beside them; the broken one ends with its error line and leaves nothing; the exit status is 1; the
// settings file changes only in the sequence counter unless --set is given.
TEST_F(ConsoleFrontEnd, ConvertsAFolderIntoDngFilesUnderThePlannedNames) {
  const fs::path broken = fs::path(TALVOREN_SHARED_DIR) / "testdata" / "bad-orf" / "exiv2_POC12.orf";
  if (!fs::exists(broken)) GTEST_SKIP() << "no shared test data at " << broken;
  SyntheticOrf first;
  first.width = 96;
  first.height = 64;
  SyntheticOrf second;
  second.width = 100;
  second.height = 72;
  second.layout = 34717;
  second.cfa = CfaLayout::kGBRG;
  second.samples = MakeSceneSamples(second.width, second.height, 4, 256, 4000, 40);
  ASSERT_TRUE(WriteOrf((photos / "P1010001.ORF").string(), first));
  ASSERT_TRUE(WriteOrf((photos / "P1010002.orf").string(), second));
  fs::copy_file(broken, photos / "P1010003.ORF");
  std::ofstream(photos / "P1010001.xmp") << "";  // a companion file: skipped without a word
  const fs::path picture = root / "holiday.jpg";
  std::ofstream(picture) << "not a raw file";

  RunResult r = RunProgram(config, "--batch '" + photos.string() + "' '" + picture.string() + "'");
  EXPECT_EQ(r.status, 1) << r.output;
  for (const char* name : {"P1010001", "P1010002"}) {
    const fs::path dng = photos / (std::string(name) + ".dng");
    EXPECT_NE(r.output.find("Success. Saved to \"" + dng.string() + "\""), std::string::npos) << name << "\n"
                                                                                          << r.output;
    ASSERT_TRUE(fs::exists(dng)) << dng;
    const ReaderVerdict exif = ExiftoolValidate(dng.string());
    if (exif.available) {
      EXPECT_TRUE(exif.ok) << exif.detail;
    }
  }
  const size_t brokenAt = r.output.find("P1010003.ORF");
  ASSERT_NE(brokenAt, std::string::npos) << r.output;
  EXPECT_NE(r.output.find("ERROR", brokenAt), std::string::npos) << r.output;
  EXPECT_NE(r.output.find("cannot convert \"" + picture.string() + "\": not a raw file (ORF or ORI)"),
            std::string::npos)
      << r.output;
  // Nothing else was left in the folder: no file for the broken one, no temporary files.
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(photos)) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"P1010001.ORF", "P1010001.dng", "P1010001.xmp", "P1010002.dng",
                                             "P1010002.orf", "P1010003.ORF"}));
  const std::string afterFirst = Slurp(config / "talvoren" / "settings.ini");
  EXPECT_EQ(NonCounterLines(afterFirst), "") << afterFirst;

  // Again: the first output is kept and the new one takes the next free name; only the counter moved.
  const std::string firstBytes = Slurp(photos / "P1010001.dng");
  RunResult again = RunProgram(config, "--batch '" + (photos / "P1010001.ORF").string() + "'");
  EXPECT_EQ(again.status, 0) << again.output;
  EXPECT_NE(again.output.find("Saved to \"" + (photos / "P1010001-2.dng").string() + "\""), std::string::npos)
      << again.output;
  EXPECT_EQ(Slurp(photos / "P1010001.dng"), firstBytes);
  EXPECT_EQ(NonCounterLines(Slurp(config / "talvoren" / "settings.ini")), "");

  // With --set the setting is stored and used: upper-case extension.
  RunResult set = RunProgram(config, "--batch --set fileNameOptions_extFormat=1 '" + (photos / "P1010002.orf").string() + "'");
  EXPECT_EQ(set.status, 0) << set.output;
  EXPECT_TRUE(fs::exists(photos / "P1010002.DNG")) << set.output;
  EXPECT_EQ(NonCounterLines(Slurp(config / "talvoren" / "settings.ini")), "fileNameOptions_extFormat=1\n");
}

}  // namespace

#endif
