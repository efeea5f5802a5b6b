// What the reader says about a file it refuses: the reason reaches the capture of the thread that reads,
// for the job's own lines, and nothing goes through wx's process-wide log. Also the replay of the mutated
// files that once made a sanitizer build report undefined behaviour.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <wx/log.h>

#include <atomic>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "platform/JobMessages.h"
#include "raw/OutputXmp.h"
#include "raw/RawFileReader.h"
#include "raw/RawImageContext.h"
#include "RawReaderTestSupport.h"

namespace {

namespace fs = std::filesystem;

// Counts what reaches wx's log from any thread.
class CountingLog : public wxLog {
 public:
  std::atomic<int> count{0};

 protected:
  void DoLogRecord(wxLogLevel, const wxString&, const wxLogRecordInfo&) override { ++count; }
};

class ReaderMessages : public testing::Test {
 protected:
  void SetUp() override { mPrevious = wxLog::SetActiveTarget(&mLog); }
  void TearDown() override {
    wxLog::SetActiveTarget(mPrevious);
    EXPECT_EQ(mLog.count.load(), 0) << "the reader wrote to wx's log";
  }

  std::string WriteBytes(const std::vector<uint8_t>& bytes, const std::string& name) {
    const std::string path = mFolder.File(name);
    FILE* f = std::fopen(path.c_str(), "wb");
    if (f != nullptr) {
      std::fwrite(bytes.data(), 1, bytes.size(), f);
      std::fclose(f);
    }
    return path;
  }

