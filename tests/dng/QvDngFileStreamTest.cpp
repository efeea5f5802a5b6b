/*
 * Tests for qv_dng_file_stream, a dng_stream over a stdio FILE handle. Each test opens a file in a
 * fresh temporary folder made by SetUp and drives the stream through its buffered Put, Get and
 * Flush calls, or, through the open_file_stream subclass, straight through its medium calls. It
 * then checks the bytes on disk, the dng_error_code a failure throws, or whether the handle is
 * still open. The second constructor argument decides whether destroying the stream closes the
 * handle, so tests that read the file back end the stream's scope first.
 */
#include "dng/QvDngFileStream.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "dngkit/dng_exceptions.h"

namespace {

// The medium operations made callable, so tests reach them without the buffer in between.
class open_file_stream : public qv_dng_file_stream {
 public:
  using qv_dng_file_stream::DoGetLength;
  using qv_dng_file_stream::DoRead;
  using qv_dng_file_stream::DoWrite;
  using qv_dng_file_stream::qv_dng_file_stream;
};

class QvDngFileStreamTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the XXXXXX in place, so pattern then names the folder it created, one per
    // test.
    char pattern[] = "/tmp/qv_file_stream_XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
    path_ = dir_ + "/out.dng";
  }
  // The file has to go before the folder, since rmdir removes only an empty directory.
  void TearDown() override {
    unlink(path_.c_str());
    rmdir(dir_.c_str());
  }
  std::vector<uint8> FileBytes() const {
    std::ifstream in(path_, std::ios::binary);
    return std::vector<uint8>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  // Returns the code of the dng_exception that f throws, or dng_error_none when f returns
  // normally; other exception types are not caught.
  static dng_error_code ErrorOf(const std::function<void()>& f) {
    try {
      f();
    } catch (const dng_exception& e) {
      return e.ErrorCode();
    }
    return dng_error_none;
  }
  std::string dir_, path_;
};

TEST_F(QvDngFileStreamTest, WritesPastTheEndLeaveZerosAndTheFileIsLittleEndian) {
  FILE* file = fopen(path_.c_str(), "wb");
  ASSERT_NE(file, nullptr);
  {
    qv_dng_file_stream stream(file, true);
    EXPECT_FALSE(stream.BigEndian());
    // Image data first, behind the room kept for the header, then the header at offset 0.
    stream.SetWritePosition(5000);
    std::vector<uint8> data(40000);
    // Values run 1..251 and are never zero, so each data byte can be told apart from the unwritten
    // gap.
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8>(i % 251 + 1);
    stream.Put(data.data(), static_cast<uint32>(data.size()));
    stream.Put_uint16(0xBEEF);
    stream.SetWritePosition(0);
    stream.Put_uint16(0x4949);
    stream.Put_uint16(42);
    stream.Put_uint32(8);
    stream.Flush();
    // 5000 bytes skipped, 40000 data bytes and the 2 bytes of 0xBEEF make 45002; the header
    // written later at offset 0 does not extend the file.
    EXPECT_EQ(stream.Length(), 45002u);
    stream.SetLength(stream.Length());  // the same length changes nothing
  }
  std::vector<uint8> bytes = FileBytes();
  ASSERT_EQ(bytes.size(), 45002u);
  const uint8 header[8] = {'I', 'I', 42, 0, 8, 0, 0, 0};
  for (int i = 0; i < 8; ++i) EXPECT_EQ(bytes[i], header[i]) << i;
  // Bytes 8 to 4999 were never written and must read back as zeros.
  for (size_t i = 8; i < 5000; ++i) ASSERT_EQ(bytes[i], 0) << i;
  for (size_t i = 0; i < 40000; ++i) ASSERT_EQ(bytes[5000 + i], static_cast<uint8>(i % 251 + 1)) << i;
  // Little-endian: 0xBEEF is stored low byte first.
  EXPECT_EQ(bytes[45000], 0xEF);
  EXPECT_EQ(bytes[45001], 0xBE);
}

TEST_F(QvDngFileStreamTest, ReadsBackThroughAReadableHandle) {
  FILE* file = fopen(path_.c_str(), "w+b");
  ASSERT_NE(file, nullptr);
  qv_dng_file_stream stream(file, true);
  // 20000 values of 4 bytes make 80000 bytes, value i at offset 4 x i.
  for (uint32 i = 0; i < 20000; ++i) stream.Put_uint32(i);
  stream.Flush();
  stream.SetReadPosition(4 * 12345);
  EXPECT_EQ(stream.Get_uint32(), 12345u);
  stream.SetReadPosition(0);
  std::vector<uint32> all(20000);
  // One Get of all 80000 bytes, across the buffer's boundaries.
  stream.Get(all.data(), 80000);
  for (uint32 i = 0; i < 20000; ++i) ASSERT_EQ(all[i], i);
  // Every byte has been read, so one more byte is past the end.
  EXPECT_EQ(ErrorOf([&] { stream.Get_uint8(); }), dng_error_end_of_file);
}

