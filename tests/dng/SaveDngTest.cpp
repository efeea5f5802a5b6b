// The save stage's negative set-up: packing, the maker-note block, names, crops, levels, neutral,
// linearization tables, profile constants, calibration, baseline values, XMP, orientation; and SaveDng's
// results on a missing plane.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "dng/CameraProfiles.h"
#include "dng/SaveDng.h"
#include "dngkit/dng_exceptions.h"
#include "dngkit/dng_image.h"
#include "dngkit/dng_image_writer.h"
#include "dngkit/dng_preview.h"
#include "dngkit/dng_render.h"
#include "dngkit/dng_tag_types.h"
#include "dngkit/dng_xmp.h"
#include "platform/AlignedAlloc.h"
#include "platform/JobMessages.h"
#include "process/BitDepth.h"
#include "raw/MakerNote.h"
#include "support/MakerNoteWriter.h"
#include "support/RunCommand.h"
#include "raw/RawImageContext.h"
#include "xmp/XmpToolkit.h"
#include "support/SaveContext.h"

namespace {

// A processed image as the save stage receives it: an E-M5 Mark II frame with levels, crops and white
// balance as the reader leaves them, and a 16-bit RGB plane of distinct samples.
struct Image {
  // The reader's output that the save stage consumes, owned by this Image and freed by its
  // destructor.
  RawImageContext ctx;

  // Besides the make, model and size, the set-up gets three floats; the tests below find the
  // neutral 0.5, 1, 0.666667 that follows from them.
  explicit Image(int32_t w = 8, int32_t h = 4, const char* model = "E-M5MarkII") {
    PrepareSaveContext(ctx, "OLYMPUS IMAGING CORP.", model, w, h, 2.0f, 1.0f, 1.5f);
    // Each sample is i x 2654435761 shifted right by 7 and cut to 16 bits: 0, 28403, 56806, ... so
    // neighbouring samples differ widely and a misplaced one shows; the values use all 16 bits,
    // and tests that need a lower depth mask them.
    for (int64_t i = 0; i < static_cast<int64_t>(w) * h * 3; ++i)
      ctx.mRgb16Plane[i] = static_cast<uint16_t>(i * 2654435761u >> 7);
  }
  ~Image() { FreeRawImageContext(&ctx); }
  // A copy of the plane's w x h x 3 samples, taken to compare with what packing leaves.
  std::vector<uint16_t> Samples() const {
    return std::vector<uint16_t>(ctx.mRgb16Plane, ctx.mRgb16Plane + static_cast<size_t>(ctx.mWidth) * ctx.mHeight * 3);
  }
};

class SaveDngTest : public ::testing::Test {
 protected:
  // The XMP toolkit has to be initialised before any test parses or builds a packet.
  static void SetUpTestSuite() { ASSERT_TRUE(SXMPMeta::Initialize()); }

  // Steps up to the lens opcodes on the image; the state keeps the negative and metadata for inspection.
  int Prepare(Image& image, const DngSaveOptions& options, const char* src = "/photos/P1010001.ORF") {
    // Works on the fixture's state, so the later calls (AddDngPreviews, PackAfterPreviews) and the
    // checks see the same negative.
    return PrepareDngNegative(state, wxString::FromUTF8(src), image.ctx, options);
  }

