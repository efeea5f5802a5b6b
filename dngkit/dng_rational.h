// Unsigned and signed rationals as TIFF stores them (RATIONAL and SRATIONAL).
#pragma once

#include "dngkit/dng_types.h"

class dng_urational {
 public:
  uint32 n = 0;
  uint32 d = 0;

  dng_urational() = default;
  dng_urational(uint32 nn, uint32 dd) : n(nn), d(dd) {}

  void Clear() { n = 0; d = 0; }
  bool IsValid() const { return d != 0; }
  bool NotValid() const { return d == 0; }
  bool operator==(const dng_urational& o) const { return n == o.n && d == o.d; }
  bool operator!=(const dng_urational& o) const { return !(*this == o); }

  // n / d, or 0 when the denominator is 0.
  real64 As_real64() const { return d != 0 ? static_cast<real64>(n) / static_cast<real64>(d) : 0.0; }
  // Sets the value rounded to the denominator dd; with dd = 0 a denominator is chosen that keeps the
  // numerator in range (1 for whole numbers, else the largest of 1000000, 100000, ... that fits). Negative
  // and non-finite values become 0/1.
  void Set_real64(real64 x, uint32 dd = 0);
  // Divides numerator and denominator by factor while both are multiples of it.
  void ReduceByFactor(uint32 factor);
};

class dng_srational {
 public:
  int32 n = 0;
  int32 d = 0;

  dng_srational() = default;
  dng_srational(int32 nn, int32 dd) : n(nn), d(dd) {}

  void Clear() { n = 0; d = 0; }
  bool IsValid() const { return d != 0; }
  bool NotValid() const { return d == 0; }
  bool operator==(const dng_srational& o) const { return n == o.n && d == o.d; }
  bool operator!=(const dng_srational& o) const { return !(*this == o); }

  real64 As_real64() const { return d != 0 ? static_cast<real64>(n) / static_cast<real64>(d) : 0.0; }
  // As dng_urational::Set_real64, for signed values; non-finite values become 0/1.
  void Set_real64(real64 x, int32 dd = 0);
  void ReduceByFactor(int32 factor);
};
