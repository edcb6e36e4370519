#include "ostrel-server/core/cpu_limit.h"

#include <sched.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include <fmt/format.h>

namespace {

namespace fs = std::filesystem;

// The file's first line, without its line end; none when it cannot be read.
std::optional<std::string> firstLine(const fs::path& file) {
  std::ifstream in(file);
  std::string line;
  if (!in || !std::getline(in, line)) return std::nullopt;
  return line;
}

std::optional<std::int64_t> parseInt(std::string_view text) {
  std::int64_t v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return v;
}

// cgroup v2 cpu.max: "QUOTA PERIOD", or "max PERIOD" for none.
std::optional<CpuQuota> readCpuMax(const fs::path& dir) {
  std::optional<std::string> line = firstLine(dir / "cpu.max");
  if (!line) return std::nullopt;
  std::istringstream words(*line);
  std::string quota, period;
  if (!(words >> quota >> period)) return std::nullopt;
  std::optional<std::int64_t> q = parseInt(quota), p = parseInt(period);
  if (!q || !p || *q <= 0 || *p <= 0) return std::nullopt;
  return CpuQuota{*q, *p};
}

// cgroup v1: cpu.cfs_quota_us (-1 for none) and cpu.cfs_period_us.
std::optional<CpuQuota> readCfsQuota(const fs::path& dir) {
  std::optional<std::string> quota = firstLine(dir / "cpu.cfs_quota_us");
  std::optional<std::string> period = firstLine(dir / "cpu.cfs_period_us");
  if (!quota || !period) return std::nullopt;
  std::optional<std::int64_t> q = parseInt(*quota), p = parseInt(*period);
  if (!q || !p || *q <= 0 || *p <= 0) return std::nullopt;
  return CpuQuota{*q, *p};
}

double cpus(const CpuQuota& q) {
  return static_cast<double>(q.quota) / static_cast<double>(q.period);
}

bool lessThan(const CpuQuota& a, const CpuQuota& b) {
  return cpus(a) < cpus(b);
}

// The tightest quota from the cgroup `path` (as /proc/self/cgroup gives it)
// up to the mount point `mount`, read by `read`. Folders that do not exist
// are passed over, so a path from another cgroup namespace ends at the mount
// point's own files; a path that climbs out of the mount is not followed.
template <typename Read>
std::optional<CpuQuota> tightestUpFrom(const fs::path& mount, std::string_view path, Read read) {
  fs::path rel = fs::path(std::string(path)).relative_path().lexically_normal();
  if (!rel.empty() && *rel.begin() == "..") rel.clear();
  std::optional<CpuQuota> tightest;
  for (;;) {
    if (std::optional<CpuQuota> q = read(rel.empty() ? mount : mount / rel);
        q && (!tightest || lessThan(*q, *tightest)))
      tightest = q;
    if (rel.empty() || rel == ".") break;
    rel = rel.parent_path();
  }
  return tightest;
}

// The cgroup entries of /proc/self/cgroup: "ID:CONTROLLERS:PATH".
struct CgroupEntry {
  std::string controllers;
  std::string path;
};

std::vector<CgroupEntry> readMembership(const fs::path& file) {
  std::vector<CgroupEntry> entries;
  std::ifstream in(file);
  std::string line;
  while (std::getline(in, line)) {
    const std::size_t first = line.find(':');
    if (first == std::string::npos) continue;
    const std::size_t second = line.find(':', first + 1);
    if (second == std::string::npos) continue;
    entries.push_back({line.substr(first + 1, second - first - 1), line.substr(second + 1)});
  }
  return entries;
}

bool listsCpu(std::string_view controllers) {
  while (!controllers.empty()) {
    const std::size_t comma = controllers.find(',');
    if (controllers.substr(0, comma) == "cpu") return true;
    if (comma == std::string_view::npos) break;
    controllers.remove_prefix(comma + 1);
  }
  return false;
}

// "3.5", "1", "0.25": quota / period CPUs, at most three decimals.
std::string quotaText(const CpuQuota& q) {
  std::string text = fmt::format("{:.3f}", cpus(q));
  while (text.back() == '0') text.pop_back();
  if (text.back() == '.') text.pop_back();
  return text;
}

}  // namespace

std::optional<CpuQuota> cgroupCpuQuota(const CgroupPaths& paths) {
  const std::vector<CgroupEntry> entries = readMembership(paths.procSelfCgroup);
  // cgroup v2: the one entry with no controllers list.
  for (const CgroupEntry& e : entries)
    if (e.controllers.empty())
      if (std::optional<CpuQuota> q = tightestUpFrom(paths.cgroupRoot, e.path, readCpuMax)) return q;
  // cgroup v1: the cpu controller's hierarchy, mounted in a folder named by
  // its controller list ("cpu,cpuacct"), often also reachable as "cpu".
  for (const CgroupEntry& e : entries) {
    if (!listsCpu(e.controllers)) continue;
    for (const fs::path& mount : {paths.cgroupRoot / e.controllers, paths.cgroupRoot / "cpu"}) {
      std::error_code ec;
      if (!fs::is_directory(mount, ec)) continue;
      return tightestUpFrom(mount, e.path, readCfsQuota);
    }
  }
  return std::nullopt;
}

std::size_t affinityCpuCount() {
  // Room for as many CPUs as the kernel may have; the mask grows until it fits.
  for (std::size_t cpus = 1024; cpus <= (1u << 20); cpus *= 2) {
    cpu_set_t* set = CPU_ALLOC(cpus);
    if (!set) break;
    const std::size_t size = CPU_ALLOC_SIZE(cpus);
    CPU_ZERO_S(size, set);
    const int got = ::sched_getaffinity(0, size, set);
    const int count = got == 0 ? CPU_COUNT_S(size, set) : 0;
    const int err = errno;
    CPU_FREE(set);
    if (got == 0 && count > 0) return static_cast<std::size_t>(count);
    if (got != 0 && err == EINVAL) continue;  // the kernel's mask is larger
    break;
  }
  return std::max(1u, std::thread::hardware_concurrency());
}

WorkerSizing sizeWorkers(std::int64_t core, std::size_t affinityCpus, std::optional<CpuQuota> quota) {
  affinityCpus = std::max<std::size_t>(affinityCpus, 1);
  WorkerSizing s{affinityCpus,
                 fmt::format("affinity mask of {} CPU{}", affinityCpus, affinityCpus == 1 ? "" : "s")};
  if (quota && quota->quota > 0 && quota->period > 0) {
    // Rounded up: a quota of 3.5 CPUs keeps 4 workers busy part of the time.
    const auto cpus = static_cast<std::size_t>(std::max<std::int64_t>(
        1, quota->quota / quota->period + (quota->quota % quota->period != 0 ? 1 : 0)));
    if (cpus < s.workers) s = {cpus, fmt::format("cgroup CPU quota {}", quotaText(*quota))};
  }
  if (core > 0 && static_cast<std::uint64_t>(core) <= s.workers)
    s = {static_cast<std::size_t>(core), fmt::format("-core {}", core)};
  return s;
}

WorkerSizing sizeWorkers(std::int64_t core) {
  return sizeWorkers(core, affinityCpuCount(), cgroupCpuQuota());
}

std::string workersText(const WorkerSizing& sizing) {
  return fmt::format("{} worker{} ({})", sizing.workers, sizing.workers == 1 ? "" : "s", sizing.reason);
}
