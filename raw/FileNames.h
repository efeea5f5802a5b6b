// File names are bytes on Linux, in no particular encoding: a card reader may have written Latin-1, a
// damaged card anything. A path keeps its bytes from the command line or the folder listing to the open and
// to the output name, and is shown readably in log lines.
#pragma once

#include <string>
#include <string_view>

#include <wx/strconv.h>
#include <wx/string.h>

// Between a path's bytes and its text: UTF-8, and each byte that is not part of valid UTF-8 kept as a
// character of its own (U+100000 plus the byte, in a private-use plane), so that the text converts back to
// the very bytes it came from whatever the locale.
wxMBConv& FileNameConversion();

// Makes FileNameConversion the conversion that wx uses for every file name (fn_str, wxFileName, wxDir and
// wxString(bytes, wxConvFile)). wx's own reads such a byte as Latin-1 and writes it back as UTF-8: another
// name, "no such file". The program calls this first thing, and again after the window's toolkit has set up
// a conversion of its own.
void UseByteExactFileNames();

// The text of bytes that may carry a file name (a path, a message naming one), converted as above.
wxString TextFromBytes(std::string_view bytes);
// The text of a value given on the command line: as above, but a control character stays itself (a tab in
// a keyword is a tab).
wxString TextFromValueBytes(std::string_view bytes);

// The text for people: each byte kept as above shown as \xFF (two upper-case hex digits), everything else
// as it is.
wxString ReadableText(const wxString& text);
// The same as UTF-8, for the console.
std::string ReadableUtf8(const wxString& text);
