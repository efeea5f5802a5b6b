// Entry point of the converter: the window, or the console front end with --batch.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <wx/app.h>
#include <wx/string.h>

#include "app/ConsoleFrontEnd.h"
#include "app/WindowApp.h"
#include "xmp/XmpToolkit.h"

wxIMPLEMENT_APP_NO_MAIN(WindowApp);

namespace {

std::string XmpToolkitVersion() {
  XMP_VersionInfo info{};
  SXMPMeta::GetVersionInfo(&info);
  return info.message != nullptr ? std::string(info.message) : std::string("unknown");
}

void PrintVersion() {
  std::printf("talvoren %s (XMP Toolkit: %s)\n", TALVOREN_VERSION, XmpToolkitVersion().c_str());
}

bool HasDisplay() {
  for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY"}) {
    const char* value = std::getenv(name);
    if (value != nullptr && *value != '\0') return true;
  }
  return false;
}

void PrintNoDisplay() {
  std::fputs("talvoren: no display is available for the window; to convert without one, run\n"
             "  talvoren --batch FILE_OR_FOLDER ...\n",
             stderr);
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<wxString> args;
  bool console = false;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--version") == 0) {
      PrintVersion();
      return 0;
    }
    if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) {
      std::fputs(ConsoleUsageText(), stdout);
      return 0;
    }
    // Any option (--batch, --set, or one the console front end refuses) means the console.
    if (argv[i][0] == '-') console = true;
    args.push_back(wxString(argv[i], wxConvFile));
  }
  if (console) return RunConsoleFrontEnd(args);

  // The window; file arguments arrive as the open-files event.
  if (!HasDisplay()) {
    PrintNoDisplay();
    return 1;
  }
  WindowApp::SetOpenFilesArguments(args);
  int one = 1;
  char* programOnly[] = {argv[0], nullptr};
  const int result = wxEntry(one, programOnly);
  if (result != 0 && !WindowApp::InitStarted()) {
    // The GUI library could not reach the display.
    PrintNoDisplay();
    return 1;
  }
  return result == 0 ? 0 : 1;
}
