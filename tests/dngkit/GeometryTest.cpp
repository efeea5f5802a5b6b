/*
 * Checks dngkit's geometry and number helpers: rectangle extents, size constructors, set
 * operations and offsets, 3×3 and 4×3 matrix products, inverses and transposes, rationals built
 * from reals, and the code and text an exception carries. Each expected failure goes through
 * ExpectDngError, which requires a dng_exception and then compares its code and, when one is
 * given, its message.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "dngkit/dng_exceptions.h"
#include "dngkit/dng_matrix.h"
#include "dngkit/dng_rational.h"
#include "dngkit/dng_rect.h"

namespace {

// Runs f and requires it to throw a dng_exception. A normal return is recorded as a failure. A
// null message skips the message check, so only the code is compared.
template <typename F>
void ExpectDngError(F&& f, dng_error_code code, const char* message = nullptr) {
  try {
    f();
    ADD_FAILURE() << "no exception";
  } catch (const dng_exception& e) {
    EXPECT_EQ(e.ErrorCode(), code);
    if (message != nullptr) {
      EXPECT_EQ(e.Message(), message);
    }
  }
}

TEST(DngRect, ExtentsOfNormalInvertedAndHugeRectangles) {
  // Extents are bottom minus top and right minus left: 110 − 10 = 100 rows and 320 − 20 = 300
  // columns.
  EXPECT_EQ(dng_rect(10, 20, 110, 320).H(), 100u);
  EXPECT_EQ(dng_rect(10, 20, 110, 320).W(), 300u);
  // Inverted rectangles have no extent.
  EXPECT_EQ(dng_rect(10, 20, 5, 10).H(), 0u);
  EXPECT_EQ(dng_rect(10, 20, 5, 10).W(), 0u);
  EXPECT_TRUE(dng_rect(10, 20, 5, 10).IsEmpty());
  // An extent beyond the int32 range is an error, not a wrapped value.
  const int32 lo = std::numeric_limits<int32>::min();
  const int32 hi = std::numeric_limits<int32>::max();
  // The true height, max − min = 4294967295, cannot be held in int32, so H must throw with this
  // message.
  ExpectDngError([&] { (void)dng_rect(lo, 0, hi, 1).H(); }, dng_error_unknown,
                 "Overflow computing rectangle height");
  ExpectDngError([&] { (void)dng_rect(0, lo, 1, hi).W(); }, dng_error_unknown,
                 "Overflow computing rectangle width");
  // This is the largest extent still accepted: (max − 5) − (−5) equals max exactly.
  EXPECT_EQ(dng_rect(-5, 0, hi - 5, 1).H(), static_cast<uint32>(hi));
}

TEST(DngRect, SizeConstructorRefusesValuesBeyondInt32) {
  // The size constructor takes height first, then width, and puts the origin at (0, 0).
  dng_rect r(uint32{3000}, uint32{4000});
  EXPECT_EQ(r, dng_rect(0, 0, 3000, 4000));
  // 0x80000000 is one past the int32 maximum, which makes it the smallest refused height.
  ExpectDngError([] { dng_rect(uint32{0x80000000u}, uint32{1}); }, dng_error_unknown,
                 "Overflow in dng_rect constructor");
  ExpectDngError([] { dng_rect(uint32{1}, uint32{0xFFFFFFFFu}); }, dng_error_unknown,
                 "Overflow in dng_rect constructor");
  // Negative sizes and 64-bit sizes beyond the range are refused, not truncated.
  ExpectDngError([] { dng_rect(-1, 10); }, dng_error_unknown, "Overflow in dng_rect constructor");
  // 0x100000005 would truncate to 5 in 32 bits, so the 64-bit overload must throw rather than
  // narrow it.
  ExpectDngError([] { dng_rect(uint64{0x100000005ull}, uint64{10}); }, dng_error_unknown,
                 "Overflow in dng_rect constructor");
  EXPECT_EQ(dng_rect(uint64{20}, uint64{30}), dng_rect(0, 0, 20, 30));
}

TEST(DngRect, IntersectionUnionAndOffsets) {
  dng_rect a(0, 0, 100, 200), b(50, 150, 300, 400);
  // Intersection keeps the larger top and left and the smaller bottom and right: max(0,50),
  // max(0,150), min(100,300), min(200,400).
  EXPECT_EQ(a & b, dng_rect(50, 150, 100, 200));
  EXPECT_EQ(a | b, dng_rect(0, 0, 300, 400));
  // Disjoint rectangles meet in the zero rectangle; empty operands do not widen a union.
  EXPECT_TRUE((a & dng_rect(200, 0, 300, 10)).IsZero());
  // (5,5,5,5) has no extent, so the union stays a.
  EXPECT_EQ(a | dng_rect(5, 5, 5, 5), a);
  // Adding the point (10, −5) shifts both corners: top 0+10, left 0−5, bottom 100+10, right 200−5.
  EXPECT_EQ(a + dng_point(10, -5), dng_rect(10, -5, 110, 195));
  EXPECT_EQ(a - dng_point(10, -5), dng_rect(-10, 5, 90, 205));
  EXPECT_TRUE(a.Encloses(dng_rect(10, 10, 20, 20)));
  EXPECT_FALSE(a.Encloses(b));
  EXPECT_EQ(a.Size(), dng_point(100, 200));
  // Moving right edge 1 by the int32 maximum overflows. Offsets report dng_error_overflow, unlike
  // the extent errors above.
  ExpectDngError([] { (void)(dng_rect(0, 0, 1, 1) + dng_point(std::numeric_limits<int32>::max(), 0)); },
                 dng_error_overflow);
}

TEST(DngMatrix, ProductsInverseAndTranspose) {
  // Entries are given row by row. m · Invert(m) must come back as the identity within 1e-14.
  dng_matrix_3by3 m(2, 1, 0, 0, 3, 1, 1, 0, 4);
  dng_matrix inv = Invert(m);
  dng_matrix id = m * inv;
  for (uint32 i = 0; i < 3; ++i)
    for (uint32 j = 0; j < 3; ++j) EXPECT_NEAR(id[i][j], i == j ? 1.0 : 0.0, 1e-14);
  dng_matrix t = Transpose(m);
  EXPECT_EQ(t[0][2], 1.0);
  EXPECT_EQ(t[2][0], 0.0);
  // [2 1 0; 0 3 1; 1 0 4] · (1,2,3) = (2+2, 6+3, 1+12) = (4, 9, 13).
  dng_vector v = m * dng_vector_3(1, 2, 3);
  EXPECT_EQ(v, dng_vector_3(4, 9, 13));
  // A singular matrix and mismatched sizes are matrix-math errors.
  ExpectDngError([] { Invert(dng_matrix_3by3(1, 2, 3, 2, 4, 6, 0, 0, 1)); }, dng_error_matrix_math);
  ExpectDngError([] { (void)(dng_matrix(3, 3) * dng_matrix(2, 3)); }, dng_error_matrix_math);
  // The pseudo-inverse of a 4 x 3 matrix is a left inverse.
  dng_matrix_4by3 r;
  // The fourth row adds the first two columns' unit rows, so the 4×3 matrix keeps full column
  // rank. Its inverse times r must give the 3×3 identity.
  r[0][0] = 1; r[1][1] = 1; r[2][2] = 1; r[3][0] = 1; r[3][1] = 1;
  dng_matrix left = Invert(r) * r;
  for (uint32 i = 0; i < 3; ++i)
    for (uint32 j = 0; j < 3; ++j) EXPECT_NEAR(left[i][j], i == j ? 1.0 : 0.0, 1e-12);
}

TEST(DngRational, SetAndReadBack) {
  dng_urational u;
  // With denominator 1000000, 0.5 becomes 500000/1000000 and is not reduced.
  u.Set_real64(0.5, 1000000);
  EXPECT_EQ(u, dng_urational(500000, 1000000));
  u.Set_real64(3.0);
  EXPECT_EQ(u, dng_urational(3, 1));
  u.Set_real64(1.2345678);
  EXPECT_NEAR(u.As_real64(), 1.2345678, 1e-6);
  // A negative real given to the unsigned rational must leave numerator 0.
  u.Set_real64(-1.0);
  EXPECT_EQ(u.n, 0u);
  dng_srational s;
  s.Set_real64(-0.25);
  EXPECT_DOUBLE_EQ(s.As_real64(), -0.25);
  s.Set_real64(5000.123);
  EXPECT_NEAR(s.As_real64(), 5000.123, 1e-5);
  // A zero denominator must read back as 0.0.
  EXPECT_EQ(dng_srational(1, 0).As_real64(), 0.0);
  dng_urational r(600, 1000);
  // Both terms are divided by 10, so 600/1000 becomes 6/10 and is not reduced further to 3/5.
  r.ReduceByFactor(10);
  EXPECT_EQ(r, dng_urational(6, 10));
}

TEST(DngException, CarriesCodeAndMessage) {
  try {
    Throw_dng_error(dng_error_read_file, "Reading", "file.orf");
  } catch (const dng_exception& e) {
    // what() joins the message and the extra text with ": ".
    EXPECT_EQ(e.ErrorCode(), 100009);
    EXPECT_STREQ(e.what(), "Reading: file.orf");
  }
  try {
    // This is caught as std::exception, so dng_exception derives from it. With no text given,
    // what() is the error code's name.
    ThrowUserCanceled();
  } catch (const std::exception& e) {
    EXPECT_STREQ(e.what(), "dng_error_user_canceled");
  }
}

}  // namespace
