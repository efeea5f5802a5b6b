// The "Loading RAW image" stage: opens an Olympus ORF or ORI file, identifies the camera, fixes the raw
// geometry, builds the output's XMP packet, decodes the raw strip and normalises its levels into the
// per-image context.
#pragma once

#include <wx/filename.h>
#include <wx/string.h>

#include "raw/OutputXmp.h"

struct RawImageContext;

// Stage statuses of the reader (any other non-zero value is the failing status of a vector primitive).
constexpr int kRawStatusOk = 0;
constexpr int kRawStatusOutOfMemory = -1;
constexpr int kRawStatusNotReadable = -99;
constexpr int kRawStatusCannotOpen = -1010;
constexpr int kRawStatusUnsupported = -1030;  // shown as "Unsupported model or file format"
constexpr int kRawStatusNoDecoder = -1037;

// How the decoded levels are left.
enum class RawLevels {
  kAsDecoded,        // the file's own values, with its black and white levels
  kShiftedTo16Bits,  // shifted up until the raw bits fill 16
  kNormalized,       // black level to 0 and white level to 65535 (what a conversion job asks for)
};

// What a job's settings ask of the reader.
struct RawReadOptions {
  bool copyMakerNote = false;
  // Builds the output's XMP packet with `xmp` (the XMP Toolkit must then be initialised).
  bool buildXmp = false;
  OutputXmpOptions xmp;
  RawLevels levels = RawLevels::kNormalized;
};

// Reads the raw file at sourcePath into a fresh context. The file is closed again before the call returns.
int ReadRawFile(const wxString& sourcePath, RawImageContext* context, const RawReadOptions& options);

// Whether the process may read the file that `name` names (full native path). Neither opens nor locks it;
// a missing file or an empty name gives false.
bool IsFileReadable(const wxFileName& name);
