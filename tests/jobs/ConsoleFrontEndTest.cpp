// The console front end, run as its own process on a folder of synthetic raw files.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "SettingsTestSupport.h"
#include "support/OrfWriter.h"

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

std::string Slurp(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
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
    RunResult r = RunProgram(config, std::string("--batch --set '") + c.assignment + "'");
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

TEST_F(ConsoleFrontEnd, NothingToDoExitsZero) {
  RunResult r = RunProgram(config, "--batch '" + photos.string() + "'");
  EXPECT_EQ(r.status, 0) << r.output;
}

}  // namespace

#endif
