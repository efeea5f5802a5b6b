// The output's XMP packet: the raw file's own XMP (read through the open stream), merged with a sidecar
// beside the raw file, cleaned of what no longer describes a DNG file and edited by the user's metadata
// options, then serialised into the context's packet.
#pragma once

#include <cstdint>
#include <string>

#include <wx/string.h>

struct RawImageContext;

// Status of a failing XMP Toolkit call while the packet is built; the reader reports it as an
// unsupported file.
constexpr int kOutputXmpToolkitError = -540;

// The user's metadata options for the output's XMP. Empty texts are none.
struct OutputXmpOptions {
  bool dropExif = false;
  wxString makeOverride;
  wxString modelOverride;
  bool dropIptc = false;
  bool dropCameraRawSettings = false;
  bool appendKeywords = false;
  wxString keywords;  // separated by commas
  // Camera-raw settings set to zero, where this program's own processing takes their place.
  bool zeroSharpness = false;
  bool zeroLuminanceSmoothing = false;
  bool zeroColorNoiseReduction = false;
  // Corrections already made in the pixels, which a raw editor must not make again.
  bool lateralColorCorrected = false;
  bool vignettingCorrected = false;
  // The picture mode named as the camera profile.
  bool translatePictureMode = false;
};

// Builds the output XMP packet of the image whose raw file is open in context->mRawFileHandle and whose
// path is context->mSourcePath. Returns 0 (also when the file cannot be opened by the toolkit, leaving
// outPacket empty) or kOutputXmpToolkitError. The XMP Toolkit (core and file access) must be initialised
// (see InitializeXmpToolkit).
int BuildOutputXmp(RawImageContext* context, std::string& outPacket, const OutputXmpOptions& options);

// What building the output's XMP and writing it into the DNG file may add to a conversion's peak memory, from
// the bytes of the raw file's own packet (as its directory gives them) and of the sidecar beside the file at
// `sourcePath` (found as the builder finds it). Trees of XMP cost up to about a hundred times the packet's
// bytes, and the limits on what a packet may make hold the cost of any pair of packets below
// kOutputXmpPeakBytes; over its cap a packet is not parsed, but the raw file's own is held in memory whole.
inline constexpr uint64_t kOutputXmpPeakBytesPerPacketByte = 128;
inline constexpr uint64_t kOutputXmpPeakBytes = uint64_t{256} << 20;
uint64_t EstimateOutputXmpPeakBytes(const wxString& sourcePath, uint64_t ownPacketBytes);

// Initialises the XMP Toolkit once per process (core first, then file access, which only when the core
// succeeded). Safe to call from any thread and any number of times; returns whether both are ready.
// The application shell does this at launch; tests and command-line front ends call it before the reader.
bool InitializeXmpToolkit();
