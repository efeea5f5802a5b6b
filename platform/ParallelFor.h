// Work spread over short-lived POSIX threads for the stages whose pieces are independent: the calling thread
// and up to threads - 1 started threads take the indices 0 .. count - 1 one after another until none is
// left, and the call returns when all of them have run.
//
// A body must give the same results whichever thread runs an index and in whatever order the indices run;
// `worker` (0 for the calling thread, up to threads - 1) only picks that thread's scratch memory. A thread
// that cannot be started (the process at its limit on threads) leaves its share to the others, so every
// index always runs, on fewer threads: that is no failure of the work.
//
// The exception is a cancel: the started threads answer to the calling thread's stage cancel
// (platform/StageCancel.h), and once it is cancelled no thread takes another index (those under way finish).
// Indices are taken in increasing order, so every index below one that runs has run or is running.
#pragma once

#include <cstdint>
#include <functional>

void ParallelFor(int threads, int64_t count, const std::function<void(int64_t index, int worker)>& body);

// The rows [first, end) of band `index` when `rows` rows are cut into `bands` bands of equal size (the
// first rows % bands bands one row longer).
void BandRows(int64_t rows, int64_t bands, int64_t index, int64_t* first, int64_t* end);
