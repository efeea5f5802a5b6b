// The negative: stage-2 linearization through a table and the levels, the stage kept for saving, opcode
// lists applied in their stages, profiles and the values the writer reads.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

#include "dngkit/dng_exceptions.h"
#include "dngkit/dng_host.h"
#include "dngkit/dng_image.h"
#include "dngkit/dng_metadata.h"
#include "dngkit/dng_negative.h"
#include "dngkit/dng_tag_types.h"
#include "support/VectorLevels.h"
#include "xmp/XmpToolkit.h"

namespace {

// Builds a linearization table of count 16-bit entries, where entry i is f(i), in a block owned by
// the returned shared_ptr.
std::shared_ptr<dng_memory_block> Table(uint32 count, uint16 (*f)(uint32)) {
  std::shared_ptr<dng_memory_block> block(gDefaultDNGMemoryAllocator.Allocate(count * 2));
  for (uint32 i = 0; i < count; ++i) block->Buffer_uint16()[i] = f(i);
  return block;
}

TEST(Negative, Stage2OfAn8BitBufferGivesTheTableValues) {
  dng_host host;
  // At version 1.4 with no opcodes added, the saved stage is expected to stay pre-opcode1.
  host.SetSaveDNGVersion(dngVersion_1_4_0_0);
  auto negative = dng_negative::Make(host);
  negative->SetRGB();
  // Every 8-bit value appears in each plane.
  const dng_rect bounds(16, 16);
  // The stage-1 image is 8-bit with three planes; the check at the end expects stage 2 to be
  // 16-bit.
  auto image = std::make_unique<dng_simple_image>(bounds, 3, ttByte, gDefaultDNGMemoryAllocator);
  // r * 16 + c runs through 0-255 once. Adding p * 37 and wrapping to 8 bits only shifts that set,
  // so each plane still holds every value: plane 1 at row 13, column 11 holds 219 + 37 = 256,
  // which wraps to 0.
  for (int32 r = 0; r < 16; ++r)
    for (int32 c = 0; c < 16; ++c)
      for (uint32 p = 0; p < 3; ++p) *image->Buffer().DirtyPixel_uint8(r, c, p) = static_cast<uint8>(r * 16 + c + p * 37);
  negative->SetStage1Image(std::move(image));
  // The table squares its input (254 gives 64516), except that 255 maps to 65535.
  negative->SetLinearization(Table(256, [](uint32 i) { return static_cast<uint16>(i == 255 ? 65535 : i * i); }));
  // Black 0 and white 65535 leave the level scaling as identity, so stage 2 must equal the table's
  // outputs exactly.
  negative->SetQuadBlacks(0, 0, 0, 0);
  negative->SetWhiteLevel(65535, 0);
  negative->SetWhiteLevel(65535, 1);
  negative->SetWhiteLevel(65535, 2);

  negative->BuildStage2Image(host);
  negative->BuildStage3Image(host);
  EXPECT_EQ(negative->RawImageStage(), rawImageStagePreOpcode1);
  const dng_image* stage2 = negative->Stage2Image();
  ASSERT_NE(stage2, nullptr);
  EXPECT_EQ(stage2->PixelType(), static_cast<uint32>(ttShort));
  dng_simple_image out(bounds, 3, ttShort, gDefaultDNGMemoryAllocator);
  stage2->Get(out.Buffer());
  for (int32 r = 0; r < 16; ++r)
    for (int32 c = 0; c < 16; ++c)
      for (uint32 p = 0; p < 3; ++p) {
        const uint32 x = static_cast<uint8>(r * 16 + c + p * 37);
        ASSERT_EQ(*out.Buffer().ConstPixel_uint16(r, c, p), x == 255 ? 65535 : x * x) << r << "," << c;
      }
  ASSERT_NE(negative->Stage3Image(), nullptr);
  // With no stage-3 opcodes, stage 3 must match stage 2 pixel for pixel.
  EXPECT_TRUE(negative->Stage3Image()->EqualArea(*stage2, bounds, 0, 3));
  // The stored image stays the stage-1 image.
  EXPECT_EQ(&negative->RawImage(), negative->Stage1Image());
}

// A single white level set with no plane argument; the checks in planes 0 and 2 show that it
// applies to every plane.
TEST(Negative, Stage2AppliesBlackAndWhiteLevels) {
  dng_host host;
  auto negative = dng_negative::Make(host);
  negative->SetRGB();
  // Two rows of four columns; each column holds one test value in every plane.
  const dng_rect bounds(2, 4);
  auto image = std::make_unique<dng_simple_image>(bounds, 3, ttShort, gDefaultDNGMemoryAllocator);
  const uint16 values[4] = {0, 256, 2000, 4095};
  for (int32 r = 0; r < 2; ++r)
    for (int32 c = 0; c < 4; ++c)
      for (uint32 p = 0; p < 3; ++p) *image->Buffer().DirtyPixel_uint16(r, c, p) = values[c];
  negative->SetStage1Image(std::move(image));
  negative->SetBlackLevel(256, 0);
  negative->SetBlackLevel(256, 1);
  negative->SetBlackLevel(256, 2);
  negative->SetWhiteLevel(4095);
  negative->BuildStage2Image(host);
  dng_simple_image out(bounds, 3, ttShort, gDefaultDNGMemoryAllocator);
  negative->Stage2Image()->Get(out.Buffer());
  EXPECT_EQ(*out.Buffer().ConstPixel_uint16(0, 0, 0), 0);  // below black clips
  // 256 equals the black level, so it also maps to 0.
  EXPECT_EQ(*out.Buffer().ConstPixel_uint16(0, 1, 1), 0);
  // 2000 gives (2000 - 256) * 65535 / (4095 - 256) = 1744 * 65535 / 3839 ≈ 29771.57, which rounds
  // to 29772.
  EXPECT_EQ(*out.Buffer().ConstPixel_uint16(0, 2, 2), static_cast<uint16>(std::floor((2000.0 - 256) * 65535 / 3839 + 0.5)));
  // The white level maps to full scale.
  EXPECT_EQ(*out.Buffer().ConstPixel_uint16(1, 3, 0), 65535);
}

// Every 16-bit value in every plane, at plane counts 1 to 4 and a width that leaves ragged row ends, with
// fractional and plain black levels, at every vector level: each stage-2 sample is the per-sample formula's,
// from the vector rows and from the lookup that takes the row ends.
TEST(Negative, Stage2OfEvery16BitValueFollowsTheFormula) {
  // Runs the whole body at each vector level, so every code path must give the same stage-2
  // values.
  AtEveryVectorLevel([] {
    for (uint32 planes = 1; planes <= 4; ++planes) {
      SCOPED_TRACE(testing::Message() << planes << " planes");
      dng_host host;
      auto negative = dng_negative::Make(host);
      // 258 rows by 257 columns: r * 257 + c counts from 0 to 66305 with no gaps, which is more
      // than 65536. After wrapping to 16 bits, each plane holds every value, and the 12345 plane
      // offset only changes where each value sits.
      const dng_rect bounds(258, 257);
      auto image = std::make_unique<dng_simple_image>(bounds, planes, ttShort, gDefaultDNGMemoryAllocator);
      auto value = [](int32 r, int32 c, uint32 p) { return static_cast<uint16>(r * 257 + c + p * 12345); };
      for (int32 r = 0; r < bounds.b; ++r)
        for (int32 c = 0; c < bounds.r; ++c)
          for (uint32 p = 0; p < planes; ++p) *image->Buffer().DirtyPixel_uint16(r, c, p) = value(r, c, p);
      negative->SetStage1Image(std::move(image));
      // The blacks 256.5 and 1023.25 test non-integer levels. Each plane has its own white level
      // and so its own scale, and plane 3's white of 1000 makes most of its values clip to 65535.
      const real64 blacks[4] = {256.5, 0.0, 1023.25, 17.0};
      const uint32 whites[4] = {4095, 65535, 60000, 1000};
      for (uint32 p = 0; p < planes; ++p) {
        negative->SetBlackLevel(blacks[p], static_cast<int32>(p));
        negative->SetWhiteLevel(whites[p], static_cast<int32>(p));
      }
      negative->BuildStage2Image(host);
      dng_simple_image out(bounds, planes, ttShort, gDefaultDNGMemoryAllocator);
      negative->Stage2Image()->Get(out.Buffer());
      for (int32 r = 0; r < bounds.b; ++r)
        for (int32 c = 0; c < bounds.r; ++c)
          for (uint32 p = 0; p < planes; ++p) {
            // The expected value uses the black level read back from the negative, because the
            // stored level can be rounded (see BlackLevelsAreRounded).
            const real64 black = negative->BlackLevel(p);
            // In plane 0, value 4095 equals white and gives (4095 - 256.5) * 65535 / 3838.5 =
            // 65535, while value 256 lies below black 256.5 and pins to 0.
            const real64 v = (static_cast<real64>(value(r, c, p)) - black) * (65535.0 / (whites[p] - black));
            // Adds 0.5 and floors, then pins to 0-65535, so values past white saturate and values
            // below black go to 0.
            const auto expected = static_cast<uint16>(Pin_real64(0.0, std::floor(v + 0.5), 65535.0));
            ASSERT_EQ(*out.Buffer().ConstPixel_uint16(r, c, p), expected) << r << "," << c << " plane " << p;
          }
    }
  });
}

// The denominator follows the last level set: 254 gives 1 and 254.5 gives 2. 1/3 has no exact
// small denominator, so it is stored as 85/256 (1/3 * 256 ≈ 85.33, rounded) with a denominator of
// 256.
TEST(Negative, BlackLevelsAreRounded) {
  dng_host host;
  auto negative = dng_negative::Make(host);
  negative->SetBlackLevel(254.0, 0);
  EXPECT_EQ(negative->GetLinearizationInfo()->fBlackDenom, 1u);
  negative->SetBlackLevel(254.5, 1);
  EXPECT_EQ(negative->GetLinearizationInfo()->fBlackDenom, 2u);
  negative->SetBlackLevel(1.0 / 3.0, 2);
  EXPECT_DOUBLE_EQ(negative->BlackLevel(2), 85.0 / 256.0);
  EXPECT_EQ(negative->GetLinearizationInfo()->fBlackDenom, 256u);
}

TEST(Negative, NoRawImageIsAnError) {
  dng_host host;
  auto negative = dng_negative::Make(host);
  // RawImage with no stage-1 image must throw; FAIL catches a call that returns instead.
  try {
    negative->RawImage();
    FAIL();
  } catch (const dng_exception& e) {
    EXPECT_EQ(e.ErrorCode(), dng_error_unknown);
    EXPECT_STREQ(e.what(), "dng_negative::RawImage with no raw image");
  }
}

TEST(Negative, SavedStageFollowsTheHostAndTheOpcodes) {
  dng_host host;
  host.SetSaveDNGVersion(dngVersion_1_1_0_0);
  auto negative = dng_negative::Make(host);
  negative->SetRGB();
  negative->SetStage1Image(std::make_unique<dng_simple_image>(dng_rect(8, 8), 3, ttShort, gDefaultDNGMemoryAllocator));
  dng_vignette_radial_params v({0.1, 0, 0, 0, 0}, dng_point_real64(0.5, 0.5));
  // An optional opcode in list 2 must not move the saved stage.
  negative->OpcodeList2().Append(std::make_unique<dng_opcode_FixVignetteRadial>(v, dng_opcode::kFlag_Optional));
  negative->BuildStage2Image(host);
  EXPECT_EQ(negative->RawImageStage(), rawImageStagePreOpcode1);  // optional opcodes do not count
  // A required opcode in list 2 moves the saved stage to post-opcode2 once stage 2 is rebuilt.
  negative->OpcodeList2().Append(std::make_unique<dng_opcode_FixVignetteRadial>(v, dng_opcode::kFlag_None));
  negative->BuildStage2Image(host);
  EXPECT_EQ(negative->RawImageStage(), rawImageStagePostOpcode2);
  // Asking the host for a linear DNG moves the saved stage to post-opcode3; each BuildStage2Image
  // call works the stage out again from the host and the opcode lists.
  host.SetSaveLinearDNG(true);
  negative->BuildStage2Image(host);
  EXPECT_EQ(negative->RawImageStage(), rawImageStagePostOpcode3);
}

TEST(Negative, Stage3IsStage2ItselfUnlessStage3OpcodesChangeIt) {
  dng_host host;
  auto negative = dng_negative::Make(host);
  negative->SetRGB();
  auto image = std::make_unique<dng_simple_image>(dng_rect(8, 8), 3, ttShort, gDefaultDNGMemoryAllocator);
  image->SetConstant(1000);
  negative->SetStage1Image(std::move(image));
  negative->BuildStage2Image(host);
  negative->BuildStage3Image(host);
  // With no stage-3 opcodes, stage 3 is the same object as stage 2.
  EXPECT_EQ(negative->Stage3Image(), negative->Stage2Image());
  // The stage-3 image outlives the stage-2 image it shares.
  negative->ClearStage2Image();
  // After the clear, stage 3 can still be read and still holds the constant 1000.
  ASSERT_NE(negative->Stage3Image(), nullptr);
  dng_simple_image out(dng_rect(8, 8), 3, ttShort, gDefaultDNGMemoryAllocator);
  negative->Stage3Image()->Get(out.Buffer());
  EXPECT_EQ(*out.Buffer().ConstPixel_uint16(7, 7, 2), 1000);

  // One plane, or an opcode of list 3: a stage-3 image of its own, and stage 2 unchanged.
  negative->BuildStage2Image(host);
  negative->BuildStage3Image(host, 1);
  EXPECT_NE(negative->Stage3Image(), negative->Stage2Image());
  dng_vignette_radial_params v({0.5, 0, 0, 0, 0}, dng_point_real64(0.5, 0.5));
  // A required radial vignette opcode in list 3 centred at (0.5, 0.5). Pixel (0, 0) is a corner,
  // and the test expects it above 1000 in stage 3 while stage 2 keeps 1000.
  negative->OpcodeList3().Append(std::make_unique<dng_opcode_FixVignetteRadial>(v, dng_opcode::kFlag_None));
  negative->BuildStage3Image(host);
  ASSERT_NE(negative->Stage3Image(), negative->Stage2Image());
  negative->Stage2Image()->Get(out.Buffer());
  EXPECT_EQ(*out.Buffer().ConstPixel_uint16(0, 0, 0), 1000);
  negative->Stage3Image()->Get(out.Buffer());
  EXPECT_GT(*out.Buffer().ConstPixel_uint16(0, 0, 0), 1000);
}

TEST(Negative, ProfileToEmbedAndOrientation) {
  ASSERT_TRUE(SXMPMeta::Initialize());  // the metadata holds an XMP object
  dng_host host;
  auto negative = dng_negative::Make(host);
  dng_metadata metadata(host);
  // With no profiles added, there is nothing to embed.
  EXPECT_EQ(negative->ComputeCameraProfileToEmbed(metadata), nullptr);
  for (const char* name : {"First", "Second"}) {
    auto p = std::make_unique<dng_camera_profile>();
    p->SetName(name);
    negative->AddProfile(std::move(p));
  }
  // With no as-shot name, the first profile added is chosen; setting the as-shot name picks the
  // profile with that name.
  EXPECT_EQ(negative->ComputeCameraProfileToEmbed(metadata)->Name(), "First");
  negative->SetAsShotProfileName("Second");
  EXPECT_EQ(negative->ComputeCameraProfileToEmbed(metadata)->Name(), "Second");
  metadata.SetBaseOrientation(dng_orientation::TIFFtoDNG(6));
  // The computed orientation follows the metadata's base orientation, here TIFF 6.
  EXPECT_EQ(negative->ComputeOrientation(metadata).GetTIFF(), 6u);
  // A plane with no analog balance set reads 1.0, and its rational form is 1000000/1000000, not
  // reduced to 1/1.
  EXPECT_EQ(negative->AnalogBalance(2), 1.0);
  EXPECT_EQ(negative->AnalogBalanceR(0), dng_urational(1000000, 1000000));
}

TEST(Orientation, TiffValuesRoundTrip) {
  // TIFF values 1-8 map to orientations and back unchanged, while 0 and 9 give invalid
  // orientations.
  for (uint32 t = 1; t <= 8; ++t) EXPECT_EQ(dng_orientation::TIFFtoDNG(t).GetTIFF(), t);
  EXPECT_FALSE(dng_orientation::TIFFtoDNG(0).IsValid());
  EXPECT_FALSE(dng_orientation::TIFFtoDNG(9).IsValid());
  EXPECT_EQ(dng_orientation::TIFFtoDNG(6), dng_orientation::Rotate90CW());
  EXPECT_EQ(dng_orientation::TIFFtoDNG(8), dng_orientation::Rotate90CCW());
  // Adding orientations composes them: two 90-degree clockwise turns make a 180-degree turn.
  EXPECT_EQ(dng_orientation::Rotate90CW() + dng_orientation::Rotate90CW(), dng_orientation::Rotate180());
}

}  // namespace
