// The handling of a job's files after its save: tags from the keywords, the source's dates, the lock and
// opening the output in a chosen program, on real files and through the pipeline.
#include "jobs/AfterSave.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "JobTestSupport.h"
#include "jobs/ProcessingJob.h"
#include "platform/FileAttributes.h"
#include "raw/OutputXmp.h"
#include "support/OrfWriter.h"
#include "support/ScratchFolder.h"

namespace {

using jobtest::CallLog;
using jobtest::DefaultOptions;
using jobtest::Gate;
using jobtest::Harness;
using jobtest::RecordingStages;


// The mode is set explicitly after writing, so the permissions do not depend on the process umask.
void WriteFile(const std::string& path, const std::string& text, mode_t mode = 0644) {
  std::ofstream(path, std::ios::binary) << text;
  ::chmod(path.c_str(), mode);
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// When stat fails, it records a failure without ending the test and returns the zeroed struct.
struct stat Stat(const std::string& path) {
  struct stat info {};
  EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
  return info;
}

// UTIME_OMIT leaves the access time as it is, so only the modification time is set, to the
// nanosecond.
void SetModificationTime(const std::string& path, time_t seconds, long nanoseconds) {
  const timespec times[2] = {timespec{0, UTIME_OMIT}, timespec{seconds, nanoseconds}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

// Builds a job with default options that is not an external edit; each test sets the fields it
// needs afterwards.
TalvorenProcessingJob Job(const std::string& source, const std::string& output) {
  return TalvorenProcessingJob(TalvorenConversionOptionsObject(), wxFileName(source), wxFileName(output), false);
}

// Converts wxString results to UTF-8 std::string so gtest can compare and print them.
std::vector<std::string> Narrow(const std::vector<wxString>& texts) {
  std::vector<std::string> out;
  for (const wxString& t : texts) out.emplace_back(t.utf8_str().data());
  return out;
}

// Keywords are split at commas and each piece is trimmed of whitespace, including no-break,
// ideographic and line-separator spaces. Empty pieces are dropped, and duplicates stay in their
// order.
TEST(AfterSaveTags, KeywordTextsGiveTrimmedNonEmptyPiecesInOrder) {
  struct Case {
    wxString keywords;
    std::vector<std::string> tags;
  };
  const Case cases[] = {
      {" sky , ,sea,\n", {"sky", "sea"}},
      {" , ,, ", {}},
      {"", {}},
      {",", {}},
      {"one", {"one"}},
      {"\ttwo words\r\n,x", {"two words", "x"}},
      {wxString::FromUTF8("\xC2\xA0" "Zürich\xE3\x80\x80,\xE2\x80\xA8"), {"Zürich"}},  // no-break and wide spaces
      {"b,a,b", {"b", "a", "b"}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Narrow(TagNamesFromKeywords(c.keywords)), c.tags) << c.keywords.utf8_str().data();
  }
}

// The keywords replace the existing tag only when mAppendXmpKeywords is on and at least one
// non-empty piece remains. Each case rewrites the file first, so every case starts with the single
// tag "old".
TEST(AfterSaveTags, TheKeywordsReplaceTheOutputsTagsOnlyWhenTheOptionIsOnAndAPieceIsLeft) {
  ScratchFolder folder;
  const std::string output = folder.file("OUT.dng");
  struct Case {
    bool append;
    wxString keywords;
    std::vector<std::string> tags;  // after the handling; the file starts with the tag "old"
  };
  const Case cases[] = {
      {true, " sky , ,sea,\n", {"sky", "sea"}},
      {true, " , , ", {"old"}},
      {true, "", {"old"}},
      {false, "sky,sea", {"old"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.keywords.utf8_str().data());
    WriteFile(output, "dng");
    ASSERT_TRUE(SetFileTags(output, {"old"}));
    TalvorenProcessingJob job = Job(folder.file("SOURCE.ORF"), output);
    job.mAppendXmpKeywords = c.append;
    job.mKeywords = c.keywords;
    AfterSave(job, wxString::FromUTF8(output.c_str()));
    EXPECT_EQ(FileTags(output), c.tags);
  }
}

// The output gets the source's modification time, nanoseconds included, only when the option is
// on, the job is no external edit and the source's dates can be read. Otherwise the output keeps
// the time it was given just before AfterSave.
TEST(AfterSaveDates, TheSourcesModificationTimeIsCopiedInTheOrdinaryCaseOnly) {
  ScratchFolder folder;
  const std::string source = folder.file("SOURCE.ORF");
  const std::string output = folder.file("OUT.dng");
  WriteFile(source, "raw");
  SetModificationTime(source, 1615734566, 500000000);  // 2021-03-14 15:09:26.5
  struct Case {
    const char* name;
    bool option;
    bool externalEdit;
    bool sourceExists;
    bool copied;
  };
  const Case cases[] = {
      {"ordinary job", true, false, true, true},
      {"option off", false, false, true, false},
      // Only the creation date is copied for a replaced external edit, and no birth time can be set here.
      {"external edit", true, true, true, false},
      {"source attributes unreadable", true, false, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WriteFile(output, "dng");
    // A distinct starting time, so an output that the handling left untouched is recognisable.
    SetModificationTime(output, 1700000000, 0);
    TalvorenProcessingJob job(TalvorenConversionOptionsObject(),
                              wxFileName(c.sourceExists ? source : folder.file("MISSING.ORF")), wxFileName(output),
                              c.externalEdit);
    job.mPreserveOriginalFileDate = c.option;
    AfterSave(job, wxString::FromUTF8(output.c_str()));
    const struct stat info = Stat(output);
    if (c.copied) {
      EXPECT_EQ(info.st_mtim.tv_sec, 1615734566);
      EXPECT_EQ(info.st_mtim.tv_nsec, 500000000);
    } else {
      EXPECT_EQ(info.st_mtim.tv_sec, 1700000000);
    }
  }
}

// A platform that records every operation and answers with fixed results.
struct RecordingPlatform {
  // Shared with every lambda, so the log outlives the returned platform and collects the calls of
  // all of them in one sequence.
  std::shared_ptr<CallLog> calls = std::make_shared<CallLog>();
  // What readDates hands back; each date is optional, and setDates logs an absent one as -1.
  FileDates sourceDates;
  // The result readDates reports; it is independent of whether sourceDates holds anything.
  bool readable = true;
  // The result of every call that changes something: setTags, setDates, lock and openWith.
  bool succeed = true;

  // Copies the fields into the lambdas when called, so changing the fields afterwards does not
  // reach a platform already built.
  AfterSavePlatform platform() {
    AfterSavePlatform p;
    auto log = calls;
    const FileDates dates = sourceDates;
    const bool ok = succeed, canRead = readable;
    p.setTags = [log, ok](const std::string& path, const std::vector<std::string>& tags) {
      std::string joined;
      for (const std::string& t : tags) joined += "[" + t + "]";
      log->add("setTags " + path + " " + joined);
      return ok;
    };
    // It fills the dates even when reporting failure, so the "unreadable" case shows that the
    // result, not the dates, decides whether dates are set.
    p.readDates = [log, dates, canRead](const std::string& path, FileDates* out) {
      log->add("readDates " + path);
      *out = dates;
      return canRead;
    };
    p.setDates = [log, ok](const std::string& path, const FileDates& d) {
      log->add("setDates " + path + " creation=" + std::to_string(d.creation ? d.creation->tv_sec : -1) +
               " modification=" + std::to_string(d.modification ? d.modification->tv_sec : -1));
      return ok;
    };
    p.lock = [log, ok](const std::string& path) {
      log->add("lock " + path);
      return ok;
    };
    // This check and isReadable always pass, so the open-with step is reached whenever the option
    // and a program path are set.
    p.isExecutable = [log](const std::string& path) {
      log->add("isExecutable " + path);
      return true;
    };
    p.isReadable = [log](const std::string& path) {
      log->add("isReadable " + path);
      return true;
    };
    p.openWith = [log, ok](const std::string& file, const std::string& program) {
      log->add("openWith " + file + " " + program);
      return ok;
    };
    return p;
  }
};

// The same seven calls come in the same order whether every step succeeds or fails: tags, reading
// and setting dates, lock, the two checks, then opening.
TEST(AfterSaveOrder, TheStepsRunInOrderAndAFailingStepDoesNotStopTheNextOnes) {
  for (bool succeed : {true, false}) {
    SCOPED_TRACE(succeed);
    RecordingPlatform recorder;
    recorder.succeed = succeed;
    recorder.sourceDates.creation = timespec{100, 0};
    recorder.sourceDates.modification = timespec{200, 0};
    TalvorenProcessingJob job = Job("/photos/P.ORF", "/out/P.dng");
    job.mAppendXmpKeywords = true;
    job.mKeywords = "sky";
    job.mPreserveOriginalFileDate = true;
    job.mLockOutputFile = true;
    job.mOpenWithApp = true;
    job.mOpenWithAppPath = "/opt/viewer";
    // The saved path differs from the job's planned output, and every step acts on the saved path.
    AfterSave(job, "/out/P-2.dng", recorder.platform());
    const std::vector<std::string> expected{
        "setTags /out/P-2.dng [sky]",
        "readDates /photos/P.ORF",
        "setDates /out/P-2.dng creation=100 modification=200",
        "lock /out/P-2.dng",
        "isExecutable /opt/viewer",
        "isReadable /out/P-2.dng",
        "openWith /out/P-2.dng /opt/viewer",
    };
    EXPECT_EQ(recorder.calls->calls(), expected);
  }
}

// Dates are set only when the source is readable. An ordinary job also needs a modification time,
// while an external edit needs a creation time and passes only that creation time.
TEST(AfterSaveOrder, DatesAreSetOnlyWhenTheSourceHasTheDatesThatMatter) {
  struct Case {
    const char* name;
    bool externalEdit;
    bool hasCreation;
    bool hasModification;
    bool readable;
    std::string setDates;  // empty: not called
  };
  const Case cases[] = {
      {"both dates", false, true, true, true, "setDates /out/P.dng creation=100 modification=200"},
      // A file system without birth time: the modification time, the one date that can be set, still goes over.
      {"no creation date", false, false, true, true, "setDates /out/P.dng creation=-1 modification=200"},
      {"no modification date", false, true, false, true, ""},
      {"unreadable", false, true, true, false, ""},
      {"external edit", true, true, true, true, "setDates /out/P.dng creation=100 modification=-1"},
      {"external edit without modification", true, true, false, true, "setDates /out/P.dng creation=100 modification=-1"},
      {"external edit without creation", true, false, true, true, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RecordingPlatform recorder;
    if (c.hasCreation) recorder.sourceDates.creation = timespec{100, 0};
    if (c.hasModification) recorder.sourceDates.modification = timespec{200, 0};
    recorder.readable = c.readable;
    TalvorenProcessingJob job(TalvorenConversionOptionsObject(), wxFileName("/photos/P.ORF"),
                              wxFileName("/out/P.dng"), c.externalEdit);
    job.mPreserveOriginalFileDate = true;
    AfterSave(job, "/out/P.dng", recorder.platform());
    // Only the dates option is on, so readDates is the only other call besides a possible
    // setDates.
    std::vector<std::string> expected{"readDates /photos/P.ORF"};
    if (!c.setDates.empty()) expected.push_back(c.setDates);
    EXPECT_EQ(recorder.calls->calls(), expected);
  }
}

// Each case checks that all write bits (0222) are cleared while the other bits are kept, and that
// the copied modification time is present after the lock.
TEST(AfterSaveLock, DatesAreCopiedAndThenEveryWriteBitIsCleared) {
  ScratchFolder folder;
  const std::string source = folder.file("SOURCE.ORF");
  WriteFile(source, "raw");
  SetModificationTime(source, 1615734566, 0);
  struct Case {
    mode_t before;
    mode_t after;
  };
  // 0755 becomes 0555: read and execute bits survive, and an already read-only 0444 stays as it
  // is.
  for (const Case& c : {Case{0644, 0444}, Case{0666, 0444}, Case{0755, 0555}, Case{0444, 0444}, Case{0600, 0400}}) {
    SCOPED_TRACE(c.before);
    const std::string output = folder.file("OUT.dng");
    WriteFile(output, "dng", c.before);
    TalvorenProcessingJob job = Job(source, output);
    job.mPreserveOriginalFileDate = true;
    job.mLockOutputFile = true;
    AfterSave(job, wxString::FromUTF8(output.c_str()));
    const struct stat info = Stat(output);
    // Root may write anyway: the mode bits are what the lock is.
    EXPECT_EQ(info.st_mode & 07777, c.after);
    EXPECT_EQ(info.st_mtim.tv_sec, 1615734566);
    ::chmod(output.c_str(), 0644);
    std::filesystem::remove(output);
  }
  // A missing output is passed over without a complaint.
  TalvorenProcessingJob job = Job(source, folder.file("NONE.dng"));
  job.mLockOutputFile = true;
  AfterSave(job, wxString::FromUTF8(folder.file("NONE.dng").c_str()));
  EXPECT_FALSE(std::filesystem::exists(folder.file("NONE.dng")));
}

// The children of this process that have ended but were not collected.
int ZombieChildren() {
  int zombies = 0;
  // Without /proc it returns 0, so the zombie check then passes at once.
  DIR* proc = ::opendir("/proc");
  if (proc == nullptr) return 0;
  const std::string self = std::to_string(::getpid());
  while (dirent* entry = ::readdir(proc)) {
    const std::string name = entry->d_name;
    // Only all-digit names in /proc are process entries.
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::string stat = ReadFile("/proc/" + name + "/stat");
    // The command name sits in parentheses and may itself contain spaces or ')', so the fields are
    // read after the last ')': first the state, then the parent's pid.
    const size_t close = stat.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream fields(stat.substr(close + 1));
    std::string state, parent;
    fields >> state >> parent;
    if (parent == self && state == "Z") ++zombies;
  }
  ::closedir(proc);
  return zombies;
}

// Polls every 10 ms until the file exists or the timeout runs out, since the opened program runs
// apart from this test.
bool WaitForFile(const std::string& path, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
  const auto end = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < end) {
    if (std::filesystem::exists(path)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

// The output name is full of quotes, $( ), backticks and separators. It must reach the program
// unchanged as its single argument ($# is 1), and no PWNED file may appear in the working
// directory or the scratch folder.
TEST(AfterSaveOpenWith, TheProgramGetsTheOutputPathAsItsOneArgumentWithoutAShell) {
  // The program sits in a folder whose name has spaces; the output's name is full of shell syntax.
  ScratchFolder folder("/tmp/talvoren after save XXXXXX");
  ASSERT_FALSE(folder.path().empty());
  const std::string result = folder.file("result.txt");
  const std::string program = folder.file("my viewer");
  // The script writes to a .part file and renames it, so WaitForFile sees result.txt only once it
  // is complete.
  WriteFile(program,
            "#!/bin/sh\nprintf '%s:%s' \"$#\" \"$1\" > \"" + result + ".part\" && mv \"" + result + ".part\" \"" +
                result + "\"\n",
            0755);
  const std::string output = folder.file("it's a \"test\" $(touch PWNED) `touch PWNED`; & | * ~.dng");
  WriteFile(output, "dng");
  // Removed first, so a file left over from an earlier run cannot fail the check below.
  std::filesystem::remove("PWNED");

  TalvorenProcessingJob job = Job(folder.file("SOURCE.ORF"), output);
  job.mOpenWithApp = true;
  job.mOpenWithAppPath = wxString::FromUTF8(program.c_str());
  AfterSave(job, wxString::FromUTF8(output.c_str()));
  ASSERT_TRUE(WaitForFile(result));
  EXPECT_EQ(ReadFile(result), "1:" + output);
  EXPECT_FALSE(std::filesystem::exists("PWNED"));
  EXPECT_FALSE(std::filesystem::exists(folder.file("PWNED")));

  // The finished program does not stay behind as a zombie of this process.
  bool collected = false;
  // Gives the child up to 500 × 10 ms = 5 s to be collected.
  for (int i = 0; i < 500 && !collected; ++i) {
    collected = ZombieChildren() == 0;
    if (!collected) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(collected);
}

// Only openWith is replaced; the real checks decide, so opening needs the option, a non-empty path
// to an executable program that is not a folder, and an existing output.
TEST(AfterSaveOpenWith, NothingOpensWithoutAnExecutableProgramOrAReadableOutput) {
  ScratchFolder folder;
  const std::string output = folder.file("OUT.dng");
  WriteFile(output, "dng");
  const std::string script = folder.file("viewer");
  WriteFile(script, "#!/bin/sh\n", 0755);
  const std::string plain = folder.file("plain");
  WriteFile(plain, "#!/bin/sh\n", 0644);
  struct Case {
    const char* name;
    bool option;
    std::string program;
    std::string output;
    bool opens;
  };
  const Case cases[] = {
      {"executable", true, script, output, true},
      {"option off", false, script, output, false},
      {"empty path", true, "", output, false},
      {"missing program", true, folder.file("none"), output, false},
      {"not executable", true, plain, output, false},
      {"a folder", true, folder.path(), output, false},
      {"missing output", true, script, folder.file("NONE.dng"), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AfterSavePlatform platform = DefaultAfterSavePlatform();
    auto calls = std::make_shared<CallLog>();
    platform.openWith = [calls](const std::string& file, const std::string& program) {
      calls->add(file + " " + program);
      return true;
    };
    TalvorenProcessingJob job = Job(folder.file("SOURCE.ORF"), c.output);
    job.mOpenWithApp = c.option;
    job.mOpenWithAppPath = wxString::FromUTF8(c.program.c_str());
    AfterSave(job, wxString::FromUTF8(c.output.c_str()), platform);
    EXPECT_EQ(calls->calls().size(), c.opens ? 1u : 0u);
  }
}

// Through the pipeline, with the real after-save handling on a file the stand-in save leaves behind.
TEST(AfterSavePipeline, OnlyASuccessfulJobGetsTheHandling) {
  ScratchFolder folder;
  const std::string output = folder.file("OUT.dng");
  TalvorenConversionOptionsObject options = DefaultOptions();
  options.mAppendXmpKeywords = true;
  options.mKeywords = "sky,sea";
  options.mLockOutputFile = true;
  struct Case {
    const char* name;
    int saveResult;
    bool cancelWhileReading;
    bool handled;
  };
  // Only the successful save gets tags and mode 0444; a non-zero save result and a cancellation
  // during reading each leave the file untouched.
  for (const Case& c : {Case{"success", 0, false, true}, Case{"failed save", -1090, false, false},
                        Case{"cancelled", 0, true, false}}) {
    SCOPED_TRACE(c.name);
    WriteFile(output, "dng", 0644);
    auto calls = std::make_shared<CallLog>();
    JobStageFunctions stages = RecordingStages(calls);
    // Only afterSave is real; the other stages record, and saveDng returns the case's result
    // without writing, leaving the file written above in place.
    stages.afterSave = DefaultJobStageFunctions().afterSave;
    const int saveResult = c.saveResult;
    stages.saveDng = [saveResult](const wxString&, wxString*, RawImageContext*, auto...) { return saveResult; };
    auto gate = std::make_shared<Gate>();
    if (c.cancelWhileReading) {
      auto read = stages.readRawFile;
      // Holds the job in reading until the test has cancelled the queue, so the cancellation lands
      // in the middle of the job.
      stages.readRawFile = [read, gate](const wxString& p, RawImageContext* ctx, auto... rest) {
        gate->arriveAndWait();
        return read(p, ctx, rest...);
      };
    }
    Harness h;
    h.queue->startJobProcessors(1, stages);
    h.add(options, folder.file("SOURCE.ORF"), output);
    if (c.cancelWhileReading) {
      ASSERT_TRUE(gate->waitForArrivals(1));
      h.queue->cancelProcessing();
      gate->open();
    }
    ASSERT_TRUE(h.finish());
    const std::vector<std::string> tags = c.handled ? std::vector<std::string>{"sky", "sea"} : std::vector<std::string>{};
    EXPECT_EQ(FileTags(output), tags);
    // Locking 0644 removes 0222 and leaves 0444.
    EXPECT_EQ(Stat(output).st_mode & 0777, c.handled ? 0444u : 0644u);
    ::chmod(output.c_str(), 0644);
    std::filesystem::remove(output);
  }
}

TEST(AfterSavePipeline, TheHandlingRunsAfterTheJobWasCountedDone) {
  // Two jobs on one worker: when the first job's handling runs it already counts as done; the second one's
  // count ends the batch, so its handling finds the counters reset.
  auto seen = std::make_shared<CallLog>();
  Harness h;
  JobQueue* queue = h.queue.get();
  JobStageFunctions stages = RecordingStages(std::make_shared<CallLog>());
  // Records the queue's completed and total counters as they stand inside the handling.
  stages.afterSave = [seen, queue](const TalvorenProcessingJob& job, const wxString&) {
    int32_t completed = -1, total = -1;
    queue->getProcessingStats(nullptr, &completed, &total);
    seen->add(std::string(job.mInputFileName.GetFullName().utf8_str()) + " " + std::to_string(completed) + "/" +
              std::to_string(total));
  };
  // Both jobs are queued before the first one gets past its loading.
  auto gate = std::make_shared<Gate>();
  auto read = stages.readRawFile;
  // The one worker waits in reading, so both jobs are queued before either finishes and both
  // belong to one batch.
  stages.readRawFile = [read, gate](const wxString& p, RawImageContext* ctx, auto... rest) {
    gate->arriveAndWait();
    return read(p, ctx, rest...);
  };
  h.queue->startJobProcessors(1, stages);
  h.add(DefaultOptions(), "/photos/A.ORF", "/tmp/talvoren-test-out/A.dng");
  h.add(DefaultOptions(), "/photos/B.ORF", "/tmp/talvoren-test-out/B.dng");
  gate->open(2);
  ASSERT_TRUE(h.finish());
  // A reads 1/2 because it was counted done before its handling; B's count ended the batch, which
  // reset the counters to 0/0 before B's handling ran.
  EXPECT_EQ(seen->calls(), (std::vector<std::string>{"A.ORF 1/2", "B.ORF 0/0"}));
}

// A real conversion: the DNG written beside an existing one gets the next free name, and the handling acts
// on that file with the real source's date.
class AfterSaveRealConversion : public ::testing::Test {
 protected:
  // Initialised once for the suite, before any conversion of the real pipeline runs.
  static void SetUpTestSuite() { ASSERT_TRUE(InitializeXmpToolkit()); }
};

TEST_F(AfterSaveRealConversion, TagsDatesAndLocksTheFileTheSaveWrote) {
  ScratchFolder folder;
  const std::string source = folder.file("P1.ORF");
  SyntheticOrf orf;
  orf.width = 160;
  orf.height = 120;
  orf.layout = 34717;
  orf.samples = MakeNoiseSamples(160, 120, 4);
  ASSERT_TRUE(WriteOrf(source, orf));
  SetModificationTime(source, 1615734566, 0);
  const std::string planned = folder.file("P1.dng");
  // A file already at the planned name makes the save pick the next free name, P1-2.dng.
  WriteFile(planned, "an earlier conversion");

  TalvorenConversionOptionsObject options = DefaultOptions();
  options.mAppendXmpKeywords = true;
  options.mKeywords = "sky, sea";
  options.mPreserveOriginalFileDate = true;
  options.mLockOutputFile = true;
  Harness h;
  h.queue->startJobProcessors(1, DefaultJobStageFunctions());
  h.add(options, source, planned);
  ASSERT_TRUE(h.finish(std::chrono::seconds(120)));
  ASSERT_FALSE(h.lines().empty());
  EXPECT_NE(h.lines().back().find(": Success. Saved to"), std::string::npos) << h.lines().back();

  const std::string saved = folder.file("P1-2.dng");
  ASSERT_TRUE(std::filesystem::exists(saved));
  EXPECT_EQ(FileTags(saved), (std::vector<std::string>{"sky", "sea"}));
  const struct stat info = Stat(saved);
  EXPECT_EQ(info.st_mtim.tv_sec, 1615734566);
  // No write bit is left for owner, group or others.
  EXPECT_EQ(info.st_mode & 0222, 0u);
  // The earlier file and the source are left alone.
  EXPECT_EQ(ReadFile(planned), "an earlier conversion");
  EXPECT_TRUE(FileTags(planned).empty());
  EXPECT_TRUE(FileTags(source).empty());
  // The source keeps its owner-write bit: the lock applies to the saved file only.
  EXPECT_NE(Stat(source).st_mode & 0200, 0u);
}

}  // namespace
