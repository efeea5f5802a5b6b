// The output XMP packet built by the reader while the raw file is open: synthetic ORF files from the test
// writer with an embedded packet and a sidecar, the reader's arguments reaching the builder, and a failing
// build ending the read with "unsupported" before any decoding.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "platform/JobMessages.h"
#include "raw/RawFileReader.h"
#include "support/HostileXmp.h"
#include "support/MakerNoteWriter.h"
#include "support/OrfWriter.h"
#include "XmpTestFiles.h"

namespace {

using namespace xmptest;

// Builds a small 60 by 40 synthetic ORF with seeded noise samples and the given packet embedded;
// the ISO of 1600 set here is what the reader test later expects as the single
// exif:ISOSpeedRatings item.
SyntheticOrf SmallOrf(const std::string& packet) {
  SyntheticOrf orf;
  orf.width = 60;
  orf.height = 40;
  orf.layout = 34718;
  orf.samples = MakeNoiseSamples(orf.width, orf.height, 7);
  orf.iso = 1600;
  orf.xmpPacket = packet;
  return orf;
}

// Every test reads into the one mContext, and TearDown hands it to FreeRawImageContext after each
// test, including tests that an ASSERT ends early.
class OutputXmpReader : public XmpToolkitTest {
 protected:
  void TearDown() override { FreeRawImageContext(&mContext); }

  // The default options turn the XMP step on; tests that check the builder's options pass their
  // own set with buildXmp still true.
  int Read(const std::string& path, const RawReadOptions& options = {.buildXmp = true}) {
    return ReadRawFile(wxString::FromUTF8(path), &mContext, options);
  }

