// External editors' files handed to the console front end: a marked DNG is converted over at once; any other
// file is asked about on the terminal, and left alone without one.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "ConsoleRunner.h"
#include "SettingsTestSupport.h"
#include "support/OrfWriter.h"
#include "support/FileText.h"

#ifdef TALVOREN_APP_PATH

namespace {

namespace fs = std::filesystem;

bool IsDng(const fs::path& p) { return Slurp(p).rfind(std::string("II*\0", 4), 0) == 0; }

struct RunResult {
  int status = -1;
  std::string output;  // standard output, then standard error
};

// Runs the program with a private config folder and the arguments given, without a shell and with standard
// input on /dev/null.
RunResult RunWithoutTerminal(const fs::path& config, const std::vector<std::string>& args) {
  consoletest::Run run;
  run.config = config;
  run.args = args;
  const consoletest::RunResult r = consoletest::RunTalvoren(run);
  return {r.status, r.out + r.err};
}

// Runs the program on a terminal of its own and types the answers, one per question.
RunResult RunOnTerminal(const fs::path& config, const std::vector<std::string>& args,
                        const std::vector<std::string>& answers) {
  const consoletest::TerminalResult r = consoletest::RunOnTerminal(config, args, answers);
  return {r.status, r.output};
}

class ExternalEditConsole : public ::testing::Test {
 protected:
  void SetUp() override {
    root = settingstest::MakeTempFolder();
    ASSERT_FALSE(root.empty());
    config = root / "config";
    photos = root / "photos";
    fs::create_directories(photos);
    SyntheticOrf orf;
    orf.width = 96;
    orf.height = 64;
    ASSERT_TRUE(WriteOrf((photos / "P1010001.ORF").string(), orf));
    ASSERT_TRUE(WriteOrf((photos / "P1010002.ORF").string(), orf));
  }
  void TearDown() override { fs::remove_all(root); }
  fs::path root, config, photos;
};

TEST_F(ExternalEditConsole, AMarkedDngInAFolderRunIsConvertedOverAndATiffIsLeftAloneWithoutATerminal) {
  const fs::path marked = photos / "P1010001-TalvorenEdit.dng";
  const fs::path tiff = photos / "P1010002-TalvorenEdit.tif";
  std::ofstream(marked) << "the editor's DNG";
  std::ofstream(tiff) << "the editor's TIFF";

  RunResult r = RunWithoutTerminal(config, {"--batch", photos.string(), marked.string(), tiff.string()});
  EXPECT_EQ(r.status, 0) << r.output;
  // The folder's raw files are converted under their planned names; the marked DNG is replaced in place.
  EXPECT_NE(r.output.find("Saved to \"" + marked.string() + "\""), std::string::npos) << r.output;
  EXPECT_TRUE(IsDng(marked));
  EXPECT_TRUE(IsDng(photos / "P1010001.dng"));
  EXPECT_TRUE(IsDng(photos / "P1010002.dng"));
  // Nobody could answer the question: the TIFF stays, and a line says so.
  EXPECT_EQ(Slurp(tiff), "the editor's TIFF");
  EXPECT_NE(r.output.find("Overwrite External Edit Image: left \"" + tiff.string() + "\" as it was"), std::string::npos)
      << r.output;
  EXPECT_FALSE(fs::exists(photos / "P1010001-2.dng")) << r.output;
}

TEST_F(ExternalEditConsole, AFileWithoutItsRawFileIsReportedAndTheOthersAreStillConverted) {
  const fs::path orphan = photos / "Q9999999-TalvorenEdit.dng";
  std::ofstream(orphan) << "orphan";
  RunResult r = RunWithoutTerminal(config, {"--batch", orphan.string(), (photos / "P1010001.ORF").string()});
  EXPECT_EQ(r.status, 1) << r.output;
  EXPECT_NE(r.output.find("File Open Error Unable to find an associated ORF file for external edit TIFF image."),
            std::string::npos)
      << r.output;
  EXPECT_NE(r.output.find(orphan.string()), std::string::npos) << r.output;
  EXPECT_EQ(Slurp(orphan), "orphan");
  EXPECT_TRUE(IsDng(photos / "P1010001.dng")) << r.output;
}

TEST_F(ExternalEditConsole, OnATerminalTheQuestionIsAskedAndAnswered) {
  const fs::path tiff = photos / "P1010001_v2.tif";
  struct Case {
    const char* answer;
    bool replaced;
  };
  const Case cases[] = {{"n", false}, {"", false}, {"maybe", false}, {"y", true}};
  for (const Case& c : cases) {
    std::ofstream(tiff) << "the editor's TIFF";
    RunResult r = RunOnTerminal(config, {"--batch", tiff.string()}, {c.answer});
    EXPECT_EQ(r.status, 0) << c.answer << ": " << r.output;
    EXPECT_NE(r.output.find("An associated ORF was found for this TIFF image."), std::string::npos) << r.output;
    EXPECT_EQ(IsDng(tiff), c.replaced) << c.answer << ": " << r.output;
    if (!c.replaced) {
      EXPECT_EQ(Slurp(tiff), "the editor's TIFF") << c.answer;
      EXPECT_NE(r.output.find("Left \"" + tiff.string() + "\" as it was."), std::string::npos) << r.output;
    }
  }
  EXPECT_FALSE(fs::exists(photos / "P1010001.dng")) << "the replaced file is the only output";
}

TEST_F(ExternalEditConsole, CtrlCAtTheQuestionLeavesTheFileAndCancels) {
  const fs::path first = photos / "P1010001-v2.tif";
  const fs::path second = photos / "P1010002-v2.tif";
  std::ofstream(first) << "first";
  std::ofstream(second) << "second";
  // Ctrl-C typed at the first question; the second is then not asked.
  RunResult r = RunOnTerminal(config, {"--batch", first.string(), second.string()}, {"\x03"});
  EXPECT_EQ(r.status, 130) << r.output;
  EXPECT_EQ(Slurp(first), "first");
  EXPECT_EQ(Slurp(second), "second");
  EXPECT_EQ(r.output.find("Overwrite External Edit Image: \"" + second.string() + "\""), std::string::npos)
      << r.output;
}

TEST_F(ExternalEditConsole, SeveralFilesAreAskedAboutOneAfterTheOther) {
  const fs::path first = photos / "P1010001-TalvorenEdit.tif";
  const fs::path second = photos / "P1010002_v1.dng";
  std::ofstream(first) << "first";
  std::ofstream(second) << "second";
  RunResult r = RunOnTerminal(config, {"--batch", first.string(), second.string()}, {"n", "yes"});
  EXPECT_EQ(r.status, 0) << r.output;
  const size_t askedFirst = r.output.find("Overwrite External Edit Image: \"" + first.string() + "\"");
  const size_t askedSecond = r.output.find("Overwrite External Edit Image: \"" + second.string() + "\"");
  ASSERT_NE(askedFirst, std::string::npos) << r.output;
  ASSERT_NE(askedSecond, std::string::npos) << r.output;
  EXPECT_LT(askedFirst, askedSecond);
  EXPECT_EQ(Slurp(first), "first");
  EXPECT_TRUE(IsDng(second)) << r.output;
}

}  // namespace

#endif
