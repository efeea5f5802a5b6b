// What the console tests share besides running the program: folders of their own, a small synthetic raw
// file to convert, and looking for lines in what the program wrote.
#pragma once

#include <gtest/gtest.h>

#include <cstddef>
#include <filesystem>
#include <string>

#include "SettingsTestSupport.h"
#include "support/OrfWriter.h"

namespace consoletest {

// A 96 x 64 raw file: converted in a moment.
inline void WriteSmallOrf(const std::filesystem::path& path) {
  SyntheticOrf orf;
  orf.width = 96;
  orf.height = 64;
  ASSERT_TRUE(WriteOrf(path.string(), orf)) << path;
}

// A test with folders of its own: a temporary root, the program's config folder in it (with its talvoren
// folder) and a photos folder; all removed after the test.
class FoldersTest : public ::testing::Test {
 protected:
  void SetUp() override {
    mRoot = settingstest::MakeTempFolder();
    ASSERT_FALSE(mRoot.empty());
    mConfig = mRoot / "config";
    mPhotos = mRoot / "photos";
    std::filesystem::create_directories(mConfig / "talvoren");
    std::filesystem::create_directories(mPhotos);
  }
  void TearDown() override { std::filesystem::remove_all(mRoot); }

  std::filesystem::path mRoot, mConfig, mPhotos;
};

inline bool Has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// How many times `what` occurs in the text, without overlaps.
inline size_t CountOf(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++n;
  return n;
}

}  // namespace consoletest
