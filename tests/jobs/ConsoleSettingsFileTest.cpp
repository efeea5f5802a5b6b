// The console program with settings files as users and their systems leave them: a file saved with a UTF-8
// byte-order mark is read whole; values that --set would refuse are held to the default with one line each;
// the sequence number never leaves what --set allows and says when it starts again; and a settings folder
// that cannot be created or written gives one line of the program's own with the reason (no line of the
// settings library), for --set and in a batch.
#include <gtest/gtest.h>

#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "ConsoleRunner.h"
#include "ConsoleTestFiles.h"
#include "SettingsTestSupport.h"
#include "support/FileText.h"

#ifdef TALVOREN_APP_PATH

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using consoletest::RunResult;
using consoletest::CountOf;
using consoletest::Has;
using consoletest::WriteSmallOrf;

class ConsoleSettingsFile : public ::testing::Test {
 protected:
  void SetUp() override {
    root = settingstest::MakeTempFolder();
    ASSERT_FALSE(root.empty());
    config = root / "config";
    ini = config / "talvoren" / "settings.ini";
    fs::create_directories(ini.parent_path());
    fs::create_directories(root / "photos");
    for (const char* name : {"A.ORF", "B.ORF", "C.ORF"}) WriteSmallOrf(root / "photos" / name);
  }
  void TearDown() override {
    if (!mounted.empty()) ::umount2(mounted.c_str(), MNT_DETACH);
    std::error_code ignored;
    fs::remove_all(root, ignored);
  }

  RunResult Talvoren(std::vector<std::string> args, const fs::path& configHome = {}) {
    consoletest::Run run;
    run.workingFolder = root;
    run.config = configHome.empty() ? config : configHome;
    run.args = std::move(args);
    run.killAfter = 120s;
    return consoletest::RunTalvoren(run);
  }

  void WriteSettings(const std::string& text) { std::ofstream(ini, std::ios::binary) << text; }

  // A small file system of its own at `folder` (root only; false when it cannot be made here).
  bool MountSmallTmpfs(const fs::path& folder, const char* size) {
    fs::create_directories(folder);
    if (::mount("tmpfs", folder.c_str(), "tmpfs", 0, (std::string("size=") + size).c_str()) != 0) return false;
    mounted = folder;
    return true;
  }

  fs::path root, config, ini, mounted;
};