  DngSaveState state;
};

// An independent reference packer: bit by bit, most significant first.
std::vector<uint8_t> ReferencePack(const uint16_t* samples, size_t count, uint32_t bits) {
  // The output is count x bits rounded up to bytes, counted from the first byte's top bit; e.g.
  // 10-bit 0x3FF then 0x001 give FF C0 10.
  std::vector<uint8_t> out((count * bits + 7) / 8, 0);
  size_t bit = 0;
  for (size_t i = 0; i < count; ++i)
    for (int b = static_cast<int>(bits) - 1; b >= 0; --b, ++bit)
      if ((samples[i] >> b) & 1) out[bit / 8] |= static_cast<uint8_t>(0x80 >> (bit % 8));
  return out;
}

// ---------------------------------------------------------------------------------------------------------
// Packing

struct PackCase {
  // Given as bitsPerSample; 0 asks for the raw depth, which is 12 for this image.
  int bitsArgument;
  int compression;
  int previewSize;
  uint32_t bits;         // effective depth
  bool packedBefore;     // packed by the set-up (before any preview)
  bool packedAfter;      // packed once the previews are done
};

class SaveDngPacking : public SaveDngTest, public ::testing::WithParamInterface<PackCase> {};

TEST_P(SaveDngPacking, PacksWhenAndAsTheDepthCompressionAndPreviewsSay) {
  const PackCase c = GetParam();
  Image image(7, 5);
  const std::vector<uint16_t> original = image.Samples();
  DngSaveOptions o;
  o.bitsPerSample = c.bitsArgument;
  o.compressionType = c.compression;
  o.previewSize = c.previewSize;
  // Seven pixels by five rows: 21 samples per row, so row lengths at 10, 12 and 14 bits end in
  // padding bits.
  ASSERT_EQ(Prepare(image, o), 0);
  EXPECT_EQ(state.bits, c.bits);
  EXPECT_EQ(state.packed, c.packedBefore);
  // At 12 bits: 3 x 7 x 12 = 252 bits, 31.5 bytes rounded up to 32.
  EXPECT_EQ(state.rowBytes, (3u * 7u * c.bits + 7) / 8);
  const dng_image& raw = state.negative->RawImage();
  // A packed raw image is read as bytes, an unpacked one as the 16-bit samples.
  EXPECT_EQ(raw.PixelType(), c.packedBefore ? uint32(ttByte) : uint32(ttShort));
  // Bounds are top, left, bottom, right: 5 rows of 7 pixels.
  EXPECT_EQ(raw.Bounds(), dng_rect(0, 0, 5, 7));
  EXPECT_EQ(raw.Planes(), 3u);

  // Packing that waited for the previews happens only in PackAfterPreviews; without previews the
  // state must already be final.
  if (c.previewSize != 0) { ASSERT_EQ(PackAfterPreviews(state, image.ctx, o), 0); }
  EXPECT_EQ(state.packed, c.packedAfter);
  EXPECT_EQ(state.negative->RawImage().PixelType(), c.packedAfter ? uint32(ttByte) : uint32(ttShort));

  // Packing overwrites the plane's own memory from its start, so the packed rows are read from
  // there.
  const uint8_t* buffer = reinterpret_cast<const uint8_t*>(image.ctx.mRgb16Plane);
  if (c.packedAfter) {
    for (int32_t y = 0; y < 5; ++y) {
      SCOPED_TRACE(y);
      // Each row is compared on its own: rows start at multiples of rowBytes, so a row's padding
      // bits never spill into the next.
      const std::vector<uint8_t> row = ReferencePack(original.data() + y * 21, 21, c.bits);
      ASSERT_EQ(row.size(), state.rowBytes);
      EXPECT_EQ(std::vector<uint8_t>(buffer + y * state.rowBytes, buffer + (y + 1) * state.rowBytes), row);
    }
  } else {
    // Unpacked cases leave every sample of the plane as it was.
    EXPECT_EQ(image.Samples(), original);
  }
}

// Columns: bits argument, compression, preview size, effective depth, packed before and packed
// after the previews.
INSTANTIATE_TEST_SUITE_P(
    Cases, SaveDngPacking,
    ::testing::Values(
        PackCase{0, 0, 0, 12, true, true},     // the raw depth, uncompressed, no previews
        PackCase{14, 0, 0, 14, true, true},    //
        PackCase{16, 0, 0, 16, false, false},  // 16 bits stay as they are
        PackCase{8, 0, 1, 8, true, true},      // 8 bits: packed before the previews (they read 8-bit samples)
        PackCase{10, 0, 1, 10, false, true},   // 10 bits with previews: packed only after them
        PackCase{12, 0, 3, 12, false, true},   //
        PackCase{10, 0, 0, 10, true, true},    // 10 bits without previews: packed at once
        PackCase{12, 1, 0, 12, false, false},  // lossless JPEG: never packed
        PackCase{8, 1, 1, 8, false, false},    //
        PackCase{16, 1, 2, 16, false, false},  //
        PackCase{8, 3, 0, 8, true, true},      // lossy 8 bits: packed bytes
        PackCase{8, 4, 1, 8, true, true},      //
        PackCase{10, 3, 0, 10, false, false},  // lossy at other depths is written from the 16-bit image
        PackCase{0x10C, 0, 0, 12, true, true},  // only the low 8 bits of the depth count
        PackCase{6, 0, 0, 6, true, true},       // depths below 8 are packed too ...
        PackCase{6, 0, 1, 6, false, true}       // ... with previews, after them
        ));

struct RowBytesCase {
  int32_t width;
  uint32_t bits;
  uint64_t rowBytes;
};

TEST(SaveDngRowBytes, AreTheBitsOfAllSamplesRoundedUpToBytes) {
  // Rows take 3 x width x bits bits rounded up to bytes: 5 pixels at 14 bits are 210 bits, 26.25
  // bytes, so 27; 3 at 9 are 81 bits, so 11.
  const RowBytesCase cases[] = {{1, 10, 4}, {1, 12, 5}, {2, 10, 8}, {1, 8, 3}, {5, 14, 27}, {4096, 12, 18432},
                                {1, 16, 6}, {3, 9, 11}};
  for (const RowBytesCase& c : cases) {
    SCOPED_TRACE(testing::Message() << c.width << " x " << c.bits);
    EXPECT_EQ(PackedRowBytes(c.width, c.bits), c.rowBytes);
  }
}

TEST(SaveDngRowBytes, AOnePixelTenBitRowEndsInTwoZeroBits) {
  RawImageContext ctx;
  // A 1 x 2 image: 6 samples in 12 bytes of aligned plane.
  ctx.mWidth = 1;
  ctx.mHeight = 2;
  ctx.mRgb16Plane = static_cast<uint16_t*>(AlignedAlloc64(12));
  const uint16_t samples[6] = {0xFFFF, 0xFFFF, 0xFFFF, 0x0001, 0x0200, 0x03FF};  // high bits are dropped
  std::memcpy(ctx.mRgb16Plane, samples, sizeof samples);
  // 4 is the row's byte count, 30 bits rounded up, as PackedRowBytes gives for one 10-bit pixel.
  ASSERT_EQ(PackRgb16Plane(ctx, 10, 4), 0);
  const uint8_t* b = reinterpret_cast<const uint8_t*>(ctx.mRgb16Plane);
  // Row 1: three 0x3FF give 30 one bits and two zero bits, FF FF FF FC. Row 2: 0000000001
  // 1000000000 1111111111 00 gives 00 60 0F FC.
  EXPECT_EQ(std::vector<uint8_t>(b, b + 8),
            (std::vector<uint8_t>{0xFF, 0xFF, 0xFF, 0xFC, 0x00, 0x60, 0x0F, 0xFC}));
  FreeRawImageContext(&ctx);
}

// ---------------------------------------------------------------------------------------------------------
// The maker-note block

TEST_F(SaveDngTest, AKeptMakerNoteBecomesPrivateDataWithItsBigEndianHeader) {
  Image image;
  // Note bytes i x 7 + 3 vary, so any shifted or dropped byte shows in the comparison.
  std::vector<uint8_t> note(1000);
  for (size_t i = 0; i < note.size(); ++i) note[i] = static_cast<uint8_t>(i * 7 + 3);
  image.ctx.mMakerNoteData = malloc(note.size());
  std::memcpy(image.ctx.mMakerNoteData, note.data(), note.size());
  image.ctx.mMakerNoteLength = 1000;
  image.ctx.mMakerNoteOffset = 0x123456789A;  // only the low 32 bits are recorded
  image.ctx.mMakerNoteByteOrder = 0x4D4D;
  DngSaveOptions o;
  o.preserveMakerNote = true;
  ASSERT_EQ(Prepare(image, o), 0);
  // A 20-byte header in front of the 1000 note bytes.
  ASSERT_EQ(state.negative->PrivateLength(), 1020u);
  const uint8_t* p = state.negative->PrivateData();
  EXPECT_EQ(std::memcmp(p, "Adobe\0MakN", 10), 0);
  // The count of what follows, big-endian: 2 byte-order bytes + 4 offset bytes + 1000 note bytes =
  // 1006, 0x3EE.
  EXPECT_EQ(std::vector<uint8_t>(p + 10, p + 14), (std::vector<uint8_t>{0x00, 0x00, 0x03, 0xEE}));  // 1006
  EXPECT_EQ(p[14], 'M');
  EXPECT_EQ(p[15], 'M');
  // The low 32 bits of 0x123456789A, big-endian.
  EXPECT_EQ(std::vector<uint8_t>(p + 16, p + 20), (std::vector<uint8_t>{0x34, 0x56, 0x78, 0x9A}));
  EXPECT_EQ(std::vector<uint8_t>(p + 20, p + 1020), note);
  EXPECT_FALSE(state.makerNoteBlock);  // the negative owns it
}

struct MakerNoteCase {
  bool preserve;
  int64_t offset;
  int64_t length;
  bool hasData;
  bool block;
};

TEST_F(SaveDngTest, MakerNoteBlockOnlyWhenKeptWithAnOffsetLengthAndData) {
  // A block is built only when the note is kept, its offset and length are both positive and data
  // is present; none of the refusals is an error.
  const MakerNoteCase cases[] = {
      {true, 4096, 64, true, true},  {false, 4096, 64, true, false}, {true, 0, 64, true, false},
      {true, -8, 64, true, false},   {true, 4096, 0, true, false},   {true, 4096, 64, false, false},
  };
  for (const MakerNoteCase& c : cases) {
    SCOPED_TRACE(testing::Message() << c.preserve << " " << c.offset << " " << c.length << " " << c.hasData);
    Image image;
    image.ctx.mMakerNoteOffset = c.offset;
    image.ctx.mMakerNoteLength = c.length;
    image.ctx.mMakerNoteByteOrder = 0x4949;
    if (c.hasData) image.ctx.mMakerNoteData = calloc(64, 1);
    // Starts at 99 to show that the call sets the status.
    int status = 99;
    std::unique_ptr<dng_memory_block> block = BuildMakerNoteBlock(state.host, image.ctx, c.preserve, status);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(static_cast<bool>(block), c.block);
    // 20 header bytes + 64 note bytes = 84.
    if (block) { EXPECT_EQ(block->LogicalSize(), 84u); }
  }
}

TEST_F(SaveDngTest, AMakerNoteTooLongForABlockIsAMemoryError) {
  Image image;
  image.ctx.mMakerNoteOffset = 100;
  // Adding the 20-byte header to 0xFFFFFFF0 goes past what 32 bits hold; the preparation reports a
  // memory error.
  image.ctx.mMakerNoteLength = 0xFFFFFFF0;
  image.ctx.mMakerNoteData = calloc(16, 1);
  DngSaveOptions o;
  o.preserveMakerNote = true;
  EXPECT_EQ(Prepare(image, o), kSaveDngMemoryError);
}

// ---------------------------------------------------------------------------------------------------------
// Names, crops and levels

TEST_F(SaveDngTest, ModelNameAndOriginalFileName) {
  struct Case {
    const char* makeOverride;
    const char* modelOverride;
    const char* display;
    const char* name;
  };
  // The make override replaces the default make; the model override wins over the display name,
  // which wins over the context's model.
  const Case cases[] = {
      {"", "", "", "Olympus E-M5MarkII"},
      {"", "", "E-M5 Mark II", "Olympus E-M5 Mark II"},
      {"", "My Cam", "E-M5 Mark II", "Olympus My Cam"},
      {"Acme", "", "E-M5 Mark II", "Acme E-M5 Mark II"},
      {"Acme", "", "", "Acme E-M5MarkII"},
      {"Acme", "Z9", "E-M5 Mark II", "Acme Z9"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Image image;
    std::strcpy(image.ctx.mMakeOverride, c.makeOverride);
    std::strcpy(image.ctx.mModelOverride, c.modelOverride);
    std::strcpy(image.ctx.mModelDisplayName, c.display);
    DngSaveState s;
    // The folder's name is not ASCII; only the file name becomes the original raw file name.
    ASSERT_EQ(PrepareDngNegative(s, wxString::FromUTF8("/photos/Été/P1010001.ORF"), image.ctx, DngSaveOptions()), 0);
    EXPECT_EQ(s.negative->ModelName(), c.name);
    EXPECT_EQ(s.negative->OriginalRawFileName(), "P1010001.ORF");
  }
  Image image;
  // Spaces, non-ASCII letters and a lower-case extension are kept as they are.
  ASSERT_EQ(Prepare(image, DngSaveOptions(), "/photos/Café 1.orf"), 0);
  EXPECT_EQ(state.negative->OriginalRawFileName(), "Café 1.orf");
}

TEST_F(SaveDngTest, ChannelsScalesAndCrops) {
  Image image(40, 30);
  // Index 0 is horizontal, 1 vertical; each is stored as a whole-pixel rational.
  image.ctx.mDefaultCropOrigin[0] = 2;
  image.ctx.mDefaultCropOrigin[1] = 3;
  image.ctx.mDefaultCropSize[0] = 36;
  image.ctx.mDefaultCropSize[1] = 24;
  ASSERT_EQ(Prepare(image, DngSaveOptions()), 0);
  const dng_negative& n = *state.negative;
  EXPECT_EQ(n.ColorChannels(), 3u);
  EXPECT_EQ(n.ColorKey(0), uint32(colorKeyRed));
  EXPECT_EQ(n.ColorKey(1), uint32(colorKeyGreen));
  EXPECT_EQ(n.ColorKey(2), uint32(colorKeyBlue));
  EXPECT_EQ(n.DefaultScaleH(), dng_urational(1, 1));
  EXPECT_EQ(n.DefaultScaleV(), dng_urational(1, 1));
  EXPECT_EQ(n.DefaultCropOriginH(), dng_urational(2, 1));
  EXPECT_EQ(n.DefaultCropOriginV(), dng_urational(3, 1));
  EXPECT_EQ(n.DefaultCropSizeH(), dng_urational(36, 1));
  EXPECT_EQ(n.DefaultCropSizeV(), dng_urational(24, 1));
  // Final sizes are points of (vertical, horizontal): 24 rows by 36 columns, the crop's size.
  EXPECT_EQ(n.OriginalDefaultFinalSize(), dng_point(24, 36));
  EXPECT_EQ(n.OriginalBestQualityFinalSize(), dng_point(24, 36));
  EXPECT_EQ(n.OriginalDefaultCropSizeH(), dng_urational(36, 1));
  EXPECT_FALSE(n.HasDefaultUserCrop());
  EXPECT_EQ(n.BestQualityScale(), dng_urational(1, 1));
  EXPECT_EQ(n.AntiAliasStrength(), dng_urational(1, 1));
  EXPECT_EQ(n.LinearResponseLimitR(), dng_urational(100, 100));
}

TEST_F(SaveDngTest, UserCropOnlyWithABottomAndARight) {
  struct Case {
    int32_t crop[4];  // top, left, bottom, right
    bool set;
  };
  // A user crop is set only when both bottom and right are nonzero; a zero top and left are
  // allowed.
  const Case cases[] = {{{0, 0, 0, 0}, false}, {{3, 4, 0, 30}, false}, {{3, 4, 20, 0}, false},
                        {{3, 4, 20, 30}, true}, {{0, 0, 24, 36}, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.crop[0] << "," << c.crop[1] << "," << c.crop[2] << "," << c.crop[3]);
    Image image(40, 30);
    image.ctx.mDefaultCropSize[0] = 36;
    image.ctx.mDefaultCropSize[1] = 24;
    std::memcpy(image.ctx.mDefaultUserCrop, c.crop, sizeof c.crop);
    DngSaveState s;
    ASSERT_EQ(PrepareDngNegative(s, "/p/P1.ORF", image.ctx, DngSaveOptions()), 0);
    const dng_negative& n = *s.negative;
    if (c.set) {
      // Top and bottom become fractions of the crop height 24, left and right of its width 36: {3,
      // 4, 20, 30} gives 3/24, 4/36, 20/24, 30/36.
      EXPECT_EQ(n.DefaultUserCropT(), dng_urational(uint32(c.crop[0]), 24));
      EXPECT_EQ(n.DefaultUserCropL(), dng_urational(uint32(c.crop[1]), 36));
      EXPECT_EQ(n.DefaultUserCropB(), dng_urational(uint32(c.crop[2]), 24));
      EXPECT_EQ(n.DefaultUserCropR(), dng_urational(uint32(c.crop[3]), 36));
    } else {
      // Otherwise the full-frame defaults stay: top 0, bottom and right 1.
      EXPECT_EQ(n.DefaultUserCropT(), dng_urational(0, 1));
      EXPECT_EQ(n.DefaultUserCropB(), dng_urational(1, 1));
      EXPECT_EQ(n.DefaultUserCropR(), dng_urational(1, 1));
    }
  }
}

TEST_F(SaveDngTest, BlackLevelsPerPlaneOrAllZero) {
  {
    Image image;
    // Black levels are taken per plane in a 1 x 1 repeat pattern with denominator 1.
    image.ctx.mBlackLevels[0] = 256;
    image.ctx.mBlackLevels[1] = 0;
    image.ctx.mBlackLevels[2] = 258;
    image.ctx.mBlackLevels[3] = 999;  // the fourth CFA entry has no plane here
    DngSaveState s;
    ASSERT_EQ(PrepareDngNegative(s, "/p/P1.ORF", image.ctx, DngSaveOptions()), 0);
    const dng_linearization_info* info = s.negative->GetLinearizationInfo();
    ASSERT_NE(info, nullptr);
    EXPECT_EQ(info->fBlackLevelRepeatRows, 1u);
    EXPECT_EQ(info->fBlackLevelRepeatCols, 1u);
    EXPECT_EQ(info->fBlackLevel[0][0][0], 256.0);
    EXPECT_EQ(info->fBlackLevel[0][0][1], 0.0);
    EXPECT_EQ(info->fBlackLevel[0][0][2], 258.0);
    // The fourth entry stays 0, although the context gave 999.
    EXPECT_EQ(info->fBlackLevel[0][0][3], 0.0);
    EXPECT_EQ(info->fBlackDenom, 1u);
  }
  {
    Image image;
    image.ctx.mBlackLevels[3] = 64;  // only the first three count
    DngSaveState s;
    ASSERT_EQ(PrepareDngNegative(s, "/p/P1.ORF", image.ctx, DngSaveOptions()), 0);
    const dng_linearization_info* info = s.negative->GetLinearizationInfo();
    ASSERT_NE(info, nullptr);
    for (uint32 p = 0; p < 4; ++p) EXPECT_EQ(info->fBlackLevel[0][0][p], 0.0);
  }
}

TEST_F(SaveDngTest, WhiteLevelsByDepthToneTableAndTheImagesWhites) {
  struct Case {
    int bits;
    int toneTable;
    uint16_t whites[3];
    uint32 expected[3];
  };
  // With a linearization table the white is 65535, the table's top; at 16 bits it is the image's
  // whites; at 12 to 15 bits it is 2^bits - 1 unless some plane's white is below that, and then
  // all three are kept as given, 65535 included.
  const Case cases[] = {
      {8, 0, {4095, 4095, 4095}, {65535, 65535, 65535}},       // below 12 bits: the table reaches 65535
      {10, 4096, {4095, 4095, 4095}, {65535, 65535, 65535}},   //
      {12, 4096, {4000, 4095, 4095}, {65535, 65535, 65535}},   // any depth with the logarithmic curve
      {16, 0, {65000, 65100, 65200}, {65000, 65100, 65200}},   // 16 bits: the image's whites
      {12, 0, {4095, 4095, 4095}, {4095, 4095, 4095}},         // 12 to 15 bits: the full range ...
      {12, 0, {65535, 65535, 65535}, {4095, 4095, 4095}},      //
      {14, 0, {65535, 65535, 65535}, {16383, 16383, 16383}},   //
      {12, 0, {4000, 4095, 65535}, {4000, 4095, 65535}},       // ... unless one is below it
      {15, 0, {32767, 30000, 32767}, {32767, 30000, 32767}},   //
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.bits << " bits, tone table " << c.toneTable);
    Image image;
    image.ctx.mToneTableSize = c.toneTable;
    std::memcpy(image.ctx.mWhiteLevels, c.whites, sizeof c.whites);
    DngSaveState s;
    DngSaveOptions o;
    o.bitsPerSample = c.bits;
    ASSERT_EQ(PrepareDngNegative(s, "/p/P1.ORF", image.ctx, o), 0);
    for (uint32 p = 0; p < 3; ++p) EXPECT_EQ(s.negative->WhiteLevel(p), c.expected[p]) << p;
  }
}

// ---------------------------------------------------------------------------------------------------------
// White balance, linearization, calibration, analog balance

TEST_F(SaveDngTest, AsShotNeutralIsTheNormalisedReciprocalRoundedToSixDecimals) {
  struct Case {
    float wb[3];
    double neutral[3];
    float after[3];
  };
  // Each entry is 1/multiplier divided by the largest reciprocal: 0.5, 1, 4 give 2, 1, 0.25, and
  // over 2 that is 1, 0.5, 0.125. A zero or NaN multiplier is set to 1 in the context first.
  const Case cases[] = {
      {{2.0f, 1.0f, 0.0f}, {0.5, 1.0, 1.0}, {2.0f, 1.0f, 1.0f}},                 // a zero multiplier becomes 1
      {{1.5f, 1.0f, 2.25f}, {0.666667, 1.0, 0.444444}, {1.5f, 1.0f, 2.25f}},      //
      {{NAN, 1.0f, 3.0f}, {1.0, 1.0, 0.333333}, {1.0f, 1.0f, 3.0f}},              // not a number too
      {{0.5f, 1.0f, 4.0f}, {1.0, 0.5, 0.125}, {0.5f, 1.0f, 4.0f}},                // largest entry first
      {{1.0f, 1.0f, 1.7f}, {1.0, 1.0, 0.588235}, {1.0f, 1.0f, 1.7f}},             // 0.58823529 rounds down
      {{1.0f, 1.0f, 1.3f}, {1.0, 1.0, 0.769231}, {1.0f, 1.0f, 1.3f}},             // 0.76923077 rounds up
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.wb[0] << " " << c.wb[1] << " " << c.wb[2]);
    Image image;
    std::memcpy(image.ctx.mWbMultipliers, c.wb, sizeof c.wb);
    DngSaveState s;
    ASSERT_EQ(PrepareDngNegative(s, "/p/P1.ORF", image.ctx, DngSaveOptions()), 0);
    const dng_vector& n = s.negative->CameraNeutral();
    ASSERT_EQ(n.Count(), 3u);
    for (uint32 i = 0; i < 3; ++i) {
      EXPECT_NEAR(n[i], c.neutral[i], 1e-12) << i;
      EXPECT_EQ(image.ctx.mWbMultipliers[i], c.after[i]) << i;
    }
  }
  // With every multiplier negative no neutral is set at all.
  Image image;
  image.ctx.mWbMultipliers[0] = -1.0f;
  image.ctx.mWbMultipliers[1] = -1.0f;
  image.ctx.mWbMultipliers[2] = -2.0f;
  ASSERT_EQ(Prepare(image, DngSaveOptions()), 0);
  EXPECT_FALSE(state.negative->HasCameraNeutral());
}

