/*
 * Checks the buffered byte stream end to end. It covers values of each width and type written in
 * either byte order and read back, and positions and length after seeking past the end. It also
 * covers when small writes are gathered and large ones go straight to the medium, reading data
 * back before a flush, copying between streams, and converting tag values by TIFF type.
 * counting_stream passes every medium call through to the memory stream and counts it, so tests
 * can see exactly when bytes reach or leave the medium.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <vector>

#include "dngkit/dng_exceptions.h"
#include "dngkit/dng_stream.h"
#include "dngkit/dng_tag_types.h"

namespace {

// A memory stream that counts the medium operations, so tests see what reaches the medium and when.
class counting_stream : public dng_memory_stream {
 public:
  // The gathering test relies on this setup keeping 4000 bytes in the buffer, while a 100000-byte
  // Put goes to the medium in one write.
  counting_stream() : dng_memory_stream(gDefaultDNGMemoryAllocator, nullptr, 16384) {}
  // Counts DoWrite calls, the only point where bytes reach the medium; it is public so tests read
  // it directly.
  int writes = 0;
  int reads = 0;

 protected:
  // Counts the call and then defers to the memory stream, so the data still lands in memory and
  // later reads see it.
  void DoWrite(const void* data, uint32 count, uint64 offset) override {
    ++writes;
    dng_memory_stream::DoWrite(data, count, offset);
  }
  void DoRead(void* data, uint32 count, uint64 offset) override {
    ++reads;
    dng_memory_stream::DoRead(data, count, offset);
  }
};

// Writes one value of each width, 1 + 2 + 4 + 8 = 15 bytes, compares the raw bytes for each order,
// then reads them back.
TEST(DngStream, ByteOrdersOfEveryWidth) {
  struct Case {
    bool bigEndian;
    std::vector<uint8> expected;
  };
  // Little-endian lists each value's least significant byte first; big-endian lists its most
  // significant byte first.
  const Case cases[] = {
      {false, {0x01, 0x34, 0x12, 0x78, 0x56, 0x34, 0x12, 0xEF, 0xCD, 0xAB, 0x89, 0x67, 0x45, 0x23, 0x01}},
      {true, {0x01, 0x12, 0x34, 0x12, 0x34, 0x56, 0x78, 0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF}},
  };
  for (const Case& c : cases) {
    dng_memory_stream s(gDefaultDNGMemoryAllocator);
    s.SetBigEndian(c.bigEndian);
    EXPECT_EQ(s.BigEndian(), c.bigEndian);
    s.Put_uint8(0x01);
    s.Put_uint16(0x1234);
    s.Put_uint32(0x12345678);
    s.Put_uint64(0x0123456789ABCDEFull);
    // Flush moves the buffered bytes to the medium before the block is taken from it.
    s.Flush();
    std::unique_ptr<dng_memory_block> block(s.AsMemoryBlock(gDefaultDNGMemoryAllocator));
    ASSERT_EQ(block->LogicalSize(), c.expected.size());
    EXPECT_EQ(std::memcmp(block->Buffer(), c.expected.data(), c.expected.size()), 0);
    s.SetReadPosition(0);
    EXPECT_EQ(s.Get_uint8(), 0x01);
    EXPECT_EQ(s.Get_uint16(), 0x1234);
    EXPECT_EQ(s.Get_uint32(), 0x12345678u);
    EXPECT_EQ(s.Get_uint64(), 0x0123456789ABCDEFull);
  }
}

// The values take 4 + 8 + 8 + 8 + 2 = 30 bytes, which the final Position check confirms: each
// rational is two 32-bit parts.
TEST(DngStream, RealsRationalsAndSignedValuesRoundTrip) {
  for (bool big : {false, true}) {
    dng_memory_stream s(gDefaultDNGMemoryAllocator);
    s.SetBigEndian(big);
    s.Put_real32(-1.5f);
    s.Put_real64(3.25e-7);
    s.Put_urational(dng_urational(7, 9));
    s.Put_srational(dng_srational(-7, 9));
    s.Put_int16(-2);
    // No Flush before reading back: the buffered bytes are served directly, as
    // ReadBackThroughTheBufferBeforeAFlush shows.
    s.SetReadPosition(0);
    EXPECT_EQ(s.Get_real32(), -1.5f);
    EXPECT_EQ(s.Get_real64(), 3.25e-7);
    EXPECT_EQ(s.Get_urational(), dng_urational(7, 9));
    EXPECT_EQ(s.Get_srational(), dng_srational(-7, 9));
    EXPECT_EQ(s.Get_int16(), -2);
    EXPECT_EQ(s.Position(), 30u);
  }
}

TEST(DngStream, PositionsLengthAndGapsAfterSeekingPastTheEnd) {
  dng_memory_stream s(gDefaultDNGMemoryAllocator);
  // The write position lies beyond the end, so the 4 bytes land at offsets 100..103 and Length
  // becomes 104.
  s.SetWritePosition(100);
  s.Put_uint32(0xAABBCCDD);
  EXPECT_EQ(s.Length(), 104u);
  EXPECT_EQ(s.Position(), 104u);
  // Header written last at offset 0, as the DNG writer does.
  s.SetWritePosition(0);
  s.Put_uint16(0x4949);
  s.Flush();
  // Rewriting the start does not shorten the stream; Length stays at the highest end ever written.
  EXPECT_EQ(s.Length(), 104u);
  s.SetReadPosition(2);
  // Offsets 0 and 1 hold the header, so the never-written gap of zeros runs from 2 to 99.
  for (int i = 2; i < 100; ++i) ASSERT_EQ(s.Get_uint8(), 0) << i;
  EXPECT_EQ(s.Get_uint32(), 0xAABBCCDDu);
  // Reading past the end is an end-of-file error.
  try {
    s.Get_uint8();
    ADD_FAILURE();
  } catch (const dng_exception& e) {
    EXPECT_EQ(e.ErrorCode(), dng_error_end_of_file);
  }
  s.SetReadPosition(0);
  // At an aligned position PadAlign4 moves nothing; after Skip(3) it advances to the next multiple
  // of 4, from 3 to 4.
  s.PadAlign4();
  EXPECT_EQ(s.Position(), 0u);
  s.Skip(3);
  s.PadAlign4();
  EXPECT_EQ(s.Position(), 4u);
}

TEST(DngStream, SmallWritesAreGatheredAndLargeOnesGoStraightThrough) {
  counting_stream s;
  for (int i = 0; i < 1000; ++i) s.Put_uint32(static_cast<uint32>(i));
  EXPECT_EQ(s.writes, 0);  // 4000 bytes stay in the buffer
  s.Flush();
  // The whole 4000-byte buffer goes to the medium in a single write.
  EXPECT_EQ(s.writes, 1);
  std::vector<uint8> big(100000, 0x5A);
  s.Put(big.data(), static_cast<uint32>(big.size()));
  EXPECT_EQ(s.writes, 2);
  s.Put(big.data(), 0);  // a zero-byte write changes nothing
  EXPECT_EQ(s.writes, 2);
  // 4000 bytes of integers plus the 100000-byte block.
  EXPECT_EQ(s.Length(), 104000u);
  // 3996 is where the last integer (i = 999) starts; the byte after it is the first of the large
  // block.
  s.SetReadPosition(3996);
  EXPECT_EQ(s.Get_uint32(), 999u);
  EXPECT_EQ(s.Get_uint8(), 0x5A);
  // Reads within the buffered block do not reach the medium again.
  int readsBefore = s.reads;
  for (int i = 0; i < 100; ++i) s.Get_uint8();
  EXPECT_EQ(s.reads, readsBefore);
}

// Written data is readable before any Flush, and a one-byte write inside it changes only that
// byte.
TEST(DngStream, ReadBackThroughTheBufferBeforeAFlush) {
  dng_memory_stream s(gDefaultDNGMemoryAllocator);
  s.Put_uint32(0x01020304);
  s.SetReadPosition(0);
  EXPECT_EQ(s.Get_uint32(), 0x01020304u);
  // Overwriting the middle of written data.
  s.SetWritePosition(1);
  s.Put_uint8(0xFF);
  s.SetReadPosition(0);
  // The expected value implies the default order is little-endian: bytes 04 03 02 01 become 04 FF
  // 02 01, which reads back as 0x0102FF04.
  EXPECT_EQ(s.Get_uint32(), 0x0102FF04u);
}

// CopyToStream starts at the source's read position: destination byte 149999 is source byte 10 +
// 149999 = 150009.
TEST(DngStream, CopyToStreamAndSetLength) {
  dng_memory_stream src(gDefaultDNGMemoryAllocator);
  std::vector<uint8> data(200000);
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8>(i * 7);
  src.Put(data.data(), static_cast<uint32>(data.size()));
  src.SetReadPosition(10);
  dng_memory_stream dst(gDefaultDNGMemoryAllocator);
  src.CopyToStream(dst, 150000);
  EXPECT_EQ(dst.Length(), 150000u);
  dst.SetReadPosition(149999);
  EXPECT_EQ(dst.Get_uint8(), data[150009]);
  dst.SetLength(10);
  EXPECT_EQ(dst.Length(), 10u);
}

}  // namespace

namespace {

// Writes one value per TIFF type in big-endian order and reads each back through a TagValue_
// conversion.
TEST(DngStream, TagValuesOfEveryTypeConvert) {
  dng_memory_stream s(gDefaultDNGMemoryAllocator);
  s.SetBigEndian(true);
  s.Put_uint8(200);                          // ttByte
  s.Put_uint16(60000);                       // ttShort
  s.Put_uint32(4000000000u);                 // ttLong
  s.Put_int8(-5);                            // ttSByte
  s.Put_int16(-300);                         // ttSShort
  s.Put_urational(dng_urational(3, 4));      // ttRational
  s.Put_srational(dng_srational(-1, 8));     // ttSRational
  s.Put_real32(2.5f);                        // ttFloat
  s.Put_real64(-0.125);                      // ttDouble
  s.Put_urational(dng_urational(5, 0));      // ttRational with a zero denominator
  s.SetReadPosition(0);
  EXPECT_EQ(s.TagValue_uint32(ttByte), 200u);
  EXPECT_EQ(s.TagValue_real64(ttShort), 60000.0);
  // 4000000000 exceeds the int32 maximum, so the conversion clamps instead of wrapping.
  EXPECT_EQ(s.TagValue_int32(ttLong), 0x7FFFFFFF);  // saturated
  EXPECT_EQ(s.TagValue_int32(ttSByte), -5);
  EXPECT_EQ(s.TagValue_srational(ttSShort), dng_srational(-300, 1));
  EXPECT_EQ(s.TagValue_real64(ttRational), 0.75);
  EXPECT_EQ(s.TagValue_srational(ttSRational), dng_srational(-1, 8));
  EXPECT_EQ(s.TagValue_real64(ttFloat), 2.5);
  EXPECT_EQ(s.TagValue_real64(ttDouble), -0.125);
  // The 5/0 rational converts to 0.0 rather than dividing by zero.
  EXPECT_EQ(s.TagValue_real64(ttRational), 0.0);
  // 1+2+4+1+2+8+8+4+8+8 = 46 bytes consumed.
  EXPECT_EQ(s.Position(), 46u);
  s.SetReadPosition(0);
  try {
    // Type 99 is rejected with a bad-format error.
    s.TagValue_real64(99);
    ADD_FAILURE();
  } catch (const dng_exception& e) {
    EXPECT_EQ(e.ErrorCode(), dng_error_bad_format);
  }
}

}  // namespace