TEST_F(QvDngFileStreamTest, ZeroByteWritesLeaveTheFileUnchanged) {
  FILE* file = fopen(path_.c_str(), "wb");
  ASSERT_NE(file, nullptr);
  {
    open_file_stream stream(file, true);
    stream.Put_uint32(0x01020304);
    stream.Flush();
    const uint8 unused = 0xFF;
    // A zero count at offset 2 must neither write nor extend the file.
    stream.DoWrite(&unused, 0, 2);
    stream.Put(&unused, 0);
    stream.Flush();
    // DoGetLength asks the file itself: 4 bytes from the single uint32.
    EXPECT_EQ(stream.DoGetLength(), 4u);
  }
  EXPECT_EQ(FileBytes(), (std::vector<uint8>{4, 3, 2, 1}));
}

TEST_F(QvDngFileStreamTest, ReadingThroughAWriteOnlyHandleIsAReadError) {
  FILE* file = fopen(path_.c_str(), "wb");
  ASSERT_NE(file, nullptr);
  open_file_stream stream(file, true);
  // Large enough to go to the file directly, so the read below is not served from the buffer.
  std::vector<uint8> data(50000, 7);
  stream.Put(data.data(), static_cast<uint32>(data.size()));
  stream.Flush();
  stream.SetReadPosition(0);
  EXPECT_EQ(ErrorOf([&] { stream.Get_uint32(); }), dng_error_read_file);
  uint8 byte;
  // The medium read fails too, not only the buffered Get above.
  EXPECT_EQ(ErrorOf([&] { stream.DoRead(&byte, 1, 0); }), dng_error_read_file);
}

TEST_F(QvDngFileStreamTest, WritingThroughAReadOnlyHandleIsAWriteError) {
  { std::ofstream(path_) << "abc"; }
  FILE* file = fopen(path_.c_str(), "rb");
  ASSERT_NE(file, nullptr);
  // Taken before the stream closes the handle, so the descriptor can be checked afterwards.
  const int fd = fileno(file);
  {
    qv_dng_file_stream stream(file, true);
    std::vector<uint8> big(100000, 1);
    // 100000 bytes go to the file at once, so the error comes from Put; the single byte after it
    // stays buffered until Flush reports the same error.
    EXPECT_EQ(ErrorOf([&] { stream.Put(big.data(), static_cast<uint32>(big.size())); }), dng_error_write_file);
    stream.Put_uint8(1);
    EXPECT_EQ(ErrorOf([&] { stream.Flush(); }), dng_error_write_file);
  }
  // The owned handle was closed even after the errors.
  EXPECT_EQ(fcntl(fd, F_GETFD), -1);
  std::vector<uint8> bytes = FileBytes();
  EXPECT_EQ(std::string(bytes.begin(), bytes.end()), "abc");
}

TEST_F(QvDngFileStreamTest, AHandleThatIsNotOwnedStaysOpen) {
  FILE* file = fopen(path_.c_str(), "wb");
  ASSERT_NE(file, nullptr);
  {
    qv_dng_file_stream stream(file, false);
    stream.Put_uint8('x');
    stream.Flush();
  }
  // F_GETFD succeeds only on an open descriptor.
  EXPECT_NE(fcntl(fileno(file), F_GETFD), -1);
  // The handle still works: 'y' lands after the 'x' that Flush wrote.
  EXPECT_EQ(fputc('y', file), 'y');
  EXPECT_EQ(fclose(file), 0);
  std::vector<uint8> bytes = FileBytes();
  EXPECT_EQ(std::string(bytes.begin(), bytes.end()), "xy");
}

TEST_F(QvDngFileStreamTest, UnseekableHandlesAndLengthChangesFail) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  FILE* writeEnd = fdopen(fds[1], "wb");
  ASSERT_NE(writeEnd, nullptr);
  {
    open_file_stream stream(writeEnd, true);
    // A pipe cannot be sought, so its length cannot be found.
    EXPECT_EQ(ErrorOf([&] { stream.DoGetLength(); }), dng_error_read_file);
    const uint8 byte = 1;
    EXPECT_EQ(ErrorOf([&] { stream.DoWrite(&byte, 1, 0); }), dng_error_write_file);
  }
  close(fds[0]);
  FILE* file = fopen(path_.c_str(), "wb");
  ASSERT_NE(file, nullptr);
  qv_dng_file_stream stream(file, true);
  stream.Put_uint32(1);
  // Changing the length to another size is refused with dng_error_unknown, unlike setting it to
  // the same length.
  EXPECT_EQ(ErrorOf([&] { stream.SetLength(100); }), dng_error_unknown);
}

}  // namespace
