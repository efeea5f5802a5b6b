// The sample raw file that make-sample-orf writes and the whole-job benchmarks convert: the test writer's
// synthetic scene in a camera's layout, optionally with a typical Olympus maker note (levels, white balance,
// crops and lens data) whose levels and crops follow the chosen size and black level.
#pragma once

#include <cstdint>

#include "support/OrfWriter.h"

struct SampleOrfSettings {
  uint32_t width = 5240;  // 20 megapixels, as the current bodies write them
  uint32_t height = 3912;
  uint16_t black = 256;
  uint16_t white = 4000;
  int noise = 12;
  uint32_t seed = 1;
  bool makerNote = false;
};

// `orf` comes with its camera fields (header, make, model, layout, pattern, ISO ...) set; this fills in the
// size, the samples and, when asked for, the maker note.
void FillSampleOrf(const SampleOrfSettings& settings, SyntheticOrf& orf);
