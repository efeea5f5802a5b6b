// Highway, as every vector kernel file includes it (instead of Highway's own headers), after defining
// HWY_TARGET_INCLUDE as its own path: the file is then compiled once per vector level, in the namespaces
// N_SSE4, N_AVX2 and N_AVX3, and its one dispatch (under HWY_ONCE) calls the copy of the level that
// ActiveVectorLevel() names.
//
// Highway's x86 targets are made our levels, and only those three are built: sse4 is x86-64-v2, without the
// AES and carry-less multiplication Highway would add (with them the baseline would fall to an SSSE3 copy);
// avx2 is AVX2, FMA, BMI1/2, without F16C; Highway's AVX3 is our avx512 (F, VL, DQ, BW).
//
// No include guard: Highway's headers are included again for each level.
#define HWY_DISABLE_PCLMUL_AES
#define HWY_DISABLE_F16C
#include <hwy/foreach_target.h>  // IWYU pragma: keep
#include <hwy/highway.h>
