// The process's control groups: their folders from /proc/self/cgroup and the mounts of /proc/self/mountinfo.
#include "platform/Cgroups.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <sstream>
#include <utility>

#include "platform/OutsideFile.h"

namespace {

// mountinfo of a machine with many mounts runs to some hundred kilobytes; the other files are a few lines.
constexpr size_t kMaxFileBytes = size_t{4} << 20;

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

// The cgroup2 mount (v2) or the cgroup mount that carries the controller (v1).
std::optional<CgroupMount> FindMount(const std::string& mountinfo, bool v2, const std::string& controller) {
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
      if (std::find(options.begin(), options.end(), controller) == options.end()) continue;
    }
    return CgroupMount{Unescape(before[3]), Unescape(before[4])};
  }
  return std::nullopt;
}

// The process's group in the hierarchy: the path of the "0::" line (v2) or of the line whose controllers
// include the controller (v1).
std::optional<std::string> FindGroupPath(const std::string& cgroups, bool v2, const std::string& controller) {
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
      if (std::find(names.begin(), names.end(), controller) != names.end()) return path;
    }
  }
  return std::nullopt;
}

}  // namespace

// What a file that is too long holds up to the cap is still read (a number file is never that long).
std::optional<std::string> ReadSystemFile(const std::string& path) {
  OutsideFileContents contents = ReadOutsideFile(path.c_str(), kMaxFileBytes);
  if (!contents.whole() && contents.outcome != OutsideFileContents::Outcome::kOverCap) return std::nullopt;
  return std::move(contents.bytes);
}

std::optional<uint64_t> ReadSystemNumber(const std::string& path) {
  const std::optional<std::string> text = ReadSystemFile(path);
  if (!text || text->empty()) return std::nullopt;
  errno = 0;
  char* end = nullptr;
  const unsigned long long value = std::strtoull(text->c_str(), &end, 10);
  if (errno != 0 || end == text->c_str() || (*end != '\0' && *end != '\n')) return std::nullopt;
  return static_cast<uint64_t>(value);
}

std::vector<std::string> CgroupFolders(const std::string& root, const std::string& cgroups,
                                       const std::string& mountinfo, bool v2, const std::string& controller) {
  const std::optional<std::string> path = FindGroupPath(cgroups, v2, controller);
  const std::optional<CgroupMount> mount = FindMount(mountinfo, v2, controller);
  if (!path || !mount || path->empty() || (*path)[0] != '/') return {};
  // The part of the group's path below the mounted folder (a container sees its own group as the root).
  std::string relative = *path;
  const std::string mountRoot = mount->root == "/" ? std::string() : mount->root;
  if (!mountRoot.empty()) {
    if (relative == mountRoot) relative.clear();
    else if (relative.compare(0, mountRoot.size() + 1, mountRoot + "/") == 0) relative = relative.substr(mountRoot.size());
    else relative.clear();  // not below it: the mounted folder is the nearest the process can see
  }
  if (relative == "/") relative.clear();
  if (relative.find("/../") != std::string::npos || (relative.size() >= 3 && relative.ends_with("/.."))) return {};
  std::vector<std::string> folders;
  for (;;) {
    folders.push_back(root + mount->mountPoint + relative);
    if (relative.empty()) return folders;
    relative.erase(relative.rfind('/'));
  }
}
