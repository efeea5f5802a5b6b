// Opcode lists: the stored byte layout, minimum versions, parsing of hostile lists, and the vignette and
// warp opcodes applied to images.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <vector>

#include "dngkit/dng_exceptions.h"
#include "dngkit/dng_host.h"
#include "dngkit/dng_image.h"
#include "dngkit/dng_negative.h"
#include "dngkit/dng_opcodes.h"
#include "dngkit/dng_stream.h"
#include "dngkit/dng_tag_types.h"
#include "platform/VectorLevel.h"

namespace {

// Copies only the block's logical size, so padding past it never enters a comparison.
std::vector<uint8> Bytes(const dng_memory_block& block) {
  return std::vector<uint8>(block.Buffer_uint8(), block.Buffer_uint8() + block.LogicalSize());
}

// Big-endian helpers for the expected tables.
void U32(std::vector<uint8>& v, uint32 x) {
  // Appends x with the most significant byte first: s runs 24, 16, 8, 0, so 164 becomes 0, 0, 0,
  // 164.
  for (int s = 24; s >= 0; s -= 8) v.push_back(static_cast<uint8>(x >> s));
}
// memcpy moves the bits of the double into an integer of the same width so they can be shifted
// out, most significant byte first.
void F64(std::vector<uint8>& v, double d) {
  uint64 bits;
  std::memcpy(&bits, &d, 8);
  for (int s = 56; s >= 0; s -= 8) v.push_back(static_cast<uint8>(bits >> s));
}

// The point is given vertical first, so the centre sits at a quarter of the height and three
// quarters of the width. FlatImageMatchesTheFormula depends on exactly these coefficients and this
// centre.
dng_vignette_radial_params Vignette() {
  return dng_vignette_radial_params({0.5, -0.25, 0.125, 0.0, 0.0}, dng_point_real64(0.25, 0.75));
}

// Fills the first planes entries with four radial and two tangential terms each. The radial first
// term runs 1.0, 1.001, 1.002, so each plane spools distinct bytes. Entries beyond planes stay
// default-constructed.
dng_warp_params_rectilinear Warp(uint32 planes) {
  dng_vector rad[kMaxColorPlanes], tan[kMaxColorPlanes];
  for (uint32 p = 0; p < planes; ++p) {
    rad[p] = dng_vector(4);
    tan[p] = dng_vector(2);
    rad[p][0] = 1.0 + 0.001 * p;
    rad[p][1] = -0.02;
    rad[p][2] = 0.0;
    rad[p][3] = 0.0;
    tan[p][0] = 0.0;
    tan[p][1] = 0.0;
  }
  return dng_warp_params_rectilinear(planes, rad, tan, dng_point_real64(0.5, 0.5));
}

// Spools a list of one opcode and compares every byte against a table built by hand, so a change
// to field order, endianness or the version stamp fails here.
TEST(OpcodeList, FixVignetteRadialSpoolsToTheSpecifiedBytes) {
  dng_host host;
  dng_opcode_list list(tcOpcodeList2);
  list.Append(std::make_unique<dng_opcode_FixVignetteRadial>(Vignette(), dng_opcode::kFlag_Optional));
  auto block = list.Spool(host);
  ASSERT_TRUE(block);
  // Hand-checked: count 1; id 3, version 1.3.0.0, flags 1, 56 parameter bytes; k0..k4, cx, cy as doubles.
  const std::vector<uint8> expected = {
      0, 0, 0, 1,                                       // count
      0, 0, 0, 3,                                       // FixVignetteRadial
      1, 3, 0, 0,                                       // DNG 1.3.0.0
      0, 0, 0, 1,                                       // optional
      0, 0, 0, 56,                                      // bytes of parameters
      0x3F, 0xE0, 0, 0, 0, 0, 0, 0,                     // k0 = 0.5
      0xBF, 0xD0, 0, 0, 0, 0, 0, 0,                     // k1 = -0.25
      0x3F, 0xC0, 0, 0, 0, 0, 0, 0,                     // k2 = 0.125
      0, 0, 0, 0, 0, 0, 0, 0,                           // k3
      0, 0, 0, 0, 0, 0, 0, 0,                           // k4
      0x3F, 0xE8, 0, 0, 0, 0, 0, 0,                     // cx = 0.75 (horizontal)
      0x3F, 0xD0, 0, 0, 0, 0, 0, 0,                     // cy = 0.25 (vertical)
  };
  EXPECT_EQ(Bytes(*block), expected);
}

TEST(OpcodeList, WarpRectilinearSpoolsToTheSpecifiedBytes) {
  dng_host host;
  dng_opcode_list list(tcOpcodeList3);
  list.Append(std::make_unique<dng_opcode_WarpRectilinear>(Warp(3), dng_opcode::kFlag_Optional));
  auto block = list.Spool(host);
  ASSERT_TRUE(block);
  std::vector<uint8> expected = {0, 0, 0, 1, 0, 0, 0, 1, 1, 3, 0, 0, 0, 0, 0, 1};
  // The parameter size is a 4-byte plane count, plus 48 bytes per plane (six doubles: four radial,
  // two tangential), plus 16 bytes for the centre: 4 + 144 + 16.
  U32(expected, 4 + 3 * 48 + 16);  // 164 bytes
  U32(expected, 3);
  // Each plane's doubles go radial then tangential, in the same order Warp(3) filled them.
  for (uint32 p = 0; p < 3; ++p) {
    F64(expected, 1.0 + 0.001 * p);
    F64(expected, -0.02);
    F64(expected, 0.0);
    F64(expected, 0.0);
    F64(expected, 0.0);
    F64(expected, 0.0);
  }
  F64(expected, 0.5);
  F64(expected, 0.5);
  // The total is 4 bytes of count, 16 of opcode header and 164 of parameters, 184 in all.
  EXPECT_EQ(expected.size(), 4u + 16u + 164u);
  // Byte 19 is the low byte of the big-endian size field at offsets 16 to 19.
  EXPECT_EQ(expected[19], 164);
  EXPECT_EQ(Bytes(*block), expected);
}

// An empty list yields no block at all, rather than a block holding a zero count, and it needs no
// version.
TEST(OpcodeList, EmptyListSpoolsToNothing) {
  dng_host host;
  dng_opcode_list list(tcOpcodeList1);
  EXPECT_EQ(list.Spool(host), nullptr);
  EXPECT_EQ(list.MinVersion(true), dngVersion_None);
}

// MinVersion(false) skips opcodes flagged optional and MinVersion(true) counts them. The optional
// warp alone raises only the second, while the non-optional vignette also raises the first.
TEST(OpcodeList, MinVersionIgnoresOptionalOpcodes) {
  dng_opcode_list list(tcOpcodeList3);
  list.Append(std::make_unique<dng_opcode_WarpRectilinear>(Warp(1), dng_opcode::kFlag_Optional));
  EXPECT_EQ(list.MinVersion(false), dngVersion_None);
  EXPECT_EQ(list.MinVersion(true), dngVersion_1_3_0_0);
  list.Append(std::make_unique<dng_opcode_FixVignetteRadial>(Vignette(), dng_opcode::kFlag_None));
  EXPECT_EQ(list.MinVersion(false), dngVersion_1_3_0_0);
}

// Parsing the spooled bytes and spooling again must give the same bytes, so Parse and Spool agree
// on every field of both opcode types.
TEST(OpcodeList, SpooledListParsesBack) {
  dng_host host;
  dng_opcode_list list(tcOpcodeList3);
  list.Append(std::make_unique<dng_opcode_FixVignetteRadial>(Vignette(), 1));
  list.Append(std::make_unique<dng_opcode_WarpRectilinear>(Warp(3), 1));
  auto block = list.Spool(host);
  dng_memory_stream stream(block->Buffer(), block->LogicalSize());
  dng_opcode_list back(tcOpcodeList3);
  back.Parse(host, stream, block->LogicalSize());
  ASSERT_EQ(back.Count(), 2u);
  auto again = back.Spool(host);
  EXPECT_EQ(Bytes(*again), Bytes(*block));
}

// Builds one valid spooled list and then damages it in two ways; every damaged input must raise
// dng_exception.
TEST(OpcodeList, HostileListsAreRefused) {
  dng_host host;
  dng_opcode_list list(tcOpcodeList3);
  list.Append(std::make_unique<dng_opcode_WarpRectilinear>(Warp(3), 1));
  const std::vector<uint8> good = Bytes(*list.Spool(host));
  // Every truncation fails cleanly.
  for (size_t n = 0; n < good.size(); ++n) {
    dng_memory_stream stream(good.data(), static_cast<uint32>(n));
    dng_opcode_list back(tcOpcodeList3);
    EXPECT_THROW(back.Parse(host, stream, static_cast<uint32>(n)), dng_exception) << n;
    EXPECT_TRUE(back.IsEmpty());
  }
  // A huge count, a huge parameter size, a plane count of 0 and of 1000.
  struct Case {
    size_t offset;
    uint32 value;
  } cases[] = {{0, 0xFFFFFFFF}, {16, 0xFFFFFFF0}, {20, 0}, {20, 1000}};
  for (const Case& c : cases) {
    std::vector<uint8> bad = good;
    // Writes value big-endian over the four bytes at offset, with i = 0 taking the top byte, so
    // 1000 becomes 0, 0, 3, 232.
    for (int i = 0; i < 4; ++i) bad[c.offset + i] = static_cast<uint8>(c.value >> (24 - 8 * i));
    dng_memory_stream stream(bad.data(), static_cast<uint32>(bad.size()));
    dng_opcode_list back(tcOpcodeList3);
    EXPECT_THROW(back.Parse(host, stream, static_cast<uint32>(bad.size())), dng_exception) << c.offset;
  }
}

// Parameters are checked when the opcode is constructed, not only when a list is parsed.
TEST(OpcodeList, InvalidParametersAreRefused) {
  dng_vignette_radial_params v({NAN, 0, 0, 0, 0}, dng_point_real64(0.5, 0.5));
  EXPECT_THROW(dng_opcode_FixVignetteRadial(v, 1), dng_exception);
  dng_warp_params_rectilinear w = Warp(3);
  // A centre coordinate of 2.0 lies outside the normalized range. The error must carry
  // dng_error_bad_format, not just any dng_exception.
  w.fCenter = dng_point_real64(2.0, 0.5);
  try {
    dng_opcode_WarpRectilinear op(w, 1);
    FAIL() << "accepted a centre outside the image";
  } catch (const dng_exception& e) {
    EXPECT_EQ(e.ErrorCode(), dng_error_bad_format);
  }
}

TEST(FixVignetteRadial, FlatImageMatchesTheFormula) {
  dng_host host;
  auto negative = dng_negative::Make(host);
  // dng_rect(301, 457) is 301 rows by 457 columns.
  const dng_rect bounds(301, 457);
  std::unique_ptr<dng_image> image(host.Make_dng_image(bounds, 3, ttShort));
  const uint16 flat = 20000;
  image->SetConstant(flat);
  const dng_vignette_radial_params params = Vignette();
  dng_opcode_FixVignetteRadial op(params, 1);
  op.Apply(host, *negative, image);

  dng_simple_image out(bounds, 3, ttShort, gDefaultDNGMemoryAllocator);
  image->Get(out.Buffer());
  // The formula of the specification, evaluated here independently.
  const double cx = 0.75 * (bounds.W() - 1), cy = 0.25 * (bounds.H() - 1);
  // The radius is normalized by the distance to the farthest corner: mx = max(342, 114) = 342, my
  // = max(75, 225) = 225, and m = sqrt(342² + 225²) ≈ 409.4, so r reaches 1 at that corner.
  const double mx = std::max(cx, bounds.W() - 1 - cx), my = std::max(cy, bounds.H() - 1 - cy);
  const double m = std::sqrt(mx * mx + my * my);
  int worst = 0;
  // Samples every seventh row and every fifth column.
  for (int32 row = 0; row < bounds.b; row += 7) {
    for (int32 col = 0; col < bounds.r; col += 5) {
      const double r = std::hypot(col - cx, row - cy) / m;
      const double r2 = r * r;
      // A polynomial in r squared, where k3 and k4 are zero. At r = 1 the gain is 1 + 0.5 - 0.25 +
      // 0.125 = 1.375, which gives 27500, below the 65535 clip.
      const double g = 1 + 0.5 * r2 - 0.25 * r2 * r2 + 0.125 * r2 * r2 * r2;
      const double want = std::min(65535.0, flat * g);
      for (uint32 p = 0; p < 3; ++p) {
        const int got = *out.Buffer().ConstPixel_uint16(row, col, p);
        worst = std::max(worst, std::abs(got - static_cast<int>(std::lround(want))));
      }
    }
  }
  // One code value of difference allows for rounding inside the opcode's own arithmetic.
  EXPECT_LE(worst, 1);
}

// A warp whose radial polynomial is 1 plus a negligible term must leave every sample unchanged.
TEST(WarpRectilinear, IdentityWarpKeepsTheImage) {
  dng_host host;
  auto negative = dng_negative::Make(host);
  negative->SetRGB();
  const dng_rect bounds(40, 60);
  std::unique_ptr<dng_image> image(host.Make_dng_image(bounds, 3, ttShort));
  dng_simple_image src(bounds, 3, ttShort, gDefaultDNGMemoryAllocator);
  // Each sample r*1000 + c*10 + p is distinct (the largest is 39592), so any displaced or
  // reordered sample shows up.
  for (int32 r = 0; r < 40; ++r)
    for (int32 c = 0; c < 60; ++c)
      for (uint32 p = 0; p < 3; ++p) *src.Buffer().DirtyPixel_uint16(r, c, p) = static_cast<uint16>(r * 1000 + c * 10 + p);
  image->Put(src.Buffer());
  dng_vector rad[1] = {dng_vector(4)}, tan[1] = {dng_vector(2)};
  rad[0][0] = 1.0;
  dng_warp_params_rectilinear identityButNotNop(1, rad, tan, dng_point_real64(0.5, 0.5));
  identityButNotNop.fRadParams[0][1] = 1e-12;  // not a NOP, but moves nothing measurable
  dng_opcode_WarpRectilinear op(identityButNotNop, 1);
  op.Apply(host, *negative, image);
  // EqualArea compares planes 0 to 2 exactly.
  EXPECT_TRUE(image->EqualArea(src, bounds, 0, 3));
}

}  // namespace

