// The window application.
#include "app/WindowApp.h"

#include <cstdio>
#include <utility>

#include <wx/image.h>

#include "app/AppDelegate.h"
#include "xmp/XmpToolkit.h"

namespace {

std::vector<wxString>& OpenFilesArguments() {
  static std::vector<wxString> paths;
  return paths;
}

bool gInitStarted = false;

}  // namespace

bool WindowApp::InitStarted() { return gInitStarted; }

WindowApp::WindowApp() = default;

WindowApp::~WindowApp() = default;

void WindowApp::SetOpenFilesArguments(std::vector<wxString> paths) { OpenFilesArguments() = std::move(paths); }

bool WindowApp::OnInit() {
  gInitStarted = true;
  SetAppName("talvoren");
  SetAppDisplayName(kApplicationDisplayName);
  wxInitAllImageHandlers();

  mDelegate = std::make_unique<AppDelegate>();
  try {
    mDelegate->applicationWillFinishLaunching();
  } catch (const XMP_Error& error) {
    // The launch is abandoned: the libraries the converter needs did not start.
    std::fprintf(stderr, "talvoren: the XMP toolkit could not be initialised (%d: %s)\n",
                 static_cast<int>(error.GetID()), error.GetErrMsg() != nullptr ? error.GetErrMsg() : "");
    mDelegate.reset();
    return false;
  }
  mDelegate->createMainWindow();
  mDelegate->applicationDidFinishLaunching();
  if (mDelegate->terminationRequested()) {
    mDelegate->applicationWillTerminate();
    mDelegate.reset();
    return false;
  }
  if (!OpenFilesArguments().empty()) mDelegate->openFiles(OpenFilesArguments());
  return true;
}

int WindowApp::OnExit() {
  if (mDelegate) {
    mDelegate->applicationWillTerminate();
    mDelegate.reset();
  }
  return wxApp::OnExit();
}
