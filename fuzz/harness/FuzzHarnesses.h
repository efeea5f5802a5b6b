// The readers of untrusted input, each driven by one fuzzer input the way the converter drives it. Shared by
// the fuzz targets (fuzz/) and by the test that replays every input that ever made a target fail.
#pragma once

#include <cstddef>
#include <cstdint>

// A whole raw file through the "Loading RAW image" stage, with the output XMP built and the maker note
// copied, as a conversion job with the default settings does.
void FuzzRawFile(const uint8_t* data, size_t size);
// A maker note on its own at the start of a file; the input's length chooses the file's byte order.
void FuzzMakerNote(const uint8_t* data, size_t size);
// An XMP sidecar merged into the output XMP of a raw file that brings no XMP of its own.
void FuzzSidecar(const uint8_t* data, size_t size);
// A settings file loaded, every key read by its type and its value used as loading uses it.
void FuzzSettingsFile(const uint8_t* data, size_t size);
