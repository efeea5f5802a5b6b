// The output's XMP packet: the raw file's own XMP (read through the open stream), merged with a sidecar
// beside the raw file, cleaned of what no longer describes a DNG file and edited by the user's metadata
// options, then serialised into the context's packet.
#pragma once

#include <string>

#include <wx/string.h>

struct RawImageContext;

// Status of a failing XMP Toolkit call while the packet is built; the reader reports it as an
// unsupported file.
constexpr int kOutputXmpToolkitError = -540;

// Builds the output XMP packet of the image whose raw file is open in context->mRawFileHandle and whose
// path is context->mSourcePath. Returns 0 (also when the file cannot be opened by the toolkit, leaving
// outPacket empty) or kOutputXmpToolkitError. The overrides and keywords may be null or empty (none).
// The XMP Toolkit (core and file access) must be initialised (see InitializeXmpToolkit).
int BuildOutputXmp(RawImageContext* context, std::string& outPacket, bool dropExif,
                   const wxString* makeOverride, const wxString* modelOverride, bool dropIptc,
                   bool dropCameraRawSettings, bool appendKeywords, const wxString* keywords,
                   bool zeroSharpness, bool zeroLuminanceSmoothing, bool zeroColorNoiseReduction,
                   bool lateralColorCorrected, bool vignettingCorrected, bool translatePictureMode);

// Initialises the XMP Toolkit once per process (core first, then file access, which only when the core
// succeeded). Safe to call from any thread and any number of times; returns whether both are ready.
// The application shell does this at launch; tests and command-line front ends call it before the reader.
bool InitializeXmpToolkit();
