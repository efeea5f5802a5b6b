// Checked integer arithmetic: every operation either gives the exact result or throws dng_error_overflow.
#pragma once

#include <limits>

#include "dngkit/dng_exceptions.h"
#include "dngkit/dng_types.h"

// Uses the compiler's overflow builtin, which stores the wrapped result and reports whether it
// differs from the exact one; 0xFFFFFFFF + 1 throws instead of giving 0.
inline uint32 SafeUint32Add(uint32 a, uint32 b) {
  uint32 r;
  if (__builtin_add_overflow(a, b, &r)) ThrowOverflow("Arithmetic overflow in SafeUint32Add");
  return r;
}

// Unsigned subtraction fails only when b exceeds a: 3 - 5 throws, while 5 - 5 gives 0.
inline uint32 SafeUint32Sub(uint32 a, uint32 b) {
  if (b > a) ThrowOverflow("Arithmetic overflow in SafeUint32Sub");
  return a - b;
}

inline uint32 SafeUint32Mult(uint32 a, uint32 b) {
  uint32 r;
  if (__builtin_mul_overflow(a, b, &r)) ThrowOverflow("Arithmetic overflow in SafeUnsignedMult");
  return r;
}

// Checks each partial product in turn, so an overflowing a x b throws even when c is 0: 65536 x
// 65536 x 0 throws.
inline uint32 SafeUint32Mult(uint32 a, uint32 b, uint32 c) { return SafeUint32Mult(SafeUint32Mult(a, b), c); }

inline uint32 SafeUint32Mult(uint32 a, uint32 b, uint32 c, uint32 d) {
  return SafeUint32Mult(SafeUint32Mult(a, b, c), d);
}

inline uint64 SafeUint64Add(uint64 a, uint64 b) {
  uint64 r;
  if (__builtin_add_overflow(a, b, &r)) ThrowOverflow("Arithmetic overflow in SafeUint64Add");
  return r;
}

inline uint64 SafeUint64Mult(uint64 a, uint64 b) {
  uint64 r;
  if (__builtin_mul_overflow(a, b, &r)) ThrowOverflow("Arithmetic overflow in SafeUnsignedMult");
  return r;
}

inline int32 SafeInt32Add(int32 a, int32 b) {
  int32 r;
  if (__builtin_add_overflow(a, b, &r)) ThrowOverflow("Arithmetic overflow in SafeInt32Add");
  return r;
}

inline int32 SafeInt32Sub(int32 a, int32 b) {
  int32 r;
  if (__builtin_sub_overflow(a, b, &r)) ThrowOverflow("Arithmetic overflow in SafeInt32Sub");
  return r;
}

inline int32 SafeInt32Mult(int32 a, int32 b) {
  int32 r;
  if (__builtin_mul_overflow(a, b, &r)) ThrowOverflow("Arithmetic overflow in SafeInt32Mult");
  return r;
}

// Values above 2147483647 have no int32 form and throw; smaller ones keep their value.
inline int32 ConvertUint32ToInt32(uint32 v) {
  if (v > static_cast<uint32>(std::numeric_limits<int32>::max())) {
    ThrowOverflow("Overflow in ConvertUint32ToInt32");
  }
  return static_cast<int32>(v);
}

// Any value above 4294967295 throws; smaller values are returned unchanged.
inline uint32 ConvertUint64ToUint32(uint64 v) {
  if (v > std::numeric_limits<uint32>::max()) ThrowOverflow("Overflow in ConvertUint64ToUint32");
  return static_cast<uint32>(v);
}
