// What a run of the program leaves behind: the files in a folder by kind, and the lines of its output in which
// a sanitizer reported a fault.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace testprocess {

namespace fs = std::filesystem;

// The hidden temporary files that a save leaves while it writes.
inline std::vector<fs::path> HiddenFiles(const fs::path& folder) {
  std::vector<fs::path> hidden;
  for (const auto& entry : fs::directory_iterator(folder)) {
    if (entry.path().filename().string().rfind('.', 0) == 0) hidden.push_back(entry.path());
  }
  return hidden;
}

inline std::vector<fs::path> FilesWithExtension(const fs::path& folder, const std::string& extension) {
  std::vector<fs::path> files;
  for (const auto& entry : fs::directory_iterator(folder)) {
    if (entry.path().extension() == extension) files.push_back(entry.path());
  }
  return files;
}

// Lines in which a sanitizer or the run-time checks report a fault.
inline std::vector<std::string> SanitizerReports(const std::string& output) {
  std::vector<std::string> reports;
  size_t start = 0;
  while (start < output.size()) {
    size_t end = output.find('\n', start);
    if (end == std::string::npos) end = output.size();
    const std::string line = output.substr(start, end - start);
    if (line.find("Sanitizer") != std::string::npos || line.find("runtime error:") != std::string::npos) {
      reports.push_back(line);
    }
    start = end + 1;
  }
  return reports;
}

}  // namespace testprocess
