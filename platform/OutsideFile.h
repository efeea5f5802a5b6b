// Opening files that come from outside the program: raw files named or found in folders, sidecars, the
// settings file. One rule for all of them: only a regular file is read. A FIFO, a device or a socket where a
// file is expected is refused with kNotRegularFile, and nothing waits on it: the open itself does not block
// (a FIFO without a writer would hold the opening thread until a writer came, deaf to everything else).
#pragma once

#include <cstdio>
#include <string>

// The reason given for a path that names something other than a regular file.
inline constexpr const char* kNotRegularFile = "not a regular file";

// Opens `path` for reading when it is a regular file (links followed): a descriptor that reads and closes
// on exec as an ordinary one. Otherwise -1, with the reason in `why` (kNotRegularFile, or the system's text
// for the error); errno is then the error, EINVAL for a file that is not regular.
int OpenOutsideFile(const char* path, std::string* why);

// The same, as a stream for binary reading; null when refused.
FILE* OpenOutsideFileStream(const char* path, std::string* why);

// The rule without opening anything: whether `path` names a regular file now (links followed); false with
// the reason in `why` otherwise. For checks made before a file is queued; the opening checks again.
bool IsRegularOutsideFile(const char* path, std::string* why);
