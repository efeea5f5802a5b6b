// Entry point of the converter.
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <wx/string.h>

#include "app/ConsoleFrontEnd.h"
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
  std::vector<wxString> args;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--version") == 0) {
      PrintVersion();
      return 0;
    }
    if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) {
      std::fputs(ConsoleUsageText(), stdout);
      return 0;
    }
    args.push_back(wxString(argv[i], wxConvFile));
  }
  if (args.empty()) {
    std::fputs(ConsoleUsageText(), stdout);
    return 0;
  }
  // The window is not part of this build: every run converts on the console.
  return RunConsoleFrontEnd(args);
}
