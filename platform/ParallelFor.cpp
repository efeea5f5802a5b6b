// Short-lived worker threads taking indices from one atomic counter.
#include "platform/ParallelFor.h"

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <new>

#include "platform/StageCancel.h"
#include "platform/ThreadStart.h"

namespace {

struct Work {
  std::atomic<int64_t> next{0};
  int64_t count = 0;
  const std::function<void(int64_t, int)>* body = nullptr;
};

struct Worker {
  Work* work = nullptr;
  int index = 0;
  const StageCancel* cancel = nullptr;  // the calling thread's
};

void RunWorker(Work& work, int worker) {
  for (;;) {
    if (StageCancelled()) return;
    const int64_t i = work.next.fetch_add(1, std::memory_order_relaxed);
    if (i >= work.count) return;
    (*work.body)(i, worker);
  }
}

void* WorkerThread(void* argument) {
  auto* worker = static_cast<Worker*>(argument);
  const ScopedStageCancel cancel(worker->cancel);
  RunWorker(*worker->work, worker->index);
  return nullptr;
}

}  // namespace

void ParallelFor(int threads, int64_t count, const std::function<void(int64_t index, int worker)>& body) {
  if (count <= 0) return;
  Work work;
  work.count = count;
  work.body = &body;
  int64_t extra = std::min<int64_t>(std::max(threads, 1), count) - 1;
  // Without memory for the records the calling thread does all the work.
  std::unique_ptr<Worker[]> workers(extra > 0 ? new (std::nothrow) Worker[extra] : nullptr);
  std::unique_ptr<pthread_t[]> handles(extra > 0 ? new (std::nothrow) pthread_t[extra] : nullptr);
  if (!workers || !handles) extra = 0;
  int started = 0;
  while (started < extra) {
    workers[started] = Worker{&work, started + 1, CurrentStageCancel()};
    // The first start that fails ends the starting: the next would meet the same limit.
    if (StartThread(&handles[started], WorkerThread, &workers[started]) != 0) break;
    ++started;
  }
  RunWorker(work, 0);
  for (int i = 0; i < started; ++i) pthread_join(handles[i], nullptr);
}

void BandRows(int64_t rows, int64_t bands, int64_t index, int64_t* first, int64_t* end) {
  const int64_t base = rows / bands, longer = rows % bands;
  *first = index * base + std::min(index, longer);
  *end = *first + base + (index < longer ? 1 : 0);
}
