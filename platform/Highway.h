// Highway, as every vector kernel file includes it (instead of Highway's own headers), after defining
// HWY_TARGET_INCLUDE as its own path: the file is then compiled once per vector level, in the namespaces
// N_SSE4, N_AVX2 and N_AVX3, and its one dispatch (under HWY_ONCE) calls the copy of the level that
// ActiveVectorLevel() names (AtLevel and AtActiveLevel in platform/VectorLevel.h).
//
// Highway's x86 targets are made our levels, and only those three are built: sse4 is x86-64-v2, without the
// AES and carry-less multiplication Highway would add (with them the baseline would fall to an SSSE3 copy);
// avx2 is AVX2, FMA, BMI1/2, without F16C; Highway's AVX3 is our avx512 (F, VL, DQ, BW). The build is checked
// for exactly that set below, so that another baseline (-march), another Highway release or another
// processor family stops here with a sentence instead of an error about a missing namespace in a kernel.
//
// Besides Highway, every level's namespace gets the few rules the kernels share (below): EachLane, which
// walks a row in whole vectors and then halves down to one lane, and MaxOf and MinOf, whose operand for NaN
// is fixed.
//
// No include guard: Highway's headers are included again for each level.
#define HWY_DISABLE_PCLMUL_AES
#define HWY_DISABLE_F16C
#include <hwy/foreach_target.h>  // IWYU pragma: keep
#include <hwy/highway.h>

#if !HWY_ARCH_X86_64
#error "The vector kernels are written for x86-64 processors (the sse4, avx2 and avx512 levels); this build is for another processor family."
#endif
// The target set and the x86 Min and Max below are those of Highway 1.0 (Debian 12's 1.0.3); CMakeLists.txt
// asks for the same range.
#if HWY_MAJOR != 1 || HWY_MINOR != 0 || HWY_PATCH < 3
#error "The vector kernels are written for Highway 1.0.3 or a later 1.0 release; this build found another Highway."
#endif
#if HWY_TARGETS != (HWY_SSE4 | HWY_AVX2 | HWY_AVX3)
#error "The vector kernels are built for x86-64-v2 with copies for AVX2 and AVX-512 (Highway's SSE4, AVX2 and AVX3 targets, no others); this build asks Highway for another set: build with -march=x86-64-v2 as CMakeLists.txt does, and without HWY_COMPILE_* or HWY_DISABLED_TARGETS."
#endif

// The shared rules, once for each level (toggled with Highway's target, as Highway's own per-level headers
// are).
#if defined(PLATFORM_HIGHWAY_H_) == defined(HWY_TARGET_TOGGLE)
#ifdef PLATFORM_HIGHWAY_H_
#undef PLATFORM_HIGHWAY_H_
#else
#define PLATFORM_HIGHWAY_H_
#endif

#include <cstdint>

HWY_BEFORE_NAMESPACE();
namespace lanes {
namespace HWY_NAMESPACE {
namespace hn = hwy::HWY_NAMESPACE;

// body(d, i) for the elements [i, i + lanes of d) of [first, n): whole vectors of D, then at most one of each
// half width down to a single lane, so every element takes the same operations wherever it lies in a row
// (and nothing is read or written beyond n).
template <class D, class Body>
HWY_INLINE void EachLane(D d, int64_t first, int64_t n, const Body& body) {
  constexpr int64_t N = static_cast<int64_t>(hn::MaxLanes(D()));
  int64_t i = first;
  for (; i + N <= n; i += N) body(d, i);
  if constexpr (N > 1) {
    if (i < n) EachLane(hn::Half<D>(), i, n, body);
  }
}

// MaxOf(a, b) is a > b ? a : b and MinOf(a, b) is a < b ? a : b, lane by lane: the second operand when either
// is NaN, and of two zeros. Highway leaves the NaN case of its Max and Min to the target; on every x86 target
// (the only ones built, see above) they are maxps and minps, whose definition is exactly this rule, in one
// instruction each where a comparison and a blend would take two. Integer lanes have no NaN.
template <class V>
HWY_INLINE V MaxOf(V a, V b) {
  return hn::Max(a, b);
}
template <class V>
HWY_INLINE V MinOf(V a, V b) {
  return hn::Min(a, b);
}

}  // namespace HWY_NAMESPACE
}  // namespace lanes
HWY_AFTER_NAMESPACE();

#endif  // PLATFORM_HIGHWAY_H_
