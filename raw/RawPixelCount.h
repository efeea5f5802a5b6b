// The size of a raw file's sensor image, told from its TIFF directories without decoding anything: what a
// conversion of the file will hold in memory scales with it.
#pragma once

#include <cstdint>

#include <wx/string.h>

// Width times height of the raw image that the loading stage would decode from the file at `path`, or 0
// when the file cannot be opened as a regular file or names no raw image. Reads the header and directories
// only (a few kilobytes); never blocks on a special file.
uint64_t ReadRawPixelCount(const wxString& path);

// The same, with the bytes of the raw file's own XMP packet (tag 700 of the first directory), whose reading
// takes memory too; zeros as above.
struct RawFileSizes {
  uint64_t pixels = 0;
  uint64_t xmpPacketBytes = 0;
};
RawFileSizes ReadRawFileSizes(const wxString& path);
