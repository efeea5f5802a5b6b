// The process's memory room read from fake /proc and /sys trees: cgroup v2 and v1, limits set above the
// process's own group, containers that see their group as the root, file pages left out of the usage, and
// MemAvailable where nothing limits; and what is left when a figure is missing or odd (no cgroup file system,
// a limit that is no number, no MemAvailable).
#include "platform/MemoryAvailability.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>

#include "support/ScratchFolder.h"

namespace {

namespace fs = std::filesystem;

// Most sizes below are whole MiB, so the expected room can be checked by hand.
constexpr uint64_t kMiB = uint64_t{1} << 20;

// A single cgroup2 mount whose root is the hierarchy root, so a group path maps straight under
// /sys/fs/cgroup.
const char* const kMountinfoV2 =
    "24 1 0:22 / /sys/fs/cgroup rw,nosuid - cgroup2 cgroup2 rw,nsdelegate\n";
// A hybrid machine: the memory controller on its own v1 mount, an empty cgroup2 beside it; a mount point
// with a space in its name.
const char* const kMountinfoV1 =
    "31 22 0:28 / /sys/fs/cgroup rw,relatime - tmpfs tmpfs rw,mode=755\n"
    "32 31 0:29 / /sys/fs/cgroup/cpu rw,relatime - cgroup cgroup rw,cpu\n"
    "35 31 0:32 / /sys/fs/cgroup/mem\\040ory rw,relatime shared:5 - cgroup cgroup rw,memory\n"
    "41 31 0:38 / /sys/fs/cgroup/unified rw,relatime - cgroup2 cgroup2 rw\n";
// Sizes here are in kB, so the expected byte figures below multiply by 1024.
const std::string kMeminfo = "MemTotal:       24682156 kB\nMemFree:        21438024 kB\nMemAvailable:   20971520 kB\n";
constexpr uint64_t kMemAvailable = uint64_t{20971520} * 1024;  // 20 GiB
constexpr uint64_t kMemTotal = uint64_t{24682156} * 1024;
// The cases expect this v1 figure to read as no limit at all, giving limitBytes 0.
constexpr const char* kV1NoLimit = "9223372036854771712\n";

// One fake tree and the figures expected from it; available and limit are in bytes, and a limit of
// 0 means none was found.
struct Case {
  const char* name;
  std::map<std::string, std::string> files;  // path under the root -> content
  bool known;
  uint64_t available;
  uint64_t limit;
  uint64_t total = UINT64_MAX;  // UINT64_MAX: the limit where there is one, else MemTotal when known
  // The second field of statm; left at 0 where no statm is written, so the expected resident bytes
  // are then 0.
  uint64_t residentPages = 0;   // from statm
};

// Cgroup size files hold a decimal byte count ending in a newline.
std::string Bytes(uint64_t n) { return std::to_string(n) + "\n"; }

// The expected room is the least of MemAvailable and, for each limited group from the process's
// own up through its ancestors, limit minus usage. For example, "v2 limit on the group above":
// app.scope says "max", and user.slice gives 12288 - 4096 = 8192 MiB, below 20 GiB, so room is
// 8192 MiB with limit 12288 MiB. Usage above the limit gives 0 rather than wrapping. In the v1
// case, 3072 MiB limit, 1024 MiB usage and total_inactive_file 100 MiB leave 3072 - 924 = 2148
// MiB.
TEST(MemoryAvailability, ReadsTheTightestCgroupRoomElseMemAvailable) {
  const std::string v2 = "/sys/fs/cgroup";
  const std::string v1 = "/sys/fs/cgroup/mem ory";
  // First case: inactive_file's 200 MiB comes off memory.current, so 1024 - 200 = 824 MiB are used
  // and 3072 - 824 = 2248 MiB are left; statm's second field, 2560 pages, is the resident figure.
  // In the container case the mount's root is /docker/abc itself, so the group's files sit at the
  // mount point: 3072 - 72 = 3000 MiB. The \040 in the v1 mount point reads as a space, hence the
  // "mem ory" folder.
  const Case cases[] = {
      {"v2 limit, file pages left out of the usage",
       {{"/proc/self/cgroup", "0::/batch.slice/run.scope\n"},
        {"/proc/self/mountinfo", kMountinfoV2},
        {"/proc/meminfo", kMeminfo},
        {v2 + "/batch.slice/run.scope/memory.max", Bytes(3072 * kMiB)},
        {v2 + "/batch.slice/run.scope/memory.current", Bytes(1024 * kMiB)},
        {v2 + "/batch.slice/run.scope/memory.stat", "anon 100\nfile 300\ninactive_file " + std::to_string(200 * kMiB) + "\n"},
        {v2 + "/batch.slice/memory.max", "max\n"},
        {v2 + "/batch.slice/memory.current", Bytes(1024 * kMiB)},
        {"/proc/self/statm", "262144 2560 1024 300 0 3000 0\n"}},
       true, 2248 * kMiB, 3072 * kMiB, UINT64_MAX, 2560},
      {"v2 limit on the group above",
       {{"/proc/self/cgroup", "0::/user.slice/app.scope\n"},
        {"/proc/self/mountinfo", kMountinfoV2},
        {"/proc/meminfo", kMeminfo},
        {v2 + "/user.slice/app.scope/memory.max", "max\n"},
        {v2 + "/user.slice/app.scope/memory.current", Bytes(500 * kMiB)},
        {v2 + "/user.slice/memory.max", Bytes(12288 * kMiB)},
        {v2 + "/user.slice/memory.current", Bytes(4096 * kMiB)}},
       true, 8192 * kMiB, 12288 * kMiB},
      {"v2 without limits: MemAvailable",
       {{"/proc/self/cgroup", "0::/user.slice\n"},
        {"/proc/self/mountinfo", kMountinfoV2},
        {"/proc/meminfo", kMeminfo},
        {v2 + "/user.slice/memory.max", "max\n"},
        {v2 + "/user.slice/memory.current", Bytes(4096 * kMiB)}},
       true, kMemAvailable, 0},
      {"v2 limit above MemAvailable: MemAvailable",
       {{"/proc/self/cgroup", "0::/big\n"},
        {"/proc/self/mountinfo", kMountinfoV2},
        {"/proc/meminfo", kMeminfo},
        {v2 + "/big/memory.max", Bytes(uint64_t{64} << 30)},
        {v2 + "/big/memory.current", Bytes(kMiB)}},
       true, kMemAvailable, uint64_t{64} << 30},
      {"v2 usage above the limit: no room",
       {{"/proc/self/cgroup", "0::/full\n"},
        {"/proc/self/mountinfo", kMountinfoV2},
        {"/proc/meminfo", kMeminfo},
        {v2 + "/full/memory.max", Bytes(1024 * kMiB)},
        {v2 + "/full/memory.current", Bytes(1100 * kMiB)}},
       true, 0, 1024 * kMiB},
      {"container that sees its group as the root of the mount",
       {{"/proc/self/cgroup", "0::/docker/abc\n"},
        {"/proc/self/mountinfo", "24 1 0:22 /docker/abc /sys/fs/cgroup ro - cgroup2 cgroup2 rw\n"},
        {"/proc/meminfo", kMeminfo},
        {v2 + "/memory.max", Bytes(3072 * kMiB)},
        {v2 + "/memory.current", Bytes(72 * kMiB)}},
       true, 3000 * kMiB, 3072 * kMiB},
      {"v1 memory controller beside an empty cgroup2",
       {{"/proc/self/cgroup", "9:name=systemd:/\n4:memory:/process_api/job7\n1:cpu:/\n0::/\n"},
        {"/proc/self/mountinfo", kMountinfoV1},
        {"/proc/meminfo", kMeminfo},
        {v1 + "/process_api/job7/memory.limit_in_bytes", Bytes(3072 * kMiB)},
        {v1 + "/process_api/job7/memory.usage_in_bytes", Bytes(1024 * kMiB)},
        {v1 + "/process_api/job7/memory.stat",
         "cache 10\ninactive_file 1\ntotal_inactive_file " + std::to_string(100 * kMiB) + "\n"},
        {v1 + "/process_api/memory.limit_in_bytes", kV1NoLimit},
        {v1 + "/process_api/memory.usage_in_bytes", Bytes(2048 * kMiB)},
        {v1 + "/memory.limit_in_bytes", kV1NoLimit},
        {v1 + "/memory.usage_in_bytes", Bytes(9000 * kMiB)}},
       true, 2148 * kMiB, 3072 * kMiB},
      {"v1 without a limit: MemAvailable",
       {{"/proc/self/cgroup", "4:memory:/process_api/job7\n0::/\n"},
        {"/proc/self/mountinfo", kMountinfoV1},
        {"/proc/meminfo", kMeminfo},
        {v1 + "/process_api/job7/memory.limit_in_bytes", kV1NoLimit},
        {v1 + "/process_api/job7/memory.usage_in_bytes", Bytes(1024 * kMiB)}},
       true, kMemAvailable, 0},
      {"v2 limit that is no number: no limit",
       {{"/proc/self/cgroup", "0::/odd\n"},
        {"/proc/self/mountinfo", kMountinfoV2},
        {"/proc/meminfo", kMeminfo},
        {v2 + "/odd/memory.max", "lots\n"},
        {v2 + "/odd/memory.current", Bytes(kMiB)}},
       true, kMemAvailable, 0},
      {"group path that climbs out of the mount: MemAvailable",
       {{"/proc/self/cgroup", "0::/a/../../etc\n"},
        {"/proc/self/mountinfo", kMountinfoV2},
        {"/proc/meminfo", kMeminfo}},
       true, kMemAvailable, 0},
      {"no cgroup file system mounted: MemAvailable",
       {{"/proc/self/cgroup", "0::/user.slice\n"},
        {"/proc/self/mountinfo", "22 1 8:1 / / rw - ext4 /dev/sda1 rw\n"},
        {"/proc/meminfo", kMeminfo},
        {v2 + "/user.slice/memory.max", Bytes(1024 * kMiB)},
        {v2 + "/user.slice/memory.current", Bytes(kMiB)}},
       true, kMemAvailable, 0},
      {"cgroup mount named but its files missing: MemAvailable",
       {{"/proc/self/cgroup", "0::/user.slice\n"},
        {"/proc/self/mountinfo", kMountinfoV2},
        {"/proc/meminfo", kMeminfo}},
       true, kMemAvailable, 0},
      {"no MemAvailable (an old kernel): the cgroup's room alone",
       {{"/proc/self/cgroup", "0::/job\n"},
        {"/proc/self/mountinfo", kMountinfoV2},
        {"/proc/meminfo", "MemTotal:       24682156 kB\nMemFree:        21438024 kB\n"},
        {v2 + "/job/memory.max", Bytes(3072 * kMiB)},
        {v2 + "/job/memory.current", Bytes(72 * kMiB)}},
       true, 3000 * kMiB, 3072 * kMiB},
      {"no MemAvailable and no limit: unknown, as before admission",
       {{"/proc/self/cgroup", "0::/job\n"},
        {"/proc/self/mountinfo", kMountinfoV2},
        {"/proc/meminfo", "MemTotal:       24682156 kB\nMemFree:        21438024 kB\n"},
        {v2 + "/job/memory.max", "max\n"},
        {v2 + "/job/memory.current", Bytes(72 * kMiB)}},
       false, 0, 0, kMemTotal},
      {"nothing readable", {}, false, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets a fresh tree, so no file from one case is seen by the next.
    ScratchFolder root;
    ASSERT_FALSE(root.path().empty());
    for (const auto& [path, content] : c.files) {
      // The root joined with an absolute path, so "/proc/meminfo" lands at that path beneath the
      // root.
      const fs::path file = root.path() + path;
      fs::create_directories(file.parent_path());
      std::ofstream(file) << content;
    }
    // Reads everything relative to the fake root instead of the real /proc and /sys.
    const MemoryAvailability m = ReadMemoryAvailabilityUnder(root.path());
    EXPECT_EQ(m.known, c.known);
    EXPECT_EQ(m.availableBytes, c.available);
    EXPECT_EQ(m.limitBytes, c.limit);
    // Default expected total: the limit when one is found, else MemTotal when the figure is known,
    // else 0. For example, the first case gives 3072 MiB, "v2 without limits" gives 24682156 kB
    // and "nothing readable" gives 0.
    const uint64_t total = c.limit != 0 ? c.limit : (c.known ? kMemTotal : 0);
    EXPECT_EQ(m.totalBytes, c.total != UINT64_MAX ? c.total : total);
    // Resident bytes are pages times the system page size.
    EXPECT_EQ(m.processResidentBytes, c.residentPages * static_cast<uint64_t>(sysconf(_SC_PAGESIZE)));
  }
}

// Reads the real machine, so the assertion fails on a host where none of the sources can be read.
TEST(MemoryAvailability, ThisProcessHasAFigure) {
  const MemoryAvailability m = ReadMemoryAvailability();
  ASSERT_TRUE(m.known);
  EXPECT_GT(m.availableBytes, 0u);
  EXPECT_GT(m.totalBytes, 0u);
  EXPECT_GT(m.processResidentBytes, 0u);
}

// An address-space limit bounds the room where it is the tightest, and is nothing where none is set or the
// process's address space cannot be told.
TEST(MemoryAvailability, AnAddressSpaceLimitIsRoomToo) {
  constexpr uint64_t kMiB = 1 << 20;
  // RLIM_INFINITY stands for no address-space limit.
  constexpr uint64_t kNone = static_cast<uint64_t>(RLIM_INFINITY);
  struct Case {
    const char* what;
    bool known;
    uint64_t available, limit, total, mapped;  // before, in MiB
    uint64_t addressSpaceLimit;                // in MiB, or kNone
    bool knownAfter;
    uint64_t availableAfter, limitAfter, totalAfter;
  };
  // 3000 - 300 mapped = 2700, below 8000, so it becomes the room with limit and total 3000.
  // Against a cgroup room of 1000, 2700 is looser and nothing changes. 3500 mapped over a 3000
  // limit gives 0. Unknown input becomes known with 1000 - 300 = 700. Mapped 0 means the address
  // space was not told, and everything is left as it was.
  const Case cases[] = {
      {"no limit set", true, 8000, 0, 16000, 300, kNone, true, 8000, 0, 16000},
      {"tighter than the memory", true, 8000, 0, 16000, 300, 3000, true, 2700, 3000, 3000},
      {"looser than a cgroup", true, 1000, 1500, 1500, 300, 3000, true, 1000, 1500, 1500},
      {"all used up", true, 8000, 0, 16000, 3500, 3000, true, 0, 3000, 3000},
      {"nothing else known", false, 0, 0, 0, 300, 1000, true, 700, 1000, 1000},
      {"address space not told", true, 8000, 0, 16000, 0, 1000, true, 8000, 0, 16000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    MemoryAvailability m;
    m.known = c.known;
    m.availableBytes = c.available * kMiB;
    m.limitBytes = c.limit * kMiB;
    m.totalBytes = c.total * kMiB;
    m.processMappedBytes = c.mapped * kMiB;
    const MemoryAvailability after =
        WithAddressSpaceLimit(m, c.addressSpaceLimit == kNone ? kNone : c.addressSpaceLimit * kMiB);
    EXPECT_EQ(after.known, c.knownAfter);
    EXPECT_EQ(after.availableBytes, c.availableAfter * kMiB);
    EXPECT_EQ(after.limitBytes, c.limitAfter * kMiB);
    EXPECT_EQ(after.totalBytes, c.totalAfter * kMiB);
  }
}

}  // namespace
