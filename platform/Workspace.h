// Handing a file to another program, as the desktop does when it opens a document with a chosen application.
#pragma once

#include <string>

// Starts `program` directly (no shell, no search path) with `file` as its one argument, in a session of its
// own, with the standard streams of this process and none of its other descriptors. The program runs
// detached: a background thread collects its exit, so no finished child stays behind. true when the program
// was started.
bool OpenFileWithApplication(const std::string& file, const std::string& program);
