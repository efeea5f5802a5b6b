// Shared pieces of the raw reader's tests: a scratch folder and a short form of ReadRawFile.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "raw/RawFileReader.h"
#include "raw/RawImageContext.h"
#include "support/OrfWriter.h"

class ScratchFolder {
 public:
  ScratchFolder() {
    std::string pattern = (std::filesystem::temp_directory_path() / "talvoren-raw-XXXXXX").string();
    if (mkdtemp(pattern.data()) != nullptr) mPath = pattern;
  }
  ~ScratchFolder() {
    std::error_code ignored;
    if (!mPath.empty()) std::filesystem::remove_all(mPath, ignored);
  }
  ScratchFolder(const ScratchFolder&) = delete;
  ScratchFolder& operator=(const ScratchFolder&) = delete;

  std::string File(const std::string& name) const { return (std::filesystem::path(mPath) / name).string(); }

 private:
  std::string mPath;
};

// Reads a file with no XMP and no maker-note copy; the levels stay as decoded unless asked.
inline int ReadRawForTest(const std::string& path, RawImageContext* context,
                          RawLevels levels = RawLevels::kAsDecoded, bool copyMakerNote = false) {
  return ReadRawFile(wxString::FromUTF8(path), context, {.copyMakerNote = copyMakerNote, .levels = levels});
}

// A context with the pipeline's defaults that releases what it owns.
struct ScopedContext {
  RawImageContext context;
  ~ScopedContext() { FreeRawImageContext(&context); }
  RawImageContext* operator->() { return &context; }
  RawImageContext* get() { return &context; }
};
