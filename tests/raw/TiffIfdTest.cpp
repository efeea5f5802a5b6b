// The TIFF directory reader: model table, text tags, directory limits, classification of the raw
// directory and the EXIF tags.
#include "raw/TiffIfd.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <vector>

#include "raw/RawImageContext.h"
#include "RawReaderTestSupport.h"

namespace {

// Each row checks which table row FindCameraModel picks for a model string. Matching ignores case,
// as "e-m1markiii" finding "E-M1MarkIII" shows. The expectations also show that the first row
// whose prefix matches wins, so a longer prefix has to come before a shorter one it starts with,
// as "E-PL10" before "E-PL1".
TEST(CameraModelTable, PrefixesInTableOrder) {
  struct Case {
    const char* model;
    const char* prefix;       // null: not supported
    const char* displayName;  // null: no change
  };
  const Case cases[] = {
      {"E-M10MarkIIIS", "E-M10MarkIII", "E-M10 Mark III"},
      {"E-M10 Mark III", "E-M10", nullptr},  // the camera writes blanks: the plain row
      {"E-M10MarkIV", "E-M10MarkIV", "E-M10 Mark IV"},
      {"E-M1", "E-M1", nullptr},
      {"E-M1X", "E-M1X", "E-M1X"},
      {"e-m1markiii", "E-M1MarkIII", "E-M1 Mark III"},
      {"E-M1MarkII", "E-M1MarkII", "E-M1 Mark II"},
      {"E-PL10", "E-PL10", nullptr},  // not "E-PL1": table order
      {"E-PL1s", "E-PL1", nullptr},
      {"STYLUS1,1s", "STYLUS1,1s", "STYLUS 1s"},
      {"STYLUS1", "STYLUS1", "STYLUS 1"},
      {"AIR-A01", "AIR-A01", "AIR A01"},
      {"TG-6", "TG-6", nullptr},
      {"XZ-10", "XZ-10", nullptr},
      {"E-M2", nullptr, nullptr},
      {"TG-3", nullptr, nullptr},
      {"", nullptr, nullptr},
  };
  // A null prefix means no row may match, the empty model included; otherwise the row's
  // displayName is compared, and a null one means the row renames nothing.
  for (const Case& c : cases) {
    const CameraModelEntry* entry = FindCameraModel(c.model);
    if (c.prefix == nullptr) {
      EXPECT_EQ(entry, nullptr) << c.model;
      continue;
    }
    ASSERT_NE(entry, nullptr) << c.model;
    EXPECT_STREQ(entry->prefix, c.prefix) << c.model;
    if (c.displayName == nullptr) {
      EXPECT_EQ(entry->displayName, nullptr) << c.model;
    } else {
      EXPECT_STREQ(entry->displayName, c.displayName) << c.model;
    }
  }
  // The make must carry the whole word in any case, so "OLYMPU" is too short, and a null make
  // answers false.
  EXPECT_TRUE(IsOlympusMake("OLYMPUS IMAGING CORP."));
  EXPECT_TRUE(IsOlympusMake("olympus"));
  EXPECT_FALSE(IsOlympusMake("OLYMPU"));
  EXPECT_FALSE(IsOlympusMake(nullptr));
}

// Reads the first directory of a built file directly, with the file open as the reader has it.
class TiffIfdReader : public testing::Test {
 protected:
  // Every built file starts with the little-endian "IIRO" header and a first-directory offset of
  // 8, so the directory written next is expected at offset 8, where ReadFirst starts reading.
  TiffIfdReader() : mTiff(false) {
    mTiff.Append("IIRO", 4);
    mTiff.Append32(8);
  }
  // Writes the built bytes plus an optional tail to a scratch file and opens it as the reader's
  // handle. It then reads the directory at offset 8 and returns ReadTiffIfd's next-directory
  // offset, which is 0 when the directory is refused.
  uint32_t ReadFirst(RawImageContext* context, const std::vector<uint8_t>& tail = {}) {
    std::vector<uint8_t> bytes = mTiff.bytes();
    bytes.insert(bytes.end(), tail.begin(), tail.end());
    const std::string path = mFolder.File("ifd.orf");
    EXPECT_TRUE(WriteBytes(path, bytes));
    FILE* file = std::fopen(path.c_str(), "rb");
    context->mRawFileHandle = file;
    // ReadTiffIfd is called at the directory, past the header, so the byte order ("MM" 0x4D4D or
    // "II" 0x4949) has to be set in the context by hand to match the builder.
    context->mByteOrder = mTiff.bigEndian() ? 0x4D4D : 0x4949;
    const uint32_t next = ReadTiffIfd(8, context);
    // The handle is cleared right after closing, so the context never keeps a closed FILE*.
    std::fclose(file);
    context->mRawFileHandle = nullptr;
    return next;
  }
  // A camera raw directory of width x height with a strip of `bytes` bytes at offset 4096.
  std::vector<TiffBuilder::Entry> RawEntries(uint32_t width, uint32_t height, uint32_t bytes,
                                             const std::string& model = "E-M1MarkII      ") {
    // Tag 0x0102 claims 16 bits, yet the classified result reports 12, and Make and Model carry
    // trailing blanks that the reader trims. Index 3 is the photometric entry, which the CFA test
    // replaces, so keep the order.
    return {mTiff.Long(0x0100, {width}),        mTiff.Long(0x0101, {height}), mTiff.Short(0x0102, {16}),
            mTiff.Short(0x0106, {1}),           mTiff.Ascii(0x010F, "OLYMPUS CORPORATION    "),
            mTiff.Ascii(0x0110, model),         mTiff.Long(0x0111, {4096}),   mTiff.Short(0x0115, {1}),
            mTiff.Long(0x0117, {bytes})};
  }
  TiffBuilder mTiff;
  ScratchFolder mFolder;
};

// The layout follows from the strip size against width x height x 1.5. For 100 x 10 = 1000 pixels
// that is 1500 bytes, so 1499 gives 34716, exactly 1500 gives 34717 and anything above gives
// 34718. In every case the depth is 12 bits with white level 0x0FFF, and the model is trimmed and
// renamed from the table.
TEST_F(TiffIfdReader, LayoutFollowsTheStripSize) {
  struct Case {
    uint32_t width, height, bytes;
    uint16_t layout;
    bool highRes;
  };
  for (Case c : {Case{100, 10, 1499, 34716, false}, Case{100, 10, 1500, 34717, false},
                 Case{100, 10, 1501, 34718, false}, Case{100, 10, 1600, 34718, false},
                 Case{8000, 2, 24000, 34717, false}, Case{8001, 2, 24003, 34717, true}}) {
    ScopedContext context;
    TiffIfdReader::SetUp();
    // The builder is rebuilt for each case so no directory from an earlier case precedes this one.
    mTiff = TiffBuilder(false);
    mTiff.Append("IIRO", 4);
    mTiff.Append32(8);
    mTiff.WriteIfd(RawEntries(c.width, c.height, c.bytes), 0x1234);
    // 0x1234 is written as the directory's next-directory link, and ReadTiffIfd hands it back
    // unchanged.
    EXPECT_EQ(ReadFirst(context.get()), 0x1234u);
    EXPECT_EQ(context->mRawFormat, c.layout) << c.width << "x" << c.height << " " << c.bytes;
    EXPECT_EQ(context->mIsHighResShot, c.highRes) << c.width;
    EXPECT_EQ(context->mRawDataOffset, 4096);
    EXPECT_EQ(context->mRawDataLength, c.bytes);
    EXPECT_EQ(context->mRawBitsPerSample, 12);
    EXPECT_EQ(context->mWhiteLevels[0], 0x0FFF);
    EXPECT_STREQ(context->mCameraModel, "E-M1MarkII");
    EXPECT_STREQ(context->mModelDisplayName, "E-M1 Mark II");
    EXPECT_EQ(context->mIfdCount, 1);
  }
}

// 512 entries are read, while 513 are refused as a whole: no next offset is returned and the width
// stays 0.
TEST_F(TiffIfdReader, EntryCountLimit) {
  for (int count : {512, 513}) {
    mTiff = TiffBuilder(false);
    mTiff.Append("IIRO", 4);
    mTiff.Append32(8);
    std::vector<TiffBuilder::Entry> entries = RawEntries(100, 10, 1500);
    while (static_cast<int>(entries.size()) < count) entries.push_back(mTiff.Short(0x9999, {0}));
    mTiff.WriteIfd(entries, 0x40);
    ScopedContext context;
    EXPECT_EQ(ReadFirst(context.get()), count == 512 ? 0x40u : 0u);
    EXPECT_EQ(context->mRawWidth, count == 512 ? 100u : 0u);
    EXPECT_EQ(context->mIfdCount, 1);  // a refused directory keeps its record
  }
}

// Each model tag (0x0110) is stored with its count equal to the stored bytes, terminator included.
// Trailing blanks before the terminator are trimmed down to, but never past, the first character.
TEST_F(TiffIfdReader, TextTags) {
  struct Case {
    std::vector<uint8_t> bytes;  // as stored, the count is their number
    const char* expected;
  };
  const Case cases[] = {
      {{'E', '-', 'M', '5', ' ', ' ', 0}, "E-M5"},
      {{'A', ' ', ' ', 0}, "A"},                       // short text from the value field
      {{' ', ' ', ' ', 0}, " "},                       // index 0 stays
      {{'A', 'B', '\n', 'C', 'D', ' ', 0}, "AB\n"},    // stops after a line feed
      {{'A', 'B', ' ', 'C', 'D', 'E', 'F'}, "AB CDEF"},  // no terminator stored: nothing trimmed
  };
  for (const Case& c : cases) {
    mTiff = TiffBuilder(false);
    mTiff.Append("IIRO", 4);
    mTiff.Append32(8);
    // The entry is written by hand so the stored count is exact; text of four bytes or fewer sits
    // in the entry's value field rather than at an offset.
    mTiff.WriteIfd({{0x0110, 2, static_cast<uint32_t>(c.bytes.size()), c.bytes}});
    ScopedContext context;
    ReadFirst(context.get());
    EXPECT_STREQ(context->mCameraModel, c.expected);
  }
  // 100 characters: 63 are kept.
  mTiff = TiffBuilder(false);
  mTiff.Append("IIRO", 4);
  mTiff.Append32(8);
  mTiff.WriteIfd({mTiff.Ascii(0x010F, std::string(100, 'x'))});
  ScopedContext context;
  ReadFirst(context.get());
  // The make is cut to 63 characters and still terminated, which strlen depends on.
  EXPECT_EQ(std::strlen(context->mCameraMake), 63u);
}

// The EXIF directory is reached through IFD0's 0x8769 pointer. Only the first ISO value counts,
// whether SHORT or LONG. The crop factor is the 35 mm focal length over the focal length (24 / 12
// = 2.0) and stays 1.0 without the 35 mm tag or with a zero denominator. A date of count 21 is
// dropped, and a CFA pattern counts only with a 2 x 2 repeat.
TEST_F(TiffIfdReader, ExifTags) {
  struct Case {
    const char* what;
    std::vector<TiffBuilder::Entry> exif;
    uint32_t iso;
    float cropFactor;
    const char* date;
    uint32_t cfa;
  };
  TiffBuilder& t = mTiff;
  const std::vector<uint8_t> grbg = {2, 0, 2, 0, 1, 0, 2, 1};  // repeat 2 x 2 (little-endian), G R / B G
  std::vector<uint8_t> date21(21, '1');
  date21[20] = 0;
  const Case cases[] = {
      {"ISO as SHORT, focal lengths", {t.Short(0x8827, {1600}), t.Rational(0x920A, 12, 1), t.Short(0xA405, {24})},
       1600, 2.0f, "", 0},
      {"ISO as LONG, several values", {t.Long(0x8827, {51200, 3})}, 51200, 1.0f, "", 0},
      {"ISO as SHORT, three values", {t.Short(0x8827, {400, 1, 2})}, 400, 1.0f, "", 0},
      {"no 35 mm focal length", {t.Rational(0x920A, 25, 1)}, 100, 1.0f, "", 0},
      {"focal length with denominator 0", {t.Rational(0x920A, 25, 0), t.Short(0xA405, {50})}, 100, 1.0f, "", 0},
      {"date", {t.Ascii(0x9003, "2019:12:31 23:59:58")}, 100, 1.0f, "2019:12:31 23:59:58", 0},
      {"date with count 21", {{0x9003, 2, 21, date21}}, 100, 1.0f, "", 0},
      {"CFA pattern", {t.Undefined(0xA302, grbg)}, 100, 1.0f, "", 0x61616161},
      {"CFA pattern of another repeat", {t.Undefined(0xA302, {0, 3, 0, 2, 1, 0, 2, 1})}, 100, 1.0f, "", 0},
  };
  for (const Case& c : cases) {
    mTiff = TiffBuilder(false);
    mTiff.Append("IIRO", 4);
    mTiff.Append32(8);
    const uint32_t ifd = mTiff.WriteIfd({mTiff.Long(0x8769, {0})});
    // The pointer is written as 0 and patched once the EXIF directory's offset is known;
    // EntryOffset + 8 is the entry's value field, after tag, type and count.
    mTiff.Patch32(mTiff.EntryOffset(ifd, 0x8769) + 8, mTiff.WriteIfd(c.exif));
    ScopedContext context;
    // Starting at 100 makes an absent or refused ISO show up as 100 in the expectations.
    context->mIsoSpeed = 100;
    ReadFirst(context.get());
    EXPECT_EQ(context->mIsoSpeed, c.iso) << c.what;
    EXPECT_FLOAT_EQ(context->mCropFactor, c.cropFactor) << c.what;
    EXPECT_STREQ(context->mDateTimeOriginal, c.date) << c.what;
    EXPECT_EQ(context->mCfaPattern, c.cfa) << c.what;
  }
}

// 0x828E as BYTE with four colour indices and 0xC5E0 as LONG codes 1 to 4 each give a packed
// pattern. An all-zero pattern and code 5 give 0.
TEST_F(TiffIfdReader, CfaTagsOfTheMainDirectory) {
  struct Case {
    TiffBuilder::Entry entry;
    uint32_t code;
  };
  TiffBuilder& t = mTiff;
  const Case cases[] = {
      {t.Byte(0x828E, {0, 1, 1, 2}), 0x94949494}, {t.Byte(0x828E, {1, 0, 2, 1}), 0x61616161},
      {t.Byte(0x828E, {2, 1, 1, 0}), 0x16161616}, {t.Byte(0x828E, {1, 2, 0, 1}), 0x49494949},
      {t.Byte(0x828E, {0, 0, 0, 0}), 0},          {t.Short(0x828E, {0, 1, 1, 2}), 0x11111111},
      {t.Long(0xC5E0, {1}), 0x94949494},          {t.Long(0xC5E0, {2}), 0x16161616},
      {t.Long(0xC5E0, {3}), 0x49494949},          {t.Long(0xC5E0, {4}), 0x61616161},
      {t.Long(0xC5E0, {5}), 0},
  };
  for (const Case& c : cases) {
    mTiff = TiffBuilder(false);
    mTiff.Append("IIRO", 4);
    mTiff.Append32(8);
    mTiff.WriteIfd({c.entry});
    ScopedContext context;
    context->mCfaPattern = 0x11111111;  // a wrongly typed tag leaves what was there
    ReadFirst(context.get());
    EXPECT_EQ(context->mCfaPattern, c.code) << std::hex << c.entry.tag << " " << c.entry.type;
  }
}

TEST_F(TiffIfdReader, SubDirectoriesAreReadBeforeTheirParentIsClassified) {
  // IFD0 raw 100 x 10 with a SubIFD raw 200 x 20: the SubIFD is read while IFD0's entries are, and IFD0,
  // classified at its end, decides.
  const uint32_t ifd0 = mTiff.WriteIfd([&] {
    auto e = RawEntries(100, 10, 1500);
    e.push_back(mTiff.Long(0x014A, {0}));
    return e;
  }());
  const uint32_t sub = mTiff.WriteIfd(RawEntries(200, 20, 5000, "E-M5MarkII"));
  // The 0x014A value can only be patched once the sub-directory has been written and its offset is
  // known.
  mTiff.Patch32(mTiff.EntryOffset(ifd0, 0x014A) + 8, sub);
  ScopedContext context;
  ReadFirst(context.get());
  EXPECT_EQ(context->mIfdCount, 2);
  EXPECT_EQ(context->mRawWidth, 100u);
  EXPECT_EQ(context->mRawFormat, 34717);
  // The sub-directory keeps its own record at index 1 with its width and strip count, though
  // IFD0's classification sets the image's size and layout.
  ASSERT_NE(context->mIfdRecords[1], nullptr);
  EXPECT_EQ(context->mIfdRecords[1]->mImageWidth, 200u);
  EXPECT_EQ(context->mIfdRecords[1]->mStripCount, 1u);
}

// With photometric 32803 in place of 1, the layout comes from the compression tag rather than the
// strip size, and no display name is set.
TEST_F(TiffIfdReader, PhotometricCfaTakesTheLayoutFromCompression) {
  auto entries = RawEntries(64, 8, 768);
  // Index 3 of RawEntries is the photometric entry.
  entries[3] = mTiff.Short(0x0106, {32803});
  entries.push_back(mTiff.Short(0x0103, {34717}));
  mTiff.WriteIfd(entries);
  ScopedContext context;
  ReadFirst(context.get());
  EXPECT_EQ(context->mRawFormat, 34717);
  EXPECT_EQ(context->mRawBitsPerSample, 16);  // the directory's own depth
  EXPECT_EQ(context->mModelDisplayName[0], '\0');
}

// The maker note is copied only when its whole count lies inside the file. A count of 8 copies the
// bytes and records offset and length, while a count of 4000, past the file's end, leaves offset,
// length and data empty. Its byte order is recorded as 0x4949 either way, and the file's own byte
// order is left as it was.
TEST_F(TiffIfdReader, MakerNoteCopy) {
  const std::vector<uint8_t> note = {'N', 'O', 'T', 'A', 'N', 'O', 'T', 'E'};
  for (bool complete : {true, false}) {
    mTiff = TiffBuilder(false);
    mTiff.Append("IIRO", 4);
    mTiff.Append32(8);
    const uint32_t ifd = mTiff.WriteIfd({mTiff.Ascii(0x010F, "OLYMPUS"), mTiff.Long(0x8769, {0})});
    // The value offset starts at 0 and is patched below, once the note bytes have been appended
    // and their offset is known.
    const uint32_t exif = mTiff.WriteIfd({mTiff.Raw(0x927C, 7, complete ? 8 : 4000, 0)});
    mTiff.Patch32(mTiff.EntryOffset(ifd, 0x8769) + 8, exif);
    const uint32_t noteOffset = mTiff.Append(note);
    mTiff.Patch32(mTiff.EntryOffset(exif, 0x927C) + 8, noteOffset);
    ScopedContext context;
    context->mCopyMakerNote = true;
    ReadFirst(context.get());
    EXPECT_EQ(context->mMakerNoteByteOrder, 0x4949);
    EXPECT_EQ(context->mByteOrder, 0x4949);
    if (complete) {
      EXPECT_EQ(context->mMakerNoteOffset, noteOffset);
      EXPECT_EQ(context->mMakerNoteLength, 8);
      ASSERT_NE(context->mMakerNoteData, nullptr);
      EXPECT_EQ(std::memcmp(context->mMakerNoteData, note.data(), 8), 0);
    } else {
      EXPECT_EQ(context->mMakerNoteOffset, 0);
      EXPECT_EQ(context->mMakerNoteLength, 0);
      EXPECT_EQ(context->mMakerNoteData, nullptr);
    }
  }
}

}  // namespace
