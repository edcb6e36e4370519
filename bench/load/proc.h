// Process facts the load tool needs: resident memory and CPU time of another
// process, and the descriptor limit of this one.
#pragma once

#include <sys/resource.h>
#include <unistd.h>

#include <cstdint>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace bench {

// VmRSS of /proc/<pid>/status in KiB; empty when the process is gone.
inline std::optional<std::int64_t> residentKiB(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stoll(line.substr(6));
  }
  return std::nullopt;
}

// User plus system CPU time of a process in seconds; empty when it is gone.
inline std::optional<double> cpuSeconds(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat;
  if (!std::getline(in, stat)) return std::nullopt;
  // Fields after the command name, which is in parentheses and may hold spaces.
  auto close = stat.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::istringstream rest(stat.substr(close + 2));
  std::string field;
  long long utime = 0, stime = 0;
  for (int i = 3; i <= 15 && rest >> field; ++i) {
    if (i == 14) utime = std::stoll(field);
    if (i == 15) stime = std::stoll(field);
  }
  return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// "12,34" -> {12, 34}; empty text, no process.
inline std::vector<int> pidList(const std::string& text) {
  std::vector<int> pids;
  std::istringstream in(text);
  std::string item;
  while (std::getline(in, item, ','))
    if (!item.empty()) pids.push_back(std::stoi(item));
  return pids;
}

// The sums over a relay's processes; empty when there are none or one is gone.
inline std::optional<std::int64_t> residentKiB(const std::vector<int>& pids) {
  std::int64_t sum = 0;
  for (int pid : pids) {
    auto kib = residentKiB(pid);
    if (!kib) return std::nullopt;
    sum += *kib;
  }
  if (pids.empty()) return std::nullopt;
  return sum;
}

inline std::optional<double> cpuSeconds(const std::vector<int>& pids) {
  double sum = 0;
  for (int pid : pids) {
    auto s = cpuSeconds(pid);
    if (!s) return std::nullopt;
    sum += *s;
  }
  if (pids.empty()) return std::nullopt;
  return sum;
}

// Raises the soft descriptor limit to at least `need` (up to the hard limit,
// and the hard limit too when the process may). Returns the soft limit in force.
inline std::uint64_t raiseFileLimit(std::uint64_t need) {
  rlimit lim{};
  if (getrlimit(RLIMIT_NOFILE, &lim) != 0) return 0;
  if (lim.rlim_max != RLIM_INFINITY && lim.rlim_max < need) {
    rlimit wider{need, need};
    if (setrlimit(RLIMIT_NOFILE, &wider) == 0) lim = wider;
  }
  if (lim.rlim_cur < lim.rlim_max) {
    lim.rlim_cur = lim.rlim_max;
    setrlimit(RLIMIT_NOFILE, &lim);
  }
  getrlimit(RLIMIT_NOFILE, &lim);
  return lim.rlim_cur;
}

}  // namespace bench
