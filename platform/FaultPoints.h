// Named places where a test makes the program meet a failure that the system gives only on an unlucky
// machine (a thread that cannot start, memory that cannot be had), so that the code handling it runs. A point
// fails only while a test in the same process arms it with a ScopedFault; nothing else arms one (no
// environment variable, file or option), so a user's program never fails there. Unarmed, a point costs one
// relaxed load of one flag shared by all points.
#pragma once

#include <atomic>
#include <cstdint>

enum class FaultPoint : uint8_t {
  kThreadStart,     // any thread the program starts: the start fails with EAGAIN, as at a limit on threads
  kTileBuffer,      // an owned tile buffer of the tiled filter engines
  kChromaGrid,      // the grid of a colour-noise tile
  kHighResBuffer,   // a buffer of the high-resolution deconvolution, in the order R, G, B, scratch, kernel
};
inline constexpr int kFaultPointCount = 4;

namespace faultpoints {
// Non-zero while any point is armed.
extern std::atomic<int> gArmedPoints;
bool PassageFails(FaultPoint point);
}  // namespace faultpoints

// Whether this passage of `point` is to fail. Threads may pass a point at the same time.
inline bool FaultAt(FaultPoint point) {
  return faultpoints::gArmedPoints.load(std::memory_order_relaxed) != 0 && faultpoints::PassageFails(point);
}

// Arms a point while it lives. Of the passages from then on, the first `pass` go through and the next `fail`
// fail; kAll for `pass` only counts them, kAll for `fail` fails every passage after the first `pass`. An
// arming of the same point that was in force before is put back at the end, with its count as it was. Arm
// and disarm a point while no other thread passes it.
class ScopedFault {
 public:
  static constexpr int64_t kAll = INT64_MAX;

  ScopedFault(FaultPoint point, int64_t pass, int64_t fail = kAll);
  ~ScopedFault();
  ScopedFault(const ScopedFault&) = delete;
  ScopedFault& operator=(const ScopedFault&) = delete;

  // Passages of the point since it was armed (those that failed included).
  int64_t passages() const;
  // Those that failed.
  int64_t failures() const;

 private:
  FaultPoint mPoint;
  bool mOuterArmed;
  int64_t mOuterPass, mOuterFail, mOuterPassages;
};
