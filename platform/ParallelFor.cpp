// Short-lived worker threads taking indices from one atomic counter.
#include "platform/ParallelFor.h"

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <vector>

namespace {

// Thread starts a call may make before the rest fail (negative: no limit); set by tests only.
std::atomic<int> gStartLimit{-1};

struct Work {
  std::atomic<int64_t> next{0};
  int64_t count = 0;
  const std::function<void(int64_t, int)>* body = nullptr;
};

struct Worker {
  Work* work = nullptr;
  int index = 0;
};

void RunWorker(Work& work, int worker) {
  for (;;) {
    const int64_t i = work.next.fetch_add(1, std::memory_order_relaxed);
    if (i >= work.count) return;
    (*work.body)(i, worker);
  }
}

void* WorkerThread(void* argument) {
  auto* worker = static_cast<Worker*>(argument);
  RunWorker(*worker->work, worker->index);
  return nullptr;
}

}  // namespace

bool ParallelFor(int threads, int64_t count, const std::function<void(int64_t index, int worker)>& body) {
  if (count <= 0) return true;
  Work work;
  work.count = count;
  work.body = &body;
  const int64_t extra = std::min<int64_t>(std::max(threads, 1), count) - 1;
  std::vector<Worker> workers(static_cast<size_t>(extra));
  std::vector<pthread_t> handles(static_cast<size_t>(extra));
  const int limit = gStartLimit.load(std::memory_order_relaxed);
  int started = 0;
  for (int64_t i = 0; i < extra; ++i) {
    if (limit >= 0 && started >= limit) break;
    workers[static_cast<size_t>(started)] = Worker{&work, started + 1};
    if (pthread_create(&handles[static_cast<size_t>(started)], nullptr, WorkerThread,
                       &workers[static_cast<size_t>(started)]) != 0)
      break;
    ++started;
  }
  RunWorker(work, 0);
  for (int i = 0; i < started; ++i) pthread_join(handles[static_cast<size_t>(i)], nullptr);
  return started == extra;
}

ScopedThreadStartLimit::ScopedThreadStartLimit(int starts)
    : mPrevious(gStartLimit.exchange(starts < 0 ? 0 : starts, std::memory_order_relaxed)) {}

ScopedThreadStartLimit::~ScopedThreadStartLimit() { gStartLimit.store(mPrevious, std::memory_order_relaxed); }

void BandRows(int64_t rows, int64_t bands, int64_t index, int64_t* first, int64_t* end) {
  const int64_t base = rows / bands, longer = rows % bands;
  *first = index * base + std::min(index, longer);
  *end = *first + base + (index < longer ? 1 : 0);
}
