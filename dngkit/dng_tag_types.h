// TIFF tag (field) types and their sizes; images use them as pixel types.
#pragma once

#include "dngkit/dng_types.h"

enum : uint32 {
  ttByte = 1,
  ttAscii = 2,
  ttShort = 3,
  ttLong = 4,
  ttRational = 5,
  ttSByte = 6,
  ttUndefined = 7,
  ttSShort = 8,
  ttSLong = 9,
  ttSRational = 10,
  ttFloat = 11,
  ttDouble = 12,
  ttIFD = 13,
  ttUnicode = 14,
  ttComplex = 15,
  ttLong8 = 16,
  ttSLong8 = 17,
  ttIFD8 = 18
};

// Bytes per value of a tag type: 1 for types 1, 2, 6, 7; 2 for 3, 8, 14; 4 for 4, 9, 11, 13; 8 for 5, 10,
// 12, 15; 0 for every other type.
uint32 TagTypeSize(uint32 tagType);
