// Integer and real points in (vertical, horizontal) order, as the DNG layer addresses pixels.
#pragma once

#include "dngkit/dng_types.h"

class dng_point {
 public:
  int32 v = 0;
  int32 h = 0;

  dng_point() = default;
  dng_point(int32 vv, int32 hh) : v(vv), h(hh) {}

  bool operator==(const dng_point& o) const { return v == o.v && h == o.h; }
  bool operator!=(const dng_point& o) const { return !(*this == o); }
};

// Sums and differences throw dng_error_overflow when a component leaves the int32 range.
dng_point operator+(const dng_point& a, const dng_point& b);
dng_point operator-(const dng_point& a, const dng_point& b);

inline dng_point Transpose(const dng_point& p) { return dng_point(p.h, p.v); }

class dng_point_real64 {
 public:
  real64 v = 0.0;
  real64 h = 0.0;

  dng_point_real64() = default;
  dng_point_real64(real64 vv, real64 hh) : v(vv), h(hh) {}
  explicit dng_point_real64(const dng_point& p) : v(p.v), h(p.h) {}

  bool operator==(const dng_point_real64& o) const { return v == o.v && h == o.h; }
  bool operator!=(const dng_point_real64& o) const { return !(*this == o); }

  // The point rounded to the nearest integer point.
  dng_point Round() const;
};

inline dng_point_real64 operator+(const dng_point_real64& a, const dng_point_real64& b) {
  return dng_point_real64(a.v + b.v, a.h + b.h);
}
inline dng_point_real64 operator-(const dng_point_real64& a, const dng_point_real64& b) {
  return dng_point_real64(a.v - b.v, a.h - b.h);
}
inline dng_point_real64 operator*(real64 s, const dng_point_real64& p) { return dng_point_real64(s * p.v, s * p.h); }

// Distance of a point from the origin.
real64 Hypot(const dng_point_real64& p);