TEST_F(ConsoleSettingsFile, AByteOrderMarkIsAcceptedAndTheFirstLineRead) {
  WriteSettings("\xEF\xBB\xBF" "dngOptions_previewSize=0\nfileNameOptions_part2=-x\n");
  const RunResult r = Talvoren({"--settings"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_TRUE(Has(r.out, "dngOptions_previewSize=0\n")) << r.out;
  EXPECT_TRUE(Has(r.out, "fileNameOptions_part2=\"-x\"\n")) << r.out;
  // A change keeps both; the file is written back without the mark.
  ASSERT_EQ(Talvoren({"--set", "dngOptions_previewQuality=2"}).status, 0);
  const std::string text = Slurp(ini);
  EXPECT_EQ(text.rfind("\xEF\xBB\xBF", 0), std::string::npos) << text;
  EXPECT_TRUE(Has(text, "dngOptions_previewSize=0")) << text;
  EXPECT_TRUE(Has(text, "dngOptions_previewQuality=2")) << text;
}

TEST_F(ConsoleSettingsFile, ValuesThatSetWouldRefuseAreHeldToTheDefaultWithOneLineEach) {
  WriteSettings(
      "dngOptions_previewSize=7\nfileNameOptions_sequenceDigits=-3\nfileNameOptions_sequenceStart=-5\n"
      "rawOptions_sharpeningLevel=abc\ndngOptions_preserveExif=maybe\nfileNameOptions_sequenceIncrement=4294967297\n"
      "fileNameOptions_part2=_\nfileNameOptions_part3=Sequence Number\ndngOptions_previewQuality=2\n");
  const std::string file = ini.string();
  const std::vector<std::string> lines = {
      "talvoren: setting \"dngOptions_previewSize\" in \"" + file + "\" cannot be 7; the default 1 is used\n",
      "talvoren: setting \"fileNameOptions_sequenceDigits\" in \"" + file + "\" cannot be -3; the default 1 is used\n",
      "talvoren: setting \"fileNameOptions_sequenceStart\" in \"" + file + "\" cannot be -5; the default 1 is used\n",
      "talvoren: setting \"rawOptions_sharpeningLevel\" in \"" + file +
          "\" is \"abc\", not a whole number from -2147483648 to 2147483647; the default 0 is used\n",
      "talvoren: setting \"dngOptions_preserveExif\" in \"" + file +
          "\" is \"maybe\", not YES or NO; the default YES is used\n",
      "talvoren: setting \"fileNameOptions_sequenceIncrement\" in \"" + file +
          "\" is \"4294967297\", not a whole number from -2147483648 to 2147483647; the default 1 is used\n",
  };
  const RunResult r = Talvoren({"--batch", "photos/A.ORF", "photos/B.ORF"});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  for (const std::string& line : lines) EXPECT_EQ(CountOf(r.err, line), 1u) << line << r.err;
  EXPECT_EQ(CountOf(r.err, "\n"), lines.size()) << "nothing else: " << r.err;
  // The defaults in force: numbers from 1 by 1, two digits.
  EXPECT_TRUE(fs::is_regular_file(root / "photos" / "A_01.dng"));
  EXPECT_TRUE(fs::is_regular_file(root / "photos" / "B_02.dng"));
  // What is listed is what is used; an allowed value stays as it was.
  const RunResult listed = Talvoren({"--settings"});
  EXPECT_TRUE(Has(listed.out, "dngOptions_previewSize=1\n")) << listed.out;
  EXPECT_TRUE(Has(listed.out, "dngOptions_previewQuality=2\n")) << listed.out;
  EXPECT_TRUE(Has(listed.out, "fileNameOptions_sequenceStart=3\n")) << listed.out;
}

TEST_F(ConsoleSettingsFile, TheSequenceNumberStartsAgainAtZeroInsteadOfTurningNegative) {
  ASSERT_EQ(Talvoren({"--set", "fileNameOptions_part1=P", "--set", "fileNameOptions_part2=Sequence Number", "--set",
                      "fileNameOptions_sequenceStart=2147483646", "--set",
                      "fileNameOptions_sequenceIncrement=2147483647"})
                .status,
            0);
  const RunResult r = Talvoren({"--batch", "photos"});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  for (const char* name : {"P2147483646.dng", "P00.dng", "P2147483647.dng"}) {
    EXPECT_TRUE(fs::is_regular_file(root / "photos" / name)) << name;
  }
  EXPECT_EQ(CountOf(r.out, "The sequence number starts again at 0: 2147483646 + 2147483647 would pass 2147483647, "
                           "the largest it can be.\n"),
            1u)
      << r.out;
  EXPECT_EQ(CountOf(r.out, "The sequence number starts again at 0: 2147483647 + 2147483647 would pass 2147483647, "
                           "the largest it can be.\n"),
            1u)
      << r.out;
  EXPECT_EQ(r.err, "");
  // What is stored is a start that --set itself takes.
  const RunResult listed = Talvoren({"--settings"});
  EXPECT_TRUE(Has(listed.out, "fileNameOptions_sequenceStart=0\n")) << listed.out;
  EXPECT_EQ(Talvoren({"--set", "fileNameOptions_sequenceStart=0"}).status, 0);
}

// A control character in a value given to --set: a text keeps it as it is (a tab in the make is a tab), a
// folder's name keeps it as a file name's byte; both are shown escaped, and the output lands in that folder.
TEST_F(ConsoleSettingsFile, ControlCharactersInSetValuesAreKeptAndShownEscaped) {
  const fs::path out = root / "out\nFORGED";
  fs::create_directories(out);
  ASSERT_EQ(Talvoren({"--set", "dngOptions_make=a\tb", "--set", "saveToOptions_saveToLocation=2", "--set",
                      "saveToOptions_folderPath=" + out.string()})
                .status,
            0);
  EXPECT_TRUE(Has(Slurp(ini), "dngOptions_make=a\\tb\n")) << Slurp(ini);
  const RunResult listed = Talvoren({"--settings"});
  EXPECT_TRUE(Has(listed.out, "dngOptions_make=\"a\\x09b\"\n")) << listed.out;
  EXPECT_TRUE(Has(listed.out, "saveToOptions_folderPath=\"" + root.string() + "/out\\x0AFORGED\"\n")) << listed.out;
  const RunResult r = Talvoren({"--batch", "photos/A.ORF"});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_TRUE(Has(r.out, "Saved to \"" + root.string() + "/out\\x0AFORGED/A.dng\"")) << r.out;
  EXPECT_TRUE(fs::is_regular_file(out / "A.dng"));
}

// A config folder that cannot hold the settings (or its lock): the batch converts, and says so once in its own
// words.
TEST_F(ConsoleSettingsFile, ASettingsFolderThatCannotBeMadeGivesOneLineOfOurOwn) {
  const fs::path aFile = root / "a-file";
  std::ofstream(aFile) << "not a folder";
  const std::string inAFile = (aFile / "talvoren" / "settings.ini").string();
  // A folder where the lock file should be.
  const fs::path lockedHome = root / "locked";
  fs::create_directories(lockedHome / "talvoren" / "settings.ini.lock");
  const std::string locked = (lockedHome / "talvoren" / "settings.ini").string();
  struct Case {
    fs::path configHome;
    std::string batchErr;  // all of standard error
    std::string setErr;
  };
  const Case cases[] = {
      {"/proc",
       "talvoren: settings could not be stored in \"/proc/talvoren/settings.ini\": cannot create the folder "
       "\"/proc/talvoren\": no such file or directory; changes are kept until the program ends\n",
       "talvoren: the setting \"dngOptions_previewSize\" could not be stored in /proc/talvoren/settings.ini: cannot "
       "create the folder \"/proc/talvoren\": no such file or directory\n"},
      // Here the file cannot be read either: that line says it all.
      {aFile, "talvoren: settings file \"" + inAFile + "\" left out: not a directory; the defaults are used\n",
       "talvoren: settings file \"" + inAFile + "\" left out: not a directory; the defaults are used\n" +
           "talvoren: the setting \"dngOptions_previewSize\" could not be stored in " + inAFile +
           ": cannot create the folder \"" + (aFile / "talvoren").string() + "\": not a directory\n"},
      {lockedHome,
       "talvoren: settings could not be stored in \"" + locked + "\": the lock file \"" + locked +
           ".lock\" cannot be used: is a directory; changes are kept until the program ends\n",
       "talvoren: the setting \"dngOptions_previewSize\" could not be stored in " + locked + ": the lock file \"" +
           locked + ".lock\" cannot be used: is a directory\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.configHome.string());
    // The sequence number is taken for every file: the settings are written three times.
    const RunResult r = Talvoren({"--batch", "photos"}, c.configHome);
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(r.err, c.batchErr);
    for (const char* name : {"A.dng", "B.dng", "C.dng"}) {
      EXPECT_TRUE(fs::is_regular_file(root / "photos" / name)) << name;
      fs::remove(root / "photos" / name);
    }
    const RunResult set = Talvoren({"--set", "dngOptions_previewSize=0"}, c.configHome);
    EXPECT_EQ(set.status, 1);
    EXPECT_EQ(set.err, c.setErr);
  }
}

// --set into a settings folder on a read-only or a full file system names the reason.
TEST_F(ConsoleSettingsFile, ASetThatCannotBeWrittenSaysWhy) {
  if (::geteuid() != 0) GTEST_SKIP() << "mounting a small file system needs the superuser";
  const fs::path small = root / "small";
  if (!MountSmallTmpfs(small, "64k")) GTEST_SKIP() << "no tmpfs can be mounted here: " << std::strerror(errno);
  const fs::path smallIni = small / "talvoren" / "settings.ini";
  fs::create_directories(smallIni.parent_path());
  std::ofstream(smallIni) << "dngOptions_previewQuality=1\n";

  // Full: the file system's blocks taken by another file.
  {
    std::ofstream filler(small / "filler", std::ios::binary);
    const std::string block(4096, 'x');
    for (int i = 0; i < 64 && filler.write(block.data(), block.size()); ++i) {
    }
  }
  RunResult r = Talvoren({"--set", "dngOptions_make=" + std::string(8192, 'm')}, small);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "talvoren: the setting \"dngOptions_make\" could not be stored in " + smallIni.string() +
                       ": no space left on device\n");
  EXPECT_EQ(Slurp(smallIni), "dngOptions_previewQuality=1\n") << "the file as it was";
  fs::remove(small / "filler");

  // Read-only.
  ASSERT_EQ(::mount(nullptr, small.c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr), 0) << std::strerror(errno);
  r = Talvoren({"--set", "dngOptions_previewSize=0"}, small);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "talvoren: the setting \"dngOptions_previewSize\" could not be stored in " + smallIni.string() +
                       ": read-only file system\n");
  // A batch there converts and says it once.
  r = Talvoren({"--batch", "photos"}, small);
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(r.err, "talvoren: settings could not be stored in \"" + smallIni.string() +
                       "\": read-only file system; changes are kept until the program ends\n");
}

}  // namespace

#endif