TEST(SaveDngRounding, HalvesGoAwayFromZero) {
  // Sixth-decimal halves round up in magnitude.
  EXPECT_DOUBLE_EQ(RoundToDecimals(0.1234565, 6), 0.123457);
  EXPECT_DOUBLE_EQ(RoundToDecimals(0.1234564, 6), 0.123456);
  EXPECT_DOUBLE_EQ(RoundToDecimals(-0.1234566, 6), -0.123457);
  EXPECT_DOUBLE_EQ(RoundToDecimals(0.99215625, 4), 0.9922);
  EXPECT_DOUBLE_EQ(RoundToDecimals(1.00004, 4), 1.0);
  // -2.00005 rounds away from zero, to -2.0001.
  EXPECT_DOUBLE_EQ(RoundToDecimals(-2.00005, 4), -2.0001);
}

// The logarithmic curve's inverse in double precision.
double LogCurveInverse(uint32 i, uint32 m) {
  // Code i of m is mapped to a linear level, a straight line below s = 0.16736099 and an
  // exponential above; the test scales it by 72816.67, which is 65535 / 0.9, so linear 0.9 lands
  // on 65535.
  const double s = i * 0.49169111 / m + 0.092864126;
  return s < 0.16736099 ? s * 0.15101306 - 0.014023696 : std::pow(2.0, s * 12.995535 - 5.33541) * 0.19 - 0.01;
}

TEST_F(SaveDngTest, LinearizationTablesFollowTheirCurves) {
  struct Case {
    int bits;
    int toneTable;
    uint32 entries;  // 0: no table
  };
  // Without the tone table only depths below 12 get the square-curve table of 2^bits entries; with
  // it every depth gets one, 65536 entries at 16 bits.
  const Case cases[] = {{8, 0, 256}, {10, 0, 1024}, {11, 0, 2048}, {12, 0, 0},   {16, 0, 0},
                        {8, 4096, 256}, {10, 4096, 1024}, {12, 4096, 4096}, {16, 4096, 65536}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.bits << " bits, tone table " << c.toneTable);
    Image image;
    image.ctx.mToneTableSize = c.toneTable;
    DngSaveState s;
    DngSaveOptions o;
    o.bitsPerSample = c.bits;
    ASSERT_EQ(PrepareDngNegative(s, "/p/P1.ORF", image.ctx, o), 0);
    const dng_linearization_info* info = s.negative->GetLinearizationInfo();
    ASSERT_NE(info, nullptr);
    ASSERT_EQ(info->LinearizationTableCount(), c.entries);
    if (c.entries == 0) continue;
    // Entries run first code 0 to last code 65535 in both curves.
    const uint16* t = info->fLinearizationTable->Buffer_uint16();
    const uint32 m = c.entries - 1;
    EXPECT_EQ(t[0], 0);
    EXPECT_EQ(t[m], 65535);
    uint32 saturated = 0;
    // Inner entries must not decrease and must lie within one unit of the double-precision curve.
    for (uint32 i = 1; i < m; ++i) {
      ASSERT_GE(t[i], t[i - 1]) << i;
      double expected;
      if (c.toneTable > 0) {
        const double y = LogCurveInverse(i, m);
        // Levels at or above 0.9 saturate at 65535 and are counted.
        expected = y < 0.9 ? std::floor(y * 72816.67 + 0.5) : 65535.0;
        if (y >= 0.9) ++saturated;
      } else {
        const double x = static_cast<double>(i) / m;
        expected = std::floor(x * x * 65535.0 + 0.5);
      }
      ASSERT_NEAR(t[i], expected, 1.0) << i;
    }
    // The curve's top code lies at linear 0.9: only the last few percent of the codes saturate.
    if (c.toneTable > 0) { EXPECT_LT(saturated, m / 20); }
  }
}

// The file's table undoes the bit-depth stage's curve: every code maps back into the span of linear levels
// that the stage encodes as that code.
TEST(SaveDngLinearization, TheLogTableInvertsTheBitDepthStagesCurve) {
  for (uint32 bits : {8u, 10u}) {
    SCOPED_TRACE(bits);
    const int32_t maxValue = (1 << bits) - 1;
    std::vector<int32_t> input(kToneTableEntries), output(kToneTableEntries);
    // Fills kToneTableEntries pairs: input holds linear levels and output the code each gets.
    FillLogToneTables(maxValue, input.data(), output.data());
    dng_host host;
    std::shared_ptr<dng_memory_block> table = BuildLinearizationTable(host, bits, kToneTableEntries);
    ASSERT_TRUE(table);
    const uint16* t = table->Buffer_uint16();
    std::map<int32_t, std::pair<int32_t, int32_t>> span;  // code -> lowest and highest linear level
    for (int i = 0; i < kToneTableEntries; ++i) {
      // The first level seen for a code opens its span; later ones widen it.
      auto [it, fresh] = span.try_emplace(output[i], input[i], input[i]);
      if (!fresh) {
        it->second.first = std::min(it->second.first, input[i]);
        it->second.second = std::max(it->second.second, input[i]);
      }
    }
    for (const auto& [code, levels] : span) {
      SCOPED_TRACE(code);
      ASSERT_GE(code, 0);
      ASSERT_LE(code, maxValue);
      // The stage's levels are 16 apart: a code's exact level may lie up to one step beyond the span.
      const double tolerance = 17.0 + 0.01 * levels.second;
      // The code's table value must lie inside the span widened by the tolerance on each side.
      EXPECT_GE(t[code] + tolerance, levels.first);
      EXPECT_LE(t[code] - tolerance, levels.second);
    }
  }
}

TEST(SaveDngLinearization, SquareCurveOfEightBitsAtKnownEntries) {
  dng_host host;
  std::shared_ptr<dng_memory_block> table = BuildLinearizationTable(host, 8, 0);
  ASSERT_TRUE(table);
  const uint16* t = table->Buffer_uint16();
  EXPECT_EQ(t[1], 1);      // (1/255)^2 x 65535 = 1.0078
  EXPECT_EQ(t[16], 258);    // 258.008
  EXPECT_EQ(t[128], 16513);  // 16512.502
  EXPECT_EQ(t[254], 65022);
  // 12 and 14 bits without the tone table get no table, as in the cases above.
  EXPECT_FALSE(BuildLinearizationTable(host, 12, 0));
  EXPECT_FALSE(BuildLinearizationTable(host, 14, 0));
}

