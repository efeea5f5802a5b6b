// The XMP sidecar merge of the output XMP builder.
#include "fuzz/harness/FuzzHarnesses.h"

#include <cstdio>
#include <cstdlib>
#include <string>

#include <wx/string.h>

#include "fuzz/harness/FuzzInputFile.h"
#include "fuzz/harness/FuzzXmpEdits.h"
#include "platform/JobMessages.h"
#include "raw/OutputXmp.h"
#include "raw/RawImageContext.h"

namespace {

// A folder of its own with the raw file's name in it; the sidecar beside it is rewritten for each input.
const std::string& SidecarFolder() {
  static const std::string folder = [] {
    std::string pattern = "/dev/shm/talvoren-fuzz-XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) {
      pattern = "/tmp/talvoren-fuzz-XXXXXX";
      if (::mkdtemp(pattern.data()) == nullptr) return std::string();
    }
    return pattern;
  }();
  return folder;
}

}  // namespace

void FuzzSidecar(const uint8_t* data, size_t size) {
  static const bool toolkitReady = InitializeXmpToolkit();
  if (!toolkitReady || SidecarFolder().empty()) return;
  const std::string raw = SidecarFolder() + "/P1010001.ORF";
  FILE* sidecar = std::fopen((raw + ".xmp").c_str(), "wb");
  if (sidecar == nullptr) return;
  if (size > 0) std::fwrite(data, 1, size, sidecar);  // an empty input may come as a null pointer
  std::fclose(sidecar);

  // The raw file itself brings no XMP: it does not start like a TIFF file, so only the sidecar is parsed.
  static const uint8_t kNotTiff[8] = {'N', 'O', 'T', 'T', 'I', 'F', 'F', 0};
  FuzzInputFile rawFile(kNotTiff, sizeof kNotTiff);
  FILE* stream = std::fopen(rawFile.path().c_str(), "rb");
  if (stream == nullptr) return;
  JobMessageCapture messages;
  RawImageContext context;
  context.mSourcePath = wxString::FromUTF8(raw);
  context.mRawFileHandle = stream;
  context.mIsoSpeed = 200;
  std::string packet;
  BuildOutputXmp(&context, packet, EveryXmpEdit());
  std::fclose(stream);
  context.mRawFileHandle = nullptr;
  FreeRawImageContext(&context);
}
