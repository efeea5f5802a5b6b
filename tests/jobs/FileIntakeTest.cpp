// File intake: kinds of files, destination planning, queuing order, files named twice and the open panel's
// folder walk.
#include "jobs/FileIntake.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <fcntl.h>
#include <limits.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "SettingsTestSupport.h"
#include "jobs/JobNotifications.h"
#include "platform/NotificationCenter.h"

namespace {

namespace fs = std::filesystem;
using settingstest::SettingsFixture;

// Builds the intake over the fixture's settings and queue, with alerts collected and the
// external-edit handler only recording each path, so the tests see which files go that way without
// any re-conversion. This fixture starts no worker of its own; the tests take queued jobs with
// TakeJobs and check them there.
class FileIntakeTest : public SettingsFixture {
 protected:
  void SetUp() override {
    SettingsFixture::SetUp();
    photos = folder / "photos";
    fs::create_directories(photos);
    intake = std::make_unique<FileIntake>(*settings, *queue, [this](const AppAlert& a) { alerts.push_back(a); },
                                          [this](const wxFileName& f) { externalEdits.push_back(f.GetFullPath()); });
  }
  // Creates the parent folders and writes one byte, so the file exists and is not empty. It
  // returns the path as the wxString that openFiles takes.
  wxString Touch(const fs::path& p) {
    fs::create_directories(p.parent_path());
    std::ofstream(p) << "x";
    return wxString(p.string());
  }

