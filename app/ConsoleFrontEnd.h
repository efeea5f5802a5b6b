// The console front end: converts the files and folders named on the command line with the saved settings,
// printing the log lines and a one-line progress bar, for use without a window.
#pragma once

#include <vector>

#include <wx/string.h>

// Runs `talvoren --batch [--set KEY=VALUE ...] FILE_OR_FOLDER ...` with the arguments after the program
// name. Returns the process exit status: 0 every job succeeded, 1 any failed, 2 a usage error, 130 after
// Ctrl-C.
int RunConsoleFrontEnd(const std::vector<wxString>& args);

// The text of `talvoren --help`.
const char* ConsoleUsageText();
