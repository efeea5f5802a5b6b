/*
 * Checks how TIFF directories are laid out and how tag classes describe themselves. Entries are
 * sorted by code, and entries with equal codes keep the order they were added in. Values that fit
 * in four bytes sit inline in the entry, left-justified. Longer values follow the next-directory
 * offset, each padded to even length, at offsets counted from the stream's start. A directory
 * holds at most 100 entries. Bytes reads a stream's whole contents back so the output can be
 * compared byte for byte.
 */
#include <gtest/gtest.h>

#include <memory>

#include "dngkit/dng_exceptions.h"
#include "dngkit/dng_stream.h"
#include "dngkit/dng_tag.h"

namespace {

// Flushes first so Length covers buffered bytes; an empty stream gives an empty vector without
// calling Get.
std::vector<uint8> Bytes(dng_memory_stream& s) {
  s.Flush();
  std::vector<uint8> b(s.Length());
  s.SetReadPosition(0);
  if (!b.empty()) s.Get(b.data(), uint32(b.size()));
  return b;
}

TEST(TiffDirectory, LayoutAndEncodingByteTable) {
  // Added out of order; written sorted, inline values left-justified, long values after the next-IFD
  // offset, padded to even length.
  const uint8 version[4] = {1, 5, 0, 0};
  // Four bytes fit the entry's value field, so this value stays inline.
  tag_uint8_ptr dngVersion(50706, version, 4);
  tag_string model(50708, "E-M1", true);          // 5 bytes: out of line, padded to 6
  tag_uint16 orientation(274, 1);
  const dng_urational scale[2] = {{1, 1}, {3, 2}};
  tag_urational_ptr defaultScale(50718, scale, 2);  // 16 bytes out of line
  tag_string utf8(50709, "Caf\xC3\xA9");             // not ASCII: BYTE, 6 bytes

  dng_tiff_directory dir;
  dir.Add(&model);
  dir.Add(&defaultScale);
  dir.Add(&dngVersion);
  dir.Add(&utf8);
  dir.Add(&orientation);
  ASSERT_EQ(dir.EntryCount(), 5u);
  // 2 + 60 + 4 = 66 directory bytes plus 6 + 6 + 16 = 28 out-of-line bytes, 94 in all.
  EXPECT_EQ(dir.Size(), 2u + 12 * 5 + 4 + 6 + 6 + 16);

  dng_memory_stream s(gDefaultDNGMemoryAllocator);
  s.SetLittleEndian();
  s.PutZeros(8);  // a header before the directory: offsets count from the stream's start
  dir.Put(s);
  const auto b = Bytes(s);
  // The 8 header bytes plus the 94 of the directory.
  ASSERT_EQ(b.size(), 8u + dir.Size());
  // Out-of-line values start at 8 + 66 = 74 and each follows the previous one's padded length: 74
  // + 6 = 80, then 80 + 6 = 86.
  const std::vector<uint8> expected = {
      0, 0, 0, 0, 0, 0, 0, 0,                                  // header placeholder
      5, 0,                                                    // entries
      0x12, 0x01, 3, 0, 1, 0, 0, 0, 1, 0, 0, 0,                // 274 SHORT 1 = 1
      0x12, 0xC6, 1, 0, 4, 0, 0, 0, 1, 5, 0, 0,                // 50706 BYTE 4 inline
      0x14, 0xC6, 2, 0, 5, 0, 0, 0, 74, 0, 0, 0,               // 50708 ASCII 5 at 74
      0x15, 0xC6, 1, 0, 6, 0, 0, 0, 80, 0, 0, 0,               // 50709 BYTE 6 at 80
      0x1E, 0xC6, 5, 0, 2, 0, 0, 0, 86, 0, 0, 0,               // 50718 RATIONAL 2 at 86
      0, 0, 0, 0,                                              // next IFD
      'E', '-', 'M', '1', 0, 0,                                // padded to even length
      'C', 'a', 'f', 0xC3, 0xA9, 0,                            // UTF-8 with its zero
      1, 0, 0, 0, 1, 0, 0, 0, 3, 0, 0, 0, 2, 0, 0, 0};         // 1/1, 3/2
  EXPECT_EQ(b, expected);
}

// Code 254 is added at positions 1 and 4; after sorting, code 1 is at index 0, and the two 254
// tags sit at indices 1 and 2 in the order they were added.
TEST(TiffDirectory, SortsByCodeKeepingOrderOfEqualCodes) {
  std::vector<std::unique_ptr<tag_uint32>> tags;
  const uint16 codes[] = {700, 254, 50706, 330, 254, 1, 65535};
  dng_tiff_directory dir;
  for (uint16 c : codes) {
    // Each tag's value is its position of insertion, so entries with equal codes stay
    // distinguishable.
    tags.push_back(std::make_unique<tag_uint32>(c, uint32(tags.size())));
    dir.Add(tags.back().get());
  }
  for (uint32 i = 1; i < dir.EntryCount(); ++i) EXPECT_LE(dir.Entry(i - 1)->Code(), dir.Entry(i)->Code());
  EXPECT_EQ(dir.Entry(1), tags[1].get());
  EXPECT_EQ(dir.Entry(2), tags[4].get());
}

TEST(TiffDirectory, HundredTagsAtMost) {
  std::vector<std::unique_ptr<tag_uint16>> tags;
  dng_tiff_directory dir;
  for (uint16 i = 0; i < 100; ++i) {
    // Codes 1000 down to 901, added in descending order, fill the directory to its limit.
    tags.push_back(std::make_unique<tag_uint16>(uint16(1000 - i), i));
    dir.Add(tags.back().get());
  }
  tag_uint16 extra(5, 5);
  try {
    dir.Add(&extra);
    FAIL() << "a 101st tag was accepted";
  } catch (const dng_exception& e) {
    EXPECT_EQ(e.ErrorCode(), dng_error_unknown);
  }
  // The refused Add leaves the directory unchanged.
  EXPECT_EQ(dir.EntryCount(), 100u);
}

// In big-endian order every field is written most significant byte first. The SHORT value fills
// the first two bytes of its four-byte field, and the SetChained value replaces the zero
// next-directory offset.
TEST(TiffDirectory, BigEndianStreamAndChainedOffset) {
  tag_uint16 a(256, 0x1234);
  tag_uint32 b(257, 0x01020304);
  dng_tiff_directory dir;
  dir.Add(&b);
  dir.Add(&a);
  dir.SetChained(0xA0B0C0D0);
  dng_memory_stream s(gDefaultDNGMemoryAllocator);
  s.SetBigEndian();
  dir.Put(s);
  const std::vector<uint8> expected = {0, 2, 1, 0, 0, 3, 0, 0, 0, 1, 0x12, 0x34, 0, 0,
                                       1, 1, 0, 4, 0, 0, 0, 1, 1, 2, 3, 4, 0xA0, 0xB0, 0xC0, 0xD0};
  EXPECT_EQ(Bytes(s), expected);
}

// ASCII counts include the terminating zero: 7 letters give 8, and the empty string gives 1.
TEST(TiffTags, TypesAndSizes) {
  struct Row {
    std::unique_ptr<tiff_tag> tag;
    uint16 type;
    uint32 count, size;
  };
  const dng_srational sr[2] = {{-1, 3}, {2, 5}};
  const real64 d[2] = {1.5, -2};
  const real32 f[3] = {1, 2, 3};
  dng_matrix m(3, 3);
  std::vector<Row> rows;
  rows.push_back({std::make_unique<tag_string>(271, "OLYMPUS"), ttAscii, 8, 8});
  // With the third argument true, these 5 non-ASCII bytes still give type ASCII with count 6;
  // without it, as LayoutAndEncodingByteTable shows, such text is BYTE.
  rows.push_back({std::make_unique<tag_string>(271, "\xC3\xA9t\xC3\xA9", true), ttAscii, 6, 6});
  rows.push_back({std::make_unique<tag_string>(271, ""), ttAscii, 1, 1});
  // Each rational takes 8 bytes, so 2 give 16; the 3×3 matrix gives 9 SRATIONALs of 72 bytes.
  rows.push_back({std::make_unique<tag_srational_ptr>(50721, sr, 2), ttSRational, 2, 16});
  rows.push_back({std::make_unique<tag_real64_ptr>(51041, d, 2), ttDouble, 2, 16});
  rows.push_back({std::make_unique<tag_real32_ptr>(50938, f, 3), ttFloat, 3, 12});
  rows.push_back({std::make_unique<tag_matrix>(50721, m), ttSRational, 9, 72});
  // Raw data carries no terminator: 3 bytes, count 3.
  rows.push_back({std::make_unique<tag_data_ptr>(50740, "abc", 3), ttUndefined, 3, 3});
  for (const Row& r : rows) {
    EXPECT_EQ(r.tag->Type(), r.type) << r.tag->Code();
    EXPECT_EQ(r.tag->Count(), r.count) << r.tag->Code();
    EXPECT_EQ(r.tag->Size(), r.size) << r.tag->Code();
  }
}

// Each element is written as an SRATIONAL over 10000: 0.12346 gives 1234.6, rounded to 1235, and
// -1.5 gives -15000.
TEST(TiffTags, MatrixRoundsToTenThousandths) {
  dng_matrix m(1, 2);
  m[0][0] = 0.12346;
  m[0][1] = -1.5;
  tag_matrix t(50721, m);
  dng_memory_stream s(gDefaultDNGMemoryAllocator);
  s.SetLittleEndian();
  t.Put(s);
  const auto b = Bytes(s);
  ASSERT_EQ(b.size(), 16u);
  // Assembles a little-endian 32-bit value from the four bytes starting at offset k.
  auto i32 = [&](int k) { return int32(uint32(b[k]) | uint32(b[k + 1]) << 8 | uint32(b[k + 2]) << 16 | uint32(b[k + 3]) << 24); };
  EXPECT_EQ(i32(0), 1235);
  EXPECT_EQ(i32(4), 10000);
  EXPECT_EQ(i32(8), -15000);
  EXPECT_EQ(i32(12), 10000);
}

}  // namespace
