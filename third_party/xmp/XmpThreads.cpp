// The XMP Toolkit and threads: its process-wide set-up that it does lazily, on first use, without a lock (done
// once, on the thread that starts the workers, before any of them uses the toolkit), and the thread of known
// stack on which XMP is parsed and walked.
#include "XMPFiles/source/FormatSupport/TIFF_Support.hpp"
#include "source/ExpatAdapter.hpp"

#include <pthread.h>

#include <cstdint>
#include <cstring>
#include <exception>
#include <mutex>

#include "platform/ThreadStart.h"
#include "xmp/XmpToolkit.h"

void PrepareXmpToolkitForThreads() {
  static std::once_flag once;
  std::call_once(once, [] {
    // The first TIFF manager built in the process clears a flag that every later one reads: the TIFF handler
    // builds one for each file it opens.
    TIFF_MemoryReader first;
  });
  // The workers started next parse XMP too (the save stage reads the output's packet again): threads started
  // from now on get at least the stack of RunOnXmpStack, whatever the user's stack limit made the default.
  pthread_attr_t defaults;
  if (pthread_getattr_default_np(&defaults) != 0) return;
  size_t size = 0;
  if (pthread_attr_getstacksize(&defaults, &size) == 0 && size < kXmpStackBytes &&
      pthread_attr_setstacksize(&defaults, kXmpStackBytes) == 0) {
    pthread_setattr_default_np(&defaults);
  }
  pthread_attr_destroy(&defaults);
}

size_t XmpMaxElementNesting() { return ExpatAdapter::kMaxElementNesting; }

bool IsXmpNestingError(const XMP_Error& error) {
  return error.GetID() == kXMPErr_BadXML && error.GetErrMsg() != nullptr &&
         std::strcmp(error.GetErrMsg(), ExpatAdapter::kNestingTooDeepMessage) == 0;
}

namespace {

// The stack below the caller's frame on the calling thread, 0 when it cannot be told.
size_t StackLeftHere() {
  pthread_attr_t attributes;
  if (pthread_getattr_np(pthread_self(), &attributes) != 0) return 0;
  void* lowest = nullptr;
  size_t size = 0, guard = 0;
  const bool known = pthread_attr_getstack(&attributes, &lowest, &size) == 0 &&
                     pthread_attr_getguardsize(&attributes, &guard) == 0;
  pthread_attr_destroy(&attributes);
  const auto here = reinterpret_cast<uintptr_t>(__builtin_frame_address(0));
  const uintptr_t bottom = reinterpret_cast<uintptr_t>(lowest) + guard;
  return known && here > bottom ? here - bottom : 0;
}

}  // namespace

void RunOnXmpStack(const std::function<void()>& work) {
  struct Call {
    const std::function<void()>* work;
    std::exception_ptr failure;
  } call{&work, nullptr};
  pthread_t thread;
  const int started = StartThread(
      &thread,
      [](void* argument) -> void* {
        auto* c = static_cast<Call*>(argument);
        try {
          (*c->work)();
        } catch (...) {
          c->failure = std::current_exception();
        }
        return nullptr;
      },
      &call, kXmpStackBytes);
  if (started == 0) {
    pthread_join(thread, nullptr);
    if (call.failure) std::rethrow_exception(call.failure);
    return;
  }
  // No thread to be had (the process at its limit on threads): the calling thread does the work where its
  // own stack has what the thread would have had, which the deepest nesting fits with a wide margin. The
  // workers, started after PrepareXmpToolkitForThreads, have that much.
  if (StackLeftHere() < kXmpStackBytes - kXmpStackBytes / 4) {
    throw XMP_Error(kXMPErr_NoMemory, "no thread could be started for the XMP work, and the stack of the calling "
                                      "thread is too small for it");
  }
  work();
}
