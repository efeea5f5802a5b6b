// Running shell commands for tests.
#include "support/RunCommand.h"

#include <cstdio>

std::string RunCommand(const std::string& command) {
  std::string output;
  // A failed popen leaves the output empty; otherwise chunks are appended until fread returns 0.
  if (FILE* pipe = popen(command.c_str(), "r")) {
    char buffer[4096];
    size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) output.append(buffer, n);
    pclose(pipe);
  }
  return output;
}

// The appended redirection routes standard error into the same pipe.
std::string RunCommandWithErrors(const std::string& command) { return RunCommand(command + " 2>&1"); }