  TempDir mDir;
  RawImageContext mContext;
};

TEST_F(OutputXmpReader, ReaderFillsThePacketFromFileAndSidecar) {
  const std::string path = mDir.File("P3140001.ORF");
  ASSERT_TRUE(WriteOrf(path, SmallOrf(XmpPacket("xmp:Rating=\"4\" xmp:Label=\"Blue\""))));
  WriteFileBytes(path + ".xmp", XmpPacket("xmp:Rating=\"5\" photoshop:Headline=\"Harbour\""));
  // The sidecar's Rating of 5 replaces the embedded 4, while the embedded Label, set only there,
  // stays; makeOverride replaces tiff:Make, "sea,boats" becomes the two dc:subject items, and
  // zeroSharpness gives crs:Sharpness "0".
  ASSERT_EQ(Read(path, {.buildXmp = true,
                        .xmp = {.makeOverride = "Acme",
                                .appendKeywords = true,
                                .keywords = "sea,boats",
                                .zeroSharpness = true}}),
            0);
  // A successful read keeps decoding after the XMP step and has closed the file handle by the time
  // it returns.
  ASSERT_NE(mContext.mRawPlane, nullptr);  // decoding went on after the XMP step
  EXPECT_EQ(mContext.mRawFileHandle, nullptr);

  ParsedXmp xmp(mContext.mXmpPacket);
  ASSERT_TRUE(xmp.parsed());
  EXPECT_EQ(xmp.Get(kXMP_NS_XMP, "Rating"), "5");
  EXPECT_EQ(xmp.Get(kXMP_NS_XMP, "Label"), "Blue");
  EXPECT_EQ(xmp.Get(kXMP_NS_Photoshop, "Headline"), "Harbour");
  EXPECT_EQ(xmp.Get(kXMP_NS_TIFF, "Make"), "Acme");
  EXPECT_EQ(xmp.Get(kXMP_NS_TIFF, "Model"), "E-M1MarkIII");
  EXPECT_EQ(xmp.Get(kXMP_NS_EXIF, "DateTimeOriginal"), "2021-03-14T15:09:26");
  EXPECT_EQ(xmp.Items(kXMP_NS_EXIF, "ISOSpeedRatings"), std::vector<std::string>{"1600"});
  EXPECT_EQ(xmp.Items(kXMP_NS_DC, "subject"), (std::vector<std::string>{"sea", "boats"}));
  EXPECT_EQ(xmp.Get(kXMP_NS_CameraRaw, "Sharpness"), "0");
  EXPECT_EQ(xmp.Get(kXMP_NS_XMP, "CreatorTool"), "Talvoren Q-Nexalith 1.6.6 (macOS)");
  // Image geometry and orientation are expected not to come through into the output packet.
  EXPECT_FALSE(xmp.Has(kXMP_NS_TIFF, "ImageWidth"));
  EXPECT_FALSE(xmp.Has(kXMP_NS_TIFF, "Orientation"));
}

// With every drop option set, the packet is expected to hold no exif: or xmp: property, no
// camera-raw setting and nothing from the sidecar; tiff:Make stays the camera's value although
// makeOverride is given.
TEST_F(OutputXmpReader, ReaderPassesTheNegatedKeepOptions) {
  const std::string path = mDir.File("P3140002.ORF");
  ASSERT_TRUE(WriteOrf(path, SmallOrf(XmpPacket("xmp:Rating=\"4\" crs:Exposure2012=\"+1.0\""))));
  WriteFileBytes(path + ".xmp", XmpPacket("photoshop:Headline=\"Harbour\""));
  ASSERT_EQ(Read(path, {.buildXmp = true,
                        .xmp = {.dropExif = true,
                                .makeOverride = "Acme",
                                .dropIptc = true,
                                .dropCameraRawSettings = true}}),
            0);
  ParsedXmp xmp(mContext.mXmpPacket);
  EXPECT_EQ(xmp.Get(kXMP_NS_TIFF, "Make"), "OLYMPUS CORPORATION");
  EXPECT_EQ(xmp.CountIn(kXMP_NS_EXIF), 0);
  EXPECT_EQ(xmp.CountIn(kXMP_NS_XMP), 0);
  EXPECT_FALSE(xmp.Has(kXMP_NS_Photoshop, "Headline"));
  EXPECT_FALSE(xmp.Has(kXMP_NS_CameraRaw, "Exposure2012"));
}

TEST_F(OutputXmpReader, NoPacketWithoutTheXmpStep) {
  const std::string path = mDir.File("P3140003.ORF");
  ASSERT_TRUE(WriteOrf(path, SmallOrf(XmpPacket("xmp:Rating=\"4\""))));
  // With buildXmp false the packet stays empty even though the file embeds one.
  ASSERT_EQ(Read(path, {.buildXmp = false}), 0);
  EXPECT_TRUE(mContext.mXmpPacket.empty());
}

TEST_F(OutputXmpReader, FailedXmpStepEndsTheReadBeforeDecoding) {
  // A maker-note serial number that is not UTF-8: the toolkit refuses it as the fallback of aux:SerialNumber.
  testsupport::OlympusMakerNoteValues values;
  // These two bytes make the serial number invalid UTF-8.
  values.serialNumber = "AB\xFF\xFE";
  const testsupport::MakerNoteWriter note =
      testsupport::BuildOlympusMakerNote(values, testsupport::MakerNoteForm::kOlympus, false);
  SyntheticOrf orf = SmallOrf(XmpPacket("xmp:Rating=\"4\""));
  // The writer calls this with the offset at which the maker note is placed, and the note is built
  // for that offset.
  orf.makerNote = [note](uint32_t at) { return note.Build(at); };
  const std::string path = mDir.File("P3140004.ORF");
  ASSERT_TRUE(WriteOrf(path, orf));
  // A failed XMP step gives status -1030 and leaves nothing behind: no raw plane, no packet, and
  // the handle closed.
  ASSERT_EQ(Read(path), -1030);
  EXPECT_EQ(mContext.mRawPlane, nullptr);
  EXPECT_TRUE(mContext.mXmpPacket.empty());
  EXPECT_EQ(mContext.mRawFileHandle, nullptr);
}

TEST_F(OutputXmpReader, OwnXmpNestedTooDeeplyIsLeftOutAndTheImageRead) {
  const std::string path = mDir.File("P3140005.ORF");
  // The 70000 levels hide their end tags in processing instructions; only the embedded XMP is left
  // out, and the image is still decoded.
  ASSERT_TRUE(WriteOrf(path, SmallOrf(hostilexmp::DeepPacket(70000, hostilexmp::Disguise::kProcessingInstruction))));
  JobMessageCapture messages;
  ASSERT_EQ(Read(path), 0);
  EXPECT_NE(mContext.mRawPlane, nullptr);
  ParsedXmp xmp(mContext.mXmpPacket);
  EXPECT_EQ(xmp.Get(kXMP_NS_TIFF, "Make"), "OLYMPUS CORPORATION");
  EXPECT_EQ(xmp.Get(kXMP_NS_XMP, "Rating"), "<absent>");
  const std::vector<std::string> lines = messages.Take();
  // Counting the exact line catches a message repeated as well as one missing, and PrintToString
  // shows every captured line when the check fails.
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "the raw file's own XMP left out: its XML nests too deeply"), 1)
      << ::testing::PrintToString(lines);
}

}  // namespace
