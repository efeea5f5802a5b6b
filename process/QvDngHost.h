// The converter's DNG host, which runs area tasks on POSIX threads; the abort sniffer that cancels a running
// task through a caller's int; and an image over pixel memory that the caller owns.
#pragma once

#include <atomic>
#include <cstdint>

#include "dngkit/dng_abort_sniffer.h"
#include "dngkit/dng_host.h"
#include "dngkit/dng_image.h"
#include "platform/StageCancel.h"

// Runs area tasks in row bands, and the DNG tile writer's task ("dng_write_tiles..." tasks) in tile streams,
// one ParallelFor index each: a band or stream whose thread cannot be started runs on another thread under
// its own thread index. Thread counts come from the stage thread count at every call. An exception on any
// thread reaches the caller of PerformAreaTask after every thread has ended (the first one raised wins; the
// pieces not yet begun are skipped, and Finish is not called).
class qv_dng_host : public dng_host {
 public:
  explicit qv_dng_host(dng_memory_allocator* allocator = nullptr, dng_abort_sniffer* sniffer = nullptr);
  ~qv_dng_host() override;

  void PerformAreaTask(dng_area_task& task, const dng_rect& area,
                       dng_area_task_progress* progress = nullptr) override;
  // The thread count of the last task (min of the stage thread count and its MaxThreads), or the stage
  // thread count at construction before any task.
  uint32 PerformAreaTaskThreads() override;

 private:
  uint32 fThreadCount;
};

// The band height and count of the row-band split of an area of height h and width w (both > 0) over
// threads threads, for a task with the given minimum area, tile height and vertical unit cell.
struct QvRowBands {
  uint32 rows;
  uint32 bands;
};
QvRowBands QvComputeRowBands(uint32 h, uint32 w, uint32 threads, uint32 minTaskArea, uint32 tileHeight,
                             uint32 cell);

// Throws dng_error_user_canceled from Sniff once the watched int is non-zero, or once the stage cancel it was
// given is cancelled. Safe on any thread.
class qv_dng_abort_sniffer : public dng_abort_sniffer {
 public:
  // watched is owned by the caller and must outlive the sniffer; null never cancels. stageCancel is the
  // cancel of the job whose stage runs the work (CurrentStageCancel() of the stage's thread: the host's
  // threads are not the stage's own), null for none.
  explicit qv_dng_abort_sniffer(int* watched, const StageCancel* stageCancel = nullptr);
  ~qv_dng_abort_sniffer() override;

  bool ThreadSafe() const override;
  void Sniff() override;

  dng_priority Priority() const { return fPriority; }
  bool Busy() const { return fBusy.load() != 0; }

 private:
  dng_priority fPriority;
  std::atomic<uint8_t> fBusy;
  int* fWatched;
  const StageCancel* fStageCancel;
};

// An image over pixel memory that the caller owns and keeps alive; nothing is copied and nothing released.
class qv_dng_buffer_image : public dng_image {
 public:
  // rowStep 0 means rows packed (planes x width samples, or width for planar memory); a positive rowStep
  // is the distance between rows in samples. Planar memory holds each plane after the other (plane step
  // rowStep x height). Throws dng_error_unknown for extents beyond the int32 range and for a negative
  // rowStep, dng_error_overflow when a step does not fit in 32 bits.
  qv_dng_buffer_image(const dng_rect& bounds, uint32 planes, uint32 pixelType, void* data, int32 rowStep,
                      bool planar);
  ~qv_dng_buffer_image() override;

  // A dng_simple_image owning a copy of the pixels.
  dng_image* Clone() const override;
  // As dng_image::SetPixelType (the pixel size cannot change), keeping the buffer's type in step.
  void SetPixelType(uint32 pixelType) override;

  const dng_pixel_buffer& Buffer() const { return fBuffer; }

  // Points buffer at the part of area inside the image, in place.
  void AcquireTileBuffer(dng_tile_buffer& buffer, const dng_rect& area, bool dirty) const override;

 private:
  dng_pixel_buffer fBuffer;
};