  CountingLog mLog;
  wxLog* mPrevious = nullptr;
  ScratchFolder mFolder;
};

std::vector<uint8_t> SmallOrfBytes() {
  SyntheticOrf orf;
  orf.width = 60;
  orf.height = 40;
  return BuildOrf(orf);
}

std::vector<uint8_t> Sized(uint32_t width, uint32_t height, bool colourPattern) {
  SyntheticOrf orf;
  orf.width = width;
  orf.height = height;
  orf.layout = 34717;
  orf.writeExifCfaPattern = colourPattern;
  return BuildOrf(orf);
}

TEST_F(ReaderMessages, ARefusedFileSaysWhy) {
  const std::vector<uint8_t> whole = SmallOrfBytes();
  std::vector<uint8_t> otherMake = whole;
  // A camera of another maker: the same structure under another name.
  for (size_t i = 0; i + 7 <= otherMake.size(); ++i) {
    if (std::string(otherMake.begin() + i, otherMake.begin() + i + 7) == "OLYMPUS") {
      std::copy_n("ACMECAM", 7, otherMake.begin() + static_cast<std::ptrdiff_t>(i));
    }
  }
  struct Case {
    const char* what;
    std::vector<uint8_t> bytes;
    int status;
    std::string message;
  };
  const Case cases[] = {
      {"cut in the raw data", std::vector<uint8_t>(whole.begin(), whole.end() - 200), kRawStatusUnsupported,
       "raw data is truncated or corrupt"},
      {"cut inside the first directory", std::vector<uint8_t>(whole.begin(), whole.begin() + 20),
       kRawStatusUnsupported, "raw data is truncated or corrupt"},
      {"cut inside the header", std::vector<uint8_t>(whole.begin(), whole.begin() + 5), kRawStatusUnsupported,
       "the file is too short for a TIFF header"},
      {"another maker", otherMake, kRawStatusUnsupported, "not a raw file of a supported Olympus camera"},
      {"four rows", Sized(300, 4, true), kRawStatusUnsupported, "image 300 \u00D7 4 is smaller than 5 \u00D7 5 pixels"},
      {"no colour filter pattern", Sized(60, 40, false), kRawStatusUnsupported,
       "the raw data's colour filter pattern is missing or not a Bayer pattern"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    JobMessageCapture capture;
    ScopedContext context;
    EXPECT_EQ(ReadRawForTest(WriteBytes(c.bytes, "refused.orf"), context.get(), RawLevels::kNormalized), c.status);
    EXPECT_EQ(capture.Take(), std::vector<std::string>{c.message});
  }
  JobMessageCapture capture;
  ScopedContext context;
  EXPECT_EQ(ReadRawForTest(mFolder.File("missing.orf"), context.get()), kRawStatusNotReadable);
  EXPECT_EQ(capture.Take(), std::vector<std::string>{"the file cannot be read: no such file or directory"});
}

// Something other than a regular file under a raw file's name is refused at once, without waiting on it:
// a FIFO without a writer would otherwise hold the reading thread for good.
TEST_F(ReaderMessages, SpecialFilesAreNotRegularFiles) {
  ASSERT_EQ(::mkfifo(mFolder.File("fifo.ORF").c_str(), 0600), 0);
  fs::create_directory(mFolder.File("folder.ORF"));
  fs::create_symlink("/dev/zero", mFolder.File("zero.ORF"));
  fs::create_symlink(mFolder.File("fifo.ORF"), mFolder.File("link-to-fifo.ORF"));
  for (const char* name : {"fifo.ORF", "folder.ORF", "zero.ORF", "link-to-fifo.ORF"}) {
    SCOPED_TRACE(name);
    JobMessageCapture capture;
    ScopedContext context;
    EXPECT_EQ(ReadRawForTest(mFolder.File(name), context.get(), RawLevels::kNormalized), kRawStatusCannotOpen);
    EXPECT_EQ(capture.Take(), std::vector<std::string>{"not a regular file"});
    EXPECT_EQ(context.get()->mRawFileHandle, nullptr);
  }
}

// Readers on many threads at once: every thread gets exactly the reasons of its own files.
TEST_F(ReaderMessages, ConcurrentReadersKeepTheirReasonsApart) {
  const std::vector<uint8_t> whole = SmallOrfBytes();
  const std::string cut = WriteBytes(std::vector<uint8_t>(whole.begin(), whole.end() - 200), "cut.orf");
  const std::string tiny = WriteBytes(std::vector<uint8_t>(whole.begin(), whole.begin() + 5), "tiny.orf");
  constexpr int kThreads = 8;
  constexpr int kFiles = 250;  // 2000 refused files in all
  std::vector<int> right(kThreads, 0), wrong(kThreads, 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      const bool even = t % 2 == 0;
      for (int i = 0; i < kFiles; ++i) {
        JobMessageCapture capture;
        ScopedContext context;
        ReadRawForTest(even ? cut : tiny, context.get());
        const std::vector<std::string> expected{even ? "raw data is truncated or corrupt"
                                                     : "the file is too short for a TIFF header"};
        (capture.Take() == expected ? right : wrong)[t]++;
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  for (int t = 0; t < kThreads; ++t) {
    EXPECT_EQ(right[t], kFiles) << t;
    EXPECT_EQ(wrong[t], 0) << t;
  }
}

// The mutated files of the shared set: each ends with an error status or a conversion, never with undefined
// behaviour (which a sanitizer build of this test reports).
TEST_F(ReaderMessages, SharedFuzzFindingsEndWithAStatus) {
  const fs::path folder = fs::path(TALVOREN_SHARED_DIR) / "testdata" / "fuzz-findings";
  if (!fs::is_directory(folder)) GTEST_SKIP() << "no shared fuzz findings at " << folder;
  ASSERT_TRUE(InitializeXmpToolkit());
  int seen = 0;
  for (const auto& entry : fs::directory_iterator(folder)) {
    if (entry.path().extension() != ".orf") continue;
    ++seen;
    SCOPED_TRACE(entry.path().string());
    JobMessageCapture capture;
    ScopedContext context;
    const int status = ReadRawFile(
        wxString::FromUTF8(entry.path().string()), context.get(),
        {.copyMakerNote = true,
         .buildXmp = true,
         .xmp = {.lateralColorCorrected = true, .vignettingCorrected = true, .translatePictureMode = true}});
    if (status != 0) {
      EXPECT_FALSE(capture.Take().empty()) << "a refused file says why";
    }
  }
  EXPECT_EQ(seen, 2);
}

}  // namespace
