// The window's resource files (banner images, texts, the plug-in bundle), kept under resources/app.
#pragma once

#include <wx/string.h>

// The path of the resource <name>.<type> (a file or a folder), looked up in $TALVOREN_RESOURCE_DIR, then in
// the "resources" folder beside the executable, then in the source tree the program was built from. Empty
// when none of them holds it.
wxString AppResourcePath(const wxString& name, const wxString& type);
