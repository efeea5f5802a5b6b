// The raw file reader on synthetic files: identification, statuses, geometry, round trips through the
// writer, and broken or hostile files.
#include "raw/RawFileReader.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstring>
#include <filesystem>
#include <vector>

#include "raw/RawDecoders.h"
#include "raw/RawImageContext.h"
#include "raw/TiffIfd.h"
#include "RawReaderTestSupport.h"

namespace {

// Builds a 60 x 40 synthetic file with seed 5; layout 34716 gets scene samples and the other
// layouts get noise samples. Callers then change single fields to make each case.
SyntheticOrf SmallOrf(uint16_t layout = 34716, CfaLayout cfa = CfaLayout::kRGGB, const std::string& header = "IIRO") {
  SyntheticOrf orf;
  orf.header = header;
  orf.width = 60;
  orf.height = 40;
  orf.layout = layout;
  orf.cfa = cfa;
  orf.samples = layout == 34716 ? MakeSceneSamples(orf.width, orf.height, 5) : MakeNoiseSamples(orf.width, orf.height, 5);
  return orf;
}

// Each test gets its own scratch folder, and both helpers reuse the name "test.orf" by default, so
// a second write in one test replaces the first file. EXPECT_TRUE instead of ASSERT_TRUE lets a
// helper still return the path after a failed write.
class RawFileReader : public testing::Test {
 protected:
  std::string Write(const SyntheticOrf& orf, const std::string& name = "test.orf") {
    const std::string path = mFolder.File(name);
    EXPECT_TRUE(WriteOrf(path, orf));
    return path;
  }
  std::string WriteRaw(const std::vector<uint8_t>& bytes, const std::string& name = "test.orf") {
    const std::string path = mFolder.File(name);
    EXPECT_TRUE(WriteBytes(path, bytes));
    return path;
  }
  ScratchFolder mFolder;
};

// Round trip: every layout, byte order and colour-filter pattern gives back the written samples exactly.
TEST_F(RawFileReader, RoundTripsEveryLayoutByteOrderAndPattern) {
  // Covers 3 layouts x 3 headers x 4 patterns, 36 files in all; each write replaces the same
  // test.orf.
  for (uint16_t layout : {34716, 34717, 34718}) {
    for (const char* header : {"IIRO", "IIRS", "MMOR"}) {
      for (CfaLayout cfa : {CfaLayout::kRGGB, CfaLayout::kBGGR, CfaLayout::kGRBG, CfaLayout::kGBRG}) {
        SyntheticOrf orf = SmallOrf(layout, cfa, header);
        ScopedContext c;
        ASSERT_EQ(ReadRawForTest(Write(orf), c.get()), 0) << layout << " " << header << " " << CfaName(cfa);
        EXPECT_EQ(c->mRawFormat, layout);
        EXPECT_EQ(c->mCfaPattern, CfaCode(cfa));
        // An 'M' header means big-endian (0x4D4D); "IIRO" and "IIRS" are both little-endian
        // (0x4949).
        EXPECT_EQ(c->mByteOrder, header[0] == 'M' ? 0x4D4D : 0x4949);
        ASSERT_NE(c->mRawPlane, nullptr);
        // Compares only the first samples.size() values, the full raw image, including the border
        // that geometry later crops away.
        EXPECT_EQ(std::vector<uint16_t>(c->mRawPlane, c->mRawPlane + orf.samples.size()), orf.samples)
            << layout << " " << header << " " << CfaName(cfa);
        // After a successful read the file handle must already be closed.
        EXPECT_EQ(c->mRawFileHandle, nullptr);
      }
    }
  }
}

TEST_F(RawFileReader, FillsTheContextFromTheTags) {
  SyntheticOrf orf = SmallOrf();
  orf.model = "E-M10MarkIV";
  orf.make = "OLYMPUS IMAGING CORP.";
  orf.iso = 6400;
  orf.orientation = 6;
  orf.dateTimeOriginal = "2020:01:02 03:04:05";
  orf.dateTimeDigitized = "2020:01:02 03:04:06";
  orf.focalLengthNumerator = 25;
  orf.focalLength35 = 50;
  ScopedContext c;
  ASSERT_EQ(ReadRawForTest(Write(orf), c.get()), 0);
  EXPECT_STREQ(c->mCameraMake, "OLYMPUS IMAGING CORP.");
  EXPECT_STREQ(c->mCameraModel, "E-M10MarkIV");  // the blanks the camera pads with are gone
  EXPECT_STREQ(c->mModelDisplayName, "E-M10 Mark IV");
  EXPECT_EQ(c->mIsoSpeed, 6400u);
  EXPECT_EQ(c->mOrientation, 6);
  EXPECT_STREQ(c->mDateTimeOriginal, "2020:01:02 03:04:05");
  EXPECT_STREQ(c->mDateTimeDigitized, "2020:01:02 03:04:06");
  EXPECT_STREQ(c->mDateTimeModified, "2020:01:02 03:04:05");  // IFD0 DateTime (the writer's original date)
  // The crop factor comes from the 35 mm focal length over the real one: 50 / 25 = 2.0.
  EXPECT_FLOAT_EQ(c->mCropFactor, 2.0f);
  EXPECT_EQ(c->mRawWidth, 60u);
  EXPECT_EQ(c->mRawHeight, 40u);
  EXPECT_EQ(c->mRawBitsPerSample, 12);
  // 60 columns is far below the width above 8000 that marks a high-resolution shot.
  EXPECT_FALSE(c->mIsHighResShot);
  EXPECT_TRUE(c->mSourcePath.EndsWith("test.orf"));
  EXPECT_TRUE(wxFileName(c->mSourcePath).IsAbsolute());
}

TEST_F(RawFileReader, FileWithoutMakerNoteGetsTheTwoPixelBorder) {
  ScopedContext c;
  ASSERT_EQ(ReadRawForTest(Write(SmallOrf()), c.get()), 0);
  // The box reads top, left, bottom, right: a 2-pixel border off each edge of 60 x 40 gives {2, 2,
  // 40 - 2, 60 - 2}, leaving 56 x 36.
  const int32_t box[4] = {2, 2, 38, 58};
  EXPECT_EQ(std::memcmp(c->mCropBox, box, sizeof box), 0);
  EXPECT_EQ(c->mWidth, 56);
  EXPECT_EQ(c->mHeight, 36);
  EXPECT_EQ(c->mDefaultCropOrigin[0], 0);
  EXPECT_EQ(c->mDefaultCropOrigin[1], 0);
  EXPECT_EQ(c->mDefaultCropSize[0], 56);
  EXPECT_EQ(c->mDefaultCropSize[1], 36);
  for (int v : c->mDefaultUserCrop) EXPECT_EQ(v, 0);  // no aspect frame: no user crop
  for (uint16_t v : c->mBlackLevels) EXPECT_EQ(v, 0);
  // With no maker note the white level is the 12-bit maximum, 0x0FFF.
  for (uint16_t v : c->mWhiteLevels) EXPECT_EQ(v, 0x0FFF);
  EXPECT_EQ(c->mDistortionModel, nullptr);
  EXPECT_EQ(c->mVignetteModel, nullptr);
}

TEST_F(RawFileReader, StatusesOfUnacceptedFiles) {
  struct Case {
    const char* what;
    void (*change)(SyntheticOrf&);
    int status;
  };
  const Case cases[] = {
      {"make in capitals", [](SyntheticOrf& o) { o.make = "OLYMPUS"; }, 0},
      {"make in mixed case", [](SyntheticOrf& o) { o.make = "Olympus Corp"; }, 0},
      {"another make", [](SyntheticOrf& o) { o.make = "PANASONIC"; }, kRawStatusUnsupported},
      {"model not in the table", [](SyntheticOrf& o) { o.model = "E-M2"; }, kRawStatusUnsupported},
      {"NewSubfileType 0 on the raw directory", [](SyntheticOrf& o) { o.newSubfileType = 0; }, kRawStatusUnsupported},
      {"no PhotometricInterpretation", [](SyntheticOrf& o) { o.photometric = 0; }, kRawStatusNoDecoder},
      {"CFA photometric: the layout is the Compression value (1)", [](SyntheticOrf& o) { o.photometric = 32803; },
       kRawStatusNoDecoder},
      {"BitsPerSample 8", [](SyntheticOrf& o) { o.bitsPerSample = 8; }, kRawStatusUnsupported},
      {"BitsPerSample 12 on a compressed strip", [](SyntheticOrf& o) { o.bitsPerSample = 12; }, 0},
      {"strip cut short", [](SyntheticOrf& o) { o.truncateStripBy = 100; }, kRawStatusUnsupported},
      {"strip count claims one byte less", [](SyntheticOrf& o) { o.stripByteCountDelta = -1; },
       kRawStatusUnsupported},
  };
  // Each case starts from a fresh default file and changes one field. A refused file must leave no
  // raw plane behind, and the handle must be closed whatever the status.
  for (const Case& c : cases) {
    SyntheticOrf orf = SmallOrf();
    c.change(orf);
    ScopedContext context;
    EXPECT_EQ(ReadRawForTest(Write(orf), context.get()), c.status) << c.what;
    if (c.status != 0) {
      EXPECT_EQ(context->mRawPlane, nullptr) << c.what;
    }
    EXPECT_EQ(context->mRawFileHandle, nullptr) << c.what;
  }
}

TEST_F(RawFileReader, StatusesOfMissingAndForeignFiles) {
  ScopedContext c;
  EXPECT_EQ(ReadRawForTest(mFolder.File("missing.orf"), c.get()), kRawStatusNotReadable);
  EXPECT_EQ(ReadRawForTest("", c.get()), kRawStatusNotReadable);

  // A header magic of 41 ends the read before any directory; 42 (plain TIFF) goes on.
  std::vector<uint8_t> bytes = BuildOrf(SmallOrf());
  // "IIRO" is little-endian, so bytes 2 and 3 hold the magic as low byte then high byte. 41 ends
  // the read with no directory recorded; 42 reads on as usual.
  bytes[2] = 41;
  bytes[3] = 0;
  ScopedContext c41;
  EXPECT_EQ(ReadRawForTest(WriteRaw(bytes, "41.orf"), c41.get()), kRawStatusUnsupported);
  EXPECT_EQ(c41->mIfdCount, 0);
  bytes[2] = 42;
  ScopedContext c42;
  EXPECT_EQ(ReadRawForTest(WriteRaw(bytes, "42.orf"), c42.get()), 0);

  // A file the process may not read (root reads everything, so only check when the mode is honoured).
  const std::string locked = Write(SmallOrf(), "locked.orf");
  // Mode 0 removes every permission. The check only runs when IsFileReadable agrees the file is
  // unreadable, and the mode is put back to 0644 whether or not it ran.
  chmod(locked.c_str(), 0);
  if (!IsFileReadable(wxFileName(wxString::FromUTF8(locked)))) {
    ScopedContext c3;
    EXPECT_EQ(ReadRawForTest(locked, c3.get()), kRawStatusNotReadable);
  }
  chmod(locked.c_str(), 0644);
}

TEST_F(RawFileReader, IsFileReadable) {
  const std::string path = Write(SmallOrf());
  EXPECT_TRUE(IsFileReadable(wxFileName(wxString::FromUTF8(path))));
  EXPECT_FALSE(IsFileReadable(wxFileName(wxString::FromUTF8(mFolder.File("nope.orf")))));
  // A default wxFileName names no file, so it is not readable.
  EXPECT_FALSE(IsFileReadable(wxFileName()));
}

// Three samples cover the 12-bit range ends and its middle. No maker note means black 0 and white
// 4095, so normalising maps 0..4095 onto 0..65535.
TEST_F(RawFileReader, NormalisesOrShiftsTheLevels) {
  SyntheticOrf orf = SmallOrf(34717);
  orf.samples[0] = 4095;
  orf.samples[1] = 0;
  orf.samples[2] = 2048;
  const std::string path = Write(orf);
  {
    ScopedContext c;  // no maker note: black 0, white 0x0FFF
    ASSERT_EQ(ReadRawForTest(path, c.get(), RawLevels::kNormalized), 0);
    EXPECT_EQ(c->mRawPlane[0], 65535);
    EXPECT_EQ(c->mRawPlane[1], 0);
    // 2048 x (65535 / 4095) is about 32775.5, and the +0.5 rounds it to 32776. The expected value
    // uses a float scale and then a double add, step by step.
    EXPECT_EQ(c->mRawPlane[2], static_cast<uint16_t>(static_cast<double>(2048.0f * static_cast<float>(65535.0 / 4095.0)) + 0.5));
    EXPECT_EQ(c->mWhiteLevels[0], 0xFFFF);
  }
  {
    ScopedContext c;
    ASSERT_EQ(ReadRawForTest(path, c.get(), RawLevels::kShiftedTo16Bits), 0);
    // Shifting by 4 bits moves 12-bit values into the top of 16 bits: 4095 << 4 = 65520 = 0xFFF0,
    // which also becomes the white level.
    EXPECT_EQ(c->mRawPlane[0], 4095 << 4);
    EXPECT_EQ(c->mRawPlane[2], 2048 << 4);
    EXPECT_EQ(c->mWhiteLevels[0], 0xFFF0);
  }
}

TEST_F(RawFileReader, HighResolutionShot) {
  // The threshold is strict: 8000 columns is not a high-resolution shot and 8002 is.
  for (uint32_t width : {8000u, 8002u}) {
    SyntheticOrf orf;
    orf.width = width;
    orf.height = 8;
    orf.layout = 34716;
    ScopedContext c;
    ASSERT_EQ(ReadRawForTest(Write(orf), c.get()), 0);
    EXPECT_EQ(c->mIsHighResShot, width > 8000);
  }
}

TEST_F(RawFileReader, SeventhDirectoryOfTheChainIsNotRead) {
  // IFD0 (the raw image), then a chain of plain directories; the seventh would name another model.
  TiffBuilder tiff(false);
  // The header is "IIRO" followed by 8, so the first directory starts right after the 8-byte
  // header.
  tiff.Append("IIRO", 4);
  tiff.Append32(8);
  SyntheticOrf orf = SmallOrf(34717);
  std::vector<uint8_t> strip = EncodePacked32Strip(orf.samples.data(), orf.width, orf.height);
  // Every directory is a complete raw description: 12 bits, one sample per pixel, and CFA pattern
  // {0, 1, 1, 2} (red, green, green, blue). The strip offset is written as 0 and patched once the
  // strip's place is known.
  auto raw = [&](const std::string& model) {
    return std::vector<TiffBuilder::Entry>{
        tiff.Long(0x0100, {orf.width}),     tiff.Long(0x0101, {orf.height}), tiff.Short(0x0102, {12}),
        tiff.Short(0x0106, {1}),        tiff.Ascii(0x010F, "OLYMPUS CORPORATION"),
        tiff.Ascii(0x0110, model),          tiff.Long(0x0111, {0}),          tiff.Short(0x0115, {1}),
        tiff.Long(0x0117, {static_cast<uint32_t>(strip.size())}), tiff.Byte(0x828E, {0, 1, 1, 2})};
  };
  std::vector<uint32_t> ifds;
  for (int i = 0; i < 7; ++i) ifds.push_back(tiff.WriteIfd(raw(i == 6 ? "E-M5" : "E-M1X")));
  // Six patches link the seven directories into one chain through each directory's next-directory
  // field.
  for (int i = 0; i + 1 < 7; ++i) tiff.Patch32(tiff.NextFieldOffset(ifds[i]), ifds[i + 1]);
  const uint32_t stripOffset = tiff.Append(strip);
  // +8 skips the tag, type and count of the 12-byte entry and lands on the value field. All seven
  // directories point at the one shared strip.
  for (uint32_t ifd : ifds) tiff.Patch32(tiff.EntryOffset(ifd, 0x0111) + 8, stripOffset);
  ScopedContext c;
  EXPECT_EQ(ReadRawForTest(WriteRaw(tiff.bytes()), c.get()), 0);
  EXPECT_STREQ(c->mModelDisplayName, "E-M1X");
  EXPECT_EQ(std::vector<uint16_t>(c->mRawPlane, c->mRawPlane + orf.samples.size()), orf.samples);
  EXPECT_STREQ(c->mCameraModel, "E-M1X");  // directory 7 (model "E-M5") was never read
  // mIfdCount is 5, which shows the reader keeps at most five directory records, even though it
  // walked further along the chain.
  EXPECT_EQ(c->mIfdCount, 5);              // only five records are kept
}

TEST_F(RawFileReader, SecondRawDirectoryOfTheChainDecides) {
  // Camera-raw IFD0 of 60 x 40 (layout 34717), then IFD1 of 30 x 20 in 3-byte groups: IFD1 decides.
  TiffBuilder tiff(false);
  tiff.Append("IIRO", 4);
  tiff.Append32(8);
  const std::vector<uint16_t> big = MakeNoiseSamples(60, 40, 1);
  const std::vector<uint16_t> small = MakeNoiseSamples(30, 20, 2);
  const std::vector<uint8_t> bigStrip = EncodePacked32Strip(big.data(), 60, 40);
  const std::vector<uint8_t> smallStrip = EncodePacked3ByteStrip(small.data(), 30, 20);
  auto raw = [&](uint32_t w, uint32_t h, size_t bytes, const char* model) {
    return std::vector<TiffBuilder::Entry>{
        tiff.Long(0x0100, {w}), tiff.Long(0x0101, {h}), tiff.Short(0x0102, {16}), tiff.Short(0x0106, {1}),
        tiff.Ascii(0x010F, "OLYMPUS IMAGING CORP."), tiff.Ascii(0x0110, model), tiff.Long(0x0111, {0}),
        tiff.Short(0x0115, {1}), tiff.Long(0x0117, {static_cast<uint32_t>(bytes)}), tiff.Byte(0x828E, {0, 1, 1, 2})};
  };
  // IFD0 holds a 60 x 40 packed strip and IFD1 a 30 x 20 strip in 3-byte groups. Both claim 16
  // bits, so the read layout cannot come from BitsPerSample.
  const uint32_t ifd0 = tiff.WriteIfd(raw(60, 40, bigStrip.size(), "E-M5"));
  const uint32_t ifd1 = tiff.WriteIfd(raw(30, 20, smallStrip.size(), "E-PL7"));
  tiff.Patch32(tiff.NextFieldOffset(ifd0), ifd1);
  // Each strip is appended after both directories, and its offset is patched into that directory's
  // StripOffsets value.
  tiff.Patch32(tiff.EntryOffset(ifd0, 0x0111) + 8, tiff.Append(bigStrip));
  tiff.Patch32(tiff.EntryOffset(ifd1, 0x0111) + 8, tiff.Append(smallStrip));
  ScopedContext c;
  ASSERT_EQ(ReadRawForTest(WriteRaw(tiff.bytes()), c.get()), 0);
  EXPECT_EQ(c->mRawWidth, 30u);
  // The 3-byte-group strip is read as layout 34718, and its model and samples replace IFD0's.
  EXPECT_EQ(c->mRawFormat, 34718);
  EXPECT_STREQ(c->mCameraModel, "E-PL7");
  EXPECT_EQ(std::vector<uint16_t>(c->mRawPlane, c->mRawPlane + small.size()), small);
}

// ------------------------------------------------------------------------------------------------------
// Broken and hostile files: an error status, never a crash (run under the sanitizers in CI).

TEST_F(RawFileReader, BrokenFilesFromTheSharedSet) {
  // TALVOREN_SHARED_DIR is set at build time. Without the folder the test is skipped rather than
  // failed.
  const std::filesystem::path folder = std::filesystem::path(TALVOREN_SHARED_DIR) / "testdata" / "bad-orf";
  if (!std::filesystem::is_directory(folder)) GTEST_SKIP() << "no shared broken files at " << folder;
  int seen = 0;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    if (entry.path().extension() != ".orf") continue;
    ++seen;
    ScopedContext c;
    const int status = ReadRawForTest(entry.path().string(), c.get(), RawLevels::kNormalized);
    EXPECT_NE(status, 0) << entry.path();
    EXPECT_EQ(c->mRawPlane, nullptr) << entry.path();
  }
  // Exactly eight .orf files are expected, so a file added to or dropped from the set fails here.
  EXPECT_EQ(seen, 8);
}

