// The program's command line: which front end runs, with which settings and files.
#pragma once

#include <string>
#include <vector>

struct CommandLine {
  enum class Mode {
    kWindow,      // no console option: the window, with the files as if dropped on it
    kConsole,     // --batch, --set or --settings
    kHelp,
    kVersion,
    kUsageError,  // `error` says what is wrong
  };
  Mode mode = Mode::kWindow;
  bool batch = false;
  bool showSettings = false;
  std::vector<std::string> assignments;  // the KEY=VALUE of each --set, in order
  std::vector<std::string> files;        // as given, in order
  std::string error;
};

// Options may come before, between and after the files; "--" ends them, so that a file whose name starts
// with "-" can be named. Unknown options, --batch without files, --settings with files and --version with
// anything else are usage errors.
CommandLine ParseCommandLine(int argc, char* const* argv);
