// The output XMP options of the fuzz harnesses: every edit that the builder can make turned on, so that an
// input reaches them all.
#pragma once

#include "raw/OutputXmp.h"

inline OutputXmpOptions EveryXmpEdit() {
  return {.makeOverride = "Make",
          .modelOverride = "Model",
          .appendKeywords = true,
          .keywords = "one,two",
          .zeroSharpness = true,
          .zeroLuminanceSmoothing = true,
          .zeroColorNoiseReduction = true,
          .lateralColorCorrected = true,
          .vignettingCorrected = true,
          .translatePictureMode = true};
}
