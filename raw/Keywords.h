// The keywords of the settings as the output takes them: the output's XMP (dc:subject) and the output file's
// tags are made from the same text, so both trim its pieces the same way.
#pragma once

#include <wx/string.h>

// A piece of the keyword text without the white space and line breaks around it (the Unicode space
// separators, line and paragraph separators, tab to carriage return, and next line).
wxString TrimmedKeyword(const wxString& piece);
