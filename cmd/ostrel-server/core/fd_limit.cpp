#include "ostrel-server/core/fd_limit.h"

#include <sys/resource.h>

#include <algorithm>
#include <cstdio>

void raiseOpenFileLimit() {
  // A server with thousands of clients needs thousands of descriptors: every
  // relayed connection holds two (client and target), and the usual soft
  // limit of 1024 would cap it near 500 connections. The hard limit is what
  // the administrator allows; take all of it.
  rlimit lim{};
  if (getrlimit(RLIMIT_NOFILE, &lim) != 0 || lim.rlim_cur >= lim.rlim_max) return;
  lim.rlim_cur = lim.rlim_max;
  if (setrlimit(RLIMIT_NOFILE, &lim) == 0 || lim.rlim_max != RLIM_INFINITY) return;
  // An unlimited hard limit cannot be the soft one: the kernel's ceiling is nr_open.
  if (std::FILE* f = std::fopen("/proc/sys/fs/nr_open", "r")) {
    unsigned long long nrOpen = 0;
    if (std::fscanf(f, "%llu", &nrOpen) == 1 && nrOpen > 0) {
      lim.rlim_cur = static_cast<rlim_t>(nrOpen);
      setrlimit(RLIMIT_NOFILE, &lim);
    }
    std::fclose(f);
  }
}

std::string openFileLimitText() {
  rlimit lim{};
  if (getrlimit(RLIMIT_NOFILE, &lim) != 0) return "unknown";
  if (lim.rlim_cur == RLIM_INFINITY) return "unlimited";
  return std::to_string(static_cast<unsigned long long>(lim.rlim_cur));
}

std::size_t associationLimit(std::size_t workers) {
  rlimit lim{};
  if (getrlimit(RLIMIT_NOFILE, &lim) != 0) return 1024;
  if (lim.rlim_cur == RLIM_INFINITY) return std::size_t{1} << 20;
  const rlim_t reserve = 32 + 4 * static_cast<rlim_t>(workers);
  if (lim.rlim_cur <= reserve + 2) return 1;
  return static_cast<std::size_t>((lim.rlim_cur - reserve) / 2);
}

std::size_t portSocketBudget() {
  rlimit lim{};
  if (getrlimit(RLIMIT_NOFILE, &lim) != 0) return 256;
  if (lim.rlim_cur == RLIM_INFINITY) return std::size_t{1} << 20;
  return static_cast<std::size_t>(lim.rlim_cur / 4);
}

std::size_t portGroupSize(std::size_t budget, std::size_t inUse, std::size_t sides, std::size_t alsoComing,
                          std::size_t workers) {
  const std::size_t left = budget > inUse ? budget - inUse : 0;
  const std::size_t share = left / std::max<std::size_t>(1, sides) / (alsoComing + 1);
  return std::clamp<std::size_t>(share, 1, std::max<std::size_t>(1, workers));
}
