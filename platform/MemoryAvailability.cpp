// The process's memory room from its cgroups and /proc/meminfo.
#include "platform/MemoryAvailability.h"

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <sstream>

#include "platform/Cgroups.h"

namespace {

// cgroup v1 writes "no limit" as the largest page-aligned counter value; anything this large is none.
constexpr uint64_t kNoLimitFrom = uint64_t{1} << 62;

// The value of "key value" in a memory.stat or of "Key: value kB" in meminfo (in the file's unit).
std::optional<uint64_t> FindField(const std::string& text, const std::string& key) {
  // Lines are scanned in order and the first one that starts with the key wins. The key must be
  // followed by a space, colon or tab, so "inactive_file" does not match "total_inactive_file" or
  // a longer name. strtoull skips the blanks after the separator and stops at the first non-digit:
  // "MemAvailable:   123 kB" gives 123. A matching line with an unreadable number gives nullopt,
  // and later lines are not tried.
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line)) {
    if (line.compare(0, key.size(), key) != 0 || line.size() == key.size()) continue;
    const char next = line[key.size()];
    if (next != ' ' && next != ':' && next != '\t') continue;
    const char* p = line.c_str() + key.size() + 1;
    errno = 0;
    char* end = nullptr;
    const unsigned long long value = std::strtoull(p, &end, 10);
    if (errno != 0 || end == p) return std::nullopt;
    return static_cast<uint64_t>(value);
  }
  return std::nullopt;
}

// room is the limit less the effective usage, floored at zero. limit is kept so that the caller
// can report which limit produced the tightest room.
struct Room {
  uint64_t room = 0;
  uint64_t limit = 0;
};

// The tightest room over the process's group and the groups above it, nullopt when none sets a limit.
std::optional<Room> CgroupRoom(const std::string& root, const std::string& cgroups, const std::string& mountinfo,
                               bool v2) {
  const char* limitName = v2 ? "memory.max" : "memory.limit_in_bytes";
  const char* usageName = v2 ? "memory.current" : "memory.usage_in_bytes";
  std::optional<Room> tightest;
  for (const std::string& folder : CgroupFolders(root, cgroups, mountinfo, v2, "memory")) {
    const std::optional<uint64_t> limit = ReadSystemNumber(folder + "/" + limitName);
    // A missing limit, or one at 2^62 or above, means this level sets no limit, so the level is
    // skipped.
    if (!limit || *limit >= kNoLimitFrom) continue;
    const std::optional<uint64_t> usage = ReadSystemNumber(folder + "/" + usageName);
    // A level whose usage cannot be read is skipped rather than counted as unused.
    if (!usage) continue;
    uint64_t inactive = 0;
    if (const std::optional<std::string> stat = ReadSystemFile(folder + "/memory.stat")) {
      // v1 prefers the hierarchical total_inactive_file and falls back to inactive_file; v2 reads
      // only inactive_file. With no stat file or no field, nothing is subtracted.
      std::optional<uint64_t> value = v2 ? std::nullopt : FindField(*stat, "total_inactive_file");
      if (!value) value = FindField(*stat, "inactive_file");
      inactive = value.value_or(0);
    }
    // Both subtractions floor at zero instead of wrapping. Example: limit 1024 MiB, usage 900 MiB
    // and inactive 200 MiB give used 700 MiB and room 324 MiB; usage above the limit gives room 0.
    const uint64_t used = *usage > inactive ? *usage - inactive : 0;
    const Room level{*limit > used ? *limit - used : 0, *limit};
    // The tightest level is chosen by room, not by limit: a large limit that is nearly used beats
    // a small one that is barely used.
    if (!tightest || level.room < tightest->room) tightest = level;
  }
  return tightest;
}

}  // namespace

MemoryAvailability ReadMemoryAvailabilityUnder(const std::string& root) {
  MemoryAvailability result;
  const std::string cgroups = ReadSystemFile(root + "/proc/self/cgroup").value_or(std::string());
  const std::string mountinfo = ReadSystemFile(root + "/proc/self/mountinfo").value_or(std::string());
  // The v2 result comes first; the v1 result replaces it only when its room is strictly smaller.
  std::optional<Room> room = CgroupRoom(root, cgroups, mountinfo, true);
  if (const std::optional<Room> v1 = CgroupRoom(root, cgroups, mountinfo, false)) {
    if (!room || v1->room < room->room) room = v1;
  }
  if (room) {
    result.known = true;
    result.availableBytes = room->room;
    result.limitBytes = room->limit;
    // totalBytes takes the cgroup limit here, so MemTotal below fills it only when no cgroup sets
    // a limit.
    result.totalBytes = room->limit;
  }
  if (const std::optional<std::string> meminfo = ReadSystemFile(root + "/proc/meminfo")) {
    if (const std::optional<uint64_t> kilobytes = FindField(*meminfo, "MemAvailable")) {
      const uint64_t bytes = *kilobytes * 1024;
      // MemAvailable also caps the cgroup room, and it alone is the answer when no cgroup limit
      // was found.
      result.availableBytes = result.known ? std::min(result.availableBytes, bytes) : bytes;
      result.known = true;
    }
    if (result.totalBytes == 0) {
      if (const std::optional<uint64_t> kilobytes = FindField(*meminfo, "MemTotal")) result.totalBytes = *kilobytes * 1024;
    }
  }
  // statm: the sizes in pages, the resident one second.
  if (const std::optional<std::string> statm = ReadSystemFile(root + "/proc/self/statm")) {
    unsigned long long size = 0, resident = 0;
    const auto page = static_cast<uint64_t>(sysconf(_SC_PAGESIZE));
    // Counts of 2^40 pages or more, or a resident size larger than the mapped one, are rejected;
    // both fields then stay 0, which WithAddressSpaceLimit reads as unknown.
    if (std::sscanf(statm->c_str(), "%llu %llu", &size, &resident) == 2 && size < (uint64_t{1} << 40) &&
        resident <= size) {
      result.processResidentBytes = static_cast<uint64_t>(resident) * page;
      result.processMappedBytes = static_cast<uint64_t>(size) * page;
    }
  }
  return result;
}

MemoryAvailability WithAddressSpaceLimit(MemoryAvailability memory, uint64_t limitBytes) {
  if (limitBytes == static_cast<uint64_t>(RLIM_INFINITY) || memory.processMappedBytes == 0) return memory;
  // Floored at zero. Example: a 4 GiB limit with 3 GiB mapped leaves 1 GiB, which replaces
  // availableBytes only if it is smaller.
  const uint64_t room = limitBytes > memory.processMappedBytes ? limitBytes - memory.processMappedBytes : 0;
  if (!memory.known || room < memory.availableBytes) memory.availableBytes = room;
  memory.known = true;
  // The rlimit becomes the limit and the total only where it is tighter than a known value or
  // fills one that is 0.
  if (memory.limitBytes == 0 || limitBytes < memory.limitBytes) memory.limitBytes = limitBytes;
  if (memory.totalBytes == 0 || limitBytes < memory.totalBytes) memory.totalBytes = limitBytes;
  return memory;
}

MemoryAvailability ReadMemoryAvailability() {
  const MemoryAvailability memory = ReadMemoryAvailabilityUnder(std::string());
  struct rlimit limit {};
  // If getrlimit fails, the cgroup and meminfo figures are returned as they are.
  if (::getrlimit(RLIMIT_AS, &limit) != 0) return memory;
  return WithAddressSpaceLimit(memory, static_cast<uint64_t>(limit.rlim_cur));
}
