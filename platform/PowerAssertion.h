// The no-idle-sleep power assertion held while a conversion job runs. On Linux it is a logind "idle"
// inhibitor lock taken over the system D-Bus; without a system bus (or without logind) creation fails and
// the caller goes on without it.
#pragma once

#include <cstdint>

using PowerAssertionId = uint32_t;

// The only assertion type this layer knows: keep the machine from sleeping while idle.
inline constexpr const char* kPowerAssertionTypeNoIdleSleep = "NoIdleSleepAssertion";
inline constexpr uint32_t kPowerAssertionLevelOff = 0;
inline constexpr uint32_t kPowerAssertionLevelOn = 255;

inline constexpr int kPowerAssertionSuccess = 0;
inline constexpr int kPowerAssertionBadArgument = -1;   // unknown type, level not on, null out-pointer
inline constexpr int kPowerAssertionUnavailable = -2;   // no system bus, no logind, or it refused

// Creates an assertion; on success stores its identifier in *id and returns kPowerAssertionSuccess.
// `name` is shown to the user by tools that list inhibitors.
int PowerAssertionCreateWithName(const char* type, uint32_t level, const char* name, PowerAssertionId* id);

// Releases an assertion made by PowerAssertionCreateWithName; kPowerAssertionBadArgument for an unknown id.
int PowerAssertionRelease(PowerAssertionId id);

// The number of assertions held now by this process.
int PowerAssertionCount();

// Loads the system's D-Bus library and sets up its threading once. The first assertions of several workers
// would otherwise enter the library at the same time before its locks exist: call it before the workers start.
void PowerAssertionPrepareThreads();
