// How much memory this process may still take before the kernel refuses it or kills the process: the room
// left in the memory cgroups it belongs to (a container's, a service's, a user's slice), and the system's
// available memory.
#pragma once

#include <cstdint>
#include <string>

struct MemoryAvailability {
  bool known = false;           // false: neither a cgroup limit nor the system's figure could be read
  uint64_t availableBytes = 0;  // what may still be taken
  uint64_t limitBytes = 0;      // the tightest memory limit of the process's cgroups, 0 when none applies
  uint64_t totalBytes = 0;      // that limit, else the system's memory (MemTotal), 0 when unknown
  uint64_t processResidentBytes = 0;  // this process's resident size now (/proc/self/statm), 0 when unknown
  uint64_t processMappedBytes = 0;    // its address space in use now (/proc/self/statm), 0 when unknown
};

// The memory situation with the process's address-space limit (RLIMIT_AS, ulimit -v) of `limitBytes` counted
// too: its room is the limit less the address space in use, and where that is tighter than the rest it is the
// room, the limit and the total. A limit of RLIM_INFINITY, or an address space that cannot be told, changes
// nothing.
MemoryAvailability WithAddressSpaceLimit(MemoryAvailability memory, uint64_t limitBytes);

// Reads the process's memory situation now. For each memory cgroup from the process's own up to the root
// of its hierarchy (cgroup v2: memory.max and memory.current; v1: memory.limit_in_bytes and
// memory.usage_in_bytes) the room is the limit minus the usage, the usage without the inactive file pages
// that the kernel drops before it runs short (memory.stat); the tightest room counts. The system's
// MemAvailable (/proc/meminfo) bounds it too, and is the answer where no cgroup sets a limit. The process's
// own resident size comes with it (what of the usage is this process's), and its address-space limit
// (WithAddressSpaceLimit) bounds the room too. A few small files are read; nothing is kept between calls.
MemoryAvailability ReadMemoryAvailability();

// The same with every file looked up under `root` ("" is the real file system): root + "/proc/self/cgroup",
// root + "/proc/self/mountinfo", root + "/proc/self/statm", root + "/proc/meminfo" and the cgroup files under root + the mount points
// that mountinfo names. For tests.
MemoryAvailability ReadMemoryAvailabilityUnder(const std::string& root);
