// Output XMP packet builder (first cut: produces no packet yet).
#include "raw/OutputXmp.h"

#include "raw/RawImageContext.h"
#include "xmp/XmpToolkit.h"

#include <mutex>

int BuildOutputXmp(RawImageContext* /*context*/, std::string& outPacket, bool /*dropExif*/,
                   const wxString* /*makeOverride*/, const wxString* /*modelOverride*/, bool /*dropIptc*/,
                   bool /*dropCameraRawSettings*/, bool /*appendKeywords*/, const wxString* /*keywords*/,
                   bool /*zeroSharpness*/, bool /*zeroLuminanceSmoothing*/, bool /*zeroColorNoiseReduction*/,
                   bool /*lateralColorCorrected*/, bool /*vignettingCorrected*/, bool /*translatePictureMode*/) {
  outPacket.clear();
  return 0;
}

bool InitializeXmpToolkit() {
  static std::once_flag once;
  static bool ready = false;
  std::call_once(once, [] {
    try {
      if (SXMPMeta::Initialize()) ready = SXMPFiles::Initialize(kXMPFiles_IgnoreLocalText);
    } catch (...) {
      ready = false;
    }
  });
  return ready;
}
