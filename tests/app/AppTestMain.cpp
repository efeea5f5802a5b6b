// The window tests' main: gives the tests a display (a private Xvfb server when DISPLAY is unset, or always
// with --screen=WIDTHxHEIGHT, which sizes its screen), starts wxWidgets' GUI library and runs the tests.
// Listing the tests needs no display.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include <gtest/gtest.h>
#include <wx/app.h>
#include <wx/init.h>
#include <wx/log.h>

#include "XvfbServer.h"
#include "xmp/XmpToolkit.h"

namespace {

class AppTestApp : public wxApp {
 public:
  bool OnInit() override { return true; }
};

bool ListingOnly(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    if (std::strncmp(argv[i], "--gtest_list_tests", 18) == 0) return true;
  }
  return false;
}

// The screen size asked for with --screen=WIDTHxHEIGHT (taken out of the arguments); empty when none.
std::string TakeScreenArgument(int& argc, char** argv) {
  std::string screen;
  int kept = 1;
  for (int i = 1; i < argc; ++i) {
    if (std::strncmp(argv[i], "--screen=", 9) == 0) {
      screen = argv[i] + 9;
    } else {
      argv[kept++] = argv[i];
    }
  }
  argc = kept;
  argv[argc] = nullptr;
  return screen;
}

}  // namespace

wxIMPLEMENT_APP_NO_MAIN(AppTestApp);

int main(int argc, char** argv) {
  const std::string screen = TakeScreenArgument(argc, argv);
  const bool listingOnly = ListingOnly(argc, argv);
  testing::InitGoogleTest(&argc, argv);
  if (listingOnly) return RUN_ALL_TESTS();

  std::unique_ptr<apptest::XvfbServer> xvfb;
  const char* display = std::getenv("DISPLAY");
  if (!screen.empty() || display == nullptr || *display == '\0') {
    xvfb = std::make_unique<apptest::XvfbServer>(screen.empty() ? "1600x1200" : screen);
    if (!xvfb->ok()) {
      std::fprintf(stderr, "test_app: no display and Xvfb could not be started (install xvfb)\n");
      return 1;
    }
    setenv("DISPLAY", xvfb->display().c_str(), 1);
  }
  setenv("NO_AT_BRIDGE", "1", 1);  // no accessibility bus in tests
  setenv("GSETTINGS_BACKEND", "memory", 1);
  // The window's resources from the source tree: the test program does not sit beside a copy of them.
  setenv("TALVOREN_RESOURCE_DIR", TALVOREN_SOURCE_DIR "/resources/app", 0);

  int result = 1;
  if (wxEntryStart(argc, argv) && wxTheApp->CallOnInit()) {
    // wx's own messages go to standard error: a pop-up error log would wait for a click that never comes.
    delete wxLog::SetActiveTarget(new wxLogStderr());
    SXMPMeta::Initialize();
    SXMPFiles::Initialize(kXMPFiles_IgnoreLocalText);
    result = RUN_ALL_TESTS();
    SXMPFiles::Terminate();
    SXMPMeta::Terminate();
    wxTheApp->OnExit();
    wxEntryCleanup();
  } else {
    std::fprintf(stderr, "test_app: the GUI library could not start\n");
  }
  return result;
}
