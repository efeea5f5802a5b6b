// The console front end: converts the files and folders named on the command line with the saved settings,
// printing the log lines and a one-line progress bar, for use without a window.
#pragma once

#include "app/CommandLine.h"

// Runs the console modes of a parsed command line: stores the --set values (all checked first), lists the
// settings, or converts the files and folders. Returns the process exit status: 0 every file converted,
// 1 a file or an argument failed or nothing was given to convert, 2 a refused setting, 130 after Ctrl-C.
int RunConsoleFrontEnd(const CommandLine& line);

// The text of `talvoren --help`.
const char* ConsoleUsageText();
// Its first lines, the forms of the command line, shown with a usage error.
const char* ConsoleSynopsisText();
