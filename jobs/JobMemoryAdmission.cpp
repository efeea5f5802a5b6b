// Admission of conversion jobs by memory.
#include "jobs/JobMemoryAdmission.h"

#include <algorithm>
#include <chrono>
#include <cstdio>

namespace {

// How often a waiting job reads the memory again when no job ends meanwhile.
constexpr auto kWaitingLook = std::chrono::milliseconds(250);

}  // namespace

uint64_t JobPeakBytesPerPixel(bool fullSizePreview, bool lensOpcodes) {
  return kJobPeakBytesPerPixel + (fullSizePreview ? kJobPeakFullSizePreviewBytesPerPixel : 0) +
         (lensOpcodes ? kJobPeakLensOpcodesBytesPerPixel : 0);
}

uint64_t EstimateJobPeakBytes(uint64_t rawPixels, uint64_t bytesPerPixel) {
  // Beyond any real camera the product would wrap; such a header makes the job wait to run alone.
  if (rawPixels > (uint64_t{1} << 40) || bytesPerPixel > 1024) return UINT64_MAX / 2;
  return kJobPeakFixedBytes + rawPixels * bytesPerPixel;
}

std::string MemoryAmountText(uint64_t bytes) {
  char text[32];
  if (bytes >= 1000000000) {
    std::snprintf(text, sizeof text, "%.1f GB", static_cast<double>(bytes) / 1e9);
  } else {
    std::snprintf(text, sizeof text, "%llu MB", static_cast<unsigned long long>((bytes + 500000) / 1000000));
  }
  return text;
}

uint64_t AdmissionMargin(const MemoryAvailability& memory) {
  return (uint64_t{64} << 20) + memory.totalBytes / 32;
}

bool JobFitsInMemory(const MemoryAvailability& memory, const AdmissionFigures& figures) {
  if (!memory.known) return true;
  // In long double: the estimate of a hostile header is near the top of the 64-bit range.
  const long double needed = static_cast<long double>(figures.runningEstimates) +
                             static_cast<long double>(figures.estimate) +
                             static_cast<long double>(AdmissionMargin(memory));
  // A pool's blocks are mapped before they are written: only what the process holds above its idle size
  // can be in the usage that the reading subtracted.
  const long double held = std::min(static_cast<long double>(figures.runningHeld) +
                                        static_cast<long double>(std::min(figures.ownHeld, figures.estimate)),
                                    static_cast<long double>(figures.residentAboveIdle));
  const long double room = static_cast<long double>(memory.availableBytes) + held;
  return needed <= room;
}

JobMemoryAdmission::JobMemoryAdmission(MemorySource source) : mSource(std::move(source)) {}

void JobMemoryAdmission::setMemorySource(MemorySource source) {
  std::lock_guard<std::mutex> lock(mMutex);
  mSource = std::move(source);
}

void JobMemoryAdmission::setIdleMemoryRelease(std::function<void()> release) {
  std::lock_guard<std::mutex> lock(mMutex);
  mIdleMemoryRelease = std::move(release);
}

AdmissionFigures JobMemoryAdmission::Figures(const Request& request, const MemoryAvailability& memory) const {
  AdmissionFigures figures;
  if (memory.processResidentBytes != 0 && mIdleResident != 0) {
    figures.residentAboveIdle =
        memory.processResidentBytes > mIdleResident ? memory.processResidentBytes - mIdleResident : 0;
  }
  figures.estimate = request.estimate;
  figures.ownHeld = request.heldBytes ? request.heldBytes() : 0;
  for (const auto& [ticket, job] : mRunning) {
    figures.runningEstimates += job.estimate;
    figures.runningHeld += std::min(job.heldBytes ? job.heldBytes() : 0, job.estimate);
  }
  return figures;
}

