// What a packet from outside may cost the XMP Toolkit (our patch of its parser enforces it), why it refused
// one, in the words of the job's log, and work on a tree that stays linear in its size.
#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "XMPCore/source/XMPMeta.hpp"
#include "source/ExpatAdapter.hpp"
#include "xmp/XmpToolkit.h"

namespace {

// The one set of limits that every XmpInputLimits scope installs; as a namespace-scope constant,
// the pointer stored in XMP_InputLimits::current stays valid for the life of the process.
constexpr XMP_InputLimits kLimits{XmpInputLimits::kMaxPacketBytes, XmpInputLimits::kMaxXmlNodes,
                                  XmpInputLimits::kMaxXmpNodes, XmpInputLimits::kMaxNamespaces};

// An empty prefix matches any text.
bool StartsWith(const char* text, const char* prefix) { return std::strncmp(text, prefix, std::strlen(prefix)) == 0; }

}  // namespace

// Saves whatever limits were active and installs kLimits; the destructor puts the saved ones back,
// so nested scopes unwind in reverse order.
XmpInputLimits::XmpInputLimits() : mOuter(XMP_InputLimits::current) { XMP_InputLimits::current = &kLimits; }

XmpInputLimits::~XmpInputLimits() { XMP_InputLimits::current = static_cast<const XMP_InputLimits*>(mOuter); }

// A null or empty message gets the generic reason. The nesting test runs first because it also
// checks the error's id. Example: kXML_NotWellFormedPrefix followed by a parser detail gives "its
// XML is broken: " and that detail.
std::string XmpRefusalReason(const XMP_Error& error) {
  const char* message = error.GetErrMsg();
  if (message == nullptr || message[0] == '\0') return "the XMP Toolkit refused it";
  if (IsXmpNestingError(error)) return "its XML nests too deeply";
  struct Known {
    const char* message;
    const char* reason;
  };
  static const Known kKnown[] = {
      {XMP_InputLimits::kTooManyNodesMessage, "too many properties"},
      {XMP_InputLimits::kTooManyNamespacesMessage, "too many namespaces"},
      {XMP_InputLimits::kTooLargeMessage, "larger than a metadata file can be"},
      {kXML_BreaksOffMessage, "it breaks off before its end"},
      {kXML_WithoutElementMessage, "it holds no XML element"},
      {"DOCTYPE is not allowed", "it carries a DOCTYPE"},
  };
  for (const Known& known : kKnown) {
    if (std::strcmp(message, known.message) == 0) return known.reason;
  }
  if (StartsWith(message, kXML_NotWellFormedPrefix)) {
    return std::string("its XML is broken: ") + (message + std::strlen(kXML_NotWellFormedPrefix));
  }
  return message;
}

namespace {

// Reaches the toolkit's internal object behind the client wrapper through its internal reference,
// which these helpers read as that object's address.
const XMPMeta& Object(const SXMPMeta& meta) {
  return *static_cast<const XMPMeta*>(static_cast<const void*>(meta.GetInternalRef()));
}

}  // namespace

size_t XmpWrittenBytes(const SXMPMeta& meta) { return XMP_WrittenBytes(&Object(meta).tree); }

// Uses an explicit stack, so deep trees cost heap rather than call stack; the root is not counted.
// Example: a root holding one schema with two properties gives 1 + 2 = 3.
size_t CountXmpNodes(const SXMPMeta& meta) {
  const XMPMeta& object = Object(meta);
  size_t count = 0;
  std::vector<const XMP_Node*> open{&object.tree};
  while (!open.empty()) {
    const XMP_Node* node = open.back();
    open.pop_back();
    count += node->children.size() + node->qualifiers.size();
    open.insert(open.end(), node->children.begin(), node->children.end());
    open.insert(open.end(), node->qualifiers.begin(), node->qualifiers.end());
  }
  return count;
}

void RemoveXmpProperties(SXMPMeta& meta, const char* ns, const std::function<bool(const std::string& path)>& keep) {
  XMPMeta& object = *static_cast<XMPMeta*>(static_cast<void*>(meta.GetInternalRef()));
  XMP_Node* schema = FindSchemaNode(&object.tree, ns, kXMP_ExistingOnly);
  // When the namespace has no schema in the tree, meta is left untouched.
  if (schema == nullptr) return;
  XMP_NodeOffspring& properties = schema->children;
  // Moves the kept properties to the front, in their order; the tree owns the nodes after end, so
  // each is deleted before erase drops its pointer.
  const auto end = std::stable_partition(properties.begin(), properties.end(),
                                         [&](const XMP_Node* property) { return keep(property->name); });
  for (auto at = end; at != properties.end(); ++at) delete *at;
  properties.erase(end, properties.end());
  if (properties.empty()) DeleteEmptySchema(schema);
}
