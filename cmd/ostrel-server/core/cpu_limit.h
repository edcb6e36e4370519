// How many worker threads the server runs: as many as CPUs the process may
// actually use. The host's CPU count is not that: a container started with
// --cpus=1 or --cpuset-cpus=0, or a server run under taskset -c 0, may use
// one CPU of many, and a worker (with its listener per port) for each of the
// others only makes them take turns on that one.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

// A CPU bandwidth limit: `quota` microseconds of CPU time every `period`
// microseconds, so quota / period CPUs (cgroup v2 cpu.max, v1
// cpu.cfs_quota_us and cpu.cfs_period_us). Both above 0.
struct CpuQuota {
  std::int64_t quota = 0;
  std::int64_t period = 0;
};

// Where the process's cgroup is found: its membership list and the cgroup
// file system's mount point. Tests point both into a folder of their own.
struct CgroupPaths {
  std::filesystem::path procSelfCgroup = "/proc/self/cgroup";
  std::filesystem::path cgroupRoot = "/sys/fs/cgroup";
};

// The tightest CPU quota on the process's cgroup or any of its ancestors:
// cgroup v2 first (cpu.max under the "0::" entry's path), else cgroup v1's
// cpu controller (cpu.cfs_quota_us and cpu.cfs_period_us under the entry
// that lists "cpu", in the folder named by its controller list). None when
// no quota is set ("max", -1) or nothing can be read: a missing or odd file
// leaves the count to the affinity mask. A cgroup path that is not found
// under the mount point (the process sees another cgroup namespace's path)
// is looked up from the mount point's own limits.
std::optional<CpuQuota> cgroupCpuQuota(const CgroupPaths& paths = {});

// The number of CPUs in the process's affinity mask (sched_getaffinity),
// at least 1; the online CPUs when the mask cannot be read.
std::size_t affinityCpuCount();

// The worker count and why it is that.
struct WorkerSizing {
  std::size_t workers = 1;
  // "-core 2", "cgroup CPU quota 3.5", "affinity mask of 4 CPUs".
  std::string reason;
};

// The smallest of -core (when above 0), the CPUs of the affinity mask and the
// CPU quota rounded up (at least 1). On a tie the reason names the first of
// these three that sets the count.
WorkerSizing sizeWorkers(std::int64_t core, std::size_t affinityCpus, std::optional<CpuQuota> quota);

// The same for this process: its affinity mask and its cgroup's quota.
WorkerSizing sizeWorkers(std::int64_t core);

// "4 workers (cgroup CPU quota 3.5)", "1 worker (-core 1)": the start-up
// line's part.
std::string workersText(const WorkerSizing& sizing);
