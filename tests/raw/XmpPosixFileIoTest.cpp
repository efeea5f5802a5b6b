// The read-only XMP_IO over an open stream: reads, the Olympus header rewrite, seeks, refused writes, the
// stream lock and ownership, and the toolkit's TIFF handler reading an Olympus raw header through it.
#include "raw/PosixFileXmpIo.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <thread>

#include "raw/OutputXmp.h"
#include "XmpTestFiles.h"

namespace {

using xmptest::TempDir;

// Opens a temporary file with the given content for reading; closes it at the end unless released.
class OpenFile {
 public:
  OpenFile(const TempDir& dir, const std::string& content, const std::string& name = "file.orf")
      : mPath(dir.File(name)) {
    xmptest::WriteFileBytes(mPath, content);
    mStream = fopen(mPath.c_str(), "rb");
  }
  ~OpenFile() {
    if (mStream != nullptr) fclose(mStream);
  }
  FILE* get() const { return mStream; }
  // The pointer is handed away so the destructor no longer closes it, for a test in which the io
  // owns and closes the stream.
  FILE* release() { return std::exchange(mStream, nullptr); }
  const std::string& path() const { return mPath; }

 private:
  std::string mPath;
  FILE* mStream = nullptr;
};

// Runs the call and returns the XMP_Error id it throws and its message (-1 when it does not throw).
std::pair<int, std::string> ThrownError(const std::function<void()>& call) {
  // Only XMP_Error is caught, so any other exception still fails the test; the error must not be
  // marked notified, and a null message becomes "".
  try {
    call();
  } catch (const XMP_Error& e) {
    EXPECT_FALSE(e.IsNotified());
    return {e.GetID(), e.GetErrMsg() != nullptr ? e.GetErrMsg() : ""};
  }
  return {-1, ""};
}

// The explicit length 16 keeps the embedded zero bytes. The literal is split so that "ABCDEFGH" is
// not swallowed as hex digits into the preceding \x00 escape.
const std::string kOlympusHeader("IIRO\x08\x00\x00\x00" "ABCDEFGH", 16);

// The constructor itself throws id 9 for a null stream, so no object is ever made.
TEST(XmpPosixFileIo, NullStreamIsRefused) {
  auto [id, message] = ThrownError([] { QV_PosixFile_XMP_IO io(nullptr, 0, false); });
  EXPECT_EQ(id, 9);
  EXPECT_EQ(message, "Unable to open file at path for QV_PosixFile_XMP_IO");
}

// The first read at position 0 shows the "IIRO" header as a little-endian TIFF header by turning
// "RO" into 42, 0. Every other byte, the directory offset and "ABCD" here, passes through
// unchanged.
TEST(XmpPosixFileIo, FirstReadPresentsTheOlympusHeaderAsTiff) {
  TempDir dir;
  OpenFile file(dir, kOlympusHeader);
  QV_PosixFile_XMP_IO io(file.get(), 0, false);
  EXPECT_EQ(io.Length(), 16);

  char buffer[16] = {};
  ASSERT_EQ(io.Read(buffer, 8), 8u);
  EXPECT_EQ(std::string(buffer, 8), std::string("II\x2A\x00\x08\x00\x00\x00", 8));
  ASSERT_EQ(io.Read(buffer, 4), 4u);
  EXPECT_EQ(std::string(buffer, 4), "ABCD");

  // Back at position 0 the toolkit sees the TIFF header again.
  EXPECT_EQ(io.Seek(0, kXMP_SeekFromStart), 0);
  ASSERT_EQ(io.Read(buffer, 16), 16u);
  EXPECT_EQ(std::string(buffer, 4), std::string("II\x2A\x00", 4));
  EXPECT_EQ(std::string(buffer + 8, 8), "ABCDEFGH");
}

// A one-byte read at 0 followed by seven bytes from position 1 is never rewritten, because the
// rewrite needs a read that starts at 0 and covers all four magic bytes.
TEST(XmpPosixFileIo, ReadsAwayFromPositionZeroAreNeverRewritten) {
  TempDir dir;
  OpenFile file(dir, kOlympusHeader);
  QV_PosixFile_XMP_IO io(file.get(), 0, false);
  char buffer[8] = {};
  ASSERT_EQ(io.Read(buffer, 1), 1u);
  ASSERT_EQ(io.Read(buffer, 7), 7u);
  EXPECT_EQ(std::string(buffer, 7), std::string("IRO\x08\x00\x00\x00", 7));
}

// Only a read starting at 0 that covers at least four bytes of a little-endian "IIRO" header is
// rewritten. "MMOR", "IIRS" and plain TIFF pass unchanged, and a 5-byte file still gets the
// rewrite within what it delivers.
TEST(XmpPosixFileIo, HeaderRewriteCases) {
  struct Case {
    const char* name;
    std::string content;
    XMP_Uns32 firstRead;
    std::string expected;
  };
  const Case cases[] = {
      {"three bytes are never rewritten", kOlympusHeader, 3, "IIR"},
      {"exactly four bytes are", kOlympusHeader, 4, std::string("II\x2A\x00", 4)},
      {"big-endian Olympus header stays", std::string("MMOR\x00\x00\x00\x08", 8), 8, std::string("MMOR\x00\x00\x00\x08", 8)},
      {"other Olympus magic stays", std::string("IIRS\x08\x00\x00\x00", 8), 8, std::string("IIRS\x08\x00\x00\x00", 8)},
      {"plain TIFF stays", std::string("II\x2A\x00\x08\x00\x00\x00", 8), 8, std::string("II\x2A\x00\x08\x00\x00\x00", 8)},
      {"a short file gives what it has", std::string("IIRO\x08", 5), 8, std::string("II\x2A\x00\x08", 5)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    OpenFile file(dir, c.content);
    QV_PosixFile_XMP_IO io(file.get(), 0, false);
    char buffer[16] = {};
    const XMP_Uns32 got = io.Read(buffer, c.firstRead);
    EXPECT_EQ(std::string(buffer, got), c.expected);
  }
}

// With base offset 4, io position 0 is file offset 4, and Length counts only the 16 bytes after
// it. A seek 8 from the end lands at io position 8, and after an 8-byte read the stream stands at
// 4 + 16 = 20.
TEST(XmpPosixFileIo, BaseOffsetShowsTheRestOfTheFileAsTheWholeFile) {
  TempDir dir;
  OpenFile file(dir, "JUNK" + kOlympusHeader);
  QV_PosixFile_XMP_IO io(file.get(), 4, false);
  EXPECT_EQ(io.Length(), 16);
  char buffer[8] = {};
  ASSERT_EQ(io.Read(buffer, 8), 8u);
  EXPECT_EQ(std::string(buffer, 4), std::string("II\x2A\x00", 4));
  EXPECT_EQ(io.Seek(-8, kXMP_SeekFromEnd), 8);
  ASSERT_EQ(io.Read(buffer, 8), 8u);
  EXPECT_EQ(std::string(buffer, 8), "ABCDEFGH");
  EXPECT_EQ(ftello(file.get()), 20);
}

// From position 12 of 16, a 32-byte read delivers 4 bytes and leaves the rest of the buffer as it
// was.
TEST(XmpPosixFileIo, ReadsStopAtTheEnd) {
  TempDir dir;
  OpenFile file(dir, kOlympusHeader);
  QV_PosixFile_XMP_IO io(file.get(), 0, false);
  char buffer[32];
  EXPECT_EQ(io.Seek(12, kXMP_SeekFromStart), 12);
  std::memset(buffer, '#', sizeof buffer);
  EXPECT_EQ(io.Read(buffer, 32), 4u);
  EXPECT_EQ(std::string(buffer, 5), "EFGH#");
  EXPECT_EQ(io.Read(buffer, 32), 0u);  // at the length
  EXPECT_EQ(io.Seek(0, kXMP_SeekFromCurrent), 16);
  EXPECT_EQ(io.Read(buffer, 0), 0u);
}

// Any position from 0 to the length inclusive is accepted from each origin, and the underlying
// stream moves along with it.
TEST(XmpPosixFileIo, SeekModesAndLimits) {
  TempDir dir;
  OpenFile file(dir, kOlympusHeader);
  QV_PosixFile_XMP_IO io(file.get(), 0, false);
  EXPECT_EQ(io.Seek(5, kXMP_SeekFromStart), 5);
  EXPECT_EQ(io.Seek(3, kXMP_SeekFromCurrent), 8);
  EXPECT_EQ(io.Seek(-2, kXMP_SeekFromCurrent), 6);
  EXPECT_EQ(io.Seek(-16, kXMP_SeekFromEnd), 0);
  EXPECT_EQ(io.Seek(0, kXMP_SeekFromEnd), 16);  // exactly the length is allowed
  EXPECT_EQ(io.Seek(16, kXMP_SeekFromStart), 16);
  EXPECT_EQ(ftello(file.get()), 16);

  struct Bad {
    XMP_Int64 offset;
    SeekMode mode;
  };
  // Positions below 0 or past the length are refused, as are offsets whose sum would overflow: the
  // largest offset from position 10 and the smallest from the end.
  const Bad bad[] = {{-1, kXMP_SeekFromStart},
                     {17, kXMP_SeekFromStart},
                     {1, kXMP_SeekFromEnd},
                     {-17, kXMP_SeekFromEnd},
                     {std::numeric_limits<XMP_Int64>::max(), kXMP_SeekFromCurrent},
                     {std::numeric_limits<XMP_Int64>::min(), kXMP_SeekFromEnd}};
  for (const Bad& b : bad) {
    SCOPED_TRACE(b.offset);
    // Each bad seek starts from 10, so a position still at 10 afterwards proves nothing moved.
    io.Seek(10, kXMP_SeekFromStart);
    auto [id, message] = ThrownError([&] { io.Seek(b.offset, b.mode); });
    EXPECT_EQ(id, 7);
    EXPECT_EQ(message, "QV_PosixFile_XMP_IO::Seek, read-only seek beyond EOF");
    EXPECT_EQ(io.Seek(0, kXMP_SeekFromCurrent), 10);  // a refused seek leaves the position
  }
}

// Write and Truncate throw id 112, while DeriveTemp and AbsorbTemp throw id 9. DeleteTemp quietly
// does nothing, and the file's bytes stay as written.
TEST(XmpPosixFileIo, EverythingButReadingIsRefused) {
  TempDir dir;
  OpenFile file(dir, kOlympusHeader);
  QV_PosixFile_XMP_IO io(file.get(), 0, false);
  struct Case {
    const char* name;
    std::function<void()> call;
    int id;
    const char* message;
  };
  const Case cases[] = {
      {"Write", [&] { io.Write("x", 1); }, 112, "QV_PosixFile_XMP_IO, write not permitted on read only file"},
      {"Truncate", [&] { io.Truncate(0); }, 112, "QV_PosixFile_XMP_IO, truncate not permitted on read only file"},
      {"DeriveTemp", [&] { io.DeriveTemp(); }, 9, "QV_PosixFile_XMP_IO::DeriveTemp, can't derive from read-only"},
      {"AbsorbTemp", [&] { io.AbsorbTemp(); }, 9, "XMPFiles_IO::AbsorbTemp, no temp to absorb"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto [id, message] = ThrownError(c.call);
    EXPECT_EQ(id, c.id);
    EXPECT_EQ(message, c.message);
  }
  EXPECT_NO_THROW(io.DeleteTemp());
  EXPECT_EQ(xmptest::ReadFileBytes(file.path()), kOlympusHeader);
}

// The try has to come from another thread, because the stdio stream lock is recursive and would
// always succeed for its holder.
bool OtherThreadCanLock(FILE* stream) {
  bool locked = false;
  std::thread([&] {
    locked = ftrylockfile(stream) == 0;
    if (locked) funlockfile(stream);
  }).join();
  return locked;
}

// The io takes the stream lock in its constructor and gives it back when destroyed; once both
// objects end, another thread can lock again, so each releases its own hold.
TEST(XmpPosixFileIo, HoldsTheStreamLockWhileItLives) {
  TempDir dir;
  OpenFile file(dir, kOlympusHeader);
  {
    QV_PosixFile_XMP_IO io(file.get(), 0, false);
    EXPECT_FALSE(OtherThreadCanLock(file.get()));
    // The lock is recursive for this thread: a second object over the same stream does not block.
    QV_PosixFile_XMP_IO second(file.get(), 0, false);
  }
  EXPECT_TRUE(OtherThreadCanLock(file.get()));
}

// Without ownership the io leaves the stream open with a working position. With ownership it
// closes the stream, and its descriptor with it, when destroyed.
TEST(XmpPosixFileIo, LeavesTheStreamOpenUnlessItOwnsIt) {
  TempDir dir;
  {
    OpenFile file(dir, kOlympusHeader);
    { QV_PosixFile_XMP_IO io(file.get(), 0, false); }
    char c = 0;
    EXPECT_EQ(fseeko(file.get(), 1, SEEK_SET), 0);
    EXPECT_EQ(fread(&c, 1, 1, file.get()), 1u);
    EXPECT_EQ(c, 'I');
  }
  {
    OpenFile file(dir, kOlympusHeader);
    const int fd = fileno(file.get());
    { QV_PosixFile_XMP_IO io(file.release(), 0, true); }
    EXPECT_EQ(fcntl(fd, F_GETFD), -1);  // closed with its stream
  }
}

// The file shrinks to 10 bytes after the io has measured 16. ReadAll returns the 10 bytes it got,
// zeroes the rest of the buffer and leaves the position at 10.
TEST(XmpPosixFileIo, AFileThatShrinksReportsOnlyWhatItDelivers) {
  TempDir dir;
  OpenFile file(dir, kOlympusHeader);
  setvbuf(file.get(), nullptr, _IONBF, 0);  // nothing read ahead before the file shrinks
  QV_PosixFile_XMP_IO io(file.get(), 0, false);
  ASSERT_EQ(truncate(file.path().c_str(), 10), 0);
  char buffer[16];
  std::memset(buffer, '#', sizeof buffer);
  EXPECT_EQ(io.ReadAll(buffer, 16), 10u);
  EXPECT_EQ(std::string(buffer + 8, 2), "AB");
  EXPECT_EQ(std::string(buffer + 10, 6), std::string(6, '\0'));  // no stale bytes for a read-all
  EXPECT_EQ(io.Seek(0, kXMP_SeekFromCurrent), 10);
}

class XmpPosixFileIoToolkit : public ::testing::Test {
 protected:
  // The toolkit is set up once for the suite, before any test opens a file through it.
  static void SetUpTestSuite() { ASSERT_TRUE(InitializeXmpToolkit()); }
};

// The writer's default "IIRO" header is presented as TIFF by the io's rewrite, and the handler
// reads Make and the embedded packet's Rating through it.
TEST_F(XmpPosixFileIoToolkit, TiffHandlerReadsAnOlympusRawFileThroughTheStream) {
  TempDir dir;
  xmptest::TinyTiffWriter tiff;
  tiff.Ascii(false, 271, "OLYMPUS CORPORATION");
  tiff.Ascii(false, 272, "E-M1MarkIII");
  tiff.Xmp(xmptest::XmpPacket("xmp:Rating=\"3\""));
  OpenFile file(dir, tiff.Build());

  QV_PosixFile_XMP_IO io(file.get(), 0, false);
  SXMPFiles files;
  // Passing the io object instead of a path makes the toolkit read through QV_PosixFile_XMP_IO;
  // the file is closed before the metadata is checked.
  ASSERT_TRUE(files.OpenFile(&io, kXMP_TIFFFile, kXMPFiles_OpenForRead));
  XMP_FileFormat format = 0;
  ASSERT_TRUE(files.GetFileInfo(nullptr, nullptr, &format, nullptr));
  EXPECT_EQ(format, kXMP_TIFFFile);
  SXMPMeta meta;
  ASSERT_TRUE(files.GetXMP(&meta));
  files.CloseFile();

  std::string value;
  EXPECT_TRUE(meta.GetProperty(kXMP_NS_TIFF, "Make", &value, nullptr));
  EXPECT_EQ(value, "OLYMPUS CORPORATION");
  EXPECT_TRUE(meta.GetProperty(kXMP_NS_XMP, "Rating", &value, nullptr));
  EXPECT_EQ(value, "3");
  // The file itself is untouched.
  EXPECT_EQ(xmptest::ReadFileBytes(file.path()), tiff.Build());
}

}  // namespace
