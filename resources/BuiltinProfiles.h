// The converter's built-in camera profiles: stand-alone DCP files generated at build time from published
// colour matrices (resources/tools/GenerateProfiles.cpp) and compiled into the program's read-only data,
// each starting on a 16-byte boundary.
#pragma once

#include <cstdint>
#include <span>

struct BuiltinProfileResource {
  const char* key;   // "adobe:<model prefix>" or "maker:<model prefix>"
  uint64_t offset;   // from BuiltinProfileData()
  uint32_t length;   // the profile's own length in bytes
};

const uint8_t* BuiltinProfileData();
uint64_t BuiltinProfileDataSize();
std::span<const BuiltinProfileResource> BuiltinProfileResources();
// The resource of a key, or null.
const BuiltinProfileResource* FindBuiltinProfile(const char* key);
