/*
 * Checks how the number of workers follows from the cgroup CPU quota, the affinity mask and the
 * -core option. The quota cases write a small file tree into a temporary folder and point
 * cgroupCpuQuota at it, so the host's own cgroups play no part. The sizing cases pass plain values
 * to sizeWorkers and compare both the count and the sentence workersText makes of it. The last
 * test compares affinityCpuCount with the kernel's mask, then narrows that mask on a separate
 * thread.
 */
#include "ostrel-server/core/cpu_limit.h"

#include <sched.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <thread>

#include <gtest/gtest.h>

namespace {

namespace fs = std::filesystem;

// A folder standing for /proc/self/cgroup and /sys/fs/cgroup: files given
// by their path under it.
class FakeCgroup {
 public:
  explicit FakeCgroup(const std::map<std::string, std::string>& files) {
    // mkdtemp writes the folder's final name over the X's, so this must be a writable array and
    // not a pointer to a literal.
    char tmpl[] = "/tmp/ostrel-cgroup-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    // Made even when a case has no files under it, so that missing limit files are tested apart
    // from a missing mount point.
    fs::create_directories(dir_ / "sys");
    for (const auto& [name, text] : files) {
      const fs::path at = dir_ / name;
      // Opening a file for writing does not create its folders, so they have to come first.
      fs::create_directories(at.parent_path());
      // The unnamed stream is closed at the end of the statement, so the text is flushed before
      // the code under test opens the file.
      std::ofstream(at) << text;
    }
  }
  ~FakeCgroup() {
    // The overload taking an error code reports a failed removal there instead of throwing out of
    // the destructor.
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  // These two names must agree with the keys in the cases below: "proc-self-cgroup" and those
  // starting with "sys/".
  CgroupPaths paths() const { return {dir_ / "proc-self-cgroup", dir_ / "sys"}; }

 private:
  fs::path dir_;
};

struct QuotaCase {
  const char* name;
  std::map<std::string, std::string> files;
  // Empty when no limit applies, whether the files say unlimited, are missing or cannot be parsed.
  std::optional<CpuQuota> want;
};

class CgroupQuota : public testing::TestWithParam<QuotaCase> {};

TEST_P(CgroupQuota, ReadsTheTightestLimit) {
  const QuotaCase& c = GetParam();
  // Must stay in scope until the quota is read, since its destructor deletes the files.
  FakeCgroup cg(c.files);
  const std::optional<CpuQuota> got = cgroupCpuQuota(cg.paths());
  // Stops here on a mismatch, so that c.want is not dereferenced below when it is empty.
  ASSERT_EQ(got.has_value(), c.want.has_value());
  if (got) {
    // Quota and period are compared as read, not as a ratio: 200000 over 50000 must not come back
    // as 400000 over 100000.
    EXPECT_EQ(got->quota, c.want->quota);
    EXPECT_EQ(got->period, c.want->period);
  }
}

// A "0::path" line is cgroup v2, with quota and period together in cpu.max. Other lines are v1,
// whose folder is named after the controller list and which keeps the two in separate files. When
// a parent has a limit too, the smaller ratio wins: 50000/100000 is 0.5 CPU and beats the child's
// 200000/100000, which is 2. Each case's name becomes part of the test's name, so it must be
// unique and made of letters and digits.
INSTANTIATE_TEST_SUITE_P(
    Files, CgroupQuota,
    testing::Values(
        QuotaCase{"V2Quota",
                  {{"proc-self-cgroup", "0::/system.slice/ostrel.service\n"},
                   {"sys/system.slice/ostrel.service/cpu.max", "350000 100000\n"}},
                  CpuQuota{350000, 100000}},
        QuotaCase{"V2Max",
                  {{"proc-self-cgroup", "0::/system.slice/ostrel.service\n"},
                   {"sys/system.slice/ostrel.service/cpu.max", "max 100000\n"}},
                  std::nullopt},
        // A slice's quota binds every cgroup under it.
        QuotaCase{"V2AncestorTighter",
                  {{"proc-self-cgroup", "0::/a.slice/b.service\n"},
                   {"sys/a.slice/cpu.max", "50000 100000\n"},
                   {"sys/a.slice/b.service/cpu.max", "200000 100000\n"}},
                  CpuQuota{50000, 100000}},
        QuotaCase{"V2OwnTighter",
                  {{"proc-self-cgroup", "0::/a.slice/b.service\n"},
                   {"sys/a.slice/cpu.max", "400000 100000\n"},
                   {"sys/a.slice/b.service/cpu.max", "150000 100000\n"}},
                  CpuQuota{150000, 100000}},
        // A container with its own cgroup namespace: "/" is the mount point.
        QuotaCase{"V2ContainerRoot",
                  {{"proc-self-cgroup", "0::/\n"}, {"sys/cpu.max", "100000 100000\n"}},
                  CpuQuota{100000, 100000}},
        // The path of a cgroup the mount does not show: the mount point's own.
        QuotaCase{"V2PathNotMounted",
                  {{"proc-self-cgroup", "0::/docker/abc\n"}, {"sys/cpu.max", "200000 50000\n"}},
                  CpuQuota{200000, 50000}},
        QuotaCase{"V2ClimbsOut",
                  {{"proc-self-cgroup", "0::/../../etc\n"}, {"sys/cpu.max", "100000 100000\n"}},
                  CpuQuota{100000, 100000}},
        QuotaCase{
            "V2Garbage", {{"proc-self-cgroup", "0::/x\n"}, {"sys/x/cpu.max", "lots 100000\n"}}, std::nullopt},
        QuotaCase{
            "V2ZeroPeriod", {{"proc-self-cgroup", "0::/x\n"}, {"sys/x/cpu.max", "100000 0\n"}}, std::nullopt},
        QuotaCase{
            "V1Quota",
            {{"proc-self-cgroup", "12:memory:/docker/abc\n4:cpu,cpuacct:/docker/abc\n1:name=systemd:/x\n"},
             {"sys/cpu,cpuacct/docker/abc/cpu.cfs_quota_us", "150000\n"},
             {"sys/cpu,cpuacct/docker/abc/cpu.cfs_period_us", "100000\n"}},
            CpuQuota{150000, 100000}},
        QuotaCase{"V1Unlimited",
                  {{"proc-self-cgroup", "4:cpu,cpuacct:/docker/abc\n"},
                   {"sys/cpu,cpuacct/docker/abc/cpu.cfs_quota_us", "-1\n"},
                   {"sys/cpu,cpuacct/docker/abc/cpu.cfs_period_us", "100000\n"}},
                  std::nullopt},
        // "cpuacct" alone is not the cpu controller; "cpu" as a folder of its own.
        QuotaCase{"V1CpuFolder",
                  {{"proc-self-cgroup", "5:cpuacct:/x\n4:cpu:/y\n"},
                   {"sys/cpuacct/x/cpu.cfs_quota_us", "100000\n"},
                   {"sys/cpuacct/x/cpu.cfs_period_us", "100000\n"},
                   {"sys/cpu/y/cpu.cfs_quota_us", "300000\n"},
                   {"sys/cpu/y/cpu.cfs_period_us", "100000\n"}},
                  CpuQuota{300000, 100000}},
        // A hybrid host: the unified entry has no cpu.max, the v1 cpu controller has the quota.
        QuotaCase{"HybridFallsBackToV1",
                  {{"proc-self-cgroup", "4:cpu,cpuacct:/s\n0::/s\n"},
                   {"sys/cpu,cpuacct/s/cpu.cfs_quota_us", "250000\n"},
                   {"sys/cpu,cpuacct/s/cpu.cfs_period_us", "100000\n"}},
                  CpuQuota{250000, 100000}},
        QuotaCase{"NoMembershipFile", {{"sys/cpu.max", "100000 100000\n"}}, std::nullopt},
        QuotaCase{"NoLimitFiles", {{"proc-self-cgroup", "0::/x\n"}}, std::nullopt}),
    [](const testing::TestParamInfo<QuotaCase>& info) { return std::string(info.param.name); });

struct SizingCase {
  // Zero or a negative value sets no maximum.
  std::int64_t core;
  // Zero is treated as one CPU, so there is still a worker to run.
  std::size_t affinityCpus;
  std::optional<CpuQuota> quota;
  std::size_t workers;
  const char* text;
};

TEST(SizeWorkers, SmallestOfCoreMaskAndQuota) {
  // A quota is rounded up to whole workers: 350000/100000 is 3.5 and gives 4, while 1000/300000
  // gives 1 and is printed as 0.003. The smallest limit wins and is the one named in the text. On
  // a tie -core is named before the mask, and the mask before the quota.
  const SizingCase cases[] = {
      {0, 16, std::nullopt, 16, "16 workers (affinity mask of 16 CPUs)"},
      {0, 1, std::nullopt, 1, "1 worker (affinity mask of 1 CPU)"},  // taskset -c 0, --cpuset-cpus=0
      {0, 16, CpuQuota{350000, 100000}, 4, "4 workers (cgroup CPU quota 3.5)"},
      {0, 16, CpuQuota{100000, 100000}, 1, "1 worker (cgroup CPU quota 1)"},  // --cpus=1
      {0, 16, CpuQuota{50000, 100000}, 1, "1 worker (cgroup CPU quota 0.5)"},
      {0, 16, CpuQuota{1000, 300000}, 1, "1 worker (cgroup CPU quota 0.003)"},
      {0, 2, CpuQuota{350000, 100000}, 2, "2 workers (affinity mask of 2 CPUs)"},
      {0, 4, CpuQuota{400000, 100000}, 4, "4 workers (affinity mask of 4 CPUs)"},  // a tie: the mask
      {2, 16, CpuQuota{350000, 100000}, 2, "2 workers (-core 2)"},
      {4, 16, CpuQuota{350000, 100000}, 4, "4 workers (-core 4)"},  // a tie: -core
      {8, 16, CpuQuota{350000, 100000}, 4, "4 workers (cgroup CPU quota 3.5)"},  // -core is a maximum
      {100000, 3, std::nullopt, 3, "3 workers (affinity mask of 3 CPUs)"},
      {-1, 6, std::nullopt, 6, "6 workers (affinity mask of 6 CPUs)"},
      {0, 0, std::nullopt, 1, "1 worker (affinity mask of 1 CPU)"},
  };
  for (const SizingCase& c : cases) {
    const WorkerSizing s = sizeWorkers(c.core, c.affinityCpus, c.quota);
    EXPECT_EQ(s.workers, c.workers) << c.text;
    EXPECT_EQ(workersText(s), c.text);
  }
}

TEST(AffinityCpuCount, MatchesTheMask) {
  cpu_set_t set;
  CPU_ZERO(&set);
  // Process id 0 means the calling thread, whose mask the count is compared with.
  ASSERT_EQ(::sched_getaffinity(0, sizeof set, &set), 0);
  EXPECT_EQ(affinityCpuCount(), static_cast<std::size_t>(CPU_COUNT(&set)));
  // Narrowed to one CPU, on a thread of its own so the test's others keep theirs.
  std::size_t narrowed = 0;
  std::thread([&] {
    cpu_set_t one;
    // CPU_ZERO is needed because a local cpu_set_t starts with undefined bits.
    CPU_ZERO(&one);
    for (int i = 0; i < CPU_SETSIZE; ++i)
      if (CPU_ISSET(i, &set)) {
        // Takes the first CPU already allowed rather than CPU 0, which may lie outside the mask
        // the test was started with.
        CPU_SET(i, &one);
        break;
      }
    // The change applies to the calling thread alone, so the count has to be taken on this thread
    // too. If the call fails, narrowed stays 0 and the check after the join reports it.
    if (::sched_setaffinity(0, sizeof one, &one) == 0) narrowed = affinityCpuCount();
  }).join();
  EXPECT_EQ(narrowed, 1u);
}

}  // namespace
