// The window's resource files (banner images, texts, the plug-in bundle), kept under resources/app and
// installed under share/talvoren.
#pragma once

#include <wx/string.h>

// The path of the resource <name>.<type> (a file or a folder), looked up in $TALVOREN_RESOURCE_DIR, then in
// the resource folders found from the executable's own place: the installed one (share/talvoren beside the
// executable's bin folder) and the "resources" folder beside it in a build. Empty when none of them holds it.
wxString AppResourcePath(const wxString& name, const wxString& type);
