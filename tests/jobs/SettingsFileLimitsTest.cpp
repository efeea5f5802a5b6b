// Settings files that cannot be used: too big, endless, not text, not a file, damaged. At most 1 MB is read;
// such a file leaves the defaults, says why once, and is never replaced by what this process knows; lines
// that cannot be taken are skipped; and neither wx's own log nor its assertions hear of any of it.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <wx/fileconf.h>
#include <wx/log.h>
#include <wx/mstream.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "SettingsTestSupport.h"

namespace {

namespace fs = std::filesystem;

// Everything wx's log is told while it is installed.
class RecordingLog : public wxLog {
 public:
  RecordingLog() : mPrevious(wxLog::SetActiveTarget(this)) {}
  ~RecordingLog() override { wxLog::SetActiveTarget(mPrevious); }
  std::vector<std::string> lines;

 protected:
  void DoLogTextAtLevel(wxLogLevel, const wxString& text) override { lines.emplace_back(text.utf8_str().data()); }

 private:
  wxLog* mPrevious;
};

// Every assertion of wx that fails while it is installed.
class RecordingAsserts {
 public:
  RecordingAsserts() : mPrevious(wxSetAssertHandler(&Record)) { Failed().clear(); }
  ~RecordingAsserts() { wxSetAssertHandler(mPrevious); }
  static std::vector<std::string>& Failed() {
    static std::vector<std::string> failed;
    return failed;
  }

