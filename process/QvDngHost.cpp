// The converter's DNG host, abort sniffer and buffer image.
#include "process/QvDngHost.h"

#include <cstring>
#include <exception>
#include <memory>
#include <mutex>

#include "dngkit/dng_area_task.h"
#include "dngkit/dng_exceptions.h"
#include "dngkit/dng_memory.h"
#include "dngkit/dng_safe_arithmetic.h"
#include "dngkit/dng_tag_types.h"
#include "platform/ParallelFor.h"
#include "platform/Processors.h"

namespace {

uint32 CurrentStageThreads() {
  int n = StageThreadCount();
  return n < 1 ? 1u : static_cast<uint32>(n);
}

// The first exception raised by any thread of one task.
class FirstError {
 public:
  void Record(std::exception_ptr e) {
    std::lock_guard<std::mutex> lock(fMutex);
    if (!fError) fError = e;
  }
  bool Failed() {
    std::lock_guard<std::mutex> lock(fMutex);
    return static_cast<bool>(fError);
  }
  void RethrowIfAny() {
    std::exception_ptr e;
    {
      std::lock_guard<std::mutex> lock(fMutex);
      e = fError;
    }
    if (e) std::rethrow_exception(e);
  }

 private:
  std::mutex fMutex;
  std::exception_ptr fError;
};

// Runs one piece of a task (a band, or a tile stream of the writer) and keeps what it throws.
void RunPiece(dng_area_task& task, uint32 threadIndex, const dng_rect& area, const dng_point& tileSize,
              dng_abort_sniffer* sniffer, dng_area_task_progress* progress, FirstError& errors) {
  try {
    task.ProcessOnThread(threadIndex, area, tileSize, sniffer, progress);
  } catch (...) {
    errors.Record(std::current_exception());
  }
}

// Runs pieces 0 .. count - 1 of a task that Start prepared for count threads, one ParallelFor index a piece.
// A piece keeps its own index as its thread index whichever thread runs it (a band whose thread cannot be
// started runs on another), so the per-thread state that Start made for it serves it alone. Once a piece
// has failed, the pieces not yet begun are skipped; what was raised first is thrown after all have ended.
template <typename AreaOf>
void RunPieces(dng_area_task& task, uint32 count, AreaOf areaOf, const dng_point& tileSize,
               dng_abort_sniffer* sniffer, dng_area_task_progress* progress) {
  FirstError errors;
  ParallelFor(static_cast<int>(count), count, [&](int64_t i, int) {
    if (errors.Failed()) return;
    const auto index = static_cast<uint32>(i);
    RunPiece(task, index, areaOf(index), tileSize, sniffer, progress, errors);
  });
  errors.RethrowIfAny();
  // Pieces that the job's cancel left unrun (ParallelFor takes no more once it is cancelled): the task is
  // unfinished, and ends as the sniffer ends a cancelled one.
  if (StageCancelled()) ThrowUserCanceled();
}

bool IsTileWriterTask(const dng_area_task& task) {
  const char* name = task.Name() != nullptr ? task.Name() : "";
  return std::strncmp(name, "dng_write_tiles", 15) == 0;
}

}  // namespace

QvRowBands QvComputeRowBands(uint32 h, uint32 w, uint32 threads, uint32 minTaskArea, uint32 tileHeight,
                             uint32 cell) {
  if (threads == 0) threads = 1;
  if (cell == 0) cell = 1;
  uint32 rows = h / threads;
  uint32 minRows = 32;
  if (minTaskArea / w > minRows) minRows = minTaskArea / w;
  if (tileHeight > minRows) minRows = tileHeight;
  rows = rows - rows % cell;
  while (rows > minRows && (rows * w) % 32 != 0) rows = rows - cell;
  if (rows < minRows) {
    rows = RoundUpUint32ToMultiple(minRows, cell);
    while (rows < h && (rows * w) % 32 != 0) rows = rows + cell;
  }
  if (rows > h) rows = h;
  return QvRowBands{rows, h / rows};
}

qv_dng_host::qv_dng_host(dng_memory_allocator* allocator, dng_abort_sniffer* sniffer)
    : dng_host(allocator, sniffer), fThreadCount(CurrentStageThreads()) {}

qv_dng_host::~qv_dng_host() = default;

uint32 qv_dng_host::PerformAreaTaskThreads() { return fThreadCount; }

void qv_dng_host::PerformAreaTask(dng_area_task& task, const dng_rect& area, dng_area_task_progress* progress) {
  const dng_point tile = task.FindTileSize(area);
  uint32 n = CurrentStageThreads();
  if (task.MaxThreads() < n) n = task.MaxThreads();
  if (n == 0) n = 1;
  fThreadCount = n;
  const uint32 height = area.H();
  const uint32 width = area.W();
  dng_memory_allocator* allocator = &Allocator();
  dng_abort_sniffer* sniffer = Sniffer();

  // Nothing to do for an empty area.
  if (height == 0 || width == 0) return;

  if (IsTileWriterTask(task)) {
    // The writer's streams all take the next tile from the task, whatever area they are given.
    const uint32 tilesDown = static_cast<uint32>(static_cast<double>(height) / tile.v + 0.5);
    const uint32 tilesAcross = static_cast<uint32>(static_cast<double>(width) / tile.h + 0.5);
    const uint32 streams = Max_uint32(Min_uint32(n, Max_uint32(tilesDown, tilesAcross)), 1);
    const dng_rect oneTile(0, 0, tile.v, tile.h);
    task.Start(streams, area, tile, allocator, sniffer);
    RunPieces(task, streams, [&](uint32) { return streams == 1 ? area : oneTile; }, tile, sniffer, progress);
    task.Finish(streams);
    return;
  }

  const QvRowBands split =
      QvComputeRowBands(height, width, n, task.MinTaskArea(), static_cast<uint32>(tile.v),
                        static_cast<uint32>(task.UnitCell().v));
  const uint32 rows = split.rows;
  const uint32 bands = split.bands;
  task.Start(bands, area, tile, allocator, sniffer);
  auto bandArea = [&](uint32 i) {
    if (bands < 2) return area;
    const int32 bottom = i + 1 < bands ? static_cast<int32>(area.t + (i + 1) * rows) : area.b;
    return dng_rect(static_cast<int32>(area.t + i * rows), area.l, bottom, area.r);
  };
  RunPieces(task, bands, bandArea, tile, sniffer, progress);
  task.Finish(bands);
}