TEST_F(RawFileReader, TruncatedFilesAtEveryLength) {
  std::vector<uint8_t> whole = BuildOrf(SmallOrf(34718));
  // Every length below 600 is tried, which covers the header and directories byte by byte. Past
  // that the step is 97 (600, 697, 794, ...) to keep the run short. The full length is never
  // tried.
  for (size_t length = 0; length < whole.size(); length += length < 600 ? 1 : 97) {
    std::vector<uint8_t> cut(whole.begin(), whole.begin() + static_cast<std::ptrdiff_t>(length));
    ScopedContext c;
    EXPECT_NE(ReadRawForTest(WriteRaw(cut), c.get()), 0) << "length " << length;
  }
}

// A raw directory with the given size and strip, for hostile geometry.
std::vector<uint8_t> RawDirectoryFile(uint32_t width, uint32_t height, uint32_t stripOffset, uint32_t stripBytes,
                                      size_t fileBytes) {
  // A single little-endian directory with no CFA tag. The strip offset and byte count are taken as
  // given, so they can point anywhere.
  TiffBuilder tiff(false);
  tiff.Append("IIRO", 4);
  tiff.Append32(8);
  tiff.WriteIfd({tiff.Long(0x0100, {width}), tiff.Long(0x0101, {height}), tiff.Short(0x0102, {16}),
                 tiff.Short(0x0106, {1}), tiff.Ascii(0x010F, "OLYMPUS CORPORATION"),
                 tiff.Ascii(0x0110, "E-M1MarkII"), tiff.Long(0x0111, {stripOffset}), tiff.Short(0x0115, {1}),
                 tiff.Long(0x0117, {stripBytes})});
  std::vector<uint8_t> bytes = tiff.bytes();
  // Pads to fileBytes with 0x5A filler but never shortens, so the directory itself stays intact.
  bytes.resize(std::max(bytes.size(), fileBytes), 0x5A);
  return bytes;
}

