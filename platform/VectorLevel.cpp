// The vector level from the processor's features and TALVOREN_SIMD: the only place where the program asks the
// processor what it has once it runs. (platform/BaselineProcessor.c asks too, for x86-64-v2 itself, before
// the program's start-up: it has to run ahead of everything built for x86-64-v2, this file included.)
#include "platform/VectorLevel.h"

#include <atomic>
#include <cstdlib>
#include <string_view>

namespace {

VectorLevel DetectProcessorLevel() {
  __builtin_cpu_init();  // may run before libgcc's own constructor has filled in the features
  return VectorLevelOfFeatures([](const char* feature) {
    // __builtin_cpu_supports takes its names as literals only.
    const std::string_view f = feature;
    if (f == "avx2") return __builtin_cpu_supports("avx2") != 0;
    if (f == "fma") return __builtin_cpu_supports("fma") != 0;
    if (f == "bmi") return __builtin_cpu_supports("bmi") != 0;
    if (f == "bmi2") return __builtin_cpu_supports("bmi2") != 0;
    if (f == "avx512f") return __builtin_cpu_supports("avx512f") != 0;
    if (f == "avx512dq") return __builtin_cpu_supports("avx512dq") != 0;
    if (f == "avx512bw") return __builtin_cpu_supports("avx512bw") != 0;
    if (f == "avx512vl") return __builtin_cpu_supports("avx512vl") != 0;
    return false;
  });
}

struct Decision {
  VectorLevel processor;
  VectorLevel chosen;
  std::string warning;
};

const Decision& InitialDecision() {
  static const Decision decision = [] {
    Decision d{DetectProcessorLevel(), VectorLevel::kSse4, {}};
    d.chosen = d.processor;
    const char* asked = std::getenv("TALVOREN_SIMD");
    if (asked == nullptr || *asked == '\0') return d;
    const std::optional<VectorLevel> level = ParseVectorLevel(asked);
    if (!level) {
      d.warning = std::string("TALVOREN_SIMD=") + asked + " is not one of sse4, avx2, avx512; using " +
                  VectorLevelName(d.chosen);
    } else if (*level > d.processor) {
      d.warning = std::string("TALVOREN_SIMD=") + asked + " asks for more than this processor has; using " +
                  VectorLevelName(d.processor);
    } else {
      d.chosen = *level;
    }
    return d;
  }();
  return decision;
}

// -1 until the first question; then the level in force (a guard changes it).
std::atomic<int> gActive{-1};

}  // namespace

VectorLevel VectorLevelOfFeatures(const std::function<bool(const char*)>& has) {
  // What Highway's AVX2 and AVX3 targets are compiled for (platform/Highway.h): the compiler may use any of it
  // in a kernel's copy for that level.
  for (const char* feature : {"avx2", "fma", "bmi", "bmi2"})
    if (!has(feature)) return VectorLevel::kSse4;
  for (const char* feature : {"avx512f", "avx512dq", "avx512bw", "avx512vl"})
    if (!has(feature)) return VectorLevel::kAvx2;
  return VectorLevel::kAvx512;
}

VectorLevel ProcessorVectorLevel() { return InitialDecision().processor; }

VectorLevel ActiveVectorLevel() {
  int level = gActive.load(std::memory_order_relaxed);
  if (level < 0) {
    int expected = -1;
    gActive.compare_exchange_strong(expected, static_cast<int>(InitialDecision().chosen),
                                    std::memory_order_relaxed);
    level = gActive.load(std::memory_order_relaxed);
  }
  return static_cast<VectorLevel>(level);
}

std::vector<VectorLevel> UsableVectorLevels() {
  std::vector<VectorLevel> levels;
  for (int l = 0; l <= static_cast<int>(InitialDecision().chosen); ++l) levels.push_back(static_cast<VectorLevel>(l));
  return levels;
}

const char* VectorLevelName(VectorLevel level) {
  switch (level) {
    case VectorLevel::kSse4:
      return "sse4";
    case VectorLevel::kAvx2:
      return "avx2";
    case VectorLevel::kAvx512:
      return "avx512";
  }
  return "sse4";
}

std::optional<VectorLevel> ParseVectorLevel(std::string_view word) {
  for (VectorLevel level : {VectorLevel::kSse4, VectorLevel::kAvx2, VectorLevel::kAvx512}) {
    if (word == VectorLevelName(level)) return level;
  }
  return std::nullopt;
}

std::string VectorLevelWarning() { return InitialDecision().warning; }

ScopedVectorLevel::ScopedVectorLevel(VectorLevel level) : mPrevious(ActiveVectorLevel()) {
  const VectorLevel usable = InitialDecision().chosen;
  gActive.store(static_cast<int>(level > usable ? usable : level), std::memory_order_relaxed);
}

ScopedVectorLevel::~ScopedVectorLevel() { gActive.store(static_cast<int>(mPrevious), std::memory_order_relaxed); }

VectorLevel ScopedVectorLevel::level() const { return ActiveVectorLevel(); }
