// The reader on synthetic files with an Olympus maker note: crop and aspect frame become the raw geometry,
// unequal black levels are equalised after decoding, levels are normalised, and the maker note is copied.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "raw/RawFileReader.h"
#include "raw/RawImageContext.h"
#include "support/MakerNoteWriter.h"
#include "RawReaderTestSupport.h"

namespace {

using testsupport::BuildOlympusMakerNote;
using testsupport::MakerNoteForm;
using testsupport::OlympusMakerNoteValues;

constexpr uint32_t kWidth = 120;
constexpr uint32_t kHeight = 80;

OlympusMakerNoteValues SmallFrameValues() {
  OlympusMakerNoteValues v = testsupport::TypicalOlympusMakerNoteValues();
  v.blackLevel.reset();
  v.rawInfoBlackLevel2.reset();
  v.blackLevel2 = std::vector<uint16_t>{253, 252, 251, 253};  // spread 2: equalise
  v.cropLeft = 6;
  v.cropTop = 4;
  v.cropWidth = 100;
  v.cropHeight = 70;
  v.aspectFrame = std::vector<uint16_t>{10, 0, 89, 69};  // relative to the crop, last column and row inclusive
  return v;
}

struct FormCase {
  MakerNoteForm form;
  const char* header;
  bool noteBigEndian;
};

class RawFileReaderWithMakerNote : public testing::TestWithParam<FormCase> {};

TEST_P(RawFileReaderWithMakerNote, GeometryLevelsAndCopy) {
  const FormCase c = GetParam();
  SyntheticOrf orf;
  orf.header = c.header;
  orf.width = kWidth;
  orf.height = kHeight;
  orf.layout = 34716;
  orf.samples = MakeSceneSamples(kWidth, kHeight, 4, 300, 4000);
  const testsupport::MakerNoteWriter writer = BuildOlympusMakerNote(SmallFrameValues(), c.form, c.noteBigEndian);
  orf.makerNote = [&](uint32_t offset) { return writer.Build(offset); };
  ScratchFolder folder;
  const std::string path = folder.File("note.orf");
  OrfLayoutInfo layout;
  ASSERT_TRUE(WriteOrf(path, orf, &layout));

  ScopedContext c1;
  ASSERT_EQ(ReadRawForTest(path, c1.get(), RawLevels::kAsDecoded, true), 0);
  const int32_t box[4] = {2, 2, 78, 118};
  EXPECT_EQ(std::memcmp(c1->mCropBox, box, sizeof box), 0);
  EXPECT_EQ(c1->mWidth, 116);
  EXPECT_EQ(c1->mHeight, 76);
  EXPECT_EQ(c1->mDefaultCropOrigin[0], 4);
  EXPECT_EQ(c1->mDefaultCropOrigin[1], 2);
  EXPECT_EQ(c1->mDefaultCropSize[0], 100);
  EXPECT_EQ(c1->mDefaultCropSize[1], 70);
  const int32_t userCrop[4] = {0, 10, 70, 90};
  EXPECT_EQ(std::memcmp(c1->mDefaultUserCrop, userCrop, sizeof userCrop), 0)
      << c1->mDefaultUserCrop[0] << " " << c1->mDefaultUserCrop[1] << " " << c1->mDefaultUserCrop[2] << " "
      << c1->mDefaultUserCrop[3];
  EXPECT_EQ(c1->mByteOrder, c.header[0] == 'M' ? 0x4D4D : 0x4949);  // restored after the maker note

  // Equalised: red +0, first green +1, second green +2, blue +0 (RGGB), all levels 253.
  for (uint16_t level : c1->mBlackLevels) EXPECT_EQ(level, 253);
  EXPECT_EQ(c1->mRawPlane[0], orf.samples[0]);
  EXPECT_EQ(c1->mRawPlane[1], orf.samples[1] + 1);
  EXPECT_EQ(c1->mRawPlane[kWidth], orf.samples[kWidth] + 2);
  EXPECT_EQ(c1->mRawPlane[kWidth + 1], orf.samples[kWidth + 1]);

  // The maker note's bytes are copied as stored.
  ASSERT_NE(c1->mMakerNoteData, nullptr);
  EXPECT_EQ(c1->mMakerNoteOffset, layout.makerNoteOffset);
  EXPECT_EQ(c1->mMakerNoteLength, layout.makerNoteLength);
  const std::vector<uint8_t> block = writer.Build(layout.makerNoteOffset);
  EXPECT_EQ(std::memcmp(c1->mMakerNoteData, block.data(), block.size()), 0);

  // With normalisation: (value + add - 253) mapped from 0..3842 onto 0..65535.
  ScopedContext c2;
  ASSERT_EQ(ReadRawForTest(path, c2.get(), RawLevels::kNormalized), 0);
  const float scale = static_cast<float>(65535.0 / (4095 - 253));
  const float v1 = static_cast<float>(orf.samples[1] + 1 - 253);
  EXPECT_EQ(c2->mRawPlane[1], static_cast<uint16_t>(static_cast<double>(v1 * scale) + 0.5));
  EXPECT_EQ(c2->mBlackLevels[0], 0);
  EXPECT_EQ(c2->mWhiteLevels[3], 0xFFFF);
  EXPECT_EQ(c2->mMakerNoteData, nullptr);  // not asked for
}

INSTANTIATE_TEST_SUITE_P(Forms, RawFileReaderWithMakerNote,
                         testing::Values(FormCase{MakerNoteForm::kOlympus, "IIRO", false},
                                         FormCase{MakerNoteForm::kOlympus, "MMOR", false},
                                         FormCase{MakerNoteForm::kOlympus, "IIRO", true},
                                         FormCase{MakerNoteForm::kOlymp, "IIRO", false},
                                         FormCase{MakerNoteForm::kOlymp, "MMOR", true}));

// Reads a kWidth x kHeight file whose Olympus maker note holds these values.
int ReadWithMakerNote(const OlympusMakerNoteValues& v, ScopedContext& c) {
  SyntheticOrf orf;
  orf.width = kWidth;
  orf.height = kHeight;
  const testsupport::MakerNoteWriter writer = BuildOlympusMakerNote(v, MakerNoteForm::kOlympus, false);
  orf.makerNote = [&](uint32_t offset) { return writer.Build(offset); };
  ScratchFolder folder;
  const std::string path = folder.File("edge.orf");
  if (!WriteOrf(path, orf)) return -1;
  return ReadRawForTest(path, c.get());
}

TEST(RawFileReaderWithMakerNoteEdges, CropReachingTheEdgesIsShifted) {
  // A crop over the whole raw image: it is pulled inside the 2-pixel border and the default crop falls back
  // to the whole processed image.
  OlympusMakerNoteValues v = SmallFrameValues();
  v.cropLeft = 0;
  v.cropTop = 0;
  v.cropWidth = kWidth;
  v.cropHeight = kHeight;
  v.aspectFrame.reset();
  ScopedContext c;
  ASSERT_EQ(ReadWithMakerNote(v, c), 0);
  EXPECT_EQ(c->mMakerNoteCrop[0], 0);
  EXPECT_EQ(c->mMakerNoteCrop[1], static_cast<int32_t>(kWidth - 2));
  EXPECT_EQ(c->mDefaultCropOrigin[0], 0);
  EXPECT_EQ(c->mDefaultCropSize[0], static_cast<int32_t>(kWidth - 4));
  EXPECT_EQ(c->mDefaultCropSize[1], static_cast<int32_t>(kHeight - 4));
  for (int v2 : c->mDefaultUserCrop) EXPECT_EQ(v2, 0);  // the frame equals the crop
}

// Crops and frames that no camera writes (a damaged maker note, or one written for a larger image) still give
// a default crop inside the image and a user crop inside the default crop.
TEST(RawFileReaderWithMakerNoteEdges, CrossingCropsAndFramesBeyondTheCropStayInside) {
  struct Case {
    const char* what;
    uint32_t cropLeft, cropTop, cropWidth, cropHeight;
    std::vector<uint16_t> frame;  // relative to the crop, last column and row inclusive
    int32_t origin[2], size[2], user[4];
  } cases[] = {
      {"a crop whose right edge lies left of its left edge", 60, 4, 0xFFFFFFF6, 70, {0, 0, 9, 9},
       {0, 0}, {kWidth - 4, kHeight - 4}, {0, 0, 0, 0}},
      {"a crop whose bottom edge lies above its top edge", 6, 50, 100, 0xFFFFFFF0, {0, 0, 9, 9},
       {0, 0}, {kWidth - 4, kHeight - 4}, {0, 0, 0, 0}},
      {"a frame reaching past the crop's right and bottom edges", 6, 4, 100, 70, {10, 5, 149, 119},
       {4, 2}, {100, 70}, {5, 10, 70, 100}},
      {"a frame wholly outside the crop", 6, 4, 100, 70, {200, 0, 209, 9},
       {4, 2}, {100, 70}, {0, 0, 0, 0}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    OlympusMakerNoteValues v = SmallFrameValues();
    v.cropLeft = k.cropLeft;
    v.cropTop = k.cropTop;
    v.cropWidth = k.cropWidth;
    v.cropHeight = k.cropHeight;
    v.aspectFrame = k.frame;
    ScopedContext c;
    ASSERT_EQ(ReadWithMakerNote(v, c), 0);
    EXPECT_EQ(c->mDefaultCropOrigin[0], k.origin[0]);
    EXPECT_EQ(c->mDefaultCropOrigin[1], k.origin[1]);
    EXPECT_EQ(c->mDefaultCropSize[0], k.size[0]);
    EXPECT_EQ(c->mDefaultCropSize[1], k.size[1]);
    for (int i = 0; i < 4; ++i) EXPECT_EQ(c->mDefaultUserCrop[i], k.user[i]) << i;
  }
}

}  // namespace
