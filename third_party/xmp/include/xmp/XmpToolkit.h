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

// Limits on what one packet from outside (a sidecar, a raw file's own XMP tag) may cost, enforced by our patch
// of the toolkit's parser for the parses made on this thread while an XmpInputLimits lives: its bytes, the
// nodes of its XML tree, the XMP nodes it makes (properties, struct fields, array items, qualifiers) and the
// namespaces it declares (each stays registered for the life of the process), and the bytes its tree takes
// written out again (the output's packet, written into the DNG file). A packet past one fails to
// parse (XmpRefusalReason says which); parses outside such a scope, as of the packet the program builds from
// packets within the limits, have none.
class XmpInputLimits {
 public:
  static constexpr size_t kMaxPacketBytes = size_t{16} << 20;
  static constexpr size_t kMaxXmpNodes = 100'000;
  // Pretty-printed XMP holds two or three XML nodes a property (element, text, the blanks between elements).
  static constexpr size_t kMaxXmlNodes = 3 * kMaxXmpNodes;
  static constexpr size_t kMaxNamespaces = 256;
  // The tree written out again (values with many line ends or tabs grow up to five times): the patch holds a
  // packet to twice its bytes.
  static constexpr size_t kMaxWrittenBytes = 2 * kMaxPacketBytes;

  XmpInputLimits();
  ~XmpInputLimits();
  XmpInputLimits(const XmpInputLimits&) = delete;
  XmpInputLimits& operator=(const XmpInputLimits&) = delete;

 private:
  const void* mOuter;  // the limits this scope replaced
};

// Why the toolkit refused a packet, as the job's log gives it: "its XML nests too deeply", "too many
// properties", "too many namespaces", "larger than a metadata file can be", "it breaks off before its end",
// "it holds no XML element", "it carries a DOCTYPE", "its XML is broken: " and what the XML parser
// found; otherwise the toolkit's own message.
std::string XmpRefusalReason(const XMP_Error& error);

// The nodes of an XMP object's tree: its schemas, properties, struct fields, array items and qualifiers.
size_t CountXmpNodes(const SXMPMeta& meta);
// About the bytes the tree takes written out (names, markup and escaped values), without writing it.
size_t XmpWrittenBytes(const SXMPMeta& meta);

// Deletes the properties of namespace `ns` (with all below them) whose path ("prefix:Name") `keep` refuses,
// and the namespace's schema when none is left: what DeleteProperty does for each, in one pass over them.
void RemoveXmpProperties(SXMPMeta& meta, const char* ns, const std::function<bool(const std::string& path)>& keep);

// The stack of the thread that RunOnXmpStack starts: the deepest nesting the toolkit parses costs a fraction
// of it (the test that measures the stack one level takes checks the margin).
constexpr size_t kXmpStackBytes = size_t{4} << 20;
// Runs `work` on a thread of its own with a stack of kXmpStackBytes and waits for it, so that parsing and
// walking XMP never depend on the stack of the calling thread (which the user's stack limit sets). What
// `work` throws is thrown again here. When no thread can be started, `work` runs on the calling thread if
// that has nearly as much stack left; otherwise an XMP_Error is thrown and `work` does not run.
void RunOnXmpStack(const std::function<void()>& work);
