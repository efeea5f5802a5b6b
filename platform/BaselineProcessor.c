/* The x86-64-v2 check. Built for the x86-64 baseline (see CMakeLists.txt), and run from the program's
   .preinit_array: the dynamic loader calls that before the constructors of any library and before the
   program's own static initialisers, which are built for x86-64-v2 and may use its instructions already
   (the XMP Toolkit's do). */
#include "platform/BaselineProcessor.h"

#if defined(__x86_64__)
#include <cpuid.h>
#endif
#include <unistd.h>

const char kBaselineProcessorMessage[] = "talvoren: this program needs an x86-64-v2 processor (SSE4.2, POPCNT)\n";

unsigned MissingBaselineFeatures(unsigned leaf1Ecx, unsigned extendedLeaf1Ecx) {
  static const struct {
    unsigned ecxBit;
    int extended; /* leaf 0x80000001 rather than leaf 1 */
    unsigned feature;
  } kNeeded[] = {
      {1u << 0, 0, kBaselineSse3},    {1u << 9, 0, kBaselineSsse3},   {1u << 19, 0, kBaselineSse41},
      {1u << 20, 0, kBaselineSse42},  {1u << 23, 0, kBaselinePopcnt}, {1u << 13, 0, kBaselineCmpxchg16b},
      {1u << 0, 1, kBaselineLahfSahf},
  };
  unsigned missing = 0;
  for (unsigned i = 0; i < sizeof kNeeded / sizeof kNeeded[0]; ++i) {
    const unsigned ecx = kNeeded[i].extended ? extendedLeaf1Ecx : leaf1Ecx;
    if ((ecx & kNeeded[i].ecxBit) == 0) missing |= kNeeded[i].feature;
  }
  return missing;
}

unsigned MissingBaselineFeaturesHere(void) {
#if defined(__x86_64__)
  unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
  unsigned leaf1Ecx = 0, extendedLeaf1Ecx = 0;
  if (__get_cpuid(1, &eax, &ebx, &ecx, &edx)) leaf1Ecx = ecx;
  if (__get_cpuid(0x80000001u, &eax, &ebx, &ecx, &edx)) extendedLeaf1Ecx = ecx;
  return MissingBaselineFeatures(leaf1Ecx, extendedLeaf1Ecx);
#else
  return 0; /* built for another architecture: nothing of x86-64-v2 is used */
#endif
}

static void CheckBaselineProcessor(int argc, char** argv, char** envp) {
  (void)argc;
  (void)argv;
  (void)envp;
  if (MissingBaselineFeaturesHere() == 0) return;
  /* Nothing of the C library that might need set-up: a plain write and the plain exit. */
  ssize_t written = write(STDERR_FILENO, kBaselineProcessorMessage, sizeof kBaselineProcessorMessage - 1);
  (void)written;
  _exit(1);
}

/* Only an executable's .preinit_array is run: this unit is linked into executables only (the program, and
   the test of this check). */
__attribute__((used, section(".preinit_array"))) static void (*const gCheckBaselineProcessor)(int, char**, char**) =
    CheckBaselineProcessor;
