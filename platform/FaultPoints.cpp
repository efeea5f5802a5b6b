// The armings of the fault points: a passage count per point, and the range of passages that fail.
#include "platform/FaultPoints.h"

#include <algorithm>

namespace faultpoints {

// Non-zero while any point is armed; each point adds one only while its outermost arming lives, so
// nested armings of one point count once.
std::atomic<int> gArmedPoints{0};

namespace {

// pass and fail are plain fields: they change only while the point is disarmed, and the release
// store to armed publishes them to the acquire load in PassageFails.
struct Arming {
  std::atomic<bool> armed{false};
  int64_t pass = 0;
  int64_t fail = 0;
  std::atomic<int64_t> passages{0};
};

Arming gArmings[kFaultPointCount];

Arming& Of(FaultPoint point) { return gArmings[static_cast<int>(point)]; }

}  // namespace

bool PassageFails(FaultPoint point) {
  Arming& a = Of(point);
  if (!a.armed.load(std::memory_order_acquire)) return false;
  // fetch_add yields the count before this passage: with pass 2 and fail 3, passages 0 and 1 go
  // through, 2 to 4 fail, and 5 on go through again.
  const int64_t n = a.passages.fetch_add(1, std::memory_order_relaxed);
  return n >= a.pass && n - a.pass < a.fail;
}

}  // namespace faultpoints

using faultpoints::gArmedPoints;

// Saves the arming in force, then disarms the point while rewriting it, so a reader never acts on
// a half-set arming.
ScopedFault::ScopedFault(FaultPoint point, int64_t pass, int64_t fail) : mPoint(point) {
  auto& a = faultpoints::gArmings[static_cast<int>(point)];
  mOuterArmed = a.armed.load();
  mOuterPass = a.pass;
  mOuterFail = a.fail;
  mOuterPassages = a.passages.load();
  a.armed.store(false);
  a.pass = std::max<int64_t>(pass, 0);
  a.fail = std::max<int64_t>(fail, 0);
  a.passages.store(0);
  a.armed.store(true, std::memory_order_release);
  if (!mOuterArmed) gArmedPoints.fetch_add(1);
}

// Restores the outer arming and its count, re-arming only if it was armed before.
ScopedFault::~ScopedFault() {
  auto& a = faultpoints::gArmings[static_cast<int>(mPoint)];
  a.armed.store(false);
  a.pass = mOuterPass;
  a.fail = mOuterFail;
  a.passages.store(mOuterPassages);
  if (mOuterArmed) {
    a.armed.store(true, std::memory_order_release);
  } else {
    gArmedPoints.fetch_sub(1);
  }
}

int64_t ScopedFault::passages() const {
  return faultpoints::gArmings[static_cast<int>(mPoint)].passages.load(std::memory_order_relaxed);
}

// Counts the passages beyond pass, capped at fail: pass 2, fail 3 and 7 passages give min(5, 3) =
// 3.
int64_t ScopedFault::failures() const {
  const auto& a = faultpoints::gArmings[static_cast<int>(mPoint)];
  const int64_t n = a.passages.load(std::memory_order_relaxed);
  if (n <= a.pass) return 0;
  return std::min(n - a.pass, a.fail);
}