bool JobMemoryAdmission::Fits(const Request& request, bool* tight) {
  *tight = false;
  if (request.alone) return mRunning.empty();
  if (mAloneWaiting > 0 || mExclusive != 0) return false;
  const MemoryAvailability memory = mSource ? mSource() : MemoryAvailability{};
  if (mRunning.empty() && memory.processResidentBytes != 0 &&
      (mIdleResident == 0 || memory.processResidentBytes < mIdleResident)) {
    mIdleResident = memory.processResidentBytes;
  }
  const bool fits = JobFitsInMemory(memory, Figures(request, memory));
  if (mRunning.empty()) {
    // One job always runs; but memory that idle workers keep may have to go first.
    *tight = !fits;
    return true;
  }
  return fits;
}

uint64_t JobMemoryAdmission::admit(const Request& request, bool* crowded) {
  std::unique_lock<std::mutex> lock(mMutex);
  bool waited = false;
  bool countedAlone = false;
  bool tight = false;
  for (;;) {
    if (request.stillWanted && !request.stillWanted()) {
      if (countedAlone) {
        // The others that gave way to it may start now.
        --mAloneWaiting;
        ++mWakeups;
        mChanged.notify_all();
      }
      return 0;
    }
    if (Fits(request, &tight)) break;
    if (request.alone && !countedAlone) {
      countedAlone = true;
      ++mAloneWaiting;
    }
    if (!waited) {
      // Before the first wait: the memory that idle workers keep may be all that is missing.
      waited = true;
      std::function<void()> release = mIdleMemoryRelease;
      lock.unlock();
      if (release) release();
      if (request.onFirstWait) request.onFirstWait();
      lock.lock();
      continue;
    }
    const uint64_t wakeups = mWakeups;
    mChanged.wait_for(lock, kWaitingLook, [&] { return mWakeups != wakeups; });
  }
  if (countedAlone) --mAloneWaiting;
  const uint64_t ticket = ++mNextTicket;
  const bool beside = !mRunning.empty();
  for (auto& [other, job] : mRunning) job.besideOthers = true;
  mRunning[ticket] = Running{request.estimate, request.heldBytes, beside};
  if (request.alone) mExclusive = ticket;
  if (crowded != nullptr) *crowded = waited || tight;
  return ticket;
}

void JobMemoryAdmission::release(uint64_t ticket) {
  if (ticket == 0) return;
  std::lock_guard<std::mutex> lock(mMutex);
  mRunning.erase(ticket);
  if (mExclusive == ticket) mExclusive = 0;
  ++mWakeups;
  mChanged.notify_all();
}

bool JobMemoryAdmission::ranBesideOthers(uint64_t ticket) const {
  std::lock_guard<std::mutex> lock(mMutex);
  const auto it = mRunning.find(ticket);
  return it != mRunning.end() && it->second.besideOthers;
}

void JobMemoryAdmission::wake() {
  std::lock_guard<std::mutex> lock(mMutex);
  ++mWakeups;
  mChanged.notify_all();
}

void JobMemoryAdmission::releaseIdleMemory() {
  std::function<void()> release;
  {
    std::lock_guard<std::mutex> lock(mMutex);
    release = mIdleMemoryRelease;
  }
  if (release) release();
}

uint64_t JobMemoryAdmission::roomAlone(const Request& request) {
  std::lock_guard<std::mutex> lock(mMutex);
  const MemoryAvailability memory = mSource ? mSource() : MemoryAvailability{};
  if (!memory.known) return 0;
  AdmissionFigures figures;
  if (memory.processResidentBytes != 0 && mIdleResident != 0) {
    figures.residentAboveIdle =
        memory.processResidentBytes > mIdleResident ? memory.processResidentBytes - mIdleResident : 0;
  }
  const uint64_t held = std::min({request.heldBytes ? request.heldBytes() : 0, request.estimate,
                                  figures.residentAboveIdle});
  return memory.availableBytes + held;
}

size_t JobMemoryAdmission::runningJobs() const {
  std::lock_guard<std::mutex> lock(mMutex);
  return mRunning.size();
}
