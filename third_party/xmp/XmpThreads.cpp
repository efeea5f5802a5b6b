// The XMP Toolkit's process-wide set-up that it does lazily, on first use, without a lock: done once, on the
// thread that starts the workers, before any of them uses the toolkit.
#include "XMPFiles/source/FormatSupport/TIFF_Support.hpp"

#include <mutex>

#include "xmp/XmpToolkit.h"

void PrepareXmpToolkitForThreads() {
  static std::once_flag once;
  std::call_once(once, [] {
    // The first TIFF manager built in the process clears a flag that every later one reads: the TIFF handler
    // builds one for each file it opens.
    TIFF_MemoryReader first;
  });
}
