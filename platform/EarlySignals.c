/* The termination signals between the program's loading and main. Until main has put its own handlers in
   place (platform/TerminationSignals.cpp), a SIGINT, SIGTERM, SIGHUP or SIGPIPE ends the program at once with
   128 + its number, the status the program promises for them: nothing has been started or written yet that
   would need more. Run from the program's .preinit_array, before the constructors of the libraries (wx, GTK,
   the XMP Toolkit), whose start-up takes most of that time. Built like the processor check: no sanitizer
   instrumentation, whose run time may not be set up yet. */
#include <signal.h>
#include <string.h>
#include <unistd.h>

#include "platform/TerminationSignalSet.h"

static void EndAtOnce(int signal) { _exit(128 + signal); }

static void InstallEarlySignalHandlers(int argc, char** argv, char** envp) {
  (void)argc;
  (void)argv;
  (void)envp;
  struct sigaction action;
  memset(&action, 0, sizeof action);
  action.sa_handler = EndAtOnce;
  sigemptyset(&action.sa_mask);
  for (int i = 0; i < kTerminationSignalCount; ++i) {
    if (!StaysIgnored(kTerminationSignals[i])) sigaction(kTerminationSignals[i], &action, NULL);
  }
}

__attribute__((used, section(".preinit_array"))) static void (*const gInstallEarlySignalHandlers)(int, char**,
                                                                                                  char**) =
    InstallEarlySignalHandlers;