TEST_F(SaveDngTest, CameraCalibrationFromTheReferenceMultipliersRoundedToFourDecimals) {
  struct Case {
    const char* model;
    float b[3];
    float a[3];
    bool signature;
    double cal1[3];
    double cal2[3];
  };
  // Each diagonal entry is the model's reference multiplier over the image's, rounded to four
  // decimals: 1.9843125 / 2 = 0.99215625 gives 0.9922, and 1.8516109 / 1.7 = 1.08918 gives 1.0892.
  const Case cases[] = {
      // E-M5 Mark II: R1 1.9843125, B1 1.8516109.
      {"E-M5MarkII", {2.0f, 1.0f, 1.7f}, {1.0f, 1.0f, 1.0f}, true, {0.9922, 1.0, 1.0892}, {0.9922, 1.0, 1.0892}},
      // A zero entry of the image's multipliers: no calibration.
      {"E-M5MarkII", {2.0f, 0.0f, 1.7f}, {1.0f, 1.0f, 1.0f}, false, {0, 0, 0}, {0, 0, 0}},
      // E-M10 Mark IV has no reference multipliers.
      {"E-M10MarkIV", {2.0f, 1.0f, 1.7f}, {1.0f, 1.0f, 1.0f}, false, {0, 0, 0}, {0, 0, 0}},
      // TG-6: the second set (1.0703442, 1, 3.0156612) replaces calibration 1.
      {"TG-6", {1.6793667f, 1.0f, 1.804688f}, {1.1f, 1.0f, 3.0f}, true, {0.973, 1.0, 1.0052}, {1.0, 1.0, 1.0}},
      // TG-6 without the second triple of the image: both from the first set.
      {"TG-6", {1.5f, 1.0f, 1.6f}, {0.0f, 0.0f, 0.0f}, true, {1.1196, 1.0, 1.1279}, {1.1196, 1.0, 1.1279}},
      // AIR-A01 compares the image's multipliers with themselves: identity.
      {"AIR-A01", {2.3f, 1.0f, 1.41f}, {1.0f, 1.0f, 1.0f}, true, {1.0, 1.0, 1.0}, {1.0, 1.0, 1.0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.model);
    Image image(8, 4, c.model);
    std::memcpy(image.ctx.mWbMultipliersB, c.b, sizeof c.b);
    std::memcpy(image.ctx.mWbMultipliersA, c.a, sizeof c.a);
    DngSaveState s;
    ASSERT_EQ(PrepareDngNegative(s, "/p/P1.ORF", image.ctx, DngSaveOptions()), 0);
    const dng_negative& n = *s.negative;
    // Any calibration carries the signature; without one the signature stays empty.
    EXPECT_EQ(n.CameraCalibrationSignature(), c.signature ? "com.adobe" : "");
    if (!c.signature) {
      EXPECT_TRUE(n.CameraCalibration1().IsEmpty());
      EXPECT_TRUE(n.CameraCalibration2().IsEmpty());
      continue;
    }
    ASSERT_EQ(n.CameraCalibration1().Rows(), 3u);
    ASSERT_EQ(n.CameraCalibration2().Rows(), 3u);
    for (uint32 i = 0; i < 3; ++i) {
      EXPECT_NEAR(n.CameraCalibration1()[i][i], c.cal1[i], 1e-12) << i;
      EXPECT_NEAR(n.CameraCalibration2()[i][i], c.cal2[i], 1e-12) << i;
      // Only the diagonal is set; every entry off it must be zero.
      for (uint32 j = 0; j < 3; ++j)
        if (i != j) { EXPECT_EQ(n.CameraCalibration1()[i][j], 0.0); }
    }
  }
}

TEST_F(SaveDngTest, AnalogBalanceOverItsSmallestEntry) {
  struct Case {
    float balance[3];
    bool set;
    double expected[3];
  };
  // Each entry is divided by the smallest: 1.5, 3, 1.5 give 1, 2, 1; 0.7, 1, 1 give 1, 1.428571,
  // 1.428571 to six decimals. A zero or negative entry leaves no analog balance.
  const Case cases[] = {{{1.0f, 1.0f, 1.0f}, true, {1.0, 1.0, 1.0}},
                        {{1.5f, 3.0f, 1.5f}, true, {1.0, 2.0, 1.0}},
                        {{3.0f, 1.0f, 7.0f}, true, {3.0, 1.0, 7.0}},
                        {{0.7f, 1.0f, 1.0f}, true, {1.0, 1.428571, 1.428571}},
                        {{0.0f, 1.0f, 1.0f}, false, {}},
                        {{1.0f, -1.0f, 1.0f}, false, {}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.balance[0] << " " << c.balance[1] << " " << c.balance[2]);
    Image image;
    std::memcpy(image.ctx.mAnalogBalance, c.balance, sizeof c.balance);
    DngSaveState s;
    ASSERT_EQ(PrepareDngNegative(s, "/p/P1.ORF", image.ctx, DngSaveOptions()), 0);
    const dng_vector& b = s.negative->AnalogBalance();
    ASSERT_EQ(b.Count(), c.set ? 3u : 0u);
    for (uint32 i = 0; i < b.Count(); ++i) EXPECT_NEAR(b[i], c.expected[i], 1e-12) << i;
  }
}

// ---------------------------------------------------------------------------------------------------------
// Baseline values and the profile

TEST_F(SaveDngTest, BaselineSharpnessAndNoiseByChoice) {
  struct Case {
    const char* model;
    int choice;
    uint32 sharpness;
    uint32 noise;
  };
  // Choices 0 and below write 0; choice 1 takes per-model values, which differ between the models
  // here; 2 to 6 are fixed steps, and any choice above 6 counts as 6.
  const Case cases[] = {
      {"E-PL3", -1, 0, 0},    {"E-PL3", 0, 0, 0},     {"E-PL3", 1, 133, 150}, {"E-M5MarkII", 1, 150, 150},
      {"TG-6", 1, 133, 300},  {"E-PL3", 2, 100, 50},  {"E-PL3", 3, 125, 75},  {"E-PL3", 4, 150, 100},
      {"E-PL3", 5, 175, 200}, {"E-PL3", 6, 200, 300}, {"E-PL3", 99, 200, 300},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.model << " choice " << c.choice);
    Image image(8, 4, c.model);
    DngSaveState s;
    DngSaveOptions o;
    o.baselineSharpnessChoice = c.choice;
    o.baselineNoiseChoice = c.choice;
    ASSERT_EQ(PrepareDngNegative(s, "/p/P1.ORF", image.ctx, o), 0);
    EXPECT_EQ(s.negative->BaselineSharpnessR(), dng_urational(c.sharpness, 100));
    EXPECT_EQ(s.negative->BaselineNoiseR(), dng_urational(c.noise, 100));
  }
}

TEST_F(SaveDngTest, BaselineExposureByModelAndIso) {
  struct Case {
    const char* model;
    uint32 iso;
    int32 exposure;
  };
  // For the first model the exposure depends on ISO and changes between 100 and 101; the others
  // are single values in hundredths.
  const Case cases[] = {{"E-M1MarkII", 64, -84}, {"E-M1MarkII", 100, -84}, {"E-M1MarkII", 101, 81},
                        {"E-M1MarkII", 200, 81}, {"E-PL3", 64, 2},         {"TG-6", 200, -22},
                        {"XZ-10", 200, -29}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.model << " ISO " << c.iso);
    Image image(8, 4, c.model);
    image.ctx.mIsoSpeed = c.iso;
    DngSaveState s;
    ASSERT_EQ(PrepareDngNegative(s, "/p/P1.ORF", image.ctx, DngSaveOptions()), 0);
    EXPECT_EQ(s.negative->BaselineExposureR(), dng_srational(c.exposure, 100));
  }
}

TEST_F(SaveDngTest, NoiseReductionAppliedAndChromaBlur) {
  struct Case {
    int applied;
    dng_urational chromaBlur;
    dng_urational recorded;
  };
  // Values from 0 to 100 are recorded as value/100 with the chroma blur radius left at 0/0; above
  // 100 the radius becomes 0/1, with 150 recorded as 49/100 and 101 as 0; a negative value records
  // 0.
  const Case cases[] = {{150, {0, 1}, {49, 100}}, {0, {0, 0}, {0, 100}},   {1, {0, 0}, {1, 100}},
                        {100, {0, 0}, {100, 100}}, {101, {0, 1}, {0, 100}}, {-5, {0, 0}, {0, 100}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.applied);
    Image image;
    DngSaveState s;
    DngSaveOptions o;
    o.noiseReductionApplied = c.applied;
    ASSERT_EQ(PrepareDngNegative(s, "/p/P1.ORF", image.ctx, o), 0);
    EXPECT_EQ(s.negative->ChromaBlurRadius(), c.chromaBlur);
    EXPECT_EQ(s.negative->NoiseReductionApplied(), c.recorded);
  }
}

TEST_F(SaveDngTest, TheChosenProfileIsAttachedAndNamedAsShot) {
  struct Case {
    const char* model;
    int profileType;
    const char* name;
  };
  // Types 1 and 3 pick the built-in profile for a model that has one; types 0 and 2, and models
  // without one, get the other standard profile. Whichever it is, its name becomes the as-shot
  // profile name too.
  const Case cases[] = {{"E-M5MarkII", 0, "Adobe Standard"},
                        {"E-M5MarkII", 1, "Talvoren Standard v2 (Olympus E-M5 Mark II)"},
                        {"E-M5MarkII", 2, "Adobe Standard"},
                        {"E-M5MarkII", 3, "Talvoren Standard v2 (Olympus E-M5 Mark II)"},
                        {"E-PL3", 1, "Adobe Standard"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.model << " type " << c.profileType);
    Image image(8, 4, c.model);
    DngSaveState s;
    DngSaveOptions o;
    o.profileType = c.profileType;
    ASSERT_EQ(PrepareDngNegative(s, "/p/P1.ORF", image.ctx, o), 0);
    ASSERT_EQ(s.negative->ProfileCount(), 1u);
    EXPECT_EQ(s.negative->ProfileByIndex(0).Name(), c.name);
    EXPECT_EQ(s.negative->ProfileByIndex(0).ProfileCalibrationSignature(), "com.adobe");
    EXPECT_EQ(s.negative->AsShotProfileName(), c.name);
  }
}

TEST_F(SaveDngTest, AModelOutsideTheTableHasNoProfile) {
  Image image(8, 4, "E-999");
  // A model with no entry at all stops the preparation with the profile error.
  EXPECT_EQ(Prepare(image, DngSaveOptions()), kSaveDngProfileError);
}

// ---------------------------------------------------------------------------------------------------------
// Metadata, XMP and orientation

std::string Packet(const char* crsProperties) {
  // Puts the extra attributes into the rdf:Description of a minimal packet that also carries
  // dc:format, whose presence later shows that the packet was merged.
  return std::string(
             "<x:xmpmeta xmlns:x=\"adobe:ns:meta/\"><rdf:RDF xmlns:rdf=\"http://www.w3.org/1999/02/22-rdf-syntax-ns#\">"
             "<rdf:Description rdf:about=\"\" xmlns:crs=\"http://ns.adobe.com/camera-raw-settings/1.0/\" "
             "xmlns:dc=\"http://purl.org/dc/elements/1.1/\" ") +
         crsProperties + "><dc:format>image/x-olympus-raw</dc:format></rdf:Description></rdf:RDF></x:xmpmeta>";
}

