// The cancel of the job a thread works for, one per thread.
#include "platform/StageCancel.h"

namespace {

thread_local const StageCancel* tCancel = nullptr;

}  // namespace

ScopedStageCancel::ScopedStageCancel(const StageCancel* cancel) : mPrevious(tCancel) { tCancel = cancel; }

ScopedStageCancel::~ScopedStageCancel() { tCancel = mPrevious; }

const StageCancel* CurrentStageCancel() { return tCancel; }

bool StageCancelled() { return tCancel != nullptr && tCancel->Cancelled(); }
