// What the console tests share besides running the program: a small synthetic raw file to convert, and
// looking for lines in what the program wrote.
#pragma once

#include <gtest/gtest.h>

#include <cstddef>
#include <filesystem>
#include <string>

#include "support/OrfWriter.h"

namespace consoletest {

// A 96 x 64 raw file: converted in a moment.
inline void WriteSmallOrf(const std::filesystem::path& path) {
  SyntheticOrf orf;
  orf.width = 96;
  orf.height = 64;
  ASSERT_TRUE(WriteOrf(path.string(), orf)) << path;
}

inline bool Has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// How many times `what` occurs in the text, without overlaps.
inline size_t CountOf(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++n;
  return n;
}

}  // namespace consoletest
