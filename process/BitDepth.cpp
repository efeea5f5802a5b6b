// Output bit depth: linear scaling above 10 bits, S-Log3 through tone tables at 10 bits and below.
#include "process/BitDepth.h"

#include <algorithm>
#include <cmath>

#include "platform/AlignedAlloc.h"
#include "platform/PlaneView.h"
#include "process/PlaneConversions.h"
#include "raw/RawImageContext.h"

namespace {

// The converter applies a tone table only to maxima below this; the stage follows the same line so that
// mToneTableSize always says what the samples carry.
constexpr int32_t kFirstLinearMaximum = 1024;

// Replaces one tone table of the context with a fresh block; the old one is released.
int32_t* ReplaceToneTable(RawImageContext* context, int slot) {
  auto* table = static_cast<int32_t*>(AlignedAlloc64(kToneTableEntries * sizeof(int32_t)));
  int32_t* old = context->mToneTables[slot];
  context->mToneTables[slot] = table;
  AlignedFree64(old);
  return table;
}

}  // namespace

// Every operation is single precision with the constants as they stand: the table values follow from them
// bit for bit, and the save stage's linearisation is built on the same curve. Entry i is the scene value
// i / 4550 (full scale 0.9) on the 16-bit linear scale, encoded by S-Log3 and mapped from its 10-bit code
// range 95..598 onto 0..maxValue.
__attribute__((optimize("fp-contract=off"))) void FillLogToneTables(int32_t maxValue, int32_t* input, int32_t* output) {
  input[0] = 0;
  output[0] = 0;
  input[kToneTableEntries - 1] = 65535;
  output[kToneTableEntries - 1] = maxValue;
  const float u = static_cast<float>(maxValue) * 0.0019880717f;
  for (int i = 1; i < kToneTableEntries - 1; ++i) {
    const float x = static_cast<float>(i);
    input[i] = static_cast<int32_t>(std::trunc(x * 16.003664f + 0.5f));
    float y;
    if (x * 0.00021978022f < 0.01125f)
      y = x * 1.4888458f + 95.0f;
    else
      y = 261.5f * std::log10(x * 0.001156738f + 0.052631576f) + 420.0f;
    output[i] = static_cast<int32_t>(std::trunc((y - 95.0f) * u + 0.5f));
  }
}

int ConvertToOutputBitDepth(RawImageContext* context, int bits) {
  if (context->mRgb16Plane == nullptr || context->mFloatPlanes[0] == nullptr || context->mFloatPlanes[1] == nullptr ||
      context->mFloatPlanes[2] == nullptr)
    return -1;
  // 2^bits - 1, kept within the 16-bit samples the plane can hold.
  const double maxDouble = std::clamp(std::pow(2.0, bits) - 1.0, 0.0, 65535.0);
  const auto maxValue = static_cast<int32_t>(maxDouble);

  const auto width = static_cast<uint64_t>(std::max(context->mWidth, 0));
  const auto height = static_cast<uint64_t>(std::max(context->mHeight, 0));
  PlaneView planes[3];
  for (int k = 0; k < 3; ++k) planes[k] = {context->mFloatPlanes[k], width, height, context->mFloatStride};
  const PlaneView out{context->mRgb16Plane, width, height, context->mRgb16Stride};

  int status;
  if (maxValue >= kFirstLinearMaximum) {
    status = MergeFloatPlanesToRgb16(planes[0], planes[1], planes[2], out, static_cast<uint16_t>(maxValue), 0, nullptr,
                                     nullptr);
  } else {
    int32_t* input = ReplaceToneTable(context, 0);
    int32_t* output = ReplaceToneTable(context, 1);
    if (input == nullptr || output == nullptr) return -1;
    context->mToneTableSize = kToneTableEntries;
    FillLogToneTables(maxValue, input, output);
    status = MergeFloatPlanesToRgb16(planes[0], planes[1], planes[2], out, static_cast<uint16_t>(maxValue),
                                     kToneTableEntries, input, output);
  }
  if (status != 0) return status;

  for (int c = 0; c < 4; ++c) {
    const uint16_t white = context->mWhiteLevels[c];
    // Without a white level there is no range to rescale from; the black level goes to 0.
    const double black = white == 0 ? 0.0 : std::trunc(context->mBlackLevels[c] * maxDouble / white);
    context->mBlackLevels[c] = static_cast<uint16_t>(std::min(black, 65535.0));
    context->mWhiteLevels[c] = static_cast<uint16_t>(maxValue);
  }
  return 0;
}
