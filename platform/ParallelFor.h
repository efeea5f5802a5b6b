// Work spread over short-lived POSIX threads for the stages whose pieces are independent: the calling thread
// and up to threads - 1 started threads take the indices 0 .. count - 1 one after another until none is
// left, and the call returns when all of them have run.
//
// A body must give the same results whichever thread runs an index and in whatever order the indices run;
// `worker` (0 for the calling thread, up to threads - 1) only picks that thread's scratch memory. A thread
// that cannot be started leaves its share to the others, so every index always runs; the call then returns
// false, for the stages whose status tells a thread that could not be started.
#pragma once

#include <cstdint>
#include <functional>

bool ParallelFor(int threads, int64_t count, const std::function<void(int64_t index, int worker)>& body);

// For tests of that path: while the guard lives, the thread starts of every call beyond the first `starts`
// fail as pthread_create fails when the system has no threads left. Not for use while other threads call
// ParallelFor.
class ScopedThreadStartLimit {
 public:
  explicit ScopedThreadStartLimit(int starts);
  ~ScopedThreadStartLimit();
  ScopedThreadStartLimit(const ScopedThreadStartLimit&) = delete;
  ScopedThreadStartLimit& operator=(const ScopedThreadStartLimit&) = delete;

 private:
  int mPrevious;
};

// The rows [first, end) of band `index` when `rows` rows are cut into `bands` bands of equal size (the
// first rows % bands bands one row longer).
void BandRows(int64_t rows, int64_t bands, int64_t index, int64_t* first, int64_t* end);
