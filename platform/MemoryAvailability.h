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
};

// Reads the process's memory situation now. For each memory cgroup from the process's own up to the root
// of its hierarchy (cgroup v2: memory.max and memory.current; v1: memory.limit_in_bytes and
// memory.usage_in_bytes) the room is the limit minus the usage, the usage without the inactive file pages
// that the kernel drops before it runs short (memory.stat); the tightest room counts. The system's
// MemAvailable (/proc/meminfo) bounds it too, and is the answer where no cgroup sets a limit. The process's
// own resident size comes with it (what of the usage is this process's). A few small
// files are read; nothing is kept between calls.
MemoryAvailability ReadMemoryAvailability();

// The same with every file looked up under `root` ("" is the real file system): root + "/proc/self/cgroup",
// root + "/proc/self/mountinfo", root + "/proc/self/statm", root + "/proc/meminfo" and the cgroup files under root + the mount points
// that mountinfo names. For tests.
MemoryAvailability ReadMemoryAvailabilityUnder(const std::string& root);
