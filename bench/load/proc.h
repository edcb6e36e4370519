// Process facts the load tool needs: resident memory of another process and
// the descriptor limit of this one.
#pragma once

#include <sys/resource.h>

#include <cstdint>
#include <fstream>
#include <optional>
#include <string>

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
