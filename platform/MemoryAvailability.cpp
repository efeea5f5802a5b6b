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
#include <vector>

#include "platform/OutsideFile.h"

namespace {

// mountinfo of a machine with many mounts runs to some hundred kilobytes; the other files are a few lines.
constexpr size_t kMaxFileBytes = size_t{4} << 20;

// cgroup v1 writes "no limit" as the largest page-aligned counter value; anything this large is none.
constexpr uint64_t kNoLimitFrom = uint64_t{1} << 62;

// What a file that is too long holds up to the cap is still read (a number file is never that long).
std::optional<std::string> ReadText(const std::string& path) {
  OutsideFileContents contents = ReadOutsideFile(path.c_str(), kMaxFileBytes);
  if (!contents.whole() && contents.outcome != OutsideFileContents::Outcome::kOverCap) return std::nullopt;
  return std::move(contents.bytes);
}

// A file holding one unsigned number (with or without a line end); nullopt for anything else ("max").
std::optional<uint64_t> ReadNumber(const std::string& path) {
  const std::optional<std::string> text = ReadText(path);
  if (!text || text->empty()) return std::nullopt;
  errno = 0;
  char* end = nullptr;
  const unsigned long long value = std::strtoull(text->c_str(), &end, 10);
  if (errno != 0 || end == text->c_str() || (*end != '\0' && *end != '\n')) return std::nullopt;
  return static_cast<uint64_t>(value);
}

// The value of "key value" in a memory.stat or of "Key: value kB" in meminfo (in the file's unit).
std::optional<uint64_t> FindField(const std::string& text, const std::string& key) {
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

std::vector<std::string> Split(const std::string& text, char separator) {
  std::vector<std::string> parts;
  size_t start = 0;
  for (;;) {
    const size_t at = text.find(separator, start);
    parts.push_back(text.substr(start, at == std::string::npos ? std::string::npos : at - start));
    if (at == std::string::npos) return parts;
    start = at + 1;
  }
}

// mountinfo writes a space, a tab, a line end and a backslash in a path as \ooo.
std::string Unescape(const std::string& field) {
  std::string out;
  for (size_t i = 0; i < field.size(); ++i) {
    const bool octal = field[i] == '\\' && i + 3 < field.size() &&
                       field.find_first_not_of("01234567", i + 1) >= i + 4;
    if (octal) {
      out.push_back(static_cast<char>(std::strtol(field.substr(i + 1, 3).c_str(), nullptr, 8)));
      i += 3;
    } else {
      out.push_back(field[i]);
    }
  }
  return out;
}

struct CgroupMount {
  std::string root;        // the folder of the hierarchy that is mounted
  std::string mountPoint;  // where
};

// The cgroup2 mount (v2) or the cgroup mount that carries the memory controller (v1).
std::optional<CgroupMount> FindMount(const std::string& mountinfo, bool v2) {
  std::istringstream lines(mountinfo);
  std::string line;
  while (std::getline(lines, line)) {
    const size_t dash = line.find(" - ");
    if (dash == std::string::npos) continue;
    const std::vector<std::string> before = Split(line.substr(0, dash), ' ');
    const std::vector<std::string> after = Split(line.substr(dash + 3), ' ');
    if (before.size() < 5 || after.size() < 3) continue;
    if (v2) {
      if (after[0] != "cgroup2") continue;
    } else {
      if (after[0] != "cgroup") continue;
      const std::vector<std::string> options = Split(after[2], ',');
      if (std::find(options.begin(), options.end(), "memory") == options.end()) continue;
    }
    return CgroupMount{Unescape(before[3]), Unescape(before[4])};
  }
  return std::nullopt;
}

// The process's group in the hierarchy: the path of the "0::" line (v2) or of the line whose controllers
// include memory (v1).
std::optional<std::string> FindGroupPath(const std::string& cgroups, bool v2) {
  std::istringstream lines(cgroups);
  std::string line;
  while (std::getline(lines, line)) {
    const size_t first = line.find(':');
    const size_t second = first == std::string::npos ? first : line.find(':', first + 1);
    if (second == std::string::npos) continue;
    const std::string id = line.substr(0, first);
    const std::string controllers = line.substr(first + 1, second - first - 1);
    const std::string path = line.substr(second + 1);
    if (v2) {
      if (id == "0" && controllers.empty()) return path;
    } else {
      const std::vector<std::string> names = Split(controllers, ',');
      if (std::find(names.begin(), names.end(), "memory") != names.end()) return path;
    }
  }
  return std::nullopt;
}

struct Room {
  uint64_t room = 0;
  uint64_t limit = 0;
};

// The tightest room over the process's group and the groups above it, nullopt when none sets a limit.
std::optional<Room> CgroupRoom(const std::string& root, const std::string& cgroups, const std::string& mountinfo,
                               bool v2) {
  const std::optional<std::string> path = FindGroupPath(cgroups, v2);
  const std::optional<CgroupMount> mount = FindMount(mountinfo, v2);
  if (!path || !mount || path->empty() || (*path)[0] != '/') return std::nullopt;
  // The part of the group's path below the mounted folder (a container sees its own group as the root).
  std::string relative = *path;
  const std::string mountRoot = mount->root == "/" ? std::string() : mount->root;
  if (!mountRoot.empty()) {
    if (relative == mountRoot) relative.clear();
    else if (relative.compare(0, mountRoot.size() + 1, mountRoot + "/") == 0) relative = relative.substr(mountRoot.size());
    else relative.clear();  // not below it: the mounted folder is the nearest the process can see
  }
  if (relative == "/") relative.clear();
  if (relative.find("/../") != std::string::npos || (relative.size() >= 3 && relative.ends_with("/.."))) {
    return std::nullopt;
  }

  const char* limitName = v2 ? "memory.max" : "memory.limit_in_bytes";
  const char* usageName = v2 ? "memory.current" : "memory.usage_in_bytes";
  std::optional<Room> tightest;
  for (;;) {
    const std::string folder = root + mount->mountPoint + relative;
    const std::optional<uint64_t> limit = ReadNumber(folder + "/" + limitName);
    if (limit && *limit < kNoLimitFrom) {
      const std::optional<uint64_t> usage = ReadNumber(folder + "/" + usageName);
      if (usage) {
        uint64_t inactive = 0;
        if (const std::optional<std::string> stat = ReadText(folder + "/memory.stat")) {
          std::optional<uint64_t> value = v2 ? std::nullopt : FindField(*stat, "total_inactive_file");
          if (!value) value = FindField(*stat, "inactive_file");
          inactive = value.value_or(0);
        }
        const uint64_t used = *usage > inactive ? *usage - inactive : 0;
        const Room level{*limit > used ? *limit - used : 0, *limit};
        if (!tightest || level.room < tightest->room) tightest = level;
      }
    }
    if (relative.empty()) break;
    relative.erase(relative.rfind('/'));
  }
  return tightest;
}

}  // namespace

MemoryAvailability ReadMemoryAvailabilityUnder(const std::string& root) {
  MemoryAvailability result;
  const std::string cgroups = ReadText(root + "/proc/self/cgroup").value_or(std::string());
  const std::string mountinfo = ReadText(root + "/proc/self/mountinfo").value_or(std::string());
  std::optional<Room> room = CgroupRoom(root, cgroups, mountinfo, true);
  if (const std::optional<Room> v1 = CgroupRoom(root, cgroups, mountinfo, false)) {
    if (!room || v1->room < room->room) room = v1;
  }
  if (room) {
    result.known = true;
    result.availableBytes = room->room;
    result.limitBytes = room->limit;
    result.totalBytes = room->limit;
  }
  if (const std::optional<std::string> meminfo = ReadText(root + "/proc/meminfo")) {
    if (const std::optional<uint64_t> kilobytes = FindField(*meminfo, "MemAvailable")) {
      const uint64_t bytes = *kilobytes * 1024;
      result.availableBytes = result.known ? std::min(result.availableBytes, bytes) : bytes;
      result.known = true;
    }
    if (result.totalBytes == 0) {
      if (const std::optional<uint64_t> kilobytes = FindField(*meminfo, "MemTotal")) result.totalBytes = *kilobytes * 1024;
    }
  }
  // statm: the sizes in pages, the resident one second.
  if (const std::optional<std::string> statm = ReadText(root + "/proc/self/statm")) {
    unsigned long long size = 0, resident = 0;
    const auto page = static_cast<uint64_t>(sysconf(_SC_PAGESIZE));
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
  const uint64_t room = limitBytes > memory.processMappedBytes ? limitBytes - memory.processMappedBytes : 0;
  if (!memory.known || room < memory.availableBytes) memory.availableBytes = room;
  memory.known = true;
  if (memory.limitBytes == 0 || limitBytes < memory.limitBytes) memory.limitBytes = limitBytes;
  if (memory.totalBytes == 0 || limitBytes < memory.totalBytes) memory.totalBytes = limitBytes;
  return memory;
}

MemoryAvailability ReadMemoryAvailability() {
  const MemoryAvailability memory = ReadMemoryAvailabilityUnder(std::string());
  struct rlimit limit {};
  if (::getrlimit(RLIMIT_AS, &limit) != 0) return memory;
  return WithAddressSpaceLimit(memory, static_cast<uint64_t>(limit.rlim_cur));
}
