// The Adobe XMP Toolkit's client API as the program uses it: std::string values and XMP Files included.
// Include this header, never XMP.hpp directly, so that every unit sees the same template arguments.
#pragma once

#include <string>

#ifndef TXMP_STRING_TYPE
#define TXMP_STRING_TYPE std::string
#endif
#ifndef XMP_INCLUDE_XMPFILES
#define XMP_INCLUDE_XMPFILES 1
#endif

#include "XMP.hpp"
#include "XMP_IO.hpp"

// Does the toolkit's lazy process-wide set-up now, so that threads started afterwards never race on it. Call
// before starting threads that read or write XMP; calling it again does nothing.
void PrepareXmpToolkitForThreads();
