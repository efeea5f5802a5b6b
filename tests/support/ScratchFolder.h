// A temporary folder for one test, removed with everything in it when the test ends.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

class ScratchFolder {
 public:
  // pattern: a mkdtemp pattern (ends in XXXXXX).
  explicit ScratchFolder(const std::string& pattern = "/tmp/talvoren-test-XXXXXX") {
    std::vector<char> name(pattern.begin(), pattern.end());
    name.push_back('\0');
    if (mkdtemp(name.data()) != nullptr) mPath = name.data();
  }
  ~ScratchFolder() {
    std::error_code ignored;  // links inside are removed, never followed
    if (!mPath.empty()) std::filesystem::remove_all(mPath, ignored);
  }
  ScratchFolder(const ScratchFolder&) = delete;
  ScratchFolder& operator=(const ScratchFolder&) = delete;

  // The path of a file in the folder (not created).
  std::string file(const std::string& name) const { return mPath + "/" + name; }
  const std::string& path() const { return mPath; }

 private:
  std::string mPath;
};
