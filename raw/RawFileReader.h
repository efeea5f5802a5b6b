// The "Loading RAW image" stage: opens an Olympus ORF or ORI file, identifies the camera, fixes the raw
// geometry, builds the output's XMP packet, decodes the raw strip and normalises its levels into the
// per-image context.
#pragma once

#include <wx/filename.h>
#include <wx/string.h>

struct RawImageContext;

// Stage statuses of the reader (any other non-zero value is the failing status of a vector primitive).
constexpr int kRawStatusOk = 0;
constexpr int kRawStatusOutOfMemory = -1;
constexpr int kRawStatusNotReadable = -99;
constexpr int kRawStatusCannotOpen = -1010;
constexpr int kRawStatusUnsupported = -1030;  // shown as "Unsupported model or file format"
constexpr int kRawStatusNoDecoder = -1037;

// Reads the raw file at sourcePath into a fresh context. Arguments 3 to 11 and 14 to 19 go to the output
// XMP builder (which runs only when buildXmp is set; the XMP Toolkit must then be initialised);
// normalizeLevels maps the levels onto 0..65535, otherwise shiftTo16Bits shifts the 12-bit values up.
// The file is closed again before the call returns.
int ReadRawFile(const wxString& sourcePath, RawImageContext* context, bool buildXmp, bool copyMakerNote,
                bool keepExif, const wxString* makeOverride, const wxString* modelOverride, bool keepIptcAndXmp,
                bool keepCameraRawSettings, bool appendKeywords, const wxString* keywords, bool normalizeLevels,
                bool shiftTo16Bits, bool zeroSharpness, bool zeroLuminanceSmoothing, bool zeroColorNoiseReduction,
                bool lateralColorCorrected, bool vignettingCorrected, bool translatePictureMode);

// Whether the process may read the file that `name` names (full native path). Neither opens nor locks it;
// a missing file or an empty name gives false.
bool IsFileReadable(const wxFileName& name);
