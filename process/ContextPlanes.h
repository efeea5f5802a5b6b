// Views of the context's float planes and the exchange of their roles, shared by the stages that work on
// the luma and chroma planes.
#pragma once

#include <utility>

#include "platform/PlaneView.h"
#include "raw/RawImageContext.h"

// The view of float plane `plane` (mWidth x mHeight at mFloatStride); no pixels when it is missing.
inline PlaneView ContextFloatPlane(const RawImageContext& context, int plane) {
  PlaneView view;
  view.data = context.mFloatPlanes[plane];
  view.width = context.mWidth > 0 ? static_cast<uint64_t>(context.mWidth) : 0;
  view.height = context.mHeight > 0 ? static_cast<uint64_t>(context.mHeight) : 0;
  view.stride = context.mFloatStride;
  return view;
}

// Exchanges the pixel pointers of two float planes, so that each takes the other's role.
inline void ExchangeFloatPlanes(RawImageContext* context, int a, int b) {
  std::swap(context->mFloatPlanes[a], context->mFloatPlanes[b]);
}
