/*
 * Finds a built-in profile resource by exact, case-sensitive key, scanning the resource list in
 * table order.
 */
#include "resources/BuiltinProfiles.h"

#include <cstring>

const BuiltinProfileResource* FindBuiltinProfile(const char* key) {
  // A null key returns null before strcmp ever sees it.
  if (key == nullptr) return nullptr;
  for (const BuiltinProfileResource& r : BuiltinProfileResources()) {
    if (std::strcmp(r.key, key) == 0) return &r;
  }
  return nullptr;
}