TEST_F(RawFileReader, HostileGeometry) {
  struct Case {
    const char* what;
    uint32_t width, height, offset, bytes;
    size_t fileBytes;
    int status;
  };
  // Worked ends: the packed strip is 16*16*3/2 = 384 bytes from 3800, ending at 4184. The 3-byte
  // strip is 640 bytes from 3700, ending at 4340. Both run past the 4096-byte file. 65536 x 65536
  // = 2^32 wraps to 0 in 32 bits. Four columns minus a 2-pixel border on each side leaves none.
  const Case cases[] = {
      // A file that cannot hold the image its directory describes is cut short or corrupt.
      {"huge dimensions", 60000, 60000, 256, 1000, 4096, kRawStatusUnsupported},
      {"dimensions whose product wraps in 32 bits", 65536, 65536, 256, 1000, 4096, kRawStatusUnsupported},
      {"dimensions whose product overflows 64 signed bits", 0xFFFFFFFF, 0xFFFFFFFF, 256, 1000, 4096,
       kRawStatusUnsupported},
      {"more pixels than the file could hold", 4000, 3000, 256, 1000, 4096, kRawStatusUnsupported},
      {"strip starting past the end", 16, 16, 1u << 30, 300, 4096, kRawStatusUnsupported},
      {"strip running past the end (packed)", 16, 16, 3800, 16 * 16 * 3 / 2, 4096, kRawStatusUnsupported},
      {"strip running past the end (3-byte groups)", 20, 20, 3700, 20 * 20 * 3 / 2 + 40, 4096,
       kRawStatusUnsupported},
      {"compressed strip that runs out", 64, 64, 256, 200, 4096, kRawStatusUnsupported},
      {"zero width", 0, 64, 256, 200, 4096, kRawStatusUnsupported},
      {"four columns: nothing inside the border", 4, 64, 256, 200, 4096, kRawStatusUnsupported},
  };
  for (const Case& c : cases) {
    ScopedContext context;
    EXPECT_EQ(ReadRawForTest(WriteRaw(RawDirectoryFile(c.width, c.height, c.offset, c.bytes, c.fileBytes)),
                             context.get(), RawLevels::kNormalized),
              c.status)
        << c.what;
    // A refused geometry must leave no raw plane allocated.
    EXPECT_EQ(context->mRawPlane, nullptr) << c.what;
  }
}