qv_dng_abort_sniffer::qv_dng_abort_sniffer(int* watched, const StageCancel* stageCancel)
    : fPriority(dng_priority_high), fBusy(0), fWatched(watched), fStageCancel(stageCancel) {}

qv_dng_abort_sniffer::~qv_dng_abort_sniffer() = default;

bool qv_dng_abort_sniffer::ThreadSafe() const { return true; }

void qv_dng_abort_sniffer::Sniff() {
  fBusy.exchange(1);
  const int value = fWatched != nullptr ? __atomic_load_n(fWatched, __ATOMIC_ACQUIRE) : 0;
  const bool stageCancelled = fStageCancel != nullptr && fStageCancel->Cancelled();
  fBusy.exchange(0);
  if (value != 0 || stageCancelled) ThrowUserCanceled();
}

qv_dng_buffer_image::qv_dng_buffer_image(const dng_rect& bounds, uint32 planes, uint32 pixelType, void* data,
                                         int32 rowStep, bool planar)
    : dng_image(bounds, planes, pixelType) {
  const uint32 width = bounds.W();
  const uint32 height = bounds.H();
  if (rowStep < 0) ThrowProgramError("Negative row step for a buffer image");
  fBuffer.fArea = bounds;
  fBuffer.fPlane = 0;
  fBuffer.fPlanes = planes;
  fBuffer.fPixelType = pixelType;
  fBuffer.fPixelSize = TagTypeSize(pixelType);
  fBuffer.fData = data;
  fBuffer.fDirty = true;
  if (rowStep == 0) {
    if (planar) {
      fBuffer.fRowStep = ConvertUint32ToInt32(width);
      fBuffer.fColStep = 1;
      fBuffer.fPlaneStep = ConvertUint32ToInt32(SafeUint32Mult(width, height));
    } else {
      fBuffer.fRowStep = ConvertUint32ToInt32(SafeUint32Mult(planes, width));
      fBuffer.fColStep = ConvertUint32ToInt32(planes);
      fBuffer.fPlaneStep = 1;
    }
  } else {
    fBuffer.fRowStep = rowStep;
    if (planar) {
      fBuffer.fColStep = 1;
      fBuffer.fPlaneStep = SafeInt32Mult(rowStep, ConvertUint32ToInt32(height));
    } else {
      fBuffer.fColStep = ConvertUint32ToInt32(planes);
      fBuffer.fPlaneStep = 1;
    }
  }
}

qv_dng_buffer_image::~qv_dng_buffer_image() = default;

dng_image* qv_dng_buffer_image::Clone() const {
  std::unique_ptr<dng_simple_image> copy(
      new dng_simple_image(fBounds, fPlanes, fPixelType, gDefaultDNGMemoryAllocator, false));
  copy->CopyArea(*this, fBounds, 0, fPlanes);
  return copy.release();
}

void qv_dng_buffer_image::SetPixelType(uint32 pixelType) {
  dng_image::SetPixelType(pixelType);
  fBuffer.fPixelType = pixelType;
  fBuffer.fPixelSize = TagTypeSize(pixelType);
}

void qv_dng_buffer_image::AcquireTileBuffer(dng_tile_buffer& buffer, const dng_rect& area, bool dirty) const {
  const dng_rect& b = fBuffer.fArea;
  const dng_rect tile(Max_int32(area.t, b.t), Max_int32(area.l, b.l), Min_int32(area.b, b.b),
                      Min_int32(area.r, b.r));
  buffer.fArea = tile;
  buffer.fPlane = fBuffer.fPlane;
  buffer.fPlanes = fBuffer.fPlanes;
  buffer.fRowStep = fBuffer.fRowStep;
  buffer.fColStep = fBuffer.fColStep;
  buffer.fPlaneStep = fBuffer.fPlaneStep;
  buffer.fPixelType = fBuffer.fPixelType;
  buffer.fPixelSize = fBuffer.fPixelSize;
  buffer.fDirty = dirty;
  if (tile.IsEmpty()) {
    buffer.fData = fBuffer.fData;
    return;
  }
  const int64 offset = (static_cast<int64>(tile.t) - b.t) * fBuffer.fRowStep +
                       (static_cast<int64>(tile.l) - b.l) * fBuffer.fColStep;
  buffer.fData = static_cast<uint8_t*>(fBuffer.fData) + offset * static_cast<int64>(fBuffer.fPixelSize);
}
