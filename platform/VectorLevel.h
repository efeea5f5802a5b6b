// The vector instruction level that every kernel runs at, decided in one place.
//
// sse4    the x86-64-v2 baseline the whole program is built for (SSE4.2, POPCNT)
// avx2    AVX2 with FMA, BMI1 and BMI2
// avx512  AVX2 level plus the AVX-512 F, DQ, BW and VL subsets
//
// The level is the highest the processor has, lowered by the environment variable TALVOREN_SIMD
// (sse4|avx2|avx512) when it is set. A kernel asks for the level at each call and runs the variant of that
// level, so a scoped guard in a test reaches every kernel at once.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

enum class VectorLevel : uint8_t { kSse4 = 0, kAvx2 = 1, kAvx512 = 2 };

// The level the kernels run at now.
VectorLevel ActiveVectorLevel();

// Of a kernel's three copies (the sse4, avx2 and avx512 builds of a Highway kernel file), the one for `level`:
// AtLevel(level, N_SSE4::Row, N_AVX2::Row, N_AVX3::Row)(arguments).
template <class Function>
Function AtLevel(VectorLevel level, Function sse4, Function avx2, Function avx512) {
  switch (level) {
    case VectorLevel::kAvx512:
      return avx512;
    case VectorLevel::kAvx2:
      return avx2;
    case VectorLevel::kSse4:
      break;
  }
  return sse4;
}

// The copy for the level the kernels run at now.
template <class Function>
Function AtActiveLevel(Function sse4, Function avx2, Function avx512) {
  return AtLevel(ActiveVectorLevel(), sse4, avx2, avx512);
}

// The highest level this processor runs, whatever TALVOREN_SIMD says.
VectorLevel ProcessorVectorLevel();

// The highest level whose every feature `has` (asked by the names __builtin_cpu_supports takes: "avx2",
// "fma", "bmi", "bmi2", "avx512f", "avx512dq", "avx512bw", "avx512vl") says the processor has.
VectorLevel VectorLevelOfFeatures(const std::function<bool(const char*)>& has);

// Every level up to the one chosen at start (the processor's highest, lowered by TALVOREN_SIMD), lowest
// first: the table a kernel test goes through. Under TALVOREN_SIMD=avx2 a process runs as on a processor
// without AVX-512, tests included.
std::vector<VectorLevel> UsableVectorLevels();

// "sse4", "avx2" or "avx512".
const char* VectorLevelName(VectorLevel level);

// The level a word names (as TALVOREN_SIMD takes it), or nothing.
std::optional<VectorLevel> ParseVectorLevel(std::string_view word);

// What reading TALVOREN_SIMD had to say (an unknown word, or a level the processor does not have), as one
// line without the program's name; empty when there was nothing to say.
std::string VectorLevelWarning();

// Runs the kernels at `level`, or at the highest usable level when that is lower, while it lives; puts the
// level before it back when it ends. For tests; not for use while other threads run kernels.
class ScopedVectorLevel {
 public:
  explicit ScopedVectorLevel(VectorLevel level);
  ~ScopedVectorLevel();
  ScopedVectorLevel(const ScopedVectorLevel&) = delete;
  ScopedVectorLevel& operator=(const ScopedVectorLevel&) = delete;

  // The level in force while the guard lives.
  VectorLevel level() const;

 private:
  VectorLevel mPrevious;
};
