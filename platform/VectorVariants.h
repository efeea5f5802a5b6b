// The variants of a kernel at the vector levels. A kernel is written once as a body that is always inlined;
// the body is built once for the instruction set of each level, and a call runs the variant of the level in
// force (ActiveVectorLevel(), asked at every call), so a test's ScopedVectorLevel reaches every kernel.
//
// The bodies do the same operations in the same order at every level (the program is built without fused
// multiply-add contraction, and a variant only holds more lanes in a register), so every level gives the
// same bits. Instructions above the baseline appear only inside the variants that a level selects.
#pragma once

#include "platform/VectorLevel.h"

// The instruction sets the variants of the levels above the baseline (x86-64-v2, which the whole program is
// built for) are built for: within what VectorLevel.cpp checks before it chooses the level.
#define TALVOREN_TARGET_AVX2 __attribute__((target("avx2")))
#define TALVOREN_TARGET_AVX512 __attribute__((target("arch=x86-64-v4")))

namespace vector_variants {

template <auto kBody, typename... A>
__attribute__((noinline)) auto Sse4(A... args) {
  return kBody(args...);
}
template <auto kBody, typename... A>
TALVOREN_TARGET_AVX2 __attribute__((noinline)) auto Avx2(A... args) {
  return kBody(args...);
}
template <auto kBody, typename... A>
TALVOREN_TARGET_AVX512 __attribute__((noinline)) auto Avx512(A... args) {
  return kBody(args...);
}

}  // namespace vector_variants

// Runs kBody(args...) built for the level in force. The arguments are scalars and pointers: vector values
// would be passed differently by each variant.
template <auto kBody, typename... A>
inline auto AtVectorLevel(A... args) {
  switch (ActiveVectorLevel()) {
    case VectorLevel::kAvx512:
      return vector_variants::Avx512<kBody>(args...);
    case VectorLevel::kAvx2:
      return vector_variants::Avx2<kBody>(args...);
    case VectorLevel::kSse4:
      break;
  }
  return vector_variants::Sse4<kBody>(args...);
}

// The same for bodies whose loops go no faster with 512-bit vectors: the AVX2 variant serves the avx512
// level as well.
template <auto kBody, typename... A>
inline auto AtVectorLevelUpToAvx2(A... args) {
  if (ActiveVectorLevel() >= VectorLevel::kAvx2) return vector_variants::Avx2<kBody>(args...);
  return vector_variants::Sse4<kBody>(args...);
}
