// The window tests' main: gives the tests a display (a private Xvfb server when DISPLAY is unset), starts
// wxWidgets' GUI library and runs the tests. Listing the tests needs no display.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <gtest/gtest.h>
#include <wx/app.h>
#include <wx/init.h>
#include <wx/log.h>

#include "xmp/XmpToolkit.h"

extern char** environ;

namespace {

class AppTestApp : public wxApp {
 public:
  bool OnInit() override { return true; }
};

pid_t gXvfb = -1;

void StopXvfb() {
  if (gXvfb <= 0) return;
  kill(gXvfb, SIGTERM);
  int status = 0;
  while (waitpid(gXvfb, &status, 0) < 0 && errno == EINTR) {
  }
  gXvfb = -1;
}

// Starts Xvfb on a display number it picks itself (-displayfd) and points DISPLAY at it.
bool StartXvfb() {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return false;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 3);
  const int devnull = open("/dev/null", O_WRONLY | O_CLOEXEC);
  if (devnull >= 0) posix_spawn_file_actions_adddup2(&actions, devnull, 2);
  char arg0[] = "Xvfb", a1[] = "-displayfd", a2[] = "3", a3[] = "-nolisten", a4[] = "tcp", a5[] = "-screen",
       a6[] = "0", a7[] = "1600x1200x24";
  char* argv[] = {arg0, a1, a2, a3, a4, a5, a6, a7, nullptr};
  const int rc = posix_spawnp(&gXvfb, "Xvfb", &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  if (devnull >= 0) close(devnull);
  close(fds[1]);
  if (rc != 0) {
    close(fds[0]);
    gXvfb = -1;
    return false;
  }
  std::string number;
  char c = 0;
  ssize_t n = 0;
  while ((n = read(fds[0], &c, 1)) == 1 && c != '\n') number.push_back(c);
  close(fds[0]);
  if (number.empty()) {
    StopXvfb();
    return false;
  }
  setenv("DISPLAY", (":" + number).c_str(), 1);
  return true;
}

bool ListingOnly(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    if (std::strncmp(argv[i], "--gtest_list_tests", 18) == 0) return true;
  }
  return false;
}

}  // namespace

wxIMPLEMENT_APP_NO_MAIN(AppTestApp);

int main(int argc, char** argv) {
  const bool listingOnly = ListingOnly(argc, argv);
  testing::InitGoogleTest(&argc, argv);
  if (listingOnly) return RUN_ALL_TESTS();

  const char* display = std::getenv("DISPLAY");
  if ((display == nullptr || *display == '\0') && !StartXvfb()) {
    std::fprintf(stderr, "test_app: no display and Xvfb could not be started (install xvfb)\n");
    return 1;
  }
  setenv("NO_AT_BRIDGE", "1", 1);  // no accessibility bus in tests
  setenv("GSETTINGS_BACKEND", "memory", 1);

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
  StopXvfb();
  return result;
}
