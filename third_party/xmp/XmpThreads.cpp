// The XMP Toolkit and threads: its process-wide set-up that it does lazily, on first use, without a lock (done
// once, on the thread that starts the workers, before any of them uses the toolkit), and the thread of known
// stack on which XMP is parsed and walked.
#include "XMPFiles/source/FormatSupport/TIFF_Support.hpp"
#include "source/ExpatAdapter.hpp"

#include <pthread.h>

#include <cstring>
#include <exception>
#include <mutex>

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

void RunOnXmpStack(const std::function<void()>& work) {
  struct Call {
    const std::function<void()>* work;
    std::exception_ptr failure;
  } call{&work, nullptr};
  pthread_attr_t attributes;
  if (pthread_attr_init(&attributes) != 0) throw XMP_Error(kXMPErr_NoMemory, "no thread for the XMP work");
  pthread_attr_setstacksize(&attributes, kXmpStackBytes);
  pthread_t thread;
  const int started = pthread_create(
      &thread, &attributes,
      [](void* argument) -> void* {
        auto* c = static_cast<Call*>(argument);
        try {
          (*c->work)();
        } catch (...) {
          c->failure = std::current_exception();
        }
        return nullptr;
      },
      &call);
  pthread_attr_destroy(&attributes);
  if (started != 0) throw XMP_Error(kXMPErr_NoMemory, "no thread for the XMP work");
  pthread_join(thread, nullptr);
  if (call.failure) std::rethrow_exception(call.failure);
}
