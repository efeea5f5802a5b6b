// The Adobe XMP Toolkit's client API as the program uses it: std::string values and XMP Files included.
// Include this header, never XMP.hpp directly, so that every unit sees the same template arguments.
#pragma once

#include <cstddef>
#include <functional>
#include <string>

#ifndef TXMP_STRING_TYPE
#define TXMP_STRING_TYPE std::string
#endif
#ifndef XMP_INCLUDE_XMPFILES
#define XMP_INCLUDE_XMPFILES 1
#endif

#include "XMP.hpp"
#include "XMP_IO.hpp"

// Does the toolkit's lazy process-wide set-up now, so that threads started afterwards never race on it, and
// sees that threads started afterwards have at least the stack of RunOnXmpStack (below). Call before starting
// threads that read or write XMP; calling it again does no harm.
void PrepareXmpToolkitForThreads();

// The deepest element nesting that the toolkit parses (our patch of its Expat adapter). Everything the toolkit
// does with a parsed tree recurses once per level, so this bounds the stack that XMP work takes; deeper XML
// fails to parse with an error for which IsXmpNestingError is true.
size_t XmpMaxElementNesting();
bool IsXmpNestingError(const XMP_Error& error);

// The stack of the thread that RunOnXmpStack starts: the deepest nesting the toolkit parses costs a fraction
// of it (the test that measures the stack one level takes checks the margin).
constexpr size_t kXmpStackBytes = size_t{4} << 20;
// Runs `work` on a thread of its own with a stack of kXmpStackBytes and waits for it, so that parsing and
// walking XMP never depend on the stack of the calling thread (which the user's stack limit sets). What
// `work` throws is thrown again here. When no thread can be started, `work` runs on the calling thread if
// that has nearly as much stack left; otherwise an XMP_Error is thrown and `work` does not run.
void RunOnXmpStack(const std::function<void()>& work);
