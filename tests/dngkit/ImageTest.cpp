/*
 * Exercises dng_simple_image and its pixel buffers: reading and writing sub-areas, edge modes
 * outside the bounds, conversion of 16-bit samples to and from floats, cloning, area copies,
 * trimming, pixel-type changes, and the overflow check on size, plus the byte sizes TagTypeSize
 * reports. Images come from MakeImage, which fills every sample with Sample(row, col, plane), so a
 * read from the wrong place shows up as a wrong number.
 */
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "dngkit/dng_exceptions.h"
#include "dngkit/dng_host.h"
#include "dngkit/dng_image.h"
#include "dngkit/dng_tag_types.h"

namespace {

// For example, row 12, column 30, plane 2 gives 12000 + 90 + 2 = 12092. Values stay distinct while
// col·3 + plane stays under 1000, which holds for the images used here.
uint16 Sample(int32 row, int32 col, uint32 plane) {
  return static_cast<uint16>(row * 1000 + col * 3 + plane);
}

std::unique_ptr<dng_simple_image> MakeImage(const dng_rect& bounds, uint32 planes = 3) {
  auto image = std::make_unique<dng_simple_image>(bounds, planes, ttShort, gDefaultDNGMemoryAllocator);
  dng_pixel_buffer& b = image->Buffer();
  for (int32 r = bounds.t; r < bounds.b; ++r)
    for (int32 c = bounds.l; c < bounds.r; ++c)
      for (uint32 p = 0; p < planes; ++p) *b.DirtyPixel_uint16(r, c, p) = Sample(r, c, p);
  return image;
}

TEST(TagTypeSize, SizesOfEveryType) {
  // Each index is a tag type code. Codes 0 and 16 to 19 must report size 0.
  const uint32 expected[] = {0, 1, 1, 2, 4, 8, 1, 1, 2, 4, 8, 4, 8, 4, 2, 8, 0, 0, 0, 0};
  for (uint32 t = 0; t < 20; ++t) EXPECT_EQ(TagTypeSize(t), expected[t]) << t;
}

TEST(DngSimpleImage, GetAndPutInsideTheBounds) {
  auto image = MakeImage(dng_rect(10, 20, 50, 70));
  EXPECT_EQ(image->Width(), 50u);
  EXPECT_EQ(image->Height(), 40u);
  std::vector<uint16> data(2 * 5 * 4);
  // The buffer covers rows 12–16 and columns 30–33 and holds two planes starting at plane 1, which
  // fit in 2 × 5 × 4 uint16 values.
  dng_pixel_buffer b(dng_rect(12, 30, 17, 34), 1, 2, ttShort, data.data());
  image->Get(b);
  for (int32 r = 12; r < 17; ++r)
    for (int32 c = 30; c < 34; ++c) {
      EXPECT_EQ(*b.ConstPixel_uint16(r, c, 1), Sample(r, c, 1));
      EXPECT_EQ(*b.ConstPixel_uint16(r, c, 2), Sample(r, c, 2));
      *b.DirtyPixel_uint16(r, c, 2) = 7;
    }
  // Put writes only planes 1 and 2, so plane 0 must still hold its original samples.
  image->Put(b);
  // The tile buffer reads the image's own storage, which shows that Put reached it.
  dng_const_tile_buffer tile(*image, dng_rect(12, 30, 17, 34));
  EXPECT_EQ(*tile.ConstPixel_uint16(16, 33, 2), 7);
  EXPECT_EQ(*tile.ConstPixel_uint16(16, 33, 0), Sample(16, 33, 0));
  EXPECT_EQ(*tile.ConstPixel_uint16(16, 33, 1), Sample(16, 33, 1));
}

TEST(DngSimpleImage, EdgeRepetitionAndZeroOutsideTheBounds) {
  auto image = MakeImage(dng_rect(0, 0, 6, 8), 1);
  // Overlapping the corner, and wholly outside on each side.
  const dng_rect areas[] = {dng_rect(-3, -2, 4, 5), dng_rect(3, 5, 10, 12), dng_rect(-9, -9, -4, -1),
                            dng_rect(8, 2, 10, 6), dng_rect(1, 10, 3, 14)};
  for (const dng_rect& area : areas) {
    // Each area is one plane of H × W samples.
    std::vector<uint16> data(area.H() * area.W());
    dng_pixel_buffer b(area, 0, 1, ttShort, data.data());
    // edge_repeat clamps each coordinate into the 6 × 8 bounds. For example, (−3, −2) reads (0, 0)
    // and (9, 11) reads (5, 7).
    image->Get(b, dng_image::edge_repeat);
    for (int32 r = area.t; r < area.b; ++r)
      for (int32 c = area.l; c < area.r; ++c)
        ASSERT_EQ(*b.ConstPixel_uint16(r, c), Sample(Pin_int32(0, r, 5), Pin_int32(0, c, 7), 0)) << r << "," << c;
    // The buffer is refilled with 0xFFFF so that edge_zero must actually write the zeros outside
    // the bounds.
    std::fill(data.begin(), data.end(), 0xFFFF);
    image->Get(b, dng_image::edge_zero);
    for (int32 r = area.t; r < area.b; ++r)
      for (int32 c = area.l; c < area.r; ++c)
        ASSERT_EQ(*b.ConstPixel_uint16(r, c), image->Bounds().Contains(dng_point(r, c)) ? Sample(r, c, 0) : 0);
  }
}

TEST(DngSimpleImage, SixteenBitSamplesRoundTripThroughFloatsExactly) {
  dng_simple_image image(dng_rect(256u, 256u), 1, ttShort, gDefaultDNGMemoryAllocator);
  dng_pixel_buffer& b = image.Buffer();
  for (int32 r = 0; r < 256; ++r)
    for (int32 c = 0; c < 256; ++c) *b.DirtyPixel_uint16(r, c) = static_cast<uint16>(r * 256 + c);
  std::vector<real32> floats(65536);
  dng_pixel_buffer fb(image.Bounds(), 0, 1, ttFloat, floats.data());
  // Reading into floats scales by the 16-bit range: 0 becomes 0.0 and 65535 becomes 1.0.
  image.Get(fb);
  EXPECT_EQ(floats[0], 0.0f);
  EXPECT_EQ(floats[65535], 1.0f);
  // Clearing first shows that the next Put restores every sample from the floats alone.
  image.SetConstant(0.0);
  image.Put(fb);
  for (int32 r = 0; r < 256; ++r)
    for (int32 c = 0; c < 256; ++c) ASSERT_EQ(*b.ConstPixel_uint16(r, c), r * 256 + c);
  // Out-of-range and invalid floats are clamped.
  floats[0] = -0.5f;
  floats[1] = 1.5f;
  floats[2] = std::numeric_limits<real32>::quiet_NaN();
  floats[3] = 0.5f;
  image.Put(fb);
  EXPECT_EQ(*b.ConstPixel_uint16(0, 0), 0);
  EXPECT_EQ(*b.ConstPixel_uint16(0, 1), 65535);
  EXPECT_EQ(*b.ConstPixel_uint16(0, 2), 0);
  // 0.5 × 65535 = 32767.5 must become 32768. NaN must become 0, and the out-of-range values must
  // clamp to 0 and 65535.
  EXPECT_EQ(*b.ConstPixel_uint16(0, 3), 32768);
}

TEST(DngSimpleImage, CloneCopyAreaTrimAndPixelType) {
  auto image = MakeImage(dng_rect(0, 0, 20, 30));
  std::unique_ptr<dng_image> clone(image->Clone());
  EXPECT_TRUE(clone->EqualArea(*image, image->Bounds(), 0, 3));
  image->SetConstant(5.0, dng_rect(2, 2, 4, 4));
  EXPECT_FALSE(clone->EqualArea(*image, image->Bounds(), 0, 3));
  // Copy plane 0 of the clone into plane 2 of a new image.
  dng_simple_image other(dng_rect(0, 0, 20, 30), 3, ttShort, gDefaultDNGMemoryAllocator);
  // The copy takes plane 0 of the clone into plane 2 of other, one plane only, so other's plane 0
  // stays 0.
  other.CopyArea(*clone, dng_rect(5, 5, 10, 10), 0, 2, 1);
  dng_const_tile_buffer t(other, dng_rect(5, 5, 10, 10));
  EXPECT_EQ(*t.ConstPixel_uint16(7, 8, 2), Sample(7, 8, 0));
  EXPECT_EQ(*t.ConstPixel_uint16(7, 8, 0), 0);
  // Trim narrows the bounds to an area inside them. A later trim to an area larger than the bounds
  // throws.
  image->Trim(dng_rect(5, 6, 15, 16));
  EXPECT_EQ(image->Bounds(), dng_rect(5, 6, 15, 16));
  std::vector<uint16> px(3);
  dng_pixel_buffer one(dng_rect(5, 6, 6, 7), 0, 3, ttShort, px.data());
  image->Get(one);
  EXPECT_EQ(px[1], Sample(5, 6, 1));
  // The float type is refused for this image, while the signed 16-bit type is accepted.
  EXPECT_THROW(image->SetPixelType(ttFloat), dng_exception);
  image->SetPixelType(ttSShort);
  EXPECT_EQ(image->PixelType(), static_cast<uint32>(ttSShort));
  EXPECT_THROW(image->Trim(dng_rect(0, 0, 100, 100)), dng_exception);
}

TEST(DngSimpleImage, HostMakesImagesAndRefusesHugeOnes) {
  dng_host host;
  std::unique_ptr<dng_image> image(host.Make_dng_image(dng_rect(4u, 4u), 3, ttByte));
  EXPECT_EQ(image->PixelSize(), 1u);
  EXPECT_EQ(image->PixelRange(), 0xFFu);
  try {
    // The byte count 100000 × 100000 × 3 × 2 is far beyond 32 bits, and the constructor must throw
    // this overflow error.
    dng_simple_image huge(dng_rect(100000u, 100000u), 3, ttShort, gDefaultDNGMemoryAllocator);
    ADD_FAILURE();
  } catch (const dng_exception& e) {
    EXPECT_EQ(e.ErrorCode(), dng_error_overflow);
    EXPECT_EQ(e.Message(), "Arithmetic overflow in SafeUnsignedMult");
  }
}

}  // namespace