TEST_F(SaveDngTest, CameraProfileInTheXmpUnlessTypeTwoOrAlreadyThere) {
  struct Case {
    int profileType;
    const char* crs;
    bool preserveExif;
    bool preserveXmp;
    const char* cameraProfile;  // null: absent
    bool digest;
  };
  // A packet is used when Exif or XMP is kept. A CameraProfile already in it stays, and so does
  // the digest; otherwise types other than 2 write the attached profile's name and drop the
  // digest, while type 2 leaves both as found.
  const Case cases[] = {
      {1, "crs:CameraProfileDigest=\"ABCD\"", false, true, "Talvoren Standard v2 (Olympus E-M5 Mark II)", false},
      {0, "crs:CameraProfileDigest=\"ABCD\"", true, false, "Adobe Standard", false},
      {0, "", true, true, "Adobe Standard", false},
      {2, "crs:CameraProfileDigest=\"ABCD\"", true, true, nullptr, true},
      {1, "crs:CameraProfile=\"Camera Vivid\" crs:CameraProfileDigest=\"ABCD\"", false, true, "Camera Vivid", true},
      {2, "crs:CameraProfile=\"Camera Vivid\" crs:CameraProfileDigest=\"ABCD\"", true, true, "Camera Vivid", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.profileType << " " << c.crs);
    Image image;
    image.ctx.mXmpPacket = Packet(c.crs);
    DngSaveState s;
    DngSaveOptions o;
    o.profileType = c.profileType;
    o.preserveExif = c.preserveExif;
    o.preserveXmp = c.preserveXmp;
    ASSERT_EQ(PrepareDngNegative(s, "/p/P1.ORF", image.ctx, o), 0);
    const dng_xmp& xmp = *s.metadata->GetXMP();
    std::string value;
    // dc:format shows that the packet was merged.
    EXPECT_TRUE(xmp.GetString(XMP_NS_DC, "format", value));
    EXPECT_EQ(xmp.GetString(XMP_NS_CRS, "CameraProfile", value), c.cameraProfile != nullptr);
    if (c.cameraProfile) { EXPECT_EQ(value, c.cameraProfile); }
    EXPECT_EQ(xmp.Exists(XMP_NS_CRS, "CameraProfileDigest"), c.digest);
    // The context's packet is consumed by the preparation.
    EXPECT_TRUE(image.ctx.mXmpPacket.empty());
  }
}

TEST_F(SaveDngTest, WithoutKeepingMetadataThePacketIsNotUsed) {
  Image image;
  image.ctx.mXmpPacket = Packet("crs:CameraProfileDigest=\"ABCD\"");
  DngSaveOptions o;
  o.profileType = 1;
  ASSERT_EQ(Prepare(image, o), 0);
  const dng_xmp& xmp = *state.metadata->GetXMP();
  // With neither Exif nor XMP kept, nothing of the packet reaches the metadata, and type 1 writes
  // no profile name either.
  EXPECT_FALSE(xmp.Exists(XMP_NS_DC, "format"));
  EXPECT_FALSE(xmp.Exists(XMP_NS_CRS, "CameraProfile"));
  EXPECT_FALSE(image.ctx.mXmpPacket.empty());  // left for nobody, freed with the context
}

TEST_F(SaveDngTest, APacketIsReadUpToItsFirstZeroByte) {
  Image image;
  // The string carries a zero byte; only the part before it is parsed, so the bytes after it do
  // not break the XML.
  image.ctx.mXmpPacket = Packet("crs:Exposure2012=\"+0.50\"") + std::string(1, '\0') + "garbage<<";
  DngSaveOptions o;
  o.preserveXmp = true;
  ASSERT_EQ(Prepare(image, o), 0);
  std::string value;
  EXPECT_TRUE(state.metadata->GetXMP()->GetString(XMP_NS_CRS, "Exposure2012", value));
  EXPECT_EQ(value, "+0.50");
}

TEST_F(SaveDngTest, OrientationFromTheTiffValue) {
  struct Case {
    uint16_t tiff;
    dng_orientation orientation;
    const char* xmp;
  };
  // TIFF values outside 1 to 8 (0, 9, 10) fall back to normal; the XMP tiff:Orientation is the
  // TIFF value as text.
  const Case cases[] = {{0, dng_orientation::Normal(), "1"},      {1, dng_orientation::Normal(), "1"},
                        {10, dng_orientation::Normal(), "1"},     {9, dng_orientation::Normal(), "1"},
                        {6, dng_orientation::Rotate90CW(), "6"},  {3, dng_orientation::Rotate180(), "3"},
                        {8, dng_orientation::Rotate90CCW(), "8"}, {2, dng_orientation::TIFFtoDNG(2), "2"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tiff);
    Image image;
    image.ctx.mOrientation = c.tiff;
    DngSaveState s;
    ASSERT_EQ(PrepareDngNegative(s, "/p/P1.ORF", image.ctx, DngSaveOptions()), 0);
    EXPECT_EQ(s.metadata->BaseOrientation(), c.orientation);
    EXPECT_EQ(s.negative->ComputeOrientation(*s.metadata), c.orientation);
    std::string value;
    ASSERT_TRUE(s.metadata->GetXMP()->GetString(XMP_NS_TIFF, "Orientation", value));
    EXPECT_EQ(value, c.xmp);
  }
}

// ---------------------------------------------------------------------------------------------------------
// Lens opcodes

void AddLensModels(RawImageContext& ctx, double k0) {
  // calloc zeroes every field not set here, so the vignette has only its first coefficient and the
  // distortion only k0 on each plane, both centred.
  ctx.mVignetteModel = static_cast<VignetteModel*>(calloc(1, sizeof(VignetteModel)));
  ctx.mVignetteModel->mCoefficients[0] = 0.3;
  ctx.mVignetteModel->mCenterX = 0.5;
  ctx.mVignetteModel->mCenterY = 0.5;
  ctx.mDistortionModel = static_cast<LensDistortionModel*>(calloc(1, sizeof(LensDistortionModel)));
  ctx.mDistortionModel->mPlaneMode = 1;
  ctx.mDistortionModel->mProjection = 1;
  // A NaN k0 makes the invalid warp of a test below.
  for (auto& plane : ctx.mDistortionModel->mRadialCoefficients) plane[0] = k0;
  ctx.mDistortionModel->mCenterX = 0.5;
  ctx.mDistortionModel->mCenterY = 0.5;
}

TEST_F(SaveDngTest, LensOpcodesAsChosen) {
  struct Case {
    bool models;
    bool vignette;
    bool distortion;
    uint32 list3;  // the vignette, then the warp
  };
  // One opcode per enabled correction, and only when the context has lens models.
  const Case cases[] = {{true, true, true, 2}, {true, false, true, 1}, {true, true, false, 1}, {false, true, true, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.models << c.vignette << c.distortion);
    Image image;
    if (c.models) AddLensModels(image.ctx, 1.0);
    DngSaveState s;
    DngSaveOptions o;
    o.fixVignette = c.vignette;
    o.warpDistortion = c.distortion;
    ASSERT_EQ(PrepareDngNegative(s, "/p/P1.ORF", image.ctx, o), 0);
    // Lists 1 and 2 stay empty in every case; only list 3 carries opcodes.
    EXPECT_EQ(s.negative->OpcodeList1().Count(), 0u);
    EXPECT_EQ(s.negative->OpcodeList2().Count(), 0u);
    EXPECT_EQ(s.negative->OpcodeList3().Count(), c.list3);
  }
}

TEST_F(SaveDngTest, InvalidWarpParametersLeaveTheSaveAsAnErrorOfTheDngLayer) {
  Image image;
  AddLensModels(image.ctx, NAN);
  DngSaveOptions o;
  o.warpDistortion = true;
  // The preparation does not turn the failure into a status code: the dng_exception reaches the
  // caller.
  EXPECT_THROW(Prepare(image, o), dng_exception);
}

// ---------------------------------------------------------------------------------------------------------
// Previews

// A smooth gradient: the previews' JPEG sizes then grow steadily with the quality.
void FillGradient(Image& image) {
  const int32_t w = image.ctx.mWidth, h = image.ctx.mHeight;
  for (int32_t y = 0; y < h; ++y)
    for (int32_t x = 0; x < w; ++x) {
      uint16_t* p = image.ctx.mRgb16Plane + (static_cast<size_t>(y) * w + x) * 3;
      // Red ramps across, green down, blue repeats 0 to 4080; every value fits in 12 bits.
      p[0] = static_cast<uint16_t>(4095.0 * x / w);
      p[1] = static_cast<uint16_t>(4095.0 * y / h);
      p[2] = static_cast<uint16_t>(((x * 7 + y * 13) & 255) * 16);
    }
}

const dng_image_preview& Thumbnail(const DngSaveState& s) {
  // Preview 0 is the thumbnail and preview 1 the JPEG; casting to a reference throws std::bad_cast
  // if the order changes.
  return dynamic_cast<const dng_image_preview&>(s.previews.Preview(0));
}
const dng_jpeg_preview& JpegPreview(const DngSaveState& s) {
  return dynamic_cast<const dng_jpeg_preview&>(s.previews.Preview(1));
}

TEST_F(SaveDngTest, WithoutPreviewsNoStageImagesAreBuilt) {
  Image image;
  DngSaveOptions o;
  o.bitsPerSample = 16;
  ASSERT_EQ(Prepare(image, o), 0);
  // Without previews nothing is rendered, so stages 2 and 3 are never built.
  EXPECT_EQ(state.negative->Stage2Image(), nullptr);
  EXPECT_EQ(state.negative->Stage3Image(), nullptr);
  EXPECT_EQ(state.previews.Count(), 0u);
}

// The stage images that the previews are rendered from: every sample of the (possibly packed) buffer through
// the table and the levels, over several tiles and threads.
TEST_F(SaveDngTest, StageImagesLinearizeEverySampleOfTheBuffer) {
  struct Case {
    int bits;
    int previewSize;
  };
  for (const Case& c : {Case{16, 1}, Case{12, 1}, Case{8, 1}, Case{10, 1}}) {
    SCOPED_TRACE(c.bits);
    // 300 x 270 spans several tiles, so tile edges are covered as well.
    Image image(300, 270);
    const uint32_t maxValue = (1u << c.bits) - 1;
    // Image fills all 16 bits, so samples are masked to the depth under test.
    for (size_t i = 0; i < 300u * 270u * 3u; ++i) image.ctx.mRgb16Plane[i] &= static_cast<uint16_t>(maxValue);
    const std::vector<uint16_t> original = image.Samples();
    // A nonzero black only at 12 bits exercises the black subtraction; a code below 200 then goes
    // negative and clamps to 0.
    image.ctx.mBlackLevels[0] = image.ctx.mBlackLevels[1] = image.ctx.mBlackLevels[2] = c.bits == 12 ? 200 : 0;
    DngSaveState s;
    DngSaveOptions o;
    o.bitsPerSample = c.bits;
    o.previewSize = c.previewSize;
    ASSERT_EQ(PrepareDngNegative(s, "/p/P1.ORF", image.ctx, o), 0);
    // The stages are built here directly, as for the previews.
    s.negative->BuildStage2Image(s.host);
    s.negative->BuildStage3Image(s.host);
    const dng_image& stage3 = *s.negative->Stage3Image();
    dng_simple_image out(stage3.Bounds(), 3, ttShort, gDefaultDNGMemoryAllocator);
    stage3.Get(out.Buffer());
    const dng_linearization_info& info = *s.negative->GetLinearizationInfo();
    const uint16* table = info.fLinearizationTable ? info.fLinearizationTable->Buffer_uint16() : nullptr;
    for (int32 row = 0; row < 270; ++row)
      for (int32 col = 0; col < 300; ++col)
        for (uint32 p = 0; p < 3; ++p) {
          uint32 x = original[(static_cast<size_t>(row) * 300 + col) * 3 + p];
          if (table) x = table[x];
          const double black = info.fBlackLevel[0][0][p], white = info.fWhiteLevel[p];
          // The expected value is the table entry if there is a table, minus black, scaled so that
          // black maps to 0 and white to 65535, rounded half up and clamped to 0..65535.
          const double v = std::floor((x - black) * (65535.0 / (white - black)) + 0.5);
          ASSERT_EQ(*out.Buffer().ConstPixel_uint16(row, col, p), static_cast<uint16>(std::clamp(v, 0.0, 65535.0)))
              << row << "," << col << "," << p;
        }
  }
}

