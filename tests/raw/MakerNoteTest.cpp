// The maker-note reader: every tag into its context field, both header forms and byte orders, the lens
// models and the vignetting fit.
#include "raw/MakerNote.h"

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <ostream>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "raw/RawImageContext.h"
#include "support/MakerNoteWriter.h"

using testsupport::MakerNoteDirectory;
using testsupport::MakerNoteForm;
using testsupport::MakerNoteWriter;

namespace {

// Byte-order marks passed as the file order: "II" is little-endian and "MM" is big-endian.
constexpr uint16_t kII = 0x4949;
constexpr uint16_t kMM = 0x4D4D;

// A context with the pipeline's defaults that releases the lens models it is given.
struct Context {
  RawImageContext c;
  // The reader's models are released with free. A test that keeps a model must set the field to
  // nullptr first, as FitTable does, or the model is freed twice.
  ~Context() {
    free(c.mDistortionModel);
    free(c.mVignetteModel);
  }
};

// The header forms and byte orders a maker note comes in: (form, maker-note order, file order).
struct Variant {
  const char* name;
  MakerNoteForm form;
  bool bigEndianNote;
  uint16_t fileOrder;
};

// OLYMPUS notes appear in both orders inside files of both orders. OLYMP and EPSON notes appear
// only with the note's order equal to the file's. An OLYMP note needs this, because it is read in
// the file's order (see OldFormReadsInTheFileByteOrder).
const Variant kVariants[] = {
    {"OLYMPUS-II-in-II", MakerNoteForm::kOlympus, false, kII},
    {"OLYMPUS-MM-in-II", MakerNoteForm::kOlympus, true, kII},
    {"OLYMPUS-II-in-MM", MakerNoteForm::kOlympus, false, kMM},
    {"OLYMPUS-MM-in-MM", MakerNoteForm::kOlympus, true, kMM},
    {"OLYMP-II", MakerNoteForm::kOlymp, false, kII},
    {"OLYMP-MM", MakerNoteForm::kOlymp, true, kMM},
    {"EPSON-II", MakerNoteForm::kEpson, false, kII},
    {"EPSON-MM", MakerNoteForm::kEpson, true, kMM},
};

// Where a tag case puts its entries: the main directory, or one of four subdirectories that
// MakeNote links from it.
enum class Dir { kMain, kEquipment, kCameraSettings, kImageProcessing, kRawInfo };

// Puts the entries that `fill` adds into the named directory of a fresh maker note.
MakerNoteWriter MakeNote(const Variant& variant, Dir dir, const std::function<void(MakerNoteDirectory&)>& fill) {
  MakerNoteWriter writer(variant.form, variant.bigEndianNote);
  if (dir == Dir::kMain) {
    fill(writer.Main());
    return writer;
  }
  // Subdirectory entries are filled into a directory of their own. The main directory then links
  // it under 0x2010, 0x2020, 0x2040 or 0x3000.
  MakerNoteDirectory sub;
  fill(sub);
  const uint16_t tag = dir == Dir::kEquipment         ? 0x2010
                       : dir == Dir::kCameraSettings  ? 0x2020
                       : dir == Dir::kImageProcessing ? 0x2040
                                                      : 0x3000;
  writer.Main().SubDirectory(tag, std::move(sub));
  return writer;
}

// Reads the maker note placed at an offset that differs from the start of the file, so that offsets counted
// from the wrong base miss.
void Read(const Variant& variant, const MakerNoteWriter& writer, RawImageContext* context, uint64_t at = 1000) {
  // With the note at byte 1000, an offset counted from the file start instead of the note would
  // land elsewhere, and the checks would fail.
  const std::vector<uint8_t> bytes = testsupport::PlaceMakerNote(writer, at, 64);
  // 0x1234 is not a byte-order mark. Finding it unchanged afterwards shows the reader restored the
  // caller's order instead of leaving the note's or the file's.
  context->mByteOrder = 0x1234;  // whatever was in force before; the reader must put it back
  ASSERT_TRUE(testsupport::ReadMakerNoteFromBytes(bytes, static_cast<int64_t>(at), variant.fileOrder, context));
  EXPECT_EQ(context->mByteOrder, 0x1234);
}

// One tag check: the directory its entries go in, how to add them, and what the context must hold
// afterwards.
struct TagCase {
  const char* name;
  Dir dir;
  std::function<void(MakerNoteDirectory&)> fill;
  std::function<void(const RawImageContext&)> check;
};

void PrintTo(const TagCase& tagCase, std::ostream* out) { *out << tagCase.name; }

class MakerNoteTags : public ::testing::TestWithParam<TagCase> {};

TEST_P(MakerNoteTags, ReachTheirContextFields) {
  const TagCase& tagCase = GetParam();
  // Each tag case runs under all eight variants, each with a fresh context, and SCOPED_TRACE names
  // the variant in any failure.
  for (const Variant& variant : kVariants) {
    SCOPED_TRACE(variant.name);
    Context context;
    Read(variant, MakeNote(variant, tagCase.dir, tagCase.fill), &context.c);
    tagCase.check(context.c);
  }
}

// Checks red, green and blue. For example, ImageProcessing levels {640, 320, 7, 7} give 640/256 =
// 2.5, 1.0 and 320/256 = 1.25, while three levels set nothing and all three stay 0.
void ExpectWb(const float* wb, float red, float green, float blue) {
  EXPECT_FLOAT_EQ(wb[0], red);
  EXPECT_FLOAT_EQ(wb[1], green);
  EXPECT_FLOAT_EQ(wb[2], blue);
}

// Checks whether the reader asked for the black levels to be equalized, together with the four
// stored levels.
void ExpectLevels(const RawImageContext& c, bool equalize, uint16_t l0, uint16_t l1, uint16_t l2, uint16_t l3) {
  EXPECT_EQ(c.mEqualizeBlackLevels, equalize);
  EXPECT_EQ(c.mBlackLevels[0], l0);
  EXPECT_EQ(c.mBlackLevels[1], l1);
  EXPECT_EQ(c.mBlackLevels[2], l2);
  EXPECT_EQ(c.mBlackLevels[3], l3);
}

// Crop quads are left, right, top and bottom, with right and bottom one past the last pixel. For
// example, left 10 and width 4000 give 10 and 4010.
void ExpectQuad(const int32_t* values, int32_t a, int32_t b, int32_t c, int32_t d) {
  EXPECT_EQ(values[0], a);
  EXPECT_EQ(values[1], b);
  EXPECT_EQ(values[2], c);
  EXPECT_EQ(values[3], d);
}

// Worked values: a main diagonal of 216/10 = 21.6 mm gives 43.2 / 21.6 = 2.0, while a diagonal
// stored as two longs or as zero leaves the crop factor at 1.0. Main black levels 254, 255, 255,
// 258 average 1022 / 4 = 255.5 and are stored as 255 each, and three levels store none. Balances
// of 512 and 384 give 2.0 and 1.5. A 40-character serial or lens name keeps 31 characters, and a
// serial stops after its line feed.
const TagCase kTagCases[] = {
    // Main directory.
    {"FocalPlaneDiagonal", Dir::kMain, [](MakerNoteDirectory& d) { d.Rational(0x0205, 216, 10); },
     [](const RawImageContext& c) { EXPECT_FLOAT_EQ(c.mCropFactor, 2.0f); }},
    {"FocalPlaneDiagonalNotRational", Dir::kMain, [](MakerNoteDirectory& d) { d.Longs(0x0205, {216, 10}); },
     [](const RawImageContext& c) { EXPECT_FLOAT_EQ(c.mCropFactor, 1.0f); }},
    {"FocalPlaneDiagonalZeroIsNoDiagonal", Dir::kMain,
     [](MakerNoteDirectory& d) { d.Rational(0x0205, 0, 10); },
     [](const RawImageContext& c) { EXPECT_FLOAT_EQ(c.mCropFactor, 1.0f); }},
    {"BlackLevelAveraged", Dir::kMain, [](MakerNoteDirectory& d) { d.Shorts(0x1012, {254, 255, 255, 258}); },
     [](const RawImageContext& c) { ExpectLevels(c, false, 255, 255, 255, 255); }},
    {"BlackLevelWrongCount", Dir::kMain, [](MakerNoteDirectory& d) { d.Shorts(0x1012, {254, 255, 255}); },
     [](const RawImageContext& c) { ExpectLevels(c, false, 0, 0, 0, 0); }},
    {"RedBalance", Dir::kMain, [](MakerNoteDirectory& d) { d.Shorts(0x1017, {512, 64}); },
     [](const RawImageContext& c) { ExpectWb(c.mWbMultipliers, 2.0f, 1.0f, 0.0f); }},
    {"BlueBalance", Dir::kMain, [](MakerNoteDirectory& d) { d.Shorts(0x1018, {384, 64}); },
     [](const RawImageContext& c) { ExpectWb(c.mWbMultipliers, 0.0f, 1.0f, 1.5f); }},
    // Equipment.
    {"SerialNumber", Dir::kEquipment, [](MakerNoteDirectory& d) { d.Text(0x0101, "BHK212345", 32); },
     [](const RawImageContext& c) { EXPECT_STREQ(c.mSerialNumber, "BHK212345"); }},
    {"SerialNumberCutAt31", Dir::kEquipment,
     [](MakerNoteDirectory& d) { d.Text(0x0101, std::string(40, 'S'), 40); },
     [](const RawImageContext& c) { EXPECT_EQ(std::string(c.mSerialNumber), std::string(31, 'S')); }},
    {"SerialNumberStopsAfterLineFeed", Dir::kEquipment,
     [](MakerNoteDirectory& d) { d.Text(0x0101, "AB12\nXYZ", 32); },
     [](const RawImageContext& c) { EXPECT_STREQ(c.mSerialNumber, "AB12\n"); }},
    {"ShortSerialNumberInTheEntry", Dir::kEquipment, [](MakerNoteDirectory& d) { d.Text(0x0101, "A1", 3); },
     [](const RawImageContext& c) { EXPECT_STREQ(c.mSerialNumber, "A1"); }},
    {"EquipmentFocalPlaneDiagonal", Dir::kEquipment, [](MakerNoteDirectory& d) { d.Rational(0x0103, 173, 10); },
     [](const RawImageContext& c) { EXPECT_FLOAT_EQ(c.mCropFactor, static_cast<float>(10 * 43.2 / 173)); }},
    {"LensSerialNumber", Dir::kEquipment, [](MakerNoteDirectory& d) { d.Text(0x0202, "ACG203456", 32); },
     [](const RawImageContext& c) { EXPECT_STREQ(c.mLensSerialNumber, "ACG203456"); }},
    {"LensName", Dir::kEquipment, [](MakerNoteDirectory& d) { d.Text(0x0203, "OLYMPUS M.12-40mm F2.8"); },
     [](const RawImageContext& c) { EXPECT_STREQ(c.mLensName, "OLYMPUS M.12-40mm F2.8"); }},
    {"LensNameCountIncludesTerminator", Dir::kEquipment,
     [](MakerNoteDirectory& d) { d.Text(0x0203, std::string(40, 'L'), 40); },
     [](const RawImageContext& c) { EXPECT_EQ(std::string(c.mLensName), std::string(31, 'L')); }},
    {"LensInfo", Dir::kEquipment,
     [](MakerNoteDirectory& d) {
       // 0x0207 and 0x0208 become entries 0 and 2 over a denominator of 1. 0x0205 and 0x0206
       // become entries 4 and 6 over 256, since 768/256 = 3 and 1024/256 = 4.
       d.Shorts(0x0205, {768}).Shorts(0x0206, {1024}).Shorts(0x0207, {12}).Shorts(0x0208, {40});
     },
     [](const RawImageContext& c) {
       EXPECT_TRUE(c.mHasLensInfo);
       const int32_t expected[8] = {12, 1, 40, 1, 768, 256, 1024, 256};
       for (int i = 0; i < 8; ++i) {
         EXPECT_EQ(c.mLensInfo[i], expected[i]) << i;
       }
     }},
    {"LensInfoOneValue", Dir::kEquipment, [](MakerNoteDirectory& d) { d.Shorts(0x0207, {17}); },
     [](const RawImageContext& c) {
       // One lens value is enough to mark lens info present; entries for the missing tags stay 0.
       EXPECT_TRUE(c.mHasLensInfo);
       EXPECT_EQ(c.mLensInfo[0], 17);
       EXPECT_EQ(c.mLensInfo[1], 1);
       EXPECT_EQ(c.mLensInfo[4], 0);
     }},
    // CameraSettings.
    {"PictureModeNatural", Dir::kCameraSettings, [](MakerNoteDirectory& d) { d.Shorts(0x0520, {2, 0}); },
     [](const RawImageContext& c) { EXPECT_EQ(c.mPictureMode, 2); }},
    {"PictureModeMonotone", Dir::kCameraSettings, [](MakerNoteDirectory& d) { d.Shorts(0x0520, {256}); },
     [](const RawImageContext& c) { EXPECT_EQ(c.mPictureMode, 5); }},
    {"PictureModeOther", Dir::kCameraSettings, [](MakerNoteDirectory& d) { d.Shorts(0x0520, {9}); },
     [](const RawImageContext& c) { EXPECT_EQ(c.mPictureMode, 0); }},
    {"PictureModeThreeValuesSkipped", Dir::kCameraSettings,
     [](MakerNoteDirectory& d) { d.Shorts(0x0520, {3, 0, 0}); },
     [](const RawImageContext& c) { EXPECT_EQ(c.mPictureMode, 0); }},
    {"PictureModeNotShortSkipped", Dir::kCameraSettings, [](MakerNoteDirectory& d) { d.Longs(0x0520, {3}); },
     [](const RawImageContext& c) { EXPECT_EQ(c.mPictureMode, 0); }},
    // ImageProcessing.
    {"WbLevelsInTheEntry", Dir::kImageProcessing, [](MakerNoteDirectory& d) { d.Shorts(0x0100, {512, 384}); },
     [](const RawImageContext& c) { ExpectWb(c.mWbMultipliers, 2.0f, 1.0f, 1.5f); }},
    {"WbLevelsAtTheOffset", Dir::kImageProcessing,
     [](MakerNoteDirectory& d) { d.Shorts(0x0100, {640, 320, 7, 7}); },
     [](const RawImageContext& c) { ExpectWb(c.mWbMultipliers, 2.5f, 1.0f, 1.25f); }},
    {"WbLevelsOtherCountSkipped", Dir::kImageProcessing,
     [](MakerNoteDirectory& d) { d.Shorts(0x0100, {640, 320, 7}); },
     [](const RawImageContext& c) { ExpectWb(c.mWbMultipliers, 0.0f, 0.0f, 0.0f); }},
    {"WbLevels3000K", Dir::kImageProcessing, [](MakerNoteDirectory& d) { d.Shorts(0x0102, {256, 768}); },
     [](const RawImageContext& c) { ExpectWb(c.mWbMultipliersA, 1.0f, 1.0f, 3.0f); }},
    {"WbLevels5300K", Dir::kImageProcessing, [](MakerNoteDirectory& d) { d.Shorts(0x010A, {448, 352, 1, 1}); },
     [](const RawImageContext& c) { ExpectWb(c.mWbMultipliersB, 1.75f, 1.0f, 1.375f); }},
    {"BlackLevel2Spread2KeepsLevels", Dir::kImageProcessing,
     [](MakerNoteDirectory& d) { d.Shorts(0x0600, {254, 255, 255, 256}); },
     [](const RawImageContext& c) { ExpectLevels(c, true, 254, 255, 255, 256); }},
    {"BlackLevel2Spread1Averages", Dir::kImageProcessing,
     [](MakerNoteDirectory& d) { d.Shorts(0x0600, {255, 255, 256, 256}); },
     [](const RawImageContext& c) { ExpectLevels(c, false, 255, 255, 255, 255); }},
    {"CropAndFrameFromCrop", Dir::kImageProcessing,
     [](MakerNoteDirectory& d) {
       // Left 10, top 12, width 4000 and height 3000, where the two-short tags give their first
       // value. With no aspect-frame tag, the frame equals the crop.
       d.Shorts(0x0612, {10, 0}).Shorts(0x0613, {12, 0}).Longs(0x0614, {4000}).Longs(0x0615, {3000});
     },
     [](const RawImageContext& c) {
       ExpectQuad(c.mMakerNoteCrop, 10, 4010, 12, 3012);
       ExpectQuad(c.mAspectFrame, 10, 4010, 12, 3012);
     }},
    {"AspectFrameFullCrop", Dir::kImageProcessing,
     [](MakerNoteDirectory& d) {
       d.Shorts(0x0612, {10, 0}).Shorts(0x0613, {12, 0}).Longs(0x0614, {4000}).Longs(0x0615, {3000});
       // This frame of 0..3999 by 0..2999, shifted by the crop origin, is the whole crop: 10 + 0 =
       // 10 and 10 + 3999 + 1 = 4010.
       d.Shorts(0x1113, {0, 0, 3999, 2999});
     },
     [](const RawImageContext& c) { ExpectQuad(c.mAspectFrame, 10, 4010, 12, 3012); }},
    {"AspectFrameInsideCrop", Dir::kImageProcessing,
     [](MakerNoteDirectory& d) {
       d.Shorts(0x1113, {500, 0, 3499, 2999});  // a 3:2 frame, read before the crop tags
       d.Shorts(0x0612, {10, 0}).Shorts(0x0613, {12, 0}).Longs(0x0614, {4000}).Longs(0x0615, {3000});
     },
     [](const RawImageContext& c) {
       ExpectQuad(c.mMakerNoteCrop, 10, 4010, 12, 3012);
       // Columns 500..3499 shift to 10 + 500 = 510 and 10 + 3500 = 3510. The rows cover the whole
       // crop height, 12 to 3012.
       ExpectQuad(c.mAspectFrame, 510, 3510, 12, 3012);
     }},
    {"CropTagsOfWrongFormSkipped", Dir::kImageProcessing,
     [](MakerNoteDirectory& d) {
       // Each tag differs from the accepted form in type or count: one short, two longs, a short,
       // and two longs. No crop results.
       d.Shorts(0x0612, {10}).Longs(0x0613, {12, 0}).Shorts(0x0614, {4000}).Longs(0x0615, {3000, 1});
     },
     [](const RawImageContext& c) {
       ExpectQuad(c.mMakerNoteCrop, 0, 0, 0, 0);
       ExpectQuad(c.mAspectFrame, 0, 0, 0, 0);
     }},
    {"EmptyImageProcessingGivesZeroCrop", Dir::kImageProcessing, [](MakerNoteDirectory&) {},
     [](const RawImageContext& c) {
       // With no crop tags, both quads stay zero rather than taking any default size.
       ExpectQuad(c.mMakerNoteCrop, 0, 0, 0, 0);
       ExpectQuad(c.mAspectFrame, 0, 0, 0, 0);
     }},
    {"DistortionModel", Dir::kImageProcessing,
     [](MakerNoteDirectory& d) { d.Floats(0x150A, {-0.02f, 0.01f, -0.004f, 1.01f}); },
     [](const RawImageContext& c) {
       // The fourth written value becomes the constant term [0][0] and the first three follow it.
       // A single plane (mode 1), projection 1 and a centre of 0.5, 0.5 are set. A distortion tag
       // alone makes no vignette model.
       ASSERT_NE(c.mDistortionModel, nullptr);
       const LensDistortionModel& m = *c.mDistortionModel;
       EXPECT_EQ(m.mPlaneMode, 1);
       EXPECT_EQ(m.mProjection, 1);
       EXPECT_EQ(m.mCenterX, 0.5);
       EXPECT_EQ(m.mCenterY, 0.5);
       EXPECT_EQ(m.mRadialCoefficients[0][0], static_cast<double>(1.01f));
       EXPECT_EQ(m.mRadialCoefficients[0][1], static_cast<double>(-0.02f));
       EXPECT_EQ(m.mRadialCoefficients[0][2], static_cast<double>(0.01f));
       EXPECT_EQ(m.mRadialCoefficients[0][3], static_cast<double>(-0.004f));
       for (int p = 1; p < 3; ++p) {
         for (int i = 0; i < 4; ++i) {
           EXPECT_EQ(m.mRadialCoefficients[p][i], 0.0);
         }
       }
       for (int p = 0; p < 3; ++p) {
         EXPECT_EQ(m.mTangentialCoefficients[p][0], 0.0);
         EXPECT_EQ(m.mTangentialCoefficients[p][1], 0.0);
       }
       EXPECT_EQ(c.mVignetteModel, nullptr);
     }},
    {"DistortionWrongCountSkipped", Dir::kImageProcessing,
     [](MakerNoteDirectory& d) { d.Floats(0x150A, {-0.02f, 0.01f, -0.004f}); },
     [](const RawImageContext& c) { EXPECT_EQ(c.mDistortionModel, nullptr); }},
    {"LateralColourOfZerosKeepsOnePlane", Dir::kImageProcessing,
     [](MakerNoteDirectory& d) {
       d.Floats(0x150A, {-0.02f, 0.01f, -0.004f, 1.01f}).Floats(0x150C, {0, 0, 0, 0, 0, 0});
     },
     [](const RawImageContext& c) {
       // Six zeros change no coefficient, so the model keeps one plane and the blue plane stays
       // empty.
       ASSERT_NE(c.mDistortionModel, nullptr);
       EXPECT_EQ(c.mDistortionModel->mPlaneMode, 1);
       EXPECT_EQ(c.mDistortionModel->mRadialCoefficients[2][0], 0.0);
     }},
    {"LateralColourFoldedIntoRedAndBlue", Dir::kImageProcessing,
     [](MakerNoteDirectory& d) {
       // The lateral-colour tag may come before the distortion tag: it is applied after the last entry.
       d.Floats(0x150C, {0.5f, -0.25f, 0.125f, -0.5f, 0.25f, -0.125f});
       d.Floats(0x150A, {-0.02f, 0.01f, -0.004f, 1.01f});
     },
     [](const RawImageContext& c) {
       ASSERT_NE(c.mDistortionModel, nullptr);
       const LensDistortionModel& m = *c.mDistortionModel;
       // The values are widened from float to double first, as the model stores them, so the sums
       // below can be compared exactly.
       const double f0 = -0.02f, f1 = 0.01f, f2 = -0.004f, f3 = 1.01f;
       // Folding in lateral colour gives three planes. Red adds the first three lateral values to
       // the green terms and blue adds the last three, while the constant term 1.01 is the same in
       // every plane.
       EXPECT_EQ(m.mPlaneMode, 3);
       const double red[4] = {f3, f0 + 0.5, f1 - 0.25, f2 + 0.125};
       const double green[4] = {f3, f0, f1, f2};
       const double blue[4] = {f3, f0 - 0.5, f1 + 0.25, f2 - 0.125};
       for (int i = 0; i < 4; ++i) {
         EXPECT_EQ(m.mRadialCoefficients[0][i], red[i]) << i;
         EXPECT_EQ(m.mRadialCoefficients[1][i], green[i]) << i;
         EXPECT_EQ(m.mRadialCoefficients[2][i], blue[i]) << i;
       }
     }},
    {"LateralColourWithoutDistortionMakesNoModel", Dir::kImageProcessing,
     [](MakerNoteDirectory& d) { d.Floats(0x150C, {0.5f, 0, 0, 0, 0, 0}); },
     [](const RawImageContext& c) { EXPECT_EQ(c.mDistortionModel, nullptr); }},
    // RawInfo.
    {"RawInfoWbLevels", Dir::kRawInfo, [](MakerNoteDirectory& d) { d.Shorts(0x0100, {512, 256}); },
     [](const RawImageContext& c) { ExpectWb(c.mWbMultipliers, 2.0f, 1.0f, 1.0f); }},
    {"RawInfoWbFineWeather", Dir::kRawInfo, [](MakerNoteDirectory& d) { d.Shorts(0x0122, {480, 416}); },
     [](const RawImageContext& c) { ExpectWb(c.mWbMultipliersB, 1.875f, 1.0f, 1.625f); }},
    {"RawInfoBlackLevel2", Dir::kRawInfo, [](MakerNoteDirectory& d) { d.Shorts(0x0600, {100, 103, 101, 100}); },
     [](const RawImageContext& c) { ExpectLevels(c, true, 100, 103, 101, 100); }},
};

// Each case becomes its own test named after it, such as
// AllTags/MakerNoteTags.ReachTheirContextFields/WbLevelsAtTheOffset.
INSTANTIATE_TEST_SUITE_P(AllTags, MakerNoteTags, ::testing::ValuesIn(kTagCases),
                         [](const ::testing::TestParamInfo<TagCase>& info) { return std::string(info.param.name); });

TEST(MakerNote, EveryTypicalValueArrives) {
  const testsupport::OlympusMakerNoteValues values = testsupport::TypicalOlympusMakerNoteValues();
  for (const Variant& variant : kVariants) {
    SCOPED_TRACE(variant.name);
    Context context;
    Read(variant, testsupport::BuildOlympusMakerNote(values, variant.form, variant.bigEndianNote), &context.c);
    const RawImageContext& c = context.c;
    // A crop factor of 2.0 means a diagonal of 43.2 / 2.0 = 21.6 mm in the typical values.
    EXPECT_FLOAT_EQ(c.mCropFactor, 2.0f);
    // RawInfo comes after ImageProcessing, so its levels and white balance win.
    ExpectLevels(c, false, 255, 255, 255, 255);
    ExpectWb(c.mWbMultipliers, 510 / 256.0f, 1.0f, 410 / 256.0f);
    ExpectWb(c.mWbMultipliersA, 300 / 256.0f, 1.0f, 700 / 256.0f);
    ExpectWb(c.mWbMultipliersB, 505 / 256.0f, 1.0f, 415 / 256.0f);
    EXPECT_STREQ(c.mSerialNumber, "BHK212345");
    EXPECT_STREQ(c.mLensSerialNumber, "ACG203456");
    EXPECT_STREQ(c.mLensName, "OLYMPUS M.12-40mm F2.8");
    EXPECT_EQ(c.mPictureMode, 2);
    // A 5184 x 3888 crop at 8, 6 ends at 5192 and 3894.
    ExpectQuad(c.mMakerNoteCrop, 8, 8 + 5184, 6, 6 + 3888);
    ExpectQuad(c.mAspectFrame, 8, 8 + 5184, 6, 6 + 3888);
    ASSERT_NE(c.mDistortionModel, nullptr);
    EXPECT_EQ(c.mDistortionModel->mPlaneMode, 3);
    ASSERT_NE(c.mVignetteModel, nullptr);
    EXPECT_EQ(c.mVignetteModel->mCenterX, 0.5);
  }
}

// RawInfo is linked first and ImageProcessing second. This shows that the order of the links in
// the main directory decides which levels and balance are kept, not the kind of subdirectory.
TEST(MakerNote, ImageProcessingAfterRawInfoWins) {
  const Variant& variant = kVariants[0];
  MakerNoteWriter writer(variant.form, variant.bigEndianNote);
  MakerNoteDirectory rawInfo;
  rawInfo.Shorts(0x0100, {300, 300}).Shorts(0x0600, {64, 64, 64, 64});
  MakerNoteDirectory imageProcessing;
  imageProcessing.Shorts(0x0100, {512, 256}).Shorts(0x0600, {254, 255, 255, 256});
  writer.Main().SubDirectory(0x3000, std::move(rawInfo)).SubDirectory(0x2040, std::move(imageProcessing));
  Context context;
  Read(variant, writer, &context.c);
  // ImageProcessing's 512 and 256 give red 2.0 and blue 1.0. Its levels, spread by 2, are kept
  // with equalizing on.
  ExpectWb(context.c.mWbMultipliers, 2.0f, 1.0f, 1.0f);
  ExpectLevels(context.c, true, 254, 255, 255, 256);
}

TEST(MakerNote, SecondDistortionTagReplacesTheFirstModel) {
  const Variant& variant = kVariants[1];
  Context context;
  Read(variant,
       MakeNote(variant, Dir::kImageProcessing,
                [](MakerNoteDirectory& d) {
                  // Two 0x150A entries in one directory. The second, {5, 6, 7, 8}, puts 8 in the
                  // constant term and 5 after it.
                  d.Floats(0x150A, {1, 2, 3, 4}).Floats(0x150A, {5, 6, 7, 8});
                }),
       &context.c);  // under the sanitizers this also shows that the first model is released
  ASSERT_NE(context.c.mDistortionModel, nullptr);
  EXPECT_EQ(context.c.mDistortionModel->mRadialCoefficients[0][0], 8.0);
  EXPECT_EQ(context.c.mDistortionModel->mRadialCoefficients[0][1], 5.0);
}

// The vignetting fit: the model's polynomial must pass through (or, with more points than unknowns, fit)
// the falloff 1 - s[0] / s[i] at radii i / (n - 1).
double VignettePolynomial(const VignetteModel& m, double x) {
  // Only even powers are used, one coefficient per power from r^2 upward, with no constant term.
  // The polynomial is therefore 0 at the centre, where the falloff 1 - s[0] / s[0] is also 0.
  const double r2 = x * x;
  double power = r2;
  double sum = 0.0;
  for (double k : m.mCoefficients) {
    sum += k * power;
    power *= r2;
  }
  return sum;
}

// Runs a table through 0x0801 in ImageProcessing and hands the resulting model, or nullptr when
// none is made, to the caller. The field is cleared first so that Context's destructor does not
// free the model as well.
std::unique_ptr<VignetteModel, decltype(&free)> FitTable(const std::vector<uint16_t>& table,
                                                         const Variant& variant = kVariants[0]) {
  Context context;
  Read(variant, MakeNote(variant, Dir::kImageProcessing, [&](MakerNoteDirectory& d) { d.Shorts(0x0801, table); }),
       &context.c);
  VignetteModel* model = context.c.mVignetteModel;
  context.c.mVignetteModel = nullptr;
  return {model, &free};
}

TEST(MakerNoteVignetting, FitOfACameraTableFollowsTheFalloff) {
  const std::vector<uint16_t> table = {1000, 998, 990, 975, 950, 920, 880, 840, 800, 760, 700};
  for (const Variant& variant : kVariants) {
    SCOPED_TRACE(variant.name);
    auto model = FitTable(table, variant);
    ASSERT_NE(model, nullptr);
    EXPECT_EQ(model->mCenterX, 0.5);
    EXPECT_EQ(model->mCenterY, 0.5);
    for (size_t i = 0; i < table.size(); ++i) {
      // The eleven entries sit at radii 0, 0.1, ..., 1.0. At the edge, 1 - 1000/700 is about
      // -0.429.
      const double x = static_cast<double>(i) / static_cast<double>(table.size() - 1);
      EXPECT_NEAR(VignettePolynomial(*model, x), 1.0 - 1000.0 / table[i], 2e-3) << "i " << i;
    }
  }
}

TEST(MakerNoteVignetting, TableFromAKnownPolynomialGivesItBack) {
  // Samples of a known falloff, rounded to 16 bits: the fitted polynomial stays within the rounding.
  const double k[5] = {-0.3, 0.1, -0.05, 0.02, -0.01};
  auto falloff = [&](double x) {
    const double r2 = x * x;
    return k[0] * r2 + k[1] * std::pow(r2, 2) + k[2] * std::pow(r2, 3) + k[3] * std::pow(r2, 4) +
           k[4] * std::pow(r2, 5);
  };
  std::vector<uint16_t> table;
  for (int i = 0; i < 21; ++i) {
    // At x = 1 the falloff is -0.3 + 0.1 - 0.05 + 0.02 - 0.01 = -0.24, so the sample is 40000 /
    // 1.24, about 32258, which fits in 16 bits.
    table.push_back(static_cast<uint16_t>(std::lround(40000.0 / (1.0 - falloff(i / 20.0)))));
  }
  auto model = FitTable(table);
  ASSERT_NE(model, nullptr);
  // Checks 101 radii, most of them between the 21 samples, so the fit must follow the curve and
  // not only the points.
  for (int i = 0; i <= 100; ++i) {
    const double x = i / 100.0;
    EXPECT_NEAR(VignettePolynomial(*model, x), falloff(x), 5e-5) << "x " << x;
  }
}

TEST(MakerNoteVignetting, ThreePointTableFitsItsPoints) {
  // Three radii cannot determine five coefficients, but rounding leaves the later pivots small rather than
  // zero: the elimination ends with finite coefficients whose polynomial passes through the three points.
  auto model = FitTable({1000, 900, 800});
  ASSERT_NE(model, nullptr);
  for (double k : model->mCoefficients) {
    EXPECT_TRUE(std::isfinite(k));
  }
  // Targets: 0 at the centre, 1 - 1000/900 (about -0.111) at 0.5, and 1 - 1000/800 = -0.25 at the
  // edge.
  EXPECT_NEAR(VignettePolynomial(*model, 0.0), 0.0, 1e-12);
  EXPECT_NEAR(VignettePolynomial(*model, 0.5), 1.0 - 1000.0 / 900.0, 1e-9);
  EXPECT_NEAR(VignettePolynomial(*model, 1.0), 1.0 - 1000.0 / 800.0, 1e-9);
}

TEST(MakerNoteVignetting, DegenerateTablesMakeNoModel) {
  struct Case {
    const char* name;
    std::vector<uint16_t> table;
  };
  // A zero anywhere would divide s[0] by zero, and one or no values give no equations worth
  // solving. Every case must leave no model.
  const Case cases[] = {
      {"zero in the table", {1000, 900, 0, 800, 700, 600}},
      {"zero first", {0, 900, 800, 700, 600, 500}},
      {"one value", {1000}},
      {"no values", {}},
      {"two values (singular)", {1000, 900}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(FitTable(c.table), nullptr);
  }
}

TEST(MakerNoteVignetting, FlatTableFitsZero) {
  // Nine equal values make every target 1 - s / s = 0, so every coefficient fits to 0.
  auto model = FitTable(std::vector<uint16_t>(9, 1234));
  ASSERT_NE(model, nullptr);
  for (double k : model->mCoefficients) {
    EXPECT_NEAR(k, 0.0, 1e-12);
  }
}

TEST(MakerNoteVignetting, ZeroTableKeepsTheEarlierModelAndReadsOn) {
  const Variant& variant = kVariants[0];
  Context context;
  Read(variant,
       MakeNote(variant, Dir::kImageProcessing,
                [](MakerNoteDirectory& d) {
                  // A good table comes first, then one with a zero that fails its fit. The later
                  // balance entry shows that reading goes on after the failure.
                  d.Shorts(0x0801, {1000, 950, 900, 850, 800, 750});
                  d.Shorts(0x0801, {1000, 0, 900, 850, 800, 750});
                  d.Shorts(0x0100, {512, 256});
                }),
       &context.c);
  ASSERT_NE(context.c.mVignetteModel, nullptr);
  // The first table falls, so s[0] / s[i] exceeds 1 and the falloff is negative. A negative first
  // coefficient means the first table's model was kept.
  EXPECT_LT(context.c.mVignetteModel->mCoefficients[0], 0.0);
  ExpectWb(context.c.mWbMultipliers, 2.0f, 1.0f, 1.0f);
}

TEST(MakerNoteHeader, UnknownHeaderChangesNothing) {
  // Each 10-byte header sits at offset 100, and none of them is accepted as a signature.
  for (const char* header : {"OLYMPUX\0II", "NIKON\0\0\0II", "\0\0\0\0\0\0\0\0\0\0", "OLYM\0\0\0\0II"}) {
    std::vector<uint8_t> bytes(200, 0);
    memcpy(bytes.data() + 100, header, 10);
    // A directory that would set the black levels if it were read.
    const uint8_t directory[] = {1, 0, 0x12, 0x10, 3, 0, 4, 0, 0, 0, 160, 0, 0, 0, 0, 0};
    // The same directory is placed 8 and 12 bytes past the header start, so either header length
    // would reach a directory if the header were accepted.
    memcpy(bytes.data() + 108, directory, sizeof directory);
    memcpy(bytes.data() + 112, directory, sizeof directory);
    Context context;
    // A default context to compare against: the read must leave the levels and the crop factor at
    // these defaults.
    RawImageContext before;
    context.c.mByteOrder = kMM;
    ASSERT_TRUE(testsupport::ReadMakerNoteFromBytes(bytes, 100, kII, &context.c));
    EXPECT_EQ(context.c.mByteOrder, kMM);
    EXPECT_EQ(memcmp(context.c.mBlackLevels, before.mBlackLevels, sizeof before.mBlackLevels), 0);
    EXPECT_EQ(context.c.mCropFactor, before.mCropFactor);
  }
}

TEST(MakerNoteHeader, SignaturesIgnoreCase) {
  for (MakerNoteForm form : {MakerNoteForm::kOlympus, MakerNoteForm::kOlymp, MakerNoteForm::kEpson}) {
    MakerNoteWriter writer(form, false);
    writer.Main().Shorts(0x1017, {512, 64});
    std::vector<uint8_t> bytes = testsupport::PlaceMakerNote(writer, 40, 16);
    // Lowercases the first five bytes of the signature. Every form's note must still be read,
    // setting red to 512/256 = 2.0.
    for (size_t i = 40; i < 45; ++i) {
      bytes[i] = static_cast<uint8_t>(tolower(bytes[i]));
    }
    Context context;
    ASSERT_TRUE(testsupport::ReadMakerNoteFromBytes(bytes, 40, kII, &context.c));
    EXPECT_FLOAT_EQ(context.c.mWbMultipliers[0], 2.0f);
  }
}

TEST(MakerNoteHeader, OldFormReadsInTheFileByteOrder) {
  // An old-form maker note has no byte order of its own: read in the wrong order its entry count is 0x0100.
  MakerNoteWriter writer(MakerNoteForm::kOlymp, true);
  writer.Main().Shorts(0x1017, {512, 64});
  const std::vector<uint8_t> bytes = testsupport::PlaceMakerNote(writer, 40, 16);
  Context right;
  // Read in the file's order, which matches the order the note was written in.
  ASSERT_TRUE(testsupport::ReadMakerNoteFromBytes(bytes, 40, kMM, &right.c));
  EXPECT_FLOAT_EQ(right.c.mWbMultipliers[0], 2.0f);
  Context wrong;
  ASSERT_TRUE(testsupport::ReadMakerNoteFromBytes(bytes, 40, kII, &wrong.c));
  // In the wrong order the balance entry is never found, so red stays 0.
  EXPECT_FLOAT_EQ(wrong.c.mWbMultipliers[0], 0.0f);
  // No byte order was set on this context before the read, and the read leaves it at 0.
  EXPECT_EQ(wrong.c.mByteOrder, 0);
}

}  // namespace