// Every float sample becomes exactly Pin(0, x * float(Gain), 1) at every vector level, whatever the buffer
// layout, the row length (rows longer than one batch of gains, lengths that are not multiples of the lanes)
// and the values (out of range, signed zeros, infinities, not-a-number); a one-pixel image has no radius and
// takes the gain at 0.
TEST(FixVignetteRadial, EverySampleTakesItsGainExactlyAtEveryLevel) {
  dng_host host;
  auto negative = dng_negative::Make(host);
  // The coefficients and centre differ from Vignette, so the gain is not symmetric about the image
  // middle.
  std::vector<real64> k = {0.55, 0.25, -0.12, 0.03, 0.001};
  const dng_vignette_radial_params params(k, dng_point_real64(0.4, 0.6));
  dng_opcode_FixVignetteRadial op(params, 0);
  // Nine values, picked below by next() % 9; 1e-40f is subnormal.
  const float specials[] = {0.0f, -0.0f, 1.0f, -1.0f, 3.0f, INFINITY, -INFINITY, NAN, 1e-40f};
  uint32 seed = 7;
  // A linear congruential generator with a fixed seed, so every run sees the same data.
  auto next = [&seed] { return seed = seed * 1664525u + 1013904223u; };
  struct Case {
    dng_rect bounds;
    dng_rect area;
  };
  // Each case gives image bounds, from which the gain's centre and radius come, and a processed
  // area inside them. Widths of 611 and 4133 leave uneven row lengths, and the 1x1 case has no
  // radius.
  const Case cases[] = {{dng_rect(40, 611), dng_rect(3, 2, 9, 601)}, {dng_rect(20, 30), dng_rect(0, 0, 20, 30)},
                        {dng_rect(1, 1), dng_rect(0, 0, 1, 1)}, {dng_rect(5, 4133), dng_rect(1, 3, 4, 4130)}};
  for (const Case& c : cases) {
    for (bool rows : {false, true}) {
      const uint32 w = c.area.W(), h = c.area.H();
      std::vector<float> before(static_cast<size_t>(w) * h * 3);
      // About one sample in nine is special. The rest lie in [-0.2, 1.2), so some are pinned at
      // either end.
      for (float& v : before) v = next() % 9 == 0 ? specials[next() % 9] : static_cast<float>(next() % 1400) / 1000.0f - 0.2f;
      dng_pixel_buffer original(c.area, 0, 3, ttFloat, before.data());
      // The row layout puts, within each row, all of plane 0, then plane 1, then plane 2.
      // Otherwise the constructor's layout stands.
      if (rows) {
        original.fColStep = 1;
        original.fPlaneStep = static_cast<int32>(w);
        original.fRowStep = static_cast<int32>(w * 3);
      }
      // Every level starts from the same input: a fresh copy of the data and a copy of the buffer
      // pointed at it.
      for (const VectorLevel level : UsableVectorLevels()) {
        ScopedVectorLevel guard(level);
        std::vector<float> data = before;
        dng_pixel_buffer buffer = original;
        // original still points at before, which ProcessArea never touches, so original keeps
        // giving the input values for the expectation.
        buffer.fData = data.data();
        op.ProcessArea(*negative, 0, buffer, c.area, c.bounds);
        for (int32 row = c.area.t; row < c.area.b; ++row)
          for (int32 col = c.area.l; col < c.area.r; ++col) {
            // The gain is computed in double and rounded to float once, the rounding the expected
            // value assumes.
            const real32 g = static_cast<real32>(dng_opcode_FixVignetteRadial::Gain(params, c.bounds, row, col));
            for (uint32 p = 0; p < 3; ++p) {
              const real32 want = Pin_real32(0.0f, *original.ConstPixel_real32(row, col, p) * g, 1.0f);
              // memcmp compares bit patterns, so signed zeros and not-a-number results must match
              // exactly as well.
              ASSERT_EQ(std::memcmp(&want, buffer.ConstPixel_real32(row, col, p), 4), 0)
                  << VectorLevelName(level) << ", " << (rows ? "rows" : "pixels") << " at " << row << ", " << col
                  << ", plane " << p << ": " << want << " against " << *buffer.ConstPixel_real32(row, col, p);
            }
          }
      }
    }
  }
}
