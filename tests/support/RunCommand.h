// Runs a shell command for tests that drive the independent tools (exiftool, LibRaw's programs).
#pragma once

#include <string>

// What the command wrote to its standard output (empty when it could not be started).
std::string RunCommand(const std::string& command);
// The same with its standard error joined to the output.
std::string RunCommandWithErrors(const std::string& command);