TEST_F(RawFileReader, DirectoryLoopsEnd) {
  // IFD0 names itself as the next directory and as its own SubIFD; a SubIFD table points back to IFD0.
  TiffBuilder tiff(true);
  tiff.Append("MMOR", 4);
  tiff.Append32(8);
  // Big-endian (true, "MMOR"). Tags 0x014A (SubIFDs) and 0xC634 each hold one LONG equal to 8,
  // IFD0's own offset. The trailing 8 is the next-directory value, which the patch below replaces
  // with ifd1.
  const uint32_t ifd0 = tiff.WriteIfd({tiff.Ascii(0x010F, "OLYMPUS"), tiff.Raw(0x014A, 4, 1, 8),
                                       tiff.Raw(0xC634, 4, 1, 8)},
                                      8);
  // Eight SubIFD offsets, all pointing back at IFD0, including ifd0 itself.
  const uint32_t table = tiff.Append(tiff.Encode32({8, ifd0, 8, 8, 8, 8, 8, 8}));
  const uint32_t ifd1 = tiff.WriteIfd({tiff.Raw(0x014A, 4, 8, table)}, 8);
  tiff.Patch32(tiff.NextFieldOffset(ifd0), ifd1);
  ScopedContext c;
  EXPECT_EQ(ReadRawForTest(WriteRaw(tiff.bytes()), c.get()), kRawStatusUnsupported);
  // Two directories recorded shows each of the two distinct directories is counted once, however
  // often the loops reach them.
  EXPECT_EQ(c->mIfdCount, 2);
}

