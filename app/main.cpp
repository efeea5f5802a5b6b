// Entry point of the converter: the window, or the console front end with --batch.
#include <sys/resource.h>
#include <sys/select.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include <wx/app.h>
#include <wx/debug.h>
#include <wx/string.h>

#include "app/CommandLine.h"
#include "app/ConsoleFrontEnd.h"
#include "app/WindowApp.h"
#include "platform/AlignedAlloc.h"
#include "platform/TerminationSignals.h"
#include "platform/VectorLevel.h"
#include "raw/FileNames.h"
#include "xmp/XmpToolkit.h"

wxIMPLEMENT_APP_NO_MAIN(WindowApp);

namespace {

std::string XmpToolkitVersion() {
  XMP_VersionInfo info{};
  SXMPMeta::GetVersionInfo(&info);
  return info.message != nullptr ? std::string(info.message) : std::string("unknown");
}

void PrintVersion() {
  std::printf("talvoren %s (XMP Toolkit: %s)\nvector instructions: %s\n", TALVOREN_VERSION,
              XmpToolkitVersion().c_str(), VectorLevelName(ActiveVectorLevel()));
}

bool HasDisplay() {
  for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY"}) {
    const char* value = std::getenv(name);
    if (value != nullptr && *value != '\0') return true;
  }
  return false;
}

// A parallel batch keeps a few files open a job (the raw file, the output's folder and temporary file) besides
// the libraries' own; a soft limit set low (ulimit -n 16) would fail jobs that the hard limit allows. Raised
// towards the hard limit, but not past FD_SETSIZE, beyond which a library that still uses select() breaks (and
// which is what programs started from here get as usual); a soft limit already higher stays.
void RaiseOpenFileLimit() {
  struct rlimit limit {};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return;
  const rlim_t wanted = std::min<rlim_t>(limit.rlim_max, FD_SETSIZE);
  if (limit.rlim_cur >= wanted) return;
  limit.rlim_cur = wanted;
  ::setrlimit(RLIMIT_NOFILE, &limit);
}

void PrintNoDisplay() {
  std::fputs("talvoren: no display is available for the window; to convert without one, run\n"
             "  talvoren --batch FILE_OR_FOLDER ...\n",
             stderr);
}

}  // namespace

int main(int argc, char** argv) {
  // Before anything that takes time (the libraries, the settings, a look at the arguments' folders): from here
  // on SIGINT, SIGTERM, SIGHUP and a closed output end the program with 128 + the signal, never by the
  // signal's default action.
  InstallTerminationSignalHandlers();
  // wx checks its own state with asserts that the released libraries keep; a damaged settings file (a group
  // header twice) trips one while it is parsed and would bring up an assert message or dialog. The parse
  // goes on correctly without it.
  wxDISABLE_ASSERTS_IN_RELEASE_BUILD();
  // Before any name is converted: file names keep their bytes, UTF-8 or not, whatever the locale.
  UseByteExactFileNames();
  ConfigureProcessHeap();
  RaiseOpenFileLimit();
  if (const std::string warning = VectorLevelWarning(); !warning.empty()) {
    std::fprintf(stderr, "talvoren: %s\n", warning.c_str());
  }
  const CommandLine line = ParseCommandLine(argc, argv);
  switch (line.mode) {
    case CommandLine::Mode::kHelp:
      std::fputs(ConsoleUsageText(), stdout);
      return 0;
    case CommandLine::Mode::kVersion:
      PrintVersion();
      return 0;
    case CommandLine::Mode::kUsageError:
      std::fprintf(stderr, "talvoren: %s\n%s(talvoren --help tells more)\n", line.error.c_str(), ConsoleSynopsisText());
      return 2;
    case CommandLine::Mode::kConsole:
      return RunConsoleFrontEnd(line);
    case CommandLine::Mode::kWindow:
      break;
  }

  // The window; file arguments arrive as the open-files event. A window already open in this session takes
  // them instead. They are checked first as --batch checks them, and each that gives nothing is reported as
  // it reports it (folders are searched for raw files): when none gives anything, there is nothing to open or
  // hand over.
  std::vector<wxString> args;
  if (!line.files.empty()) {
    args = CheckArguments(line.files).paths;
    if (args.empty()) return 1;
  }
  if (const std::optional<int> handedOver = ClaimSessionWindow(args)) return *handedOver;
  if (!HasDisplay()) {
    PrintNoDisplay();
    return 1;
  }
  WindowApp::SetOpenFilesArguments(args);
  int one = 1;
  char* programOnly[] = {argv[0], nullptr};
  const int result = wxEntry(one, programOnly);
  if (WindowApp::SignalExitStatus() != 0) return WindowApp::SignalExitStatus();
  if (result != 0 && !WindowApp::InitStarted()) {
    // The GUI library could not reach the display.
    PrintNoDisplay();
    return 1;
  }
  return result == 0 ? 0 : 1;
}
