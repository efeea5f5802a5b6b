// Basic number types of the DNG layer, the DNG version numbers and small helpers shared by its classes.
#pragma once

#include <cstdint>

typedef uint8_t uint8;
typedef uint16_t uint16;
typedef uint32_t uint32;
typedef uint64_t uint64;
typedef int8_t int8;
typedef int16_t int16;
typedef int32_t int32;
typedef int64_t int64;
typedef float real32;
typedef double real64;

// DNG versions as four bytes, most significant first (1.4.0.0 is 0x01040000).
enum : uint32 {
  dngVersion_None = 0,
  dngVersion_1_0_0_0 = 0x01000000,
  dngVersion_1_1_0_0 = 0x01010000,
  dngVersion_1_2_0_0 = 0x01020000,
  dngVersion_1_3_0_0 = 0x01030000,
  dngVersion_1_4_0_0 = 0x01040000,
  dngVersion_1_5_0_0 = 0x01050000,
  dngVersion_1_6_0_0 = 0x01060000,
  dngVersion_1_7_0_0 = 0x01070000,
  dngVersion_1_7_1_0 = 0x01070100
};

// The most threads an area task is ever split into by the library's own code.
constexpr uint32 kMaxMPThreads = 128;

// The most colour planes an image or a matrix of the DNG layer has.
constexpr uint32 kMaxColorPlanes = 4;

inline uint32 Min_uint32(uint32 a, uint32 b) { return a < b ? a : b; }
inline uint32 Max_uint32(uint32 a, uint32 b) { return a > b ? a : b; }
inline int32 Min_int32(int32 a, int32 b) { return a < b ? a : b; }
inline int32 Max_int32(int32 a, int32 b) { return a > b ? a : b; }
inline real64 Min_real64(real64 a, real64 b) { return a < b ? a : b; }
inline real64 Max_real64(real64 a, real64 b) { return a > b ? a : b; }
inline real32 Pin_real32(real32 lo, real32 x, real32 hi) { return x < lo ? lo : (x > hi ? hi : x); }
inline real64 Pin_real64(real64 lo, real64 x, real64 hi) { return x < lo ? lo : (x > hi ? hi : x); }
inline int32 Pin_int32(int32 lo, int32 x, int32 hi) { return x < lo ? lo : (x > hi ? hi : x); }
inline real64 Abs_real64(real64 x) { return x < 0.0 ? -x : x; }

// Rounds half away from zero; the caller keeps x within the int32 range.
inline int32 Round_int32(real64 x) { return static_cast<int32>(x > 0.0 ? x + 0.5 : x - 0.5); }
inline uint32 Round_uint32(real64 x) { return x <= 0.0 ? 0u : static_cast<uint32>(x + 0.5); }

inline uint32 RoundUpUint32ToMultiple(uint32 value, uint32 multiple) {
  return multiple == 0 ? value : ((value + multiple - 1) / multiple) * multiple;
}