TEST_F(SaveDngTest, PreviewSizesFollowTheChoiceAndNeverExceedTheImage) {
  struct Case {
    int32_t w, h;
    int previewSize;
    uint32 jpegLongSide;
  };
  // Choices 1, 2 and 3 give a JPEG long side of 1024, 1920 or the whole image, never more than the
  // image; other choices fall back to 1024.
  const Case cases[] = {{5184, 3888, 1, 1024}, {5184, 3888, 2, 1920}, {5184, 3888, 3, 5184},
                        {2600, 1950, 7, 1024}, {2600, 1950, -1, 1024}, {1950, 2600, 2, 1920},
                        {800, 600, 1, 800},    {800, 600, 2, 800},    {200, 150, 1, 200}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.w << " x " << c.h << ", size " << c.previewSize);
    Image image(c.w, c.h);
    FillGradient(image);
    DngSaveState s;
    DngSaveOptions o;
    o.bitsPerSample = 16;
    o.previewSize = c.previewSize;
    ASSERT_EQ(PrepareDngNegative(s, "/p/P1.ORF", image.ctx, o), 0);
    ASSERT_EQ(AddDngPreviews(s, image.ctx, o), 0);
    ASSERT_EQ(s.previews.Count(), 2u);
    const dng_image& thumb = *Thumbnail(s).fImage;
    // The thumbnail's long side is min(256, the image's): 256 for the large images, 200 for the
    // 200 x 150 one.
    EXPECT_EQ(std::max(thumb.Width(), thumb.Height()), std::min<uint32>(256, std::max(c.w, c.h)));
    EXPECT_EQ(thumb.Planes(), 3u);
    EXPECT_EQ(thumb.PixelType(), uint32(ttByte));
    const dng_jpeg_preview& jpeg = JpegPreview(s);
    EXPECT_EQ(static_cast<uint32>(std::max(jpeg.fPreviewSize.h, jpeg.fPreviewSize.v)), c.jpegLongSide);
    // The preview keeps the image's orientation: landscape stays landscape, portrait stays
    // portrait.
    EXPECT_EQ(jpeg.fPreviewSize.h > jpeg.fPreviewSize.v, c.w > c.h);
    EXPECT_FALSE(jpeg.fCompressedData.empty());
    // The stage images are dropped once the previews are made; the file keeps the stage-1 image.
    EXPECT_EQ(s.negative->Stage3Image(), nullptr);
    EXPECT_EQ(&s.negative->RawImage(), s.negative->Stage1Image());
  }
}

TEST_F(SaveDngTest, PreviewInformation) {
  Image image(64, 48);
  DngSaveOptions o;
  o.bitsPerSample = 16;
  o.previewSize = 1;
  ASSERT_EQ(Prepare(image, o), 0);
  ASSERT_EQ(AddDngPreviews(state, image.ctx, o), 0);
  for (uint32 i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    const dng_preview_info& info = state.previews.Preview(i).fInfo;
    EXPECT_EQ(info.fApplicationName, "Talvoren Q-Nexalith");
    EXPECT_EQ(info.fApplicationVersion, "1.6.6");
    EXPECT_EQ(info.fSettingsName, "Default");
    EXPECT_EQ(info.fColorSpace, uint32(previewColorSpace_sRGB));
    EXPECT_TRUE(info.fIsPrimary);
    EXPECT_EQ(info.fRawToPreviewGain, 1.0);
    // ISO 8601 with the zone: 2026-12-13T18:04:56+01:00 or ...Z.
    ASSERT_GE(info.fDateTime.size(), 20u) << info.fDateTime;
    EXPECT_EQ(info.fDateTime[4], '-');
    EXPECT_EQ(info.fDateTime[10], 'T');
    EXPECT_EQ(info.fDateTime[13], ':');
    // Twenty characters end in Z; otherwise the 25 characters end in a +hh:mm or -hh:mm offset.
    EXPECT_TRUE(info.fDateTime.size() == 20 ? info.fDateTime[19] == 'Z' : info.fDateTime.size() == 25);
    EXPECT_EQ(info.fDateTime, state.previews.Preview(0).fInfo.fDateTime);  // taken once
  }
  // YCbCr (6), no subsampling (1 x 1), co-sited positioning (2).
  EXPECT_EQ(JpegPreview(state).fPhotometricInterpretation, 6u);
  EXPECT_EQ(JpegPreview(state).fYCbCrSubSampling, dng_point(1, 1));
  EXPECT_EQ(JpegPreview(state).fYCbCrPositioning, 2u);
}

TEST_F(SaveDngTest, PreviewQualityChoosesTheJpegQuality) {
  struct Case {
    int previewQuality;
    int32 quality;
  };
  // Quality choices 0, 1, 2 give JPEG quality 6, 8, 10; any other value falls back to 6.
  const Case cases[] = {{0, 6}, {1, 8}, {2, 10}, {3, 6}, {-4, 6}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.previewQuality);
    Image image(120, 80);
    FillGradient(image);
    DngSaveState s;
    DngSaveOptions o;
    o.bitsPerSample = 16;
    o.previewSize = 1;
    o.previewQuality = c.previewQuality;
    ASSERT_EQ(PrepareDngNegative(s, "/p/P1.ORF", image.ctx, o), 0);
    ASSERT_EQ(AddDngPreviews(s, image.ctx, o), 0);
    // The same render encoded at the expected quality gives the same bytes.
    s.negative->BuildStage2Image(s.host);
    s.negative->BuildStage3Image(s.host);
    dng_render render(s.host, *s.negative);
    render.SetFinalSpace(dng_space_sRGB::Get());
    render.SetFinalPixelType(ttByte);
    render.SetMaximumSize(120);
    std::unique_ptr<dng_image> rendered = render.Render();
    dng_jpeg_preview reference;
    dng_image_writer writer;
    writer.EncodeJPEGPreview(s.host, *rendered, reference, c.quality);
    EXPECT_EQ(JpegPreview(s).fCompressedData, reference.fCompressedData);
    dng_jpeg_preview other;
    // A different quality must change the bytes, or the equality above would prove nothing.
    writer.EncodeJPEGPreview(s.host, *rendered, other, c.quality == 6 ? 10 : 6);
    EXPECT_NE(JpegPreview(s).fCompressedData, other.fCompressedData);
  }
}

TEST_F(SaveDngTest, AProcessedRawStageCannotBeSavedWithPreviews) {
  Image image;
  DngSaveOptions o;
  o.bitsPerSample = 16;
  o.previewSize = 1;
  ASSERT_EQ(Prepare(image, o), 0);
  state.host.SetSaveLinearDNG(true);  // the negative would then keep its processed stage-3 image
  // Reported as the raw-stage error instead of adding previews.
  EXPECT_EQ(AddDngPreviews(state, image.ctx, o), kSaveDngRawStageError);
}

TEST_F(SaveDngTest, AFailureInsideThePreviewBlockIsAPreviewError) {
  Image image;
  DngSaveOptions o;
  o.bitsPerSample = 16;
  o.previewSize = 1;
  ASSERT_EQ(Prepare(image, o), 0);
  state.negative->SetStage1Image(nullptr);  // nothing to build the stage images from
  EXPECT_EQ(AddDngPreviews(state, image.ctx, o), kSaveDngPreviewError);
}

TEST_F(SaveDngTest, ARowBufferThatCannotBeHadAfterThePreviewsIsAMemoryError) {
  Image image(4, 1);
  DngSaveOptions o;
  o.bitsPerSample = 12;
  o.previewSize = 1;
  ASSERT_EQ(Prepare(image, o), 0);
  // 12 bits with previews leave packing for PackAfterPreviews.
  ASSERT_FALSE(state.packed);
  // A row longer than the aligned allocator gives: refused before any sample is read.
  image.ctx.mWidth = 600000000;
  // 600000000 pixels at 12 bits need 2.7e9 bytes per row.
  state.rowBytes = PackedRowBytes(image.ctx.mWidth, 12);
  EXPECT_EQ(PackAfterPreviews(state, image.ctx, o), kSaveDngMemoryError);
  // The refused buffer leaves the plane unpacked.
  EXPECT_FALSE(state.packed);
  image.ctx.mWidth = 4;
}

// ---------------------------------------------------------------------------------------------------------
// Results of SaveDng

TEST_F(SaveDngTest, ANullPlaneIsAMemoryErrorAndWritesNoFile) {
  const std::filesystem::path folder = std::filesystem::temp_directory_path() / "talvoren-savedng-null";
  std::filesystem::create_directories(folder);
  const std::filesystem::path out = folder / "P1010001.dng";
  // Any file left by an earlier run is removed so that the check at the end means something.
  std::filesystem::remove(out);
  Image image;
  AlignedFree64(image.ctx.mRgb16Plane);
  image.ctx.mRgb16Plane = nullptr;
  wxString outPath = wxString::FromUTF8(out.string());
  // Neither a context with a null plane nor a null context creates the file, and outPath keeps the
  // path it was given.
  EXPECT_EQ(SaveDng("/p/P1010001.ORF", outPath, &image.ctx, 1, 16, 0, false, false, false, 1, 1, 0, true, true, true,
                    0, 1, 2, false),
            kSaveDngMemoryError);
  EXPECT_EQ(SaveDng("/p/P1010001.ORF", outPath, nullptr, 1, 16, 0, false, false, false, 1, 1, 0, true, true, true, 0,
                    1, 2, false),
            kSaveDngMemoryError);
  EXPECT_FALSE(std::filesystem::exists(out));
  EXPECT_EQ(outPath, wxString::FromUTF8(out.string()));
  std::filesystem::remove_all(folder);
}

