// Whole-plane adaptive Wiener filters: the luma denoise of the luminance stages and the pre-pass of colour
// noise reduction.
#include "process/WienerFilters.h"

#include <cstdint>

#include "platform/AlignedAlloc.h"
#include "platform/FilterOps.h"

namespace {

// The part of a plane inside a frame of the given width.
PlaneView Inner(const PlaneView& plane, uint64_t frame) {
  PlaneView area = plane;
  area.data = PlaneRow<float>(plane, frame) + frame;
  area.width = plane.width - 2 * frame;
  area.height = plane.height - 2 * frame;
  return area;
}

// The area size as the filters take it; 0 when the plane has no area inside the frame.
int AreaSide(uint64_t side, uint64_t frame) {
  if (side <= 2 * frame || side - 2 * frame > 0x7FFFFFFFu) return 0;
  return static_cast<int>(side - 2 * frame);
}

bool SameSize(const PlaneView& a, const PlaneView& b) { return a.width == b.width && a.height == b.height; }

}  // namespace

int WienerDenoisePlane(const PlaneView& luma, const PlaneView& s1, const PlaneView& s2, float noise, float blend,
                       float noiseScale) {
  if (luma.data == nullptr || s1.data == nullptr || s2.data == nullptr) return kFilterNullPtrErr;
  if (!SameSize(luma, s1) || !SameSize(luma, s2)) return kFilterSizeErr;
  constexpr uint64_t kFrame = 2;
  const int width = AreaSide(luma.width, kFrame), height = AreaSide(luma.height, kFrame);
  int bytes = 0;
  int status = WienerFilterBufferSize(width, height, 2, 2, &bytes);
  if (status != kFilterOk) return status;
  void* work1 = AlignedAlloc64(bytes);
  void* work2 = AlignedAlloc64(bytes);
  if (work1 == nullptr || work2 == nullptr) {
    AlignedFree64(work1);
    AlignedFree64(work2);
    return -1;
  }
  const PlaneView l = Inner(luma, kFrame), a1 = Inner(s1, kFrame), a2 = Inner(s2, kFrame);
  if (noise == 0.0f && noiseScale != 1.0f) {
    status = WienerFilter32f(l, a1, 2, 2, 0, 0, &noise, work1);
    noise = noiseScale * noise;
  }
  // A failed filter run leaves its scratch plane without a result: the luma keeps its values then.
  if (status == kFilterOk) status = WienerFilter32f(l, a1, 2, 2, 0, 0, &noise, work1);
  if (status == kFilterOk) status = WienerFilter32f(l, a2, 2, 2, 1, 1, &noise, work2);
  AlignedFree64(work1);
  AlignedFree64(work2);
  if (status != kFilterOk) return status;
  status = AddInPlace32f(a1, a2);
  if (status != kFilterOk) return status;
  if (blend == 1.0f) return MultiplyConst32f(a2, 0.5f, l);
  status = MultiplyConst32f(a2, 0.5f, a2);
  if (status != kFilterOk) return status;
  return BlendInPlace32f(a2, blend, l);
}

int WienerFilterPlane(const PlaneView& source, const PlaneView& destination, int r, float noise) {
  if (source.data == nullptr || destination.data == nullptr) return kFilterNullPtrErr;
  if (!SameSize(source, destination)) return kFilterSizeErr;
  if (r < 1) return kFilterMaskSizeErr;
  const uint64_t frame = static_cast<uint64_t>(r);
  const int width = AreaSide(source.width, frame), height = AreaSide(source.height, frame);
  int bytes = 0;
  int status = WienerFilterBufferSize(width, height, r, r, &bytes);
  if (status != kFilterOk) return status;
  void* work = AlignedAlloc64(bytes);
  if (work == nullptr) return -1;
  status = Copy32f(source, destination);
  if (status == kFilterOk) {
    const int anchor = (r - 1) / 2;
    status = WienerFilter32f(Inner(source, frame), Inner(destination, frame), r, r, anchor, anchor, &noise, work);
  }
  AlignedFree64(work);
  return status;
}
