// Entry point of the converter.
#include <cstdio>
#include <cstring>
#include <string>

#include <wx/filename.h>
#include <wx/string.h>

#include "xmp/XmpToolkit.h"

namespace {

std::string XmpToolkitVersion() {
  XMP_VersionInfo info{};
  SXMPMeta::GetVersionInfo(&info);
  return info.message != nullptr ? std::string(info.message) : std::string("unknown");
}

void PrintVersion() {
  std::printf("talvoren %s (XMP Toolkit: %s)\n", TALVOREN_VERSION, XmpToolkitVersion().c_str());
}

}  // namespace

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--version") == 0) {
      PrintVersion();
      return 0;
    }
  }
  PrintVersion();
  return 0;
}
