// One libFuzzer target; FUZZ_HARNESS names the harness it drives (see harness/FuzzHarnesses.h).
#include <cstddef>
#include <cstdint>

#include "fuzz/harness/FuzzHarnesses.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FUZZ_HARNESS(data, size);
  return 0;
}
