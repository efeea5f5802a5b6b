// Conversions between interleaved 16-bit pixels and row-interleaved float buffers (the filter tasks' layout)
// give exactly the sample-by-sample conversion, whatever the width and the values.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

#include "dngkit/dng_pixel_buffer.h"
#include "dngkit/dng_tag_types.h"
#include "support/VectorLevels.h"

namespace {

// Plane-major within each row: column step 1, plane step the width, row step width times planes.
// At width 7 with 3 planes, one row spans 21 floats.
void RowInterleaved(dng_pixel_buffer& b) {
  b.fColStep = 1;
  b.fPlaneStep = static_cast<int32>(b.fArea.W());
  b.fRowStep = static_cast<int32>(b.fArea.W() * b.fPlanes);
}

// Clamps to [0, 1], then scales and rounds half up. Not-a-number fails x > 0 and gives 0, and so
// does -0.0.
uint16 Expected16(float x) {
  const float c = x > 0.0f ? (x < 1.0f ? x : 1.0f) : 0.0f;
  return static_cast<uint16>(c * 65535.0f + 0.5f);
}

TEST(PixelBufferLayout, InterleavedShortsAndRowInterleavedFloatsConvertSampleBySample) {
  AtEveryVectorLevel([] {
    std::mt19937 rng(77);
    // 0.5/65535 and 1.5/65535 sit at rounding boundaries, and 0.99999994f is the largest float
    // below 1.
    const float specials[] = {0.0f,
                              -0.0f,
                              1.0f,
                              0.5f / 65535.0f,
                              1.5f / 65535.0f,
                              -1.0f,
                              2.0f,
                              std::numeric_limits<float>::infinity(),
                              -std::numeric_limits<float>::infinity(),
                              std::numeric_limits<float>::quiet_NaN(),
                              0.99999994f,
                              1.0f / 65535.0f};
    // Widths around 8 and 16, plus 131, leave tails that don't fill a full vector batch.
    for (int32 width : {1, 7, 8, 9, 16, 23, 131}) {
      const int32 height = 3;
      // The area starts at row 10, column 20, so pixel addressing must apply the origin.
      const dng_rect area(10, 20, 10 + height, 20 + width);
      std::vector<uint16> shorts(static_cast<size_t>(width) * height * 3);
      for (uint16& v : shorts) v = static_cast<uint16>(rng());
      dng_pixel_buffer in(area, 0, 3, ttShort, shorts.data());
      // Prefilled with -7, so any sample the copy misses fails the check.
      std::vector<float> floats(shorts.size(), -7.0f);
      dng_pixel_buffer mid(area, 0, 3, ttFloat, floats.data());
      RowInterleaved(mid);
      mid.CopyArea(in, area, 0, 3);
      for (int32 r = area.t; r < area.b; ++r)
        for (int32 c = area.l; c < area.r; ++c)
          for (uint32 p = 0; p < 3; ++p) {
            // The exact expected float is the short times the float reciprocal of 65535, compared
            // bit for bit.
            const float expected = static_cast<float>(*in.ConstPixel_uint16(r, c, p)) * (1.0f / 65535.0f);
            ASSERT_EQ(std::memcmp(mid.ConstPixel_real32(r, c, p), &expected, 4), 0) << width << " " << r << " " << c;
          }
      // Back, with values out of range and not numbers among them.
      for (float& v : floats)
        v = rng() % 4 == 0 ? specials[rng() % 12] : std::uniform_real_distribution<float>(-0.1f, 1.1f)(rng);
      // Prefilled with 1234, so an unwritten sample is caught.
      std::vector<uint16> back(shorts.size(), 1234);
      dng_pixel_buffer out(area, 0, 3, ttShort, back.data());
      out.CopyArea(mid, area, 0, 3);
      for (int32 r = area.t; r < area.b; ++r)
        for (int32 c = area.l; c < area.r; ++c)
          for (uint32 p = 0; p < 3; ++p)
            ASSERT_EQ(*out.ConstPixel_uint16(r, c, p), Expected16(*mid.ConstPixel_real32(r, c, p)))
                << width << " " << r << " " << c << " " << p << " value " << *mid.ConstPixel_real32(r, c, p);
    }
  });
}

}  // namespace
