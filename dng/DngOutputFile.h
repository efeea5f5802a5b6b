// The output file of the save stage: choosing a free name, reserving it, and writing the DNG so that a
// failed save never leaves a damaged file that looks like a result.
#pragma once

#include <wx/filename.h>
#include <wx/string.h>

#include <functional>

class dng_stream;

// Results besides 0.
constexpr int kDngOutputCannotCreate = -1095;  // the file cannot be created, or the name was refused
constexpr int kDngOutputWriteFailed = -1090;   // the stream could not be opened or writing failed

// Picks the output name (the planned name, then name-2, name-3, ..., each suffix replacing the previous one;
// or the planned name itself when overwriteExisting), reserves it by exclusive creation (mode 0666 under the
// umask, never following a symlink), writes through a temporary file in the same folder wrapped in a
// qv_dng_file_stream, flushes and fsyncs it, and renames it over the reserved name (or over the existing
// file when overwriting, which is then replaced whole or not at all). On any failure the temporary file and
// the reservation are removed; an existing file that was to be overwritten is left as it was.
// Refuses a planned file name that is empty, "." or "..", or holds a path separator, and an output that
// resolves to the same file as srcPath. writtenPath receives the final path, only on success.
// Returns 0, -1095 (cannot create / refused) or -1090 (stream or write failure, including anything that
// write throws).
int WriteDngOutputFile(const wxString& srcPath, const wxFileName& plannedOutput, bool overwriteExisting,
                       wxString& writtenPath, const std::function<void(dng_stream&)>& write);
