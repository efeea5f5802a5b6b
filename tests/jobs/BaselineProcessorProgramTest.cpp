// The program on processors older than x86-64-v2, emulated by QEMU's user mode (qemu-user): it says that it
// needs x86-64-v2 and ends with status 1 before anything else of it runs. QEMU runs the instructions of newer
// processors whatever model it shows, so what is tested is the check against the model's CPUID, through the
// real program's start; the check's own table of feature sets is in tests/platform.
#include <gtest/gtest.h>

#include <unistd.h>

#include <string>

#include "support/RunCommand.h"

#ifdef TALVOREN_APP_PATH

namespace {

constexpr const char* kQemu = "/usr/bin/qemu-x86_64";

TEST(BaselineProcessorProgram, OlderProcessorsAreToldWhatTheProgramNeeds) {
#if !defined(__x86_64__)
  GTEST_SKIP() << "the check is for x86-64 processors";
#endif
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the sanitizers' run-time starts before the check and maps its shadow memory, which QEMU's user "
                  "mode does not manage in minutes";
#endif
  if (::access(kQemu, X_OK) != 0) GTEST_SKIP() << kQemu << " is missing (qemu-user, see scripts/setup)";
  const std::string message = "talvoren: this program needs an x86-64-v2 processor (SSE4.2, POPCNT)\n";
  struct Case {
    const char* cpu;  // QEMU's model, with features taken away
    bool runs;
  };
  const Case cases[] = {
      {"Nehalem", true},         // the first x86-64-v2 generation
      {"core2duo", false},       // SSSE3, no SSE4.1, SSE4.2 or POPCNT
      {"Nehalem,-popcnt", false},
      {"Nehalem,-sse4.2", false},
      {"Nehalem,-cx16", false},
      {"qemu64", false},         // the x86-64 baseline
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.cpu);
    // Standard error alone, then the status.
    // TALVOREN_SIMD emptied: a level asked of the whole test run would add its warning on the emulated processor.
    const std::string result = RunCommand(std::string("TALVOREN_SIMD= ") + kQemu + " -cpu " + c.cpu + " '" +
                                          TALVOREN_APP_PATH + "' --version 2>&1 >/dev/null; echo status=$?");
    if (c.runs) {
      EXPECT_EQ(result, "status=0\n");
    } else {
      EXPECT_EQ(result, message + "status=1\n");
    }
  }
}

}  // namespace

#endif
