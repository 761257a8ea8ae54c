// The CPU quota of the process's cgroups, from the files the kernel shows,
// given here as text.
#include <gtest/gtest.h>

#include <sched.h>

#include <map>
#include <optional>
#include <string>

#include "core/util/usable_cpus.hpp"

using namespace marrowfin;

namespace {

using Files = std::map<std::string, std::string>;

std::optional<size_t> quota_of(const Files& files) {
  return cgroup_cpu_quota([&](const std::string& path) -> std::optional<std::string> {
    auto it = files.find(path);
    if (it == files.end()) return std::nullopt;
    return it->second;
  });
}

const std::string kV2Mount = "30 25 0:26 / /sys/fs/cgroup rw,nosuid - cgroup2 cgroup2 rw,nsdelegate\n";
const std::string kV1Mounts =
    "31 25 0:27 / /sys/fs/cgroup/cpu,cpuacct rw - cgroup cgroup rw,cpu,cpuacct\n"
    "32 25 0:28 / /sys/fs/cgroup/cpuset rw - cgroup cgroup rw,cpuset\n";

TEST(CgroupCpuQuota, V2QuotaOfTheProcessCgroupRoundsUp) {
  Files f{{"/proc/self/mountinfo", kV2Mount},
          {"/proc/self/cgroup", "0::/job/step\n"},
          {"/sys/fs/cgroup/job/step/cpu.max", "150000 100000\n"},
          {"/sys/fs/cgroup/job/cpu.max", "max 100000\n"}};
  EXPECT_EQ(quota_of(f), 2u);
}

TEST(CgroupCpuQuota, TheLowestQuotaAlongTheAncestorsLimits) {
  Files f{{"/proc/self/mountinfo", kV2Mount},
          {"/proc/self/cgroup", "0::/a/b/c\n"},
          {"/sys/fs/cgroup/a/b/c/cpu.max", "800000 100000\n"},
          {"/sys/fs/cgroup/a/b/cpu.max", "max 100000\n"},
          {"/sys/fs/cgroup/a/cpu.max", "300000 100000\n"},
          {"/sys/fs/cgroup/cpu.max", "600000 100000\n"}};
  EXPECT_EQ(quota_of(f), 3u);
}

TEST(CgroupCpuQuota, NoQuotaSetOrNoneReadable) {
  EXPECT_EQ(quota_of({{"/proc/self/mountinfo", kV2Mount},
                      {"/proc/self/cgroup", "0::/a\n"},
                      {"/sys/fs/cgroup/a/cpu.max", "max 100000\n"}}),
            std::nullopt);
  EXPECT_EQ(quota_of({{"/proc/self/mountinfo", kV2Mount}, {"/proc/self/cgroup", "0::/a\n"}}), std::nullopt);
  EXPECT_EQ(quota_of({{"/proc/self/cgroup", "0::/a\n"}}), std::nullopt);
  EXPECT_EQ(quota_of({}), std::nullopt);
  // No cgroup filesystem mounted.
  EXPECT_EQ(quota_of({{"/proc/self/mountinfo", "22 1 8:1 / / rw - ext4 /dev/sda1 rw\n"},
                      {"/proc/self/cgroup", "0::/a\n"},
                      {"/sys/fs/cgroup/a/cpu.max", "100000 100000\n"}}),
            std::nullopt);
}

TEST(CgroupCpuQuota, AQuotaBelowOneCpuGivesOne) {
  Files f{{"/proc/self/mountinfo", kV2Mount},
          {"/proc/self/cgroup", "0::/\n"},
          {"/sys/fs/cgroup/cpu.max", "1000 100000"}};
  EXPECT_EQ(quota_of(f), 1u);
}

TEST(CgroupCpuQuota, V1CpuHierarchyBesideOthers) {
  Files f{{"/proc/self/mountinfo", kV1Mounts},
          {"/proc/self/cgroup", "5:cpuset:/\n4:cpu,cpuacct:/slurm/job_7\n1:name=systemd:/x\n"},
          {"/sys/fs/cgroup/cpu,cpuacct/slurm/job_7/cpu.cfs_quota_us", "250000\n"},
          {"/sys/fs/cgroup/cpu,cpuacct/slurm/job_7/cpu.cfs_period_us", "100000\n"},
          {"/sys/fs/cgroup/cpu,cpuacct/slurm/cpu.cfs_quota_us", "-1\n"},
          {"/sys/fs/cgroup/cpu,cpuacct/slurm/cpu.cfs_period_us", "100000\n"}};
  EXPECT_EQ(quota_of(f), 3u);
}

TEST(CgroupCpuQuota, V1AndV2TogetherTakeTheLower) {
  Files f{{"/proc/self/mountinfo", kV1Mounts + kV2Mount},
          {"/proc/self/cgroup", "4:cpu,cpuacct:/j\n0::/j\n"},
          {"/sys/fs/cgroup/cpu,cpuacct/j/cpu.cfs_quota_us", "400000\n"},
          {"/sys/fs/cgroup/cpu,cpuacct/j/cpu.cfs_period_us", "100000\n"},
          {"/sys/fs/cgroup/j/cpu.max", "200000 100000\n"}};
  EXPECT_EQ(quota_of(f), 2u);
}

// A container sees its own cgroup at the mount point: the mount's root is
// the cgroup's path, or the path is not under the mount's root at all.
TEST(CgroupCpuQuota, AMountOfTheProcessCgroupItself) {
  Files bound{{"/proc/self/mountinfo", "40 30 0:26 /docker/abc /sys/fs/cgroup ro - cgroup2 cgroup2 rw\n"},
              {"/proc/self/cgroup", "0::/docker/abc\n"},
              {"/sys/fs/cgroup/cpu.max", "200000 100000\n"}};
  EXPECT_EQ(quota_of(bound), 2u);
  Files elsewhere{{"/proc/self/mountinfo", "40 30 0:26 /docker/abc /sys/fs/cgroup ro - cgroup2 cgroup2 rw\n"},
                  {"/proc/self/cgroup", "0::/../other\n"},
                  {"/sys/fs/cgroup/cpu.max", "300000 100000\n"}};
  EXPECT_EQ(quota_of(elsewhere), 3u);
  Files nested{{"/proc/self/mountinfo", "40 30 0:26 /docker/abc /sys/fs/cgroup ro - cgroup2 cgroup2 rw\n"},
               {"/proc/self/cgroup", "0::/docker/abc/inner\n"},
               {"/sys/fs/cgroup/inner/cpu.max", "500000 100000\n"},
               {"/sys/fs/cgroup/cpu.max", "400000 100000\n"},
               // Above the mount point: not this process's hierarchy as mounted.
               {"/sys/fs/cpu.max", "100000 100000\n"}};
  EXPECT_EQ(quota_of(nested), 4u);
  // A root that is only a prefix of the name is not the cgroup's ancestor.
  Files prefix{{"/proc/self/mountinfo", "40 30 0:26 /docker/abc /sys/fs/cgroup ro - cgroup2 cgroup2 rw\n"},
               {"/proc/self/cgroup", "0::/docker/abcdef\n"},
               {"/sys/fs/cgroup/cpu.max", "300000 100000\n"},
               {"/sys/fs/cgroup/def/cpu.max", "100000 100000\n"}};
  EXPECT_EQ(quota_of(prefix), 3u);
}

TEST(CgroupCpuQuota, EscapedMountPointAndOptionalFields) {
  Files f{{"/proc/self/mountinfo",
           "41 30 0:26 / /mnt/cg\\040two rw,relatime shared:9 master:2 - cgroup2 none rw\n"},
          {"/proc/self/cgroup", "0::/x\n"},
          {"/mnt/cg two/x/cpu.max", "100001 100000\n"}};
  EXPECT_EQ(quota_of(f), 2u);
}

TEST(CgroupCpuQuota, DamagedFilesAreIgnored) {
  for (const char* text : {"", "max", "0 100000", "100000 0", "-5 100000", "12x 100000", "1 2 3",
                           "99999999999999999999999 100000", "\n\n"}) {
    Files f{{"/proc/self/mountinfo", kV2Mount}, {"/proc/self/cgroup", "0::/a\n"}, {"/sys/fs/cgroup/a/cpu.max", text}};
    EXPECT_EQ(quota_of(f), std::nullopt) << text;
  }
  Files lines{{"/proc/self/mountinfo", "garbage\n- - -\n1 2 3 4 5 6 - cgroup2\n" + kV2Mount},
              {"/proc/self/cgroup", "nonsense\n7\n0::/a\n"},
              {"/sys/fs/cgroup/a/cpu.max", "300000 100000"}};
  EXPECT_EQ(quota_of(lines), 3u);
}

TEST(UsableCpus, NoMoreThanTheAffinityAllows) {
  cpu_set_t set;
  CPU_ZERO(&set);
  ASSERT_EQ(::sched_getaffinity(0, sizeof set, &set), 0);
  const size_t cpus = usable_cpus();
  EXPECT_GE(cpus, 1u);
  EXPECT_LE(cpus, static_cast<size_t>(CPU_COUNT(&set)));
}

}  // namespace