 private:
  static void Record(const wxString&, int, const wxString&, const wxString& condition, const wxString&) {
    Failed().emplace_back(condition.utf8_str().data());
  }
  wxAssertHandler_t mPrevious;
};

std::string ReadAll(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The first kilobyte.
std::string ReadStart(const fs::path& path) {
  std::string bytes(1024, '\0');
  std::ifstream in(path, std::ios::binary);
  in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  bytes.resize(static_cast<size_t>(in.gcount()));
  return bytes;
}

class SettingsFileLimits : public ::testing::Test {
 protected:
  void SetUp() override {
    mFolder = settingstest::MakeTempFolder();
    ASSERT_FALSE(mFolder.empty());
    mPath = mFolder / "settings.ini";
  }
  void TearDown() override {
    std::error_code ignored;
    fs::permissions(mPath, fs::perms::owner_all, ignored);
    fs::remove_all(mFolder, ignored);
  }

  std::unique_ptr<UserDefaults> Open() {
    auto defaults = std::make_unique<UserDefaults>(wxString(mPath.string()));
    defaults->registerDefaults(RegisteredSettingsDefaults());
    return defaults;
  }

  void Write(const std::string& bytes) { std::ofstream(mPath, std::ios::binary) << bytes; }
  // The warning line for this settings file and a reason.
  wxString Line(const std::string& reason) const {
    return wxString::FromUTF8(("settings file \"" + mPath.string() + "\" left out: " + reason + "; the defaults are used").c_str());
  }

  fs::path mFolder;
  fs::path mPath;
};

// The cap is on what is read: a file of exactly 1 MB is read, one byte more is not.
TEST_F(SettingsFileLimits, AtMostOneMegabyteIsRead) {
  const size_t cap = size_t{1} << 20;
  for (const size_t size : {cap, cap + 1}) {
    SCOPED_TRACE(size);
    std::string text = "dngOptions_previewSize=0\n#";
    text += std::string(size - text.size() - 1, 'x') + "\n";
    ASSERT_EQ(text.size(), size);
    Write(text);
    const auto defaults = Open();
    EXPECT_EQ(defaults->integerForKey("dngOptions_previewSize"), size == cap ? 0 : 1);
    EXPECT_EQ(defaults->readProblem(), size == cap ? wxString() : Line("larger than a settings file can be (1 MB)"));
  }
}

TEST_F(SettingsFileLimits, UnusableFilesLeaveTheDefaultsSayWhyAndStayAsTheyAre) {
  struct Case {
    const char* name;
    std::function<void()> make;
    std::string problem;
  };
  const Case cases[] = {
      {"a 100 MB line (sparse)",
       [&] {
         Write("dngOptions_previewSize=0\ndngOptions_make=");
         ASSERT_EQ(::truncate(mPath.c_str(), 100'000'000), 0);
       },
       "larger than a settings file can be (1 MB)"},
      {"a link to /dev/zero", [&] { fs::create_symlink("/dev/zero", mPath); }, "not a regular file"},
      {"not UTF-8 text", [&] { Write("dngOptions_previewSize=0\ndngOptions_make=Caf\xE9\n"); }, "it is not UTF-8 text"},
      {"a folder", [&] { fs::create_directory(mPath); }, "not a regular file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(mPath);
    c.make();
    const fs::file_status before = fs::symlink_status(mPath);
    const bool file = fs::is_regular_file(before);
    const uintmax_t sizeBefore = file ? fs::file_size(mPath) : 0;
    const std::string startBefore = file ? ReadStart(mPath) : std::string();
    RecordingLog log;
    const auto defaults = Open();
    EXPECT_EQ(defaults->readProblem(), Line(c.problem));
    EXPECT_EQ(defaults->integerForKey("dngOptions_previewSize"), 1);  // the default, not the file's 0
    // Changes stay in memory: the file that could not be read is not replaced.
    EXPECT_FALSE(defaults->setInteger(2, "rawOptions_sharpeningLevel"));
    EXPECT_EQ(defaults->integerForKey("rawOptions_sharpeningLevel"), 2);
    EXPECT_EQ(defaults->takeInteger("fileNameOptions_sequenceStart", 1), 1);
    EXPECT_EQ(defaults->takeInteger("fileNameOptions_sequenceStart", 1), 2);
    EXPECT_EQ(fs::symlink_status(mPath).type(), before.type());
    if (file) {
      EXPECT_EQ(fs::file_size(mPath), sizeBefore);
      EXPECT_EQ(ReadStart(mPath), startBefore);
    }
    EXPECT_EQ(log.lines, std::vector<std::string>{});
  }
}

TEST_F(SettingsFileLimits, AnUnreadableFileIsNotReplaced) {
  if (::geteuid() == 0) GTEST_SKIP() << "file permissions do not apply to the superuser";
  Write("dngOptions_previewSize=0\n");
  ASSERT_EQ(::chmod(mPath.c_str(), 0), 0);
  const auto defaults = Open();
  EXPECT_EQ(defaults->readProblem(), Line("permission denied"));
  EXPECT_EQ(defaults->integerForKey("dngOptions_previewSize"), 1);
  EXPECT_FALSE(defaults->setInteger(0, "dngOptions_previewQuality"));
  ASSERT_EQ(::chmod(mPath.c_str(), 0600), 0);
  EXPECT_EQ(ReadAll(mPath), "dngOptions_previewSize=0\n");
}

// Lines that wxFileConfig cannot take are skipped without a word, the others read; and since the file could
// be read, a change is written (also when the file is read again for the change).
TEST_F(SettingsFileLimits, DamagedLinesAreSkippedSilently) {
  const std::string text =
      "no equals sign here\ndngOptions_previewSize=0\ndngOptions_make=A\ndngOptions_make=B\n=\n"
      "[unclosed group\n[group] trailing words\nkey=value\n";
  Write(text);
  RecordingLog log;
  RecordingAsserts asserts;
  {
    // wxFileConfig itself complains about these lines through the log recorded here, and the line without a
    // key fails one of its assertions.
    wxMemoryInputStream in(text.data(), text.size());
    wxFileConfig direct(in, wxConvUTF8);
  }
  ASSERT_FALSE(log.lines.empty());
  log.lines.clear();
  ASSERT_FALSE(RecordingAsserts::Failed().empty());
  RecordingAsserts::Failed().clear();
  const auto defaults = Open();
  EXPECT_EQ(defaults->readProblem(), wxString());
  EXPECT_EQ(defaults->integerForKey("dngOptions_previewSize"), 0);
  const wxString make = defaults->stringForKey("dngOptions_make");
  EXPECT_TRUE(make == "A" || make == "B") << make;
  EXPECT_TRUE(defaults->setInteger(1, "dngOptions_previewQuality"));
  EXPECT_EQ(defaults->takeInteger("fileNameOptions_sequenceStart", 1), 1);
  EXPECT_EQ(Open()->integerForKey("dngOptions_previewQuality"), 1);
  EXPECT_EQ(log.lines, std::vector<std::string>{});
  EXPECT_EQ(RecordingAsserts::Failed(), std::vector<std::string>{});
}

TEST_F(SettingsFileLimits, AMissingFileIsNoProblem) {
  const auto defaults = Open();
  EXPECT_EQ(defaults->readProblem(), wxString());
  EXPECT_TRUE(defaults->setInteger(2, "rawOptions_sharpeningLevel"));
  EXPECT_EQ(Open()->integerForKey("rawOptions_sharpeningLevel"), 2);
}

}  // namespace
