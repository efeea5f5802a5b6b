/* The processor the whole program is built for: x86-64-v2. Checked by the program before anything else of it
   runs; on an older processor it says so instead of dying of an illegal instruction somewhere in its start.
   This unit is C and built for the plain x86-64 baseline, so that the check itself runs anywhere. */
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

/* Features of x86-64-v2, as bits of the value returned below. */
enum {
  kBaselineSse3 = 1 << 0,
  kBaselineSsse3 = 1 << 1,
  kBaselineSse41 = 1 << 2,
  kBaselineSse42 = 1 << 3,
  kBaselinePopcnt = 1 << 4,
  kBaselineCmpxchg16b = 1 << 5,
  kBaselineLahfSahf = 1 << 6,
};

/* The x86-64-v2 features that a processor lacks, from the ECX of its CPUID leaves 1 and 0x80000001; 0 when
   it has them all. */
unsigned MissingBaselineFeatures(unsigned leaf1Ecx, unsigned extendedLeaf1Ecx);

/* The same for the processor this runs on. */
unsigned MissingBaselineFeaturesHere(void);

/* The line the program ends with on a processor that lacks any of them (exit status 1). */
extern const char kBaselineProcessorMessage[];

#ifdef __cplusplus
}
#endif
