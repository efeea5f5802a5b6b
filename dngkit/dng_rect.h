// Rectangles of pixels: top and left inclusive, bottom and right exclusive.
#pragma once

#include "dngkit/dng_point.h"
#include "dngkit/dng_types.h"

class dng_rect {
 public:
  int32 t = 0;
  int32 l = 0;
  int32 b = 0;
  int32 r = 0;

  dng_rect() = default;
  dng_rect(int32 tt, int32 ll, int32 bb, int32 rr) : t(tt), l(ll), b(bb), r(rr) {}
  // {0, 0, h, w}; throws dng_error_unknown "Overflow in dng_rect constructor" when h or w is negative or does
  // not fit int32 (64-bit sizes convert without loss, so a huge uint64 or a negative int is refused).
  dng_rect(int64 h, int64 w);
  // {0, 0, size.v, size.h}.
  explicit dng_rect(const dng_point& size) : t(0), l(0), b(size.v), r(size.h) {}

  bool operator==(const dng_rect& o) const { return t == o.t && l == o.l && b == o.b && r == o.r; }
  bool operator!=(const dng_rect& o) const { return !(*this == o); }

  bool IsZero() const { return t == 0 && l == 0 && b == 0 && r == 0; }
  bool IsEmpty() const { return t >= b || l >= r; }
  bool NotEmpty() const { return !IsEmpty(); }

  // Height and width; 0 for an inverted rectangle. An extent beyond the int32 range throws dng_error_unknown
  // with "Overflow computing rectangle height" or "Overflow computing rectangle width".
  uint32 H() const;
  uint32 W() const;

  dng_point TL() const { return dng_point(t, l); }
  dng_point TR() const { return dng_point(t, r); }
  dng_point BL() const { return dng_point(b, l); }
  dng_point BR() const { return dng_point(b, r); }
  // (H(), W()) as a point.
  dng_point Size() const;

  // Whether the point lies inside the rectangle.
  bool Contains(const dng_point& p) const { return p.v >= t && p.v < b && p.h >= l && p.h < r; }
  // Whether other lies inside this rectangle (an empty other always does).
  bool Encloses(const dng_rect& other) const;

  real64 Diagonal() const;
};

// Intersection; an empty result is the zero rectangle.
dng_rect operator&(const dng_rect& a, const dng_rect& b);
// The smallest rectangle holding both; an empty operand is ignored.
dng_rect operator|(const dng_rect& a, const dng_rect& b);
// The rectangle moved by a point (throws dng_error_overflow when a coordinate leaves the int32 range).
dng_rect operator+(const dng_rect& a, const dng_point& p);
dng_rect operator-(const dng_rect& a, const dng_point& p);

class dng_rect_real64 {
 public:
  real64 t = 0.0;
  real64 l = 0.0;
  real64 b = 0.0;
  real64 r = 0.0;

  dng_rect_real64() = default;
  dng_rect_real64(real64 tt, real64 ll, real64 bb, real64 rr) : t(tt), l(ll), b(bb), r(rr) {}
  explicit dng_rect_real64(const dng_rect& rect) : t(rect.t), l(rect.l), b(rect.b), r(rect.r) {}

  bool operator==(const dng_rect_real64& o) const { return t == o.t && l == o.l && b == o.b && r == o.r; }
  bool IsEmpty() const { return t >= b || l >= r; }
  real64 H() const { return b > t ? b - t : 0.0; }
  real64 W() const { return r > l ? r - l : 0.0; }
  dng_point_real64 Center() const { return dng_point_real64((t + b) * 0.5, (l + r) * 0.5); }
  // Rounded outwards to integers: floor of top and left, ceiling of bottom and right.
  dng_rect RoundOut() const;
};
