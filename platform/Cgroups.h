// Where the process's control groups are, for the readings that a group's limits bound (memory, the number of
// processes and threads): cgroup v2's one hierarchy, or the v1 hierarchy that carries a controller.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

// The folders of the process's group and of every group above it, up to the root of the hierarchy that the
// process can see (a container sees its own group as the root), the process's own first, each with `root` in
// front ("" is the real file system). `cgroups` and `mountinfo` are the texts of /proc/self/cgroup and
// /proc/self/mountinfo. With v2 the unified hierarchy, else the v1 hierarchy whose controllers include
// `controller`. Empty when that hierarchy is not mounted, the process has no group in it, or the group's path
// climbs out of the mount.
std::vector<std::string> CgroupFolders(const std::string& root, const std::string& cgroups,
                                       const std::string& mountinfo, bool v2, const std::string& controller);

// The text of a small file of /proc or /sys (read up to a few megabytes), nullopt when it cannot be opened.
std::optional<std::string> ReadSystemFile(const std::string& path);
// A file holding one unsigned number (with or without a line end); nullopt for anything else ("max").
std::optional<uint64_t> ReadSystemNumber(const std::string& path);