// The tags of a little-endian TIFF file's directories: IFD0 and its SubIFDs.
class TiffFile {
 public:
  // Reads the whole file; only a little-endian TIFF with magic 42 gets IFD0 parsed and then every
  // SubIFD it lists; anything else leaves no directories, so Valid is false.
  explicit TiffFile(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    mBytes.assign(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
    if (mBytes.size() < 8 || mBytes[0] != 'I' || mBytes[1] != 'I' || U16(2) != 42) return;
    mIfds.push_back(ReadIfd(U32(4)));
    if (Has(0, 330)) {
      const Entry& sub = mIfds[0].at(330);
      // The SubIFD offsets are the values of tag 330.
      for (uint32_t i = 0; i < sub.count; ++i) mIfds.push_back(ReadIfd(Values(sub)[i]));
    }
  }
  bool Valid() const { return !mIfds.empty(); }
  size_t IfdCount() const { return mIfds.size(); }
  bool Has(size_t ifd, uint16_t tag) const { return ifd < mIfds.size() && mIfds[ifd].count(tag) != 0; }
  // Integer values (BYTE, SHORT, LONG) or numerators and denominators (RATIONAL, SRATIONAL).
  std::vector<int64_t> Numbers(size_t ifd, uint16_t tag) const {
    if (!Has(ifd, tag)) return {};
    return Values(mIfds[ifd].at(tag));
  }
  std::string Text(size_t ifd, uint16_t tag) const {
    std::vector<uint8_t> b = Bytes(ifd, tag);
    // Text stops at the first zero byte, which drops the ASCII terminator.
    return std::string(b.begin(), std::find(b.begin(), b.end(), 0));
  }
  std::vector<uint8_t> Bytes(size_t ifd, uint16_t tag) const {
    if (!Has(ifd, tag)) return {};
    const Entry& e = mIfds[ifd].at(tag);
    const size_t at = DataOffset(e);
    // Size(e) bytes of the entry's data, read inline or at the offset.
    return std::vector<uint8_t>(mBytes.begin() + at, mBytes.begin() + at + Size(e));
  }
  // The bytes of the one strip of a directory.
  std::vector<uint8_t> Strip(size_t ifd) const {
    // Only the first strip offset and byte count: the files here hold their image data in a single
    // strip.
    const size_t at = Numbers(ifd, 273).at(0), n = Numbers(ifd, 279).at(0);
    return std::vector<uint8_t>(mBytes.begin() + at, mBytes.begin() + at + n);
  }

 private:
  struct Entry {
    uint16_t type;
    uint32_t count;
    // The position of the 12-byte entry in the file, from which the value or its offset is read.
    size_t entryAt;
  };
  uint32_t U16(size_t o) const { return mBytes.at(o) | mBytes.at(o + 1) << 8; }
  uint32_t U32(size_t o) const { return U16(o) | U16(o + 2) << 16; }
  // Bytes per element by TIFF type: SHORT and SSHORT 2; LONG, SLONG and FLOAT 4; RATIONAL,
  // SRATIONAL and DOUBLE 8; everything else 1.
  static size_t TypeSize(uint16_t t) { return t == 3 || t == 8 ? 2 : t == 4 || t == 9 || t == 11 ? 4 : t == 5 || t == 10 || t == 12 ? 8 : 1; }
  size_t Size(const Entry& e) const { return TypeSize(e.type) * e.count; }
  // Data of four bytes or fewer sits in the entry's value field, 8 bytes into the entry; longer
  // data lies at the offset stored there.
  size_t DataOffset(const Entry& e) const { return Size(e) <= 4 ? e.entryAt + 8 : U32(e.entryAt + 8); }
  std::map<uint16_t, Entry> ReadIfd(size_t at) const {
    std::map<uint16_t, Entry> ifd;
    const uint32_t n = U16(at);
    for (uint32_t i = 0; i < n; ++i) {
      const size_t e = at + 2 + 12 * i;
      // Entries are keyed by tag; a repeated tag keeps its last entry.
      ifd[static_cast<uint16_t>(U16(e))] = Entry{static_cast<uint16_t>(U16(e + 2)), U32(e + 4), e};
    }
    return ifd;
  }
  std::vector<int64_t> Values(const Entry& e) const {
    std::vector<int64_t> v;
    const size_t at = DataOffset(e);
    // A RATIONAL or SRATIONAL count n holds 2n 32-bit values, numerator then denominator; an
    // SRATIONAL's are read as signed.
    const size_t count = e.type == 5 || e.type == 10 ? e.count * 2 : e.count;
    for (size_t i = 0; i < count; ++i) {
      switch (e.type) {
        case 3: v.push_back(U16(at + 2 * i)); break;
        case 4: case 5: v.push_back(U32(at + 4 * i)); break;
        case 10: v.push_back(static_cast<int32_t>(U32(at + 4 * i))); break;
        default: v.push_back(mBytes.at(at + i)); break;
      }
    }
    return v;
  }
  std::vector<uint8_t> mBytes;
  std::vector<std::map<uint16_t, Entry>> mIfds;
};

// A scratch folder for written files.
class SaveDngFiles : public SaveDngTest {
 protected:
  void SetUp() override {
    // mkdtemp gives every test its own new folder, removed whole in TearDown.
    char name[] = "/tmp/talvoren-savedng-XXXXXX";
    ASSERT_NE(mkdtemp(name), nullptr);
    mFolder = name;
  }
  void TearDown() override { std::filesystem::remove_all(mFolder); }
  std::string mFolder;
};

TEST_F(SaveDngFiles, TheFileCarriesTheNegativeAndThePackedRows) {
  Image image(6, 4);
  image.ctx.mOrientation = 6;
  image.ctx.mBlackLevels[0] = image.ctx.mBlackLevels[1] = image.ctx.mBlackLevels[2] = 256;
  image.ctx.mWhiteLevels[0] = image.ctx.mWhiteLevels[1] = image.ctx.mWhiteLevels[2] = 4000;
  image.ctx.mDefaultUserCrop[2] = 4;
  image.ctx.mDefaultUserCrop[3] = 3;
  std::strcpy(image.ctx.mModelDisplayName, "E-M5 Mark II");
  image.ctx.mMakerNoteData = calloc(32, 1);
  std::memcpy(image.ctx.mMakerNoteData, "OLYMPUS\0II\3\0", 12);
  image.ctx.mMakerNoteLength = 32;
  image.ctx.mMakerNoteOffset = 0x2000;
  image.ctx.mMakerNoteByteOrder = 0x4949;
  image.ctx.mXmpPacket = Packet("crs:CameraProfileDigest=\"ABCD\"");
  const std::vector<uint16_t> original = image.Samples();
  const std::string planned = mFolder + "/P1010001.dng";
  wxString outPath = wxString::FromUTF8(planned);
  ASSERT_EQ(SaveDng("/photos/P1010001.ORF", outPath, &image.ctx, 1, 0, 0, false, false, false, 1, 1, 150, true, true,
                    true, 0, 0, 0, false),
            0);
  // The planned name was free, so it is reported as written.
  EXPECT_EQ(outPath.utf8_string(), planned);
  TiffFile tiff(planned);
  ASSERT_TRUE(tiff.Valid());
  ASSERT_EQ(tiff.IfdCount(), 1u);  // no previews: the raw image is IFD0
  EXPECT_EQ(tiff.Text(0, 50708), "Olympus E-M5 Mark II");
  EXPECT_EQ(tiff.Text(0, 50827), "P1010001.ORF");
  EXPECT_EQ(tiff.Text(0, 50934), "Talvoren Standard v2 (Olympus E-M5 Mark II)");
  // Orientation 6 as given in the context.
  EXPECT_EQ(tiff.Numbers(0, 274), std::vector<int64_t>{6});
  EXPECT_EQ(tiff.Numbers(0, 262), std::vector<int64_t>{34892});  // LinearRaw
  EXPECT_EQ(tiff.Numbers(0, 258), (std::vector<int64_t>{12, 12, 12}));
  EXPECT_EQ(tiff.Numbers(0, 50717), (std::vector<int64_t>{4000, 4000, 4000}));  // one per sample, even when equal
  // BlackLevel as RATIONALs, 256/1 for each plane.
  EXPECT_EQ(tiff.Numbers(0, 50714), (std::vector<int64_t>{256, 1, 256, 1, 256, 1}));
  // DefaultUserCrop as top, left, bottom and right over the crop height 4 and width 6: 0/4, 0/6,
  // 4/4, 3/6.
  EXPECT_EQ(tiff.Numbers(0, 51125), (std::vector<int64_t>{0, 4, 0, 6, 4, 4, 3, 6}));
  EXPECT_EQ(tiff.Numbers(0, 50731), (std::vector<int64_t>{150, 100}));
  EXPECT_EQ(tiff.Numbers(0, 50732), (std::vector<int64_t>{150, 100}));
  // The same NoiseReductionApplied and ChromaBlurRadius that an applied value of 150 records in
  // the test above.
  EXPECT_EQ(tiff.Numbers(0, 50935), (std::vector<int64_t>{49, 100}));
  EXPECT_EQ(tiff.Numbers(0, 50737), (std::vector<int64_t>{0, 1}));
  EXPECT_EQ(tiff.Numbers(0, 50730), (std::vector<int64_t>{50, 100}));  // E-M5 Mark II at ISO 200: 0.5
  const std::vector<int64_t> neutral = tiff.Numbers(0, 50728);
  ASSERT_EQ(neutral.size(), 6u);
  EXPECT_NEAR(double(neutral[0]) / neutral[1], 0.5, 1e-9);
  EXPECT_NEAR(double(neutral[2]) / neutral[3], 1.0, 1e-9);
  EXPECT_NEAR(double(neutral[4]) / neutral[5], 0.666667, 1e-9);
  // No LinearizationTable at 12 bits without the tone table.
  EXPECT_FALSE(tiff.Has(0, 50712));  // 12 bits linear: no table
  const std::vector<uint8_t> privateData = tiff.Bytes(0, 50740);
  // 20 header bytes + 32 note bytes = 52.
  ASSERT_EQ(privateData.size(), 52u);
  EXPECT_EQ(std::string(privateData.begin(), privateData.begin() + 10), std::string("Adobe\0MakN", 10));
  // The count 38 (2 + 4 + 32) and the offset 0x2000 are big-endian, although the note itself is
  // marked II.
  EXPECT_EQ(std::vector<uint8_t>(privateData.begin() + 10, privateData.begin() + 20),
            (std::vector<uint8_t>{0, 0, 0, 38, 'I', 'I', 0, 0, 0x20, 0}));
  const std::string xmp = tiff.Text(0, 700);
  EXPECT_NE(xmp.find("Talvoren Standard v2 (Olympus E-M5 Mark II)"), std::string::npos);
  // The digest is dropped because the profile name was written into the packet.
  EXPECT_EQ(xmp.find("CameraProfileDigest"), std::string::npos);
  // The strip is the plane packed to 12 bits, row after row.
  std::vector<uint8_t> expected;
  for (int y = 0; y < 4; ++y) {
    // 6 pixels x 3 = 18 samples per row; at 12 bits that is 216 bits, exactly 27 bytes with no
    // padding.
    const std::vector<uint8_t> row = ReferencePack(original.data() + y * 18, 18, 12);
    expected.insert(expected.end(), row.begin(), row.end());
  }
  EXPECT_EQ(tiff.Strip(0), expected);
}

TEST_F(SaveDngFiles, TenBitsWithPreviewsArePackedAfterThemAndCarryTheSquareCurve) {
  Image image(5, 3);
  const std::vector<uint16_t> original = image.Samples();
  const std::string planned = mFolder + "/P1010002.dng";
  wxString outPath = wxString::FromUTF8(planned);
  ASSERT_EQ(SaveDng("/photos/P1010002.ORF", outPath, &image.ctx, 0, 10, 0, false, false, false, 1, 1, 0, false, false,
                    false, 0, 1, 0, false),
            0);
  TiffFile tiff(outPath.utf8_string());
  ASSERT_TRUE(tiff.Valid());
  // With previews there are IFD0 and its SubIFDs; the raw image is then at index 1.
  const size_t raw = tiff.IfdCount() - 1 == 0 ? 0 : 1;  // the raw image is the first SubIFD with previews
  EXPECT_EQ(tiff.Numbers(raw, 258), (std::vector<int64_t>{10, 10, 10}));
  // 1024 entries: the square-curve table of 10 bits.
  EXPECT_EQ(tiff.Numbers(raw, 50712).size(), 1024u);
  std::vector<uint8_t> expected;
  for (int y = 0; y < 3; ++y) {
    // 15 samples x 10 bits = 150 bits, 18.75 rounded up to 19 bytes per row, the last 2 bits
    // padding.
    const std::vector<uint8_t> row = ReferencePack(original.data() + y * 15, 15, 10);
    expected.insert(expected.end(), row.begin(), row.end());
  }
  EXPECT_EQ(tiff.Strip(raw), expected);
}

TEST_F(SaveDngFiles, WithPreviewsTheThumbnailLeadsAndTheJpegFollowsTheRawImage) {
  Image image(400, 300);
  FillGradient(image);
  wxString outPath = wxString::FromUTF8(mFolder + "/P1010006.dng");
  ASSERT_EQ(SaveDng("/photos/P1010006.ORF", outPath, &image.ctx, 0, 8, 0, false, false, false, 1, 1, 0, false, false,
                    false, 0, 2, 1, false),
            0);
  TiffFile tiff(outPath.utf8_string());
  ASSERT_TRUE(tiff.Valid());
  // Three directories: the thumbnail in IFD0, then the raw image and the JPEG as SubIFDs.
  ASSERT_EQ(tiff.IfdCount(), 3u);
  EXPECT_EQ(tiff.Numbers(0, 254), std::vector<int64_t>{1});  // the thumbnail, a reduced image
  EXPECT_EQ(tiff.Numbers(0, 256), std::vector<int64_t>{256});
  // 400 x 300 scaled to a 256-pixel long side gives 300 x 256 / 400 = 192 rows.
  EXPECT_EQ(tiff.Numbers(0, 257), std::vector<int64_t>{192});
  EXPECT_EQ(tiff.Numbers(1, 254), std::vector<int64_t>{0});  // the raw image
  EXPECT_EQ(tiff.Numbers(1, 258), (std::vector<int64_t>{8, 8, 8}));
  EXPECT_EQ(tiff.Numbers(1, 50712).size(), 256u);
  EXPECT_EQ(tiff.Numbers(2, 259), std::vector<int64_t>{7});  // the JPEG preview
  // The JPEG keeps the image's whole 400-pixel width.
  EXPECT_EQ(tiff.Numbers(2, 256), std::vector<int64_t>{400});
  for (size_t ifd : {size_t(0), size_t(2)}) {
    SCOPED_TRACE(ifd);
    EXPECT_EQ(tiff.Text(ifd, 50966), "Talvoren Q-Nexalith");
    EXPECT_EQ(tiff.Text(ifd, 50967), "1.6.6");
    EXPECT_EQ(tiff.Text(ifd, 50968), "Default");
    // PreviewColorSpace 2, sRGB, in both preview directories.
    EXPECT_EQ(tiff.Numbers(ifd, 50970), std::vector<int64_t>{2});
    EXPECT_FALSE(tiff.Text(ifd, 50971).empty());
  }
}

// exiftool reads the maker note back out of the private data, and the negative's values as a DNG reader
// understands them.
TEST_F(SaveDngFiles, ExiftoolReadsTheMakerNoteAndTheValues) {
  if (RunCommand("command -v exiftool").empty()) GTEST_SKIP() << "exiftool is not installed";
  testsupport::MakerNoteWriter writer(testsupport::MakerNoteForm::kOlympus, false);
  testsupport::MakerNoteDirectory equipment;
  equipment.Text(0x0100, "E-M5MarkII").Text(0x0101, "BHX123456");
  writer.Main().Shorts(0x0000, {0x0030, 0x0031}, testsupport::kMnUndefined).SubDirectory(0x2010, equipment);
  // Built for offset 0x1000, the same offset the context is given below.
  const std::vector<uint8_t> note = writer.Build(0x1000);
  Image image(40, 30);
  image.ctx.mMakerNoteData = malloc(note.size());
  std::memcpy(image.ctx.mMakerNoteData, note.data(), note.size());
  image.ctx.mMakerNoteLength = static_cast<int64_t>(note.size());
  image.ctx.mMakerNoteOffset = 0x1000;
  image.ctx.mMakerNoteByteOrder = 0x4949;
  image.ctx.mDefaultCropOrigin[0] = 2;
  image.ctx.mDefaultCropOrigin[1] = 1;
  image.ctx.mDefaultCropSize[0] = 36;
  image.ctx.mDefaultCropSize[1] = 28;
  image.ctx.mDefaultUserCrop[0] = 7;
  image.ctx.mDefaultUserCrop[2] = 28;
  image.ctx.mDefaultUserCrop[3] = 36;
  image.ctx.mWbMultipliers[0] = 2.5f;
  image.ctx.mWbMultipliers[2] = 1.25f;
  image.ctx.mOrientation = 8;
  const std::string path = mFolder + "/P1010007.dng";
  wxString outPath = wxString::FromUTF8(path);
  ASSERT_EQ(SaveDng("/photos/P1010007.ORF", outPath, &image.ctx, 1, 14, 0, false, false, false, 2, 3, 0, true, true,
                    true, 0, 0, 0, false),
            0);
  const std::string out = RunCommand("exiftool -a -s -n -SerialNumber -CameraType2 -AsShotNeutral -DefaultUserCrop "
                                     "-DefaultCropOrigin -DefaultCropSize -Orientation -OriginalRawFileName "
                                     "-BaselineSharpness -BaselineNoise -BitsPerSample '" + path + "'");
  EXPECT_NE(out.find("SerialNumber                    : BHX123456"), std::string::npos) << out;
  EXPECT_NE(out.find("CameraType2                     : E-M5MarkII"), std::string::npos) << out;
  // The reciprocals of 2.5, 1 and 1.25 over the largest: 0.4, 1, 0.8.
  EXPECT_NE(out.find("AsShotNeutral                   : 0.4 1 0.8"), std::string::npos) << out;
  // Top 7 over the crop height 28 is 0.25; left 0; bottom 28/28 and right 36/36 are 1.
  EXPECT_NE(out.find("DefaultUserCrop                 : 0.25 0 1 1"), std::string::npos) << out;
  EXPECT_NE(out.find("DefaultCropOrigin               : 2 1"), std::string::npos) << out;
  EXPECT_NE(out.find("DefaultCropSize                 : 36 28"), std::string::npos) << out;
  EXPECT_NE(out.find("Orientation                     : 8"), std::string::npos) << out;
  EXPECT_NE(out.find("OriginalRawFileName             : P1010007.ORF"), std::string::npos) << out;
  // The newline makes the match exact, so a value such as 1.5 would not pass.
  EXPECT_NE(out.find("BaselineSharpness               : 1\n"), std::string::npos) << out;
  EXPECT_NE(out.find("BaselineNoise                   : 0.75"), std::string::npos) << out;
  EXPECT_NE(out.find("BitsPerSample                   : 14 14 14"), std::string::npos) << out;
  // -m lets the validation pass over minor errors.
  const std::string validation = RunCommand("exiftool -validate -warning -a -m '" + path + "'");
  EXPECT_NE(validation.find("Validate                        : OK"), std::string::npos) << validation;
}

TEST_F(SaveDngFiles, LosslessSixteenBitsLeaveTheBufferAsItIs) {
  Image image(9, 7);
  const std::vector<uint16_t> original = image.Samples();
  wxString outPath = wxString::FromUTF8(mFolder + "/P1010003.dng");
  ASSERT_EQ(SaveDng("/photos/P1010003.ORF", outPath, &image.ctx, 0, 16, 1, false, false, false, 0, 0, 0, false, false,
                    false, 0, 0, 0, false),
            0);
  // Lossless JPEG at 16 bits never packs, so the caller's plane is left as it was.
  EXPECT_EQ(image.Samples(), original);
  TiffFile tiff(outPath.utf8_string());
  ASSERT_TRUE(tiff.Valid());
  EXPECT_EQ(tiff.Numbers(0, 259), std::vector<int64_t>{7});
  EXPECT_EQ(tiff.Numbers(0, 258), (std::vector<int64_t>{16, 16, 16}));
  EXPECT_FALSE(tiff.Has(0, 50731));  // baseline noise 0: not written
}

TEST_F(SaveDngFiles, AnErrorBeforeTheFileLeavesNoFile) {
  Image image(8, 4, "E-999");  // no profile for this model
  const std::string planned = mFolder + "/P1010004.dng";
  wxString outPath = wxString::FromUTF8(planned);
  EXPECT_EQ(SaveDng("/photos/P1010004.ORF", outPath, &image.ctx, 0, 16, 0, false, false, false, 0, 0, 0, false, false,
                    false, 0, 0, 0, false),
            kSaveDngProfileError);
  // The profile error comes before any file is made, so the folder stays empty.
  EXPECT_TRUE(std::filesystem::is_empty(mFolder));
}

TEST_F(SaveDngFiles, OutPathReportsTheNameActuallyWritten) {
  // The planned name and its -2 variant both exist, so the next free name, -3, is written and
  // reported back in outPath; when the last argument is true the existing file is replaced
  // instead.
  for (const char* name : {"/P1010001.dng", "/P1010001-2.dng"}) std::ofstream(mFolder + name) << "taken";
  {
    Image image;
    wxString outPath = wxString::FromUTF8(mFolder + "/P1010001.dng");
    ASSERT_EQ(SaveDng("/photos/P1010001.ORF", outPath, &image.ctx, 0, 16, 0, false, false, false, 0, 0, 0, false,
                      false, false, 0, 0, 0, false),
              0);
    EXPECT_EQ(outPath.utf8_string(), mFolder + "/P1010001-3.dng");
    EXPECT_TRUE(TiffFile(mFolder + "/P1010001-3.dng").Valid());
  }
  {
    Image image;
    wxString outPath = wxString::FromUTF8(mFolder + "/P1010001.dng");
    ASSERT_EQ(SaveDng("/photos/P1010001.ORF", outPath, &image.ctx, 0, 16, 0, false, false, false, 0, 0, 0, false,
                      false, false, 0, 0, 0, true),
              0);
    EXPECT_EQ(outPath.utf8_string(), mFolder + "/P1010001.dng");
    EXPECT_TRUE(TiffFile(mFolder + "/P1010001.dng").Valid());  // replaced whole
  }
}

TEST_F(SaveDngFiles, AMissingFolderCannotBeCreated) {
  Image image;
  wxString outPath = wxString::FromUTF8(mFolder + "/missing/P1010005.dng");
  // Missing folders are not created: a missing parent is the create error.
  EXPECT_EQ(SaveDng("/photos/P1010005.ORF", outPath, &image.ctx, 0, 16, 0, false, false, false, 0, 0, 0, false, false,
                    false, 0, 0, 0, false),
            kSaveDngCreateError);
}

TEST_F(SaveDngTest, ADepthBeyondSixteenBitsIsAnErrorOfTheDngLayer) {
  Image image;
  DngSaveOptions o;
  o.bitsPerSample = 20;
  // Above 16 bits the DNG layer throws instead of returning a status.
  EXPECT_THROW(Prepare(image, o), dng_exception);
}

// The system refusing memory while the previews are built: a memory error (the pipeline's memory line) with
// its reason, not the previews' unknown error.
TEST_F(SaveDngTest, MemoryRefusedWhileBuildingThePreviewsIsAMemoryErrorThatSaysSo) {
  // Refuses every block from 256 KB on, as an exhausted system refuses the stage images (here 720 KB each).
  class RefusingAllocator : public dng_memory_allocator {
   public:
    dng_memory_block* Allocate(uint32 size) override {
      // 400 x 300 x 3 samples x 2 bytes = 720000 bytes per stage image, beyond this limit; smaller
      // blocks still go through.
      if (size >= 256 * 1024) ThrowMemoryFull("refused by the test");
      return dng_memory_allocator::Allocate(size);
    }
  } allocator;
  Image image(400, 300);
  // The state gets the refusing allocator, so a large allocation made for it can fail.
  DngSaveState refusing(&allocator);
  DngSaveOptions o;
  o.bitsPerSample = 16;
  o.previewSize = 1;
  ASSERT_EQ(PrepareDngNegative(refusing, "/photos/P1010001.ORF", image.ctx, o), 0);
  JobMessageCapture messages;
  EXPECT_EQ(AddDngPreviews(refusing, image.ctx, o), kSaveDngMemoryError);
  // Exactly one message is posted, and it names the memory shortage.
  EXPECT_EQ(messages.Take(), std::vector<std::string>{"not enough memory to build the previews"});
}

}  // namespace
