// The output file of the save stage: writing the DNG so that neither a failed nor a killed save ever leaves a
// damaged or empty file that looks like a result, and choosing a free name only for the complete file.
#pragma once

#include <wx/filename.h>
#include <wx/string.h>

#include <functional>
#include <string>

class dng_abort_sniffer;
class dng_stream;

// Results besides 0.
constexpr int kDngOutputCannotCreate = -1095;  // the file cannot be created, or the name was refused
constexpr int kDngOutputWriteFailed = -1090;   // the stream could not be opened or writing failed

// Writes the DNG through a hidden temporary file in the output's folder (named after the planned output, with
// a marker, this process's id and this machine's name; mode 0666 under the umask, never following a symlink;
// locked while this process writes it), wrapped in a qv_dng_file_stream; flushes and fsyncs it, then gives it
// its name: the planned name, else name-2, name-3, ..., each suffix replacing the previous one, by a rename
// that never replaces an existing file; or, when overwriteExisting, the planned name itself, replacing the file
// there whole or not at all (the new file keeps its permission bits and user.* extended attributes). Every step
// goes through a descriptor of the folder held for the save. Nothing ever stands under a final name before it
// is complete. On any failure the temporary file is removed; a file that was to be overwritten is left as it
// was. The first save of the process into a folder removes the temporaries of writers that are gone.
// Refuses a planned file name that is empty, "." or "..", or holds a path separator, and an overwrite of the
// file srcPath names. writtenPath receives the final path, only on success (in the folder's place at that
// time, should the folder have been renamed or moved meanwhile).
// Returns 0, -1095 (cannot create / refused / cannot be named) or -1090 (stream or write failure, including
// anything that write throws, and a save abandoned).
int WriteDngOutputFile(const wxString& srcPath, const wxFileName& plannedOutput, bool overwriteExisting,
                       wxString& writtenPath, const std::function<void(dng_stream&)>& write);

// Ends every save in progress, and every later one, without publishing its file: for a program told to end
// by a signal, which does not wait for its saves. The save's temporary file is removed as on any failure.
// Cannot be undone.
void AbandonDngSaves();
bool DngSavesAbandoned();
// What the save's DNG host sniffs: it throws the user-cancelled error once saves are abandoned.
dng_abort_sniffer* DngSaveAbortSniffer();

// Removes from the folder the temporary files of this machine's saves whose writers no longer hold their locks
// (and those of older versions' writers whose process no longer exists); returns how many. (WriteDngOutputFile
// does this once per folder; exposed for tests.)
int RemoveStaleDngTemporaries(const std::string& folder);
// The publishing step used where the file system has no exclusive rename: a link under the final name, then
// the temporary name removed; where there are no links either, a test and a rename under a lock file in the
// folder that every writer of this program takes. Names in the folder of the descriptor. Returns 0, EEXIST when
// the name is taken, or another errno. (Exposed for tests.)
int LinkDngWithoutReplacing(int folder, const std::string& tempName, const std::string& finalName);