  fs::path photos;
  std::unique_ptr<FileIntake> intake;
  std::vector<AppAlert> alerts;
  std::vector<wxString> externalEdits;
};

// With part 2 "-" and part 3 "Sequence Number", each job takes the next number in the order the
// files were handed over, padded to two digits: A-01, B-02, C-03.
TEST_F(FileIntakeTest, RawFilesAreQueuedInOrderWithConsecutiveNumbers) {
  settings->mFileNamePart2 = "-";
  settings->mFileNamePart3 = "Sequence Number";
  // The extensions are in three different cases (ORF, ori, Orf) and all three count as raw files.
  std::vector<wxString> paths = {Touch(photos / "A.ORF"), Touch(photos / "B.ori"), Touch(photos / "C.Orf")};
  intake->openFiles(paths, true, -1);
  auto jobs = TakeJobs();
  ASSERT_EQ(jobs.size(), 3u);
  EXPECT_EQ(jobs[0]->mOutputFileName.GetFullName(), "A-01.dng");
  EXPECT_EQ(jobs[1]->mOutputFileName.GetFullName(), "B-02.dng");
  EXPECT_EQ(jobs[2]->mOutputFileName.GetFullName(), "C-03.dng");
  for (size_t i = 0; i < jobs.size(); ++i) {
    EXPECT_EQ(jobs[i]->mInputFileName.GetFullPath(), paths[i]);
    EXPECT_EQ(jobs[i]->mOutputFileName.GetPath(), wxString(photos.string()));
    EXPECT_FALSE(jobs[i]->mOverwriteExternalEdit);
  }
  EXPECT_TRUE(alerts.empty());
}

// Sidecar, text and metadata files are dropped without an alert. JPEG files and files without an
// extension raise an alert. DNG and TIFF files of any case go to the external-edit handler, and
// only ORI here is queued.
TEST_F(FileIntakeTest, KindsOfFiles) {
  struct Case {
    const char* name;
    bool queued, alert, externalEdit;
  };
  const Case cases[] = {
      {"P1010001.xmp", false, false, false}, {"P1010001.txt", false, false, false},
      {"LaunchHelper.txt", false, false, false}, {"P1010001.XML", false, false, false},
      {"P1010001.exif", false, false, false}, {"P1010001.mie", false, false, false},
      {"P1010001.exv", false, false, false}, {"P1010001.jpg", false, true, false},
      {"P1010001.dng", false, false, true}, {"P1010001.TIF", false, false, true},
      {"P1010001.tiff", false, false, true}, {"P1010001.ORI", true, false, false},
      {"noextension", false, true, false},
  };
  // Counts are taken as differences from the total before each case, because jobs from earlier
  // cases are still queued.
  for (const Case& c : cases) {
    alerts.clear();
    externalEdits.clear();
    uint64_t before = queue->totalProcessingJobs();
    intake->openFiles({Touch(photos / c.name)}, true, -1);
    EXPECT_EQ(queue->totalProcessingJobs() - before, c.queued ? 1u : 0u) << c.name;
    EXPECT_EQ(alerts.size(), c.alert ? 1u : 0u) << c.name;
    EXPECT_EQ(externalEdits.size(), c.externalEdit ? 1u : 0u) << c.name;
  }
  // Empties the queue before the second part, which checks only alerts.
  TakeJobs();
  alerts.clear();
  // Two unsupported files in one call give two alerts, in the order the files were given.
  intake->openFiles({Touch(photos / "x.jpg"), Touch(photos / "y.png")}, true, -1);
  ASSERT_EQ(alerts.size(), 2u);
  EXPECT_EQ(alerts[0].description, "Unsupported Image File Type");
  EXPECT_EQ(alerts[0].recoverySuggestion, "Images must either be ORF file format.");
  EXPECT_EQ(alerts[0].style, AppAlert::kWarning);
  // Each alert says which file it is about.
  EXPECT_EQ(alerts[0].file, wxString((photos / "x.jpg").string()));
  EXPECT_EQ(alerts[1].file, wxString((photos / "y.png").string()));
}

// A path that does not exist gives neither a job nor an alert. A folder handed over directly gives
// exactly one alert.
TEST_F(FileIntakeTest, MissingPathsAreSkippedSilentlyAndFoldersAreUnsupported) {
  intake->openFiles({wxString((photos / "gone.ORF").string())}, true, -1);
  EXPECT_EQ(queue->totalProcessingJobs(), 0u);
  EXPECT_TRUE(alerts.empty());
  fs::create_directories(photos / "folder");
  intake->openFiles({wxString((photos / "folder").string())}, true, -1);
  EXPECT_EQ(alerts.size(), 1u);
}

// Four calls with the same source under changing settings; jobs[0] to jobs[3] below match them in
// call order.
TEST_F(FileIntakeTest, DestinationPlanning) {
  wxString source = Touch(photos / "P1010001.ORF");
  // Location 1 with the default subfolder: created at once, before the job runs.
  settings->mSaveToLocation = 1;
  intake->openFiles({source}, true, -1);
  // Location 1 with an empty name or one with a separator: beside the source.
  settings->mSaveToSubfolderName = "";
  intake->openFiles({source}, true, -1);
  // A name with a separator falls back to the source's folder; the check on folder/"escape" below
  // shows nothing was created outside it.
  settings->mSaveToSubfolderName = "../escape";
  intake->openFiles({source}, true, -1);
  // Location 2 with a folder that does not exist: still queued, not created.
  settings->mSaveToLocation = 2;
  // The folder does not exist; the job is still queued with this path and carries the problem
  // instead.
  settings->mSaveToFolderPath = wxString((folder / "nowhere").string());
  intake->openFiles({source}, true, -1);

  auto jobs = TakeJobs();
  ASSERT_EQ(jobs.size(), 4u);
  EXPECT_EQ(jobs[0]->mOutputFileName.GetFullPath(), wxString((photos / "TalvorenExports" / "P1010001.dng").string()));
  EXPECT_TRUE(fs::is_directory(photos / "TalvorenExports"));
  EXPECT_EQ(jobs[1]->mOutputFileName.GetPath(), wxString(photos.string()));
  EXPECT_EQ(jobs[2]->mOutputFileName.GetPath(), wxString(photos.string()));
  EXPECT_FALSE(fs::exists(folder / "escape"));
  EXPECT_EQ(jobs[3]->mOutputFileName.GetPath(), wxString((folder / "nowhere").string()));
  EXPECT_FALSE(fs::exists(folder / "nowhere"));
  // The first three can be written; the last job carries why its folder cannot, and ends at once.
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(jobs[i]->mOutputFolderProblem.empty()) << i;
  EXPECT_EQ(jobs[3]->mOutputFolderProblem,
            "cannot write to the folder \"" + (folder / "nowhere").string() + "\": no such file or directory");
}

// Each destination folder is checked once per hand-over; every job bound for it carries the result.
TEST_F(FileIntakeTest, DestinationFoldersAreCheckedOnceAndTheirProblemTravelsWithEachJob) {
  // A regular file stands where the chosen folder should be, so the check fails with "not a
  // directory".
  const fs::path notAFolder = folder / "file-not-folder";
  std::ofstream(notAFolder) << "x";
  settings->mSaveToLocation = 2;
  struct Case {
    std::string path;
    std::string problem;
  };
  // A writable folder gives an empty problem. The other two cases give the exact texts checked
  // below: a file path and an empty setting.
  const Case cases[] = {
      {photos.string(), ""},
      {notAFolder.string(), "cannot write to \"" + notAFolder.string() + "\": not a directory"},
      {"", "no folder is chosen for the output (setting saveToOptions_folderPath is empty)"},
  };
  for (const Case& c : cases) {
    settings->mSaveToFolderPath = wxString(c.path);
    // Two files per call, so each check result is shared by two jobs; below, jobs[i] belongs to
    // cases[i / 2].
    intake->openFiles({Touch(photos / "A.ORF"), Touch(photos / "B.ORF")}, true, -1);
  }
  auto jobs = TakeJobs();
  ASSERT_EQ(jobs.size(), 2 * std::size(cases));
  for (size_t i = 0; i < jobs.size(); ++i) {
    EXPECT_EQ(jobs[i]->mOutputFolderProblem, wxString(cases[i / 2].problem)) << cases[i / 2].path;
  }
}

// Relative paths are made absolute before anything is planned from them, against the working folder.
TEST_F(FileIntakeTest, RelativePathsAreMadeAbsoluteFirst) {
  Touch(photos / "A.ORF");
  Touch(photos / "B.ORF");
  // The working folder is changed only around openFiles and restored right after. The relative
  // names are resolved during that call, and later checks and tests expect the old folder.
  const fs::path before = fs::current_path();
  fs::current_path(photos);
  settings->mSaveToLocation = 1;
  intake->openFiles({"A.ORF", "./sub/../B.ORF"}, true, -1);
  fs::current_path(before);
  auto jobs = TakeJobs();
  ASSERT_EQ(jobs.size(), 2u);
  const char* const names[] = {"A.ORF", "B.ORF"};
  for (size_t i = 0; i < jobs.size(); ++i) {
    EXPECT_EQ(jobs[i]->mInputFileName.GetFullPath(), wxString((photos / names[i]).string()));
    EXPECT_EQ(jobs[i]->mOutputFileName.GetPath(), wxString((photos / "TalvorenExports").string()));
  }
  // AbsolutePath drops a trailing separator and folds "." and ".." lexically; "/" stays "/".
  EXPECT_EQ(AbsolutePath("photos/"), wxString((before / "photos").string()));
  EXPECT_EQ(AbsolutePath("/a/./b/../c"), "/a/c");
  EXPECT_EQ(AbsolutePath("/"), "/");
}

// The preview size is changed after queuing; the job keeps 2, so options are copied when the job
// is queued.
TEST_F(FileIntakeTest, JobsCopyTheOptionsInForceWhenQueued) {
  wxString source = Touch(photos / "P1.ORF");
  settings->mConversionOptions.mPreviewSize = 2;
  intake->openFiles({source}, true, -1);
  settings->mConversionOptions.mPreviewSize = 0;
  auto jobs = TakeJobs();
  ASSERT_EQ(jobs.size(), 1u);
  EXPECT_EQ(jobs[0]->mPreviewSize, 2);
}

// One file handed over several times in one call is queued once, takes one sequence number and gets a line for
// each repeat; the next call takes it again.
TEST_F(FileIntakeTest, AFileNamedTwiceInOneCallIsQueuedOnce) {
  // Collects every log line; the expected lines below are compared in order.
  std::vector<std::string> lines;
  center.addObserver(kJobProcessorLogNotification, nullptr,
                     [&](const Notification& n) { lines.push_back(n.stringValue(kLogMessageKey)); });
  settings->mFileNamePart2 = "Sequence Number";
  const wxString a = Touch(photos / "A.ORF");
  const wxString b = Touch(photos / "B.ORF");
  // A hard link is a second name for A.ORF, so it is recognised as the same file even though its
  // path differs.
  fs::create_hard_link(photos / "A.ORF", photos / "linked.ORF");
  const wxString linked((photos / "linked.ORF").string());
  // Five entries: A, A through "sub/.." (a folder that does not exist), B, the link, and A again.
  // Only A and B are queued, numbered 01 and 02. The "named again" line names the first spelling,
  // not the repeated one.
  intake->openFiles({a, wxString((photos / "sub" / ".." / "A.ORF").string()), b, linked, a}, true, -1);
  // The lines are compared only after the main queue has run what was posted to it.
  mainQueue.drain();
  auto jobs = TakeJobs();
  ASSERT_EQ(jobs.size(), 2u);
  EXPECT_EQ(jobs[0]->mOutputFileName.GetFullName(), "A01.dng");
  EXPECT_EQ(jobs[1]->mOutputFileName.GetFullName(), "B02.dng");
  const std::string first = a.ToStdString();
  const std::string link = linked.ToStdString();
  const std::string again = "\"" + first + "\" is named again: it is converted once.\n";
  const std::string same = "\"" + link + "\" is the same file as \"" + first + "\": it is converted once.\n";
  EXPECT_EQ(lines, (std::vector<std::string>{again, same, again}));
  // Duplicates are only tracked within one call, so A is queued again. The sequence counter goes
  // on from the earlier call, giving A03.
  intake->openFiles({a}, true, -1);
  std::unique_ptr<TalvorenProcessingJob> next(queue->removeJobFromProcessingQueue());
  ASSERT_TRUE(next);
  EXPECT_EQ(next->mOutputFileName.GetFullName(), "A03.dng");
}

// Hidden files, hidden folders and the .app package are skipped, as are files of other kinds
// inside folders. The link loop does not repeat w.ORF. A file selected directly is kept whatever
// its kind, and a missing path is dropped.
TEST_F(FileIntakeTest, OpenPanelWalkSkipsHiddenEntriesPackagesAndLinkLoops) {
  Touch(photos / "x.orf");
  Touch(photos / "y.ORI");
  Touch(photos / ".hidden.orf");
  Touch(photos / "Viewer.app" / "z.orf");
  Touch(photos / "notes.txt");
  Touch(photos / "sub" / "w.ORF");
  Touch(photos / ".cache" / "v.orf");
  fs::create_directory_symlink(photos, photos / "sub" / "loop");
  wxString single = Touch(folder / "single.jpg");

  std::vector<wxString> found =
      ExpandOpenPanelSelection({wxString(photos.string()), single, wxString((folder / "missing").string())});
  std::vector<wxString> names;
  for (const wxString& p : found) names.push_back(wxFileName(p).GetFullName());
  // Folder contents come in path order (sub/w.ORF before x.orf), followed by the next selected
  // entry.
  std::vector<wxString> expected = {"w.ORF", "x.orf", "y.ORI", "single.jpg"};
  EXPECT_EQ(names, expected);
}

// The walk goes through folder descriptors: a raw file deeper than a path can name is found (its whole path
// listed, for the caller to name with the system's reason), and a folder that cannot be opened is a problem.
TEST_F(FileIntakeTest, OpenPanelWalkReachesPastTheLongestPath) {
  // The chain is built with mkdirat and openat relative to a descriptor, because its full path
  // soon becomes too long for path-based calls.
  int fd = ::open(photos.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  std::string deep = photos.string();
  const std::string name(200, 'n');
  // Each 200-byte name stays within a single name's limit, while each level adds 201 bytes (the
  // name plus its slash) to the whole path.
  for (int level = 0; level < 25; ++level) {  // 25 x 201 bytes: past PATH_MAX
    ASSERT_EQ(::mkdirat(fd, name.c_str(), 0755), 0);
    // The previous descriptor is closed only after the next one has been opened through it, so
    // exactly one descriptor is held at any time.
    const int next = ::openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ::close(fd);
    ASSERT_GE(next, 0);
    fd = next;
    deep += "/" + name;
  }
  const int file = ::openat(fd, "deep.ORF", O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
  ASSERT_GE(file, 0);
  ::close(file);
  // Created with mode 0: a non-superuser walk cannot open it, and it is reported as a problem with
  // EACCES.
  ASSERT_EQ(::mkdirat(fd, "closed", 0), 0);
  ::close(fd);
  Touch(photos / "top.orf");
  std::vector<FolderProblem> problems;
  const std::vector<wxString> found = ExpandOpenPanelSelection({wxString(photos.string())}, &problems);
  // Confirms the chain really passed PATH_MAX, so finding deep.ORF shows that the walk did not
  // depend on full paths.
  ASSERT_GT(deep.size(), static_cast<size_t>(PATH_MAX));
  EXPECT_EQ(found, (std::vector<wxString>{wxString(deep + "/deep.ORF"), wxString((photos / "top.orf").string())}));
  // The superuser can open the mode-0 folder, so the problem is expected only for other users.
  if (::geteuid() != 0) {  // the superuser opens any folder
    ASSERT_EQ(problems.size(), 1u);
    EXPECT_EQ(problems[0].folder, wxString(deep + "/closed"));
    EXPECT_EQ(problems[0].error, EACCES);
  }
  // std::filesystem cannot remove what a path cannot name: the chain goes first.
  ASSERT_EQ(::system(("rm -rf -- '" + photos.string() + "/" + name + "'").c_str()), 0);
}

}  // namespace
