/*
 * Converts real numbers to TIFF rationals by rounding them onto a given or chosen denominator and
 * clamping the numerator to the type's range. It also strips a repeated common factor from both
 * parts. The signed version searches for a denominator using the absolute value and puts the sign
 * back on the numerator.
 */
#include "dngkit/dng_rational.h"

#include <cmath>

namespace {

// The denominator for |x| when none was given.
real64 ChooseDenominator(real64 ax, real64 numeratorLimit) {
  // Whole numbers keep denominator 1, so 3.0 becomes 3/1.
  if (ax == std::floor(ax)) return 1.0;
  real64 dd = 1000000.0;
  while (dd > 1.0 && ax * dd >= numeratorLimit) dd /= 10.0;
  return dd;
}

}  // namespace

void dng_urational::Set_real64(real64 x, uint32 dd) {
  if (!std::isfinite(x) || x <= 0.0) {
    n = 0;
    d = 1;
    return;
  }
  real64 den = dd != 0 ? static_cast<real64>(dd) : ChooseDenominator(x, 4294967295.0);
  real64 num = std::floor(x * den + 0.5);
  if (num > 4294967295.0) num = 4294967295.0;
  n = static_cast<uint32>(num);
  d = static_cast<uint32>(den);
}

void dng_urational::ReduceByFactor(uint32 factor) {
  if (factor == 0) return;
  // With d = 0 both remainders are 0, so the d >= factor test is what ends the loop for 0/0.
  while (n % factor == 0 && d % factor == 0 && d >= factor) {
    n /= factor;
    d /= factor;
  }
}

void dng_srational::Set_real64(real64 x, int32 dd) {
  if (!std::isfinite(x)) {
    n = 0;
    d = 1;
    return;
  }
  real64 ax = std::fabs(x);
  real64 den = dd > 0 ? static_cast<real64>(dd) : ChooseDenominator(ax, 2147483647.0);
  real64 num = std::floor(ax * den + 0.5);
  if (num > 2147483647.0) num = 2147483647.0;
  n = static_cast<int32>(x < 0.0 ? -num : num);
  d = static_cast<int32>(den);
}

void dng_srational::ReduceByFactor(int32 factor) {
  if (factor <= 0) return;
  while (n % factor == 0 && d % factor == 0 && d >= factor) {
    n /= factor;
    d /= factor;
  }
}
