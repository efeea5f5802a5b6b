// The host: the allocator, the abort sniffer, the settings of a conversion and the runner of area tasks
// that the DNG layer's work goes through. The base runs every area task on the calling thread.
#pragma once

#include "dngkit/dng_errors.h"
#include "dngkit/dng_point.h"
#include "dngkit/dng_rect.h"
#include "dngkit/dng_types.h"

class dng_abort_sniffer;
class dng_area_task;
class dng_area_task_progress;
class dng_image;
class dng_memory_allocator;
class dng_memory_block;
class dng_negative;

class dng_host {
 public:
  // No allocator means the default allocator.
  explicit dng_host(dng_memory_allocator* allocator = nullptr, dng_abort_sniffer* sniffer = nullptr);
  virtual ~dng_host();

  dng_host(const dng_host&) = delete;
  dng_host& operator=(const dng_host&) = delete;

  dng_memory_allocator& Allocator();
  // A block from the host's allocator (throws dng_error_memory when it cannot be had).
  virtual dng_memory_block* Allocate(uint32 logicalSize);

  void SetSniffer(dng_abort_sniffer* sniffer) { fSniffer = sniffer; }
  dng_abort_sniffer* Sniffer() { return fSniffer; }
  // Throws when the sniffer says the work is to stop.
  virtual void SniffForAbort();

  void SetNeedsMeta(bool needs) { fNeedsMeta = needs; }
  bool NeedsMeta() const { return fNeedsMeta; }
  void SetNeedsImage(bool needs) { fNeedsImage = needs; }
  bool NeedsImage() const { return fNeedsImage; }
  void SetForPreview(bool preview) { fForPreview = preview; }
  bool ForPreview() const { return fForPreview; }
  void SetMinimumSize(uint32 size) { fMinimumSize = size; }
  uint32 MinimumSize() const { return fMinimumSize; }
  void SetPreferredSize(uint32 size) { fPreferredSize = size; }
  uint32 PreferredSize() const { return fPreferredSize; }
  void SetMaximumSize(uint32 size) { fMaximumSize = size; }
  uint32 MaximumSize() const { return fMaximumSize; }
  void SetCropFactor(real64 factor) { fCropFactor = factor; }
  real64 CropFactor() const { return fCropFactor; }
  void SetSaveDNGVersion(uint32 version) { fSaveDNGVersion = version; }
  virtual uint32 SaveDNGVersion() const { return fSaveDNGVersion; }
  void SetSaveLinearDNG(bool linear) { fSaveLinearDNG = linear; }
  virtual bool SaveLinearDNG(const dng_negative& negative) const;
  void SetKeepOriginalFile(bool keep) { fKeepOriginalFile = keep; }
  bool KeepOriginalFile() const { return fKeepOriginalFile; }

  // Whether an error may go away when the work is tried again (the base: never).
  virtual bool IsTransientError(dng_error_code code);

  // Runs the task over area and returns when it has finished; the base runs it on the calling thread.
  virtual void PerformAreaTask(dng_area_task& task, const dng_rect& area,
                               dng_area_task_progress* progress = nullptr);
  // How many threads PerformAreaTask may use (the base: 1).
  virtual uint32 PerformAreaTaskThreads();

  // A new image that owns its pixels, not cleared first: every caller writes all of them before reading any.
  virtual dng_image* Make_dng_image(const dng_rect& bounds, uint32 planes, uint32 pixelType);

 private:
  dng_memory_allocator* fAllocator;
  dng_abort_sniffer* fSniffer;
  bool fNeedsMeta = true;
  bool fNeedsImage = true;
  bool fForPreview = false;
  uint32 fMinimumSize = 0;
  uint32 fPreferredSize = 0;
  uint32 fMaximumSize = 0;
  real64 fCropFactor = 1.0;
  uint32 fSaveDNGVersion = dngVersion_None;
  bool fSaveLinearDNG = false;
  bool fKeepOriginalFile = false;
};
