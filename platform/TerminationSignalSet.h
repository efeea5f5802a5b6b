/* The signals that ask the program to end, and the one rule for those the program was started with ignored.
   Shared by the handlers that run before main (EarlySignals.c, in C) and main's own (TerminationSignals.cpp). */
#pragma once

#include <signal.h>
#include <stddef.h>

static const int kTerminationSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGPIPE};
enum { kTerminationSignalCount = sizeof kTerminationSignals / sizeof kTerminationSignals[0] };

/* A SIGINT or SIGHUP that the parent ignores (nohup, a background job of a script) stays ignored: the user
   asked for the program to outlive the terminal, or the shell keeps Ctrl-C for its foreground job. True for
   such a signal, which then gets no handler. */
static inline int StaysIgnored(int signal) {
  struct sigaction inherited;
  return (signal == SIGINT || signal == SIGHUP) && sigaction(signal, NULL, &inherited) == 0 &&
         inherited.sa_handler == SIG_IGN;
}