TEST_F(RawFileReader, HugeCountsInTheDirectories) {
  // Counts of billions for strip tables, SubIFDs and text: refused or ignored without a large allocation.
  TiffBuilder tiff(false);
  tiff.Append("IIRO", 4);
  tiff.Append32(8);
  // The counts claim up to 0xFFFFFFFF values: ASCII make, StripOffsets, SubIFDs, and BitsPerSample
  // at an offset near the 4 GiB limit. StripByteCounts claims 0x7FFFFFFF, and the Exif pointer
  // (0x8769) sits at 0xFFFFFFF0. All of this lies far past this small file.
  tiff.WriteIfd({tiff.Raw(0x010F, 2, 0xFFFFFFFF, 8), tiff.Raw(0x0111, 4, 0xFFFFFFFF, 8),
                 tiff.Raw(0x0117, 4, 0x7FFFFFFF, 8), tiff.Raw(0x014A, 4, 0xFFFFFFFF, 8),
                 tiff.Raw(0x0102, 3, 0xFFFFFFFF, 0xFFFFFF00), tiff.Raw(0x8769, 4, 1, 0xFFFFFFF0)});
  ScopedContext c;
  // No width, height or usable strip survives, so the file is refused as unsupported.
  EXPECT_EQ(ReadRawForTest(WriteRaw(tiff.bytes()), c.get()), kRawStatusUnsupported);
}

}  // namespace
