// Cancellation and progress hooks that long-running DNG layer work polls.
#pragma once

#include "dngkit/dng_types.h"

enum dng_priority { dng_priority_low = 0, dng_priority_medium = 1, dng_priority_high = 2 };

class dng_abort_sniffer {
 public:
  dng_abort_sniffer();
  virtual ~dng_abort_sniffer();

  dng_abort_sniffer(const dng_abort_sniffer&) = delete;
  dng_abort_sniffer& operator=(const dng_abort_sniffer&) = delete;

  // Calls the sniffer's Sniff when there is one; Sniff signals cancellation by throwing.
  static void SniffForAbort(dng_abort_sniffer* sniffer);

  // Whether Sniff may be called from several threads at once (the base: false).
  virtual bool ThreadSafe() const;
  virtual bool SupportsPriorityWait() const;

  // Task nesting and progress (fractions 0 to 1); the base does nothing.
  virtual void StartTask(const char* name, real64 fract);
  virtual void EndTask();
  virtual void UpdateProgress(real64 fract);

  // Throws (dng_error_user_canceled) when the work is to stop; the base never does.
  virtual void Sniff();
};
