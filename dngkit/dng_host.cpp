/*
 * Implements the base host. Allocations go through the given allocator, or through the default one
 * when none was given, and abort checks go to the sniffer. Area tasks run through
 * dng_area_task::Perform with the host's allocator and sniffer. The base reports one thread and no
 * transient errors, and its linear-DNG choice ignores the negative it is given.
 */
#include "dngkit/dng_host.h"

#include "dngkit/dng_abort_sniffer.h"
#include "dngkit/dng_area_task.h"
#include "dngkit/dng_image.h"
#include "dngkit/dng_memory.h"

dng_host::dng_host(dng_memory_allocator* allocator, dng_abort_sniffer* sniffer)
    : fAllocator(allocator), fSniffer(sniffer) {}

dng_host::~dng_host() = default;

dng_memory_allocator& dng_host::Allocator() {
  return fAllocator != nullptr ? *fAllocator : gDefaultDNGMemoryAllocator;
}

dng_memory_block* dng_host::Allocate(uint32 logicalSize) { return Allocator().Allocate(logicalSize); }

void dng_host::SniffForAbort() { dng_abort_sniffer::SniffForAbort(fSniffer); }

bool dng_host::SaveLinearDNG(const dng_negative&) const { return fSaveLinearDNG; }

bool dng_host::IsTransientError(dng_error_code) { return false; }

void dng_host::PerformAreaTask(dng_area_task& task, const dng_rect& area, dng_area_task_progress* progress) {
  dng_area_task::Perform(task, area, &Allocator(), fSniffer, progress);
}

uint32 dng_host::PerformAreaTaskThreads() { return 1; }

dng_image* dng_host::Make_dng_image(const dng_rect& bounds, uint32 planes, uint32 pixelType) {
  return new dng_simple_image(bounds, planes, pixelType, Allocator(), false);
}
