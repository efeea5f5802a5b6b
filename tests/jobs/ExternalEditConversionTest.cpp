// External editors' files through the real stages: the raw file behind a marked DNG is converted again and
// the DNG is replaced under its own name, and nothing else in the folder (nor the raw file) is touched.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <wx/datetime.h>

#include "SettingsTestSupport.h"
#include "jobs/ExternalEdit.h"
#include "jobs/JobNotifications.h"
#include "raw/OutputXmp.h"
#include "support/DngReaders.h"
#include "support/OrfWriter.h"
#include "support/FileText.h"

namespace {

namespace fs = std::filesystem;

bool IsDng(const fs::path& p) { return Slurp(p).rfind(std::string("II*\0", 4), 0) == 0; }

std::vector<std::string> FolderNames(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

SyntheticOrf SmallOrf(uint32_t seed) {
  SyntheticOrf orf;
  orf.width = 96;
  orf.height = 64;
  orf.layout = 34717;
  orf.samples = MakeNoiseSamples(orf.width, orf.height, seed);
  return orf;
}

// The settings with their registered defaults, one worker with the real stages, and every log line.
class ExternalEditConversion : public settingstest::SettingsFixture {
 protected:
  static void SetUpTestSuite() { ASSERT_TRUE(InitializeXmpToolkit()); }
  void SetUp() override {
    SettingsFixture::SetUp();
    photos = folder / "photos";
    fs::create_directories(photos);
    center.addObserver(kJobProcessorLogNotification, nullptr,
                       [this](const Notification& n) { lines.push_back(n.stringValue(kLogMessageKey)); });
    reconversion = std::make_unique<ExternalEditReconversion>(
        *settings, *queue, [this](const AppAlert& a) { alerts.push_back(a); },
        [](const AppAlert&, std::function<void(int)> onEnd) { onEnd(kAlertFirstButtonCode); });
    intake = std::make_unique<FileIntake>(*settings, *queue, [this](const AppAlert& a) { alerts.push_back(a); },
                                          [this](const wxFileName& f) { reconversion->handleExternalEdit(f); });
    queue->startJobProcessors(1, DefaultJobStageFunctions());
  }
  void TearDown() override {
    intake.reset();
    reconversion.reset();
    SettingsFixture::TearDown();
  }
  // Runs the queued jobs to their end, the after-save handling included (which follows the job's count),
  // then starts a fresh worker for what a test queues next.
  bool Finish() {
    const bool done =
        mainQueue.runUntil([this] { return queue->totalProcessingJobs() == 0; }, std::chrono::seconds(120));
    queue->stopProcessing();
    mainQueue.drain();
    queue->startJobProcessors(1, DefaultJobStageFunctions());
    return done;
  }
  std::string AllLines() const {
    std::string all;
    for (const std::string& l : lines) all += l;
    return all;
  }

  fs::path photos;
  std::unique_ptr<ExternalEditReconversion> reconversion;
  std::unique_ptr<FileIntake> intake;
  std::vector<AppAlert> alerts;
  std::vector<std::string> lines;
};

TEST_F(ExternalEditConversion, AMarkedDngIsReplacedUnderItsOwnName) {
  ASSERT_TRUE(WriteOrf((photos / "P1010001.ORF").string(), SmallOrf(3)));
  const std::string raw = Slurp(photos / "P1010001.ORF");
  const fs::path edit = photos / "P1010001-TalvorenEdit.dng";
  std::ofstream(edit) << "the editor's version";
  ::chmod(edit.c_str(), 0640);
  settings->mFileNamePart1 = "Renamed";  // naming and save-to settings play no part
  settings->mSaveToLocation = 1;

  intake->openFiles({wxString(edit.string())}, true, -1);
  ASSERT_TRUE(Finish()) << AllLines();
  EXPECT_TRUE(alerts.empty());
  EXPECT_NE(AllLines().find("Success. Saved to \"" + edit.string() + "\""), std::string::npos) << AllLines();
  EXPECT_TRUE(IsDng(edit));
  EXPECT_EQ(FolderNames(photos), (std::vector<std::string>{"P1010001-TalvorenEdit.dng", "P1010001.ORF"}));
  EXPECT_EQ(Slurp(photos / "P1010001.ORF"), raw);
  struct stat st {};
  ASSERT_EQ(::stat(edit.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u) << "the replaced file keeps its permissions";
  const ReaderVerdict exif = ExiftoolValidate(edit.string());
  if (exif.available) {
    EXPECT_TRUE(exif.ok) << exif.detail;
  }

  // Again: still the same name, never a numbered one beside it.
  lines.clear();
  intake->openFiles({wxString(edit.string())}, true, -1);
  ASSERT_TRUE(Finish()) << AllLines();
  EXPECT_EQ(FolderNames(photos), (std::vector<std::string>{"P1010001-TalvorenEdit.dng", "P1010001.ORF"}));
}

// With the source dates kept, a replaced file takes over only the raw file's creation date (which this file
// system cannot set), never its modification time: the replaced file reads as new.
TEST_F(ExternalEditConversion, AReplacedFileDoesNotTakeTheRawFilesModificationTime) {
  const fs::path rawPath = photos / "P1.ORF";
  ASSERT_TRUE(WriteOrf(rawPath.string(), SmallOrf(11)));
  const auto old = fs::file_time_type::clock::now() - std::chrono::hours(24 * 365 * 3);
  fs::last_write_time(rawPath, old);
  settings->mConversionOptions.mPreserveOriginalFileDate = true;
  const fs::path edit = photos / "P1-TalvorenEdit.dng";
  std::ofstream(edit) << "edit";
  // The same settings on an ordinary conversion copy the modification time.
  intake->openFiles({wxString(edit.string()), wxString(rawPath.string())}, true, -1);
  ASSERT_TRUE(Finish()) << AllLines();
  ASSERT_TRUE(IsDng(edit));
  ASSERT_TRUE(IsDng(photos / "P1.dng")) << AllLines();
  EXPECT_LT(std::chrono::abs(fs::last_write_time(photos / "P1.dng") - old), std::chrono::seconds(2));
  EXPECT_GT(fs::last_write_time(edit), old + std::chrono::hours(24 * 365));
}

// Words of the output naming's date placeholders in the folder or name of the editor's file stay as they
// are: the replaced file is the dropped one, never a file elsewhere that the dates happen to name.
TEST_F(ExternalEditConversion, DatePlaceholderWordsInThePathDoNotMoveTheOutput) {
  const fs::path shotDate = photos / "Shot Date";
  fs::create_directories(shotDate);
  ASSERT_TRUE(WriteOrf((shotDate / "P1 Creation Date.ORF").string(), SmallOrf(5)));
  const fs::path edit = shotDate / "P1 Creation Date-TalvorenEdit.dng";
  std::ofstream(edit) << "edit";
  // Where the placeholders would lead with the raw file's dates.
  wxDateTime when;
  ASSERT_TRUE(when.ParseFormat("2021:03:14 15:09:26", "%Y:%m:%d %H:%M:%S"));
  const wxString date = when.Format(settings->mConversionOptions.mDateFormatString);
  const fs::path elsewhere = photos / date.ToStdString();
  fs::create_directories(elsewhere);
  const fs::path bystander = elsewhere / (std::string("P1 ") + date.ToStdString() + "-TalvorenEdit.dng");
  std::ofstream(bystander) << "someone else's file";

  intake->openFiles({wxString(edit.string())}, true, -1);
  ASSERT_TRUE(Finish()) << AllLines();
  EXPECT_NE(AllLines().find("Success. Saved to \"" + edit.string() + "\""), std::string::npos) << AllLines();
  EXPECT_TRUE(IsDng(edit));
  EXPECT_TRUE(Slurp(bystander) == "someone else's file") << "the file the dates name was overwritten";
}

TEST_F(ExternalEditConversion, ALinkToAnotherRawFileIsReplacedItselfAndTheRawFileItNamedIsKept) {
  ASSERT_TRUE(WriteOrf((photos / "P1.ORF").string(), SmallOrf(7)));
  ASSERT_TRUE(WriteOrf((photos / "P2.ORF").string(), SmallOrf(8)));
  const std::string p2 = Slurp(photos / "P2.ORF");
  const fs::path edit = photos / "P1-TalvorenEdit.dng";
  fs::create_symlink(photos / "P2.ORF", edit);

  intake->openFiles({wxString(edit.string())}, true, -1);
  ASSERT_TRUE(Finish()) << AllLines();
  EXPECT_FALSE(fs::is_symlink(edit));
  EXPECT_TRUE(IsDng(edit));
  EXPECT_EQ(Slurp(photos / "P2.ORF"), p2);
}

// However a job came to name its own raw file as the file to replace, the save refuses and the raw file
// stays as it was.
TEST_F(ExternalEditConversion, AJobWhoseOutputIsItsRawFileIsRefused) {
  const fs::path rawPath = photos / "P1.ORF";
  ASSERT_TRUE(WriteOrf(rawPath.string(), SmallOrf(9)));
  const std::string raw = Slurp(rawPath);
  fs::create_symlink(rawPath, photos / "P1-link.dng");
  for (const fs::path& output : {rawPath, photos / "P1-link.dng"}) {
    queue->addJobToProcessingQueue(new TalvorenProcessingJob(settings->mConversionOptions,
                                                             wxFileName(wxString(rawPath.string())),
                                                             wxFileName(wxString(output.string())), true));
  }
  ASSERT_TRUE(Finish()) << AllLines();
  EXPECT_EQ(Slurp(rawPath), raw);
  EXPECT_TRUE(fs::is_symlink(photos / "P1-link.dng"));
  size_t errors = 0;
  for (const std::string& l : lines) errors += l.find("(err=-1095)") != std::string::npos ? 1 : 0;
  EXPECT_EQ(errors, 2u) << AllLines();
}

}  // namespace
