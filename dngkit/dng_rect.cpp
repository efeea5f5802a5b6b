/*
 * Implements rectangle and point arithmetic on int32 coordinates, with guards against overflow.
 * Sums and differences go through the safe add and subtract helpers. Extents are computed in 64
 * bits before being narrowed, and empty intersections come back as the zero rectangle. Real-valued
 * rectangles turn back into integer ones by rounding outward, and NaN or out-of-range edges throw.
 */
#include "dngkit/dng_rect.h"

#include <cmath>
#include <limits>

#include "dngkit/dng_exceptions.h"
#include "dngkit/dng_safe_arithmetic.h"

dng_point operator+(const dng_point& a, const dng_point& b) {
  return dng_point(SafeInt32Add(a.v, b.v), SafeInt32Add(a.h, b.h));
}

dng_point operator-(const dng_point& a, const dng_point& b) {
  return dng_point(SafeInt32Sub(a.v, b.v), SafeInt32Sub(a.h, b.h));
}

dng_point dng_point_real64::Round() const { return dng_point(Round_int32(v), Round_int32(h)); }

real64 Hypot(const dng_point_real64& p) { return std::hypot(p.v, p.h); }

namespace {

constexpr uint32 kInt32Max = static_cast<uint32>(std::numeric_limits<int32>::max());

uint32 Extent(int32 lo, int32 hi, const char* message) {
  // An inverted side measures 0 rather than a negative extent.
  if (hi <= lo) return 0;
  // The subtraction is done in 64 bits because hi − lo can exceed int32. For example, t =
  // −2000000000 and b = 2000000000 give 4000000000, which throws.
  int64 extent = static_cast<int64>(hi) - static_cast<int64>(lo);
  if (extent > static_cast<int64>(kInt32Max)) Throw_dng_error(dng_error_unknown, message);
  return static_cast<uint32>(extent);
}

}  // namespace

dng_rect::dng_rect(int64 h, int64 w) {
  if (h < 0 || w < 0 || h > static_cast<int64>(kInt32Max) || w > static_cast<int64>(kInt32Max)) {
    Throw_dng_error(dng_error_unknown, "Overflow in dng_rect constructor");
  }
  b = static_cast<int32>(h);
  r = static_cast<int32>(w);
}

uint32 dng_rect::H() const { return Extent(t, b, "Overflow computing rectangle height"); }

uint32 dng_rect::W() const { return Extent(l, r, "Overflow computing rectangle width"); }

dng_point dng_rect::Size() const {
  return dng_point(static_cast<int32>(H()), static_cast<int32>(W()));
}

bool dng_rect::Encloses(const dng_rect& other) const {
  if (other.IsEmpty()) return true;
  return other.t >= t && other.l >= l && other.b <= b && other.r <= r;
}

real64 dng_rect::Diagonal() const { return std::hypot(static_cast<real64>(H()), static_cast<real64>(W())); }

dng_rect operator&(const dng_rect& a, const dng_rect& b) {
  dng_rect c(Max_int32(a.t, b.t), Max_int32(a.l, b.l), Min_int32(a.b, b.b), Min_int32(a.r, b.r));
  // Disjoint inputs such as {0,0,5,5} and {10,10,20,20} produce {10,10,5,5}, which is replaced by
  // the zero rectangle, so every empty intersection compares equal to dng_rect().
  if (c.IsEmpty()) return dng_rect();
  return c;
}

dng_rect operator|(const dng_rect& a, const dng_rect& b) {
  if (a.IsEmpty()) return b.IsEmpty() ? dng_rect() : b;
  if (b.IsEmpty()) return a;
  return dng_rect(Min_int32(a.t, b.t), Min_int32(a.l, b.l), Max_int32(a.b, b.b), Max_int32(a.r, b.r));
}

dng_rect operator+(const dng_rect& a, const dng_point& p) {
  return dng_rect(SafeInt32Add(a.t, p.v), SafeInt32Add(a.l, p.h), SafeInt32Add(a.b, p.v), SafeInt32Add(a.r, p.h));
}

dng_rect operator-(const dng_rect& a, const dng_point& p) {
  return dng_rect(SafeInt32Sub(a.t, p.v), SafeInt32Sub(a.l, p.h), SafeInt32Sub(a.b, p.v), SafeInt32Sub(a.r, p.h));
}

dng_rect dng_rect_real64::RoundOut() const {
  auto clamp = [](real64 x) {
    // NaN fails both range comparisons on the next line, so it needs this separate test before the
    // cast.
    if (!(x == x)) ThrowProgramError("Overflow in dng_rect_real64::RoundOut");
    if (x < -2147483648.0 || x > 2147483647.0) ThrowProgramError("Overflow in dng_rect_real64::RoundOut");
    return static_cast<int32>(x);
  };
  // Rounding outward keeps every partly covered pixel: {0.5, 1.2, 3.1, 4.0} becomes {0, 1, 4, 4}.
  return dng_rect(clamp(std::floor(t)), clamp(std::floor(l)), clamp(std::ceil(b)), clamp(std::ceil(r)));
}
