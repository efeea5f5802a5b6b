// The console front end: converts the files and folders named on the command line with the saved settings,
// printing the log lines and a one-line progress bar, for use without a window.
#pragma once

#include <string>
#include <vector>

#include <wx/string.h>

#include "app/CommandLine.h"

// Runs the console modes of a parsed command line: stores the --set values (all checked first), lists the
// settings, or converts the files and folders. Returns the process exit status: 0 every file converted,
// 1 a file or an argument failed or nothing was given to convert, 2 a refused setting, 130 after Ctrl-C.
int RunConsoleFrontEnd(const CommandLine& line);

// The text of `talvoren --help`.
const char* ConsoleUsageText();
// Its first lines, the forms of the command line, shown with a usage error.
const char* ConsoleSynopsisText();

// What the command line's files and folders give to convert, checked before anything is queued.
struct ArgumentIntake {
  std::vector<wxString> paths;  // absolute paths of raw files and editors' files, in order
  int failed = 0;               // files and arguments reported as failing
  int skipped = 0;              // subfolders left out
};

// Every argument that yields nothing gets one error line on standard error: missing, unreadable, not a
// regular file, not a raw file, a folder without raw files. Folders are searched for raw files; a raw file
// found in one that cannot be read or is not a regular file gets a line of its own, and subfolders that
// cannot be searched are named and left out. The console and the window's command line alike.
ArgumentIntake CheckArguments(const std::vector<std::string>& files);
