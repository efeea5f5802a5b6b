/*
 * Base abort sniffer: every hook is empty and ThreadSafe reports false, so it never cancels work.
 */
#include "dngkit/dng_abort_sniffer.h"

dng_abort_sniffer::dng_abort_sniffer() = default;
dng_abort_sniffer::~dng_abort_sniffer() = default;

// A null sniffer means no cancellation check at all.
void dng_abort_sniffer::SniffForAbort(dng_abort_sniffer* sniffer) {
  if (sniffer != nullptr) sniffer->Sniff();
}

bool dng_abort_sniffer::ThreadSafe() const { return false; }
bool dng_abort_sniffer::SupportsPriorityWait() const { return false; }
void dng_abort_sniffer::StartTask(const char*, real64) {}
void dng_abort_sniffer::EndTask() {}
void dng_abort_sniffer::UpdateProgress(real64) {}
void dng_abort_sniffer::Sniff() {}
