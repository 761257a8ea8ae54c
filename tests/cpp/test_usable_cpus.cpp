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
// the cgroup's path. A cgroup outside the mount's root is not shown by it.
TEST(CgroupCpuQuota, AMountOfTheProcessCgroupItself) {
  Files bound{{"/proc/self/mountinfo", "40 30 0:26 /docker/abc /sys/fs/cgroup ro - cgroup2 cgroup2 rw\n"},
              {"/proc/self/cgroup", "0::/docker/abc\n"},
              {"/sys/fs/cgroup/cpu.max", "200000 100000\n"}};
  EXPECT_EQ(quota_of(bound), 2u);
  // Moved out of its namespace's cgroup: the mount shows another cgroup.
  Files elsewhere{{"/proc/self/mountinfo", "40 30 0:26 /docker/abc /sys/fs/cgroup ro - cgroup2 cgroup2 rw\n"},
                  {"/proc/self/cgroup", "0::/../other\n"},
                  {"/sys/fs/cgroup/cpu.max", "300000 100000\n"}};
  EXPECT_EQ(quota_of(elsewhere), std::nullopt);
  Files nested{{"/proc/self/mountinfo", "40 30 0:26 /docker/abc /sys/fs/cgroup ro - cgroup2 cgroup2 rw\n"},
               {"/proc/self/cgroup", "0::/docker/abc/inner\n"},
               {"/sys/fs/cgroup/inner/cpu.max", "500000 100000\n"},
               {"/sys/fs/cgroup/cpu.max", "400000 100000\n"},
               // Above the mount point: not this process's hierarchy as mounted.
               {"/sys/fs/cpu.max", "100000 100000\n"}};
  EXPECT_EQ(quota_of(nested), 4u);
  // A root that is only a prefix of the name is not the cgroup's ancestor:
  // the mount shows a sibling.
  Files prefix{{"/proc/self/mountinfo", "40 30 0:26 /docker/abc /sys/fs/cgroup ro - cgroup2 cgroup2 rw\n"},
               {"/proc/self/cgroup", "0::/docker/abcdef\n"},
               {"/sys/fs/cgroup/cpu.max", "300000 100000\n"},
               {"/sys/fs/cgroup/def/cpu.max", "100000 100000\n"}};
  EXPECT_EQ(quota_of(prefix), std::nullopt);
}

// Only the process's own cgroup and its ancestors limit it: a mount of any
// other cgroup (bound elsewhere by a container runtime or an administrator)
// is passed over, whatever quota it holds.
TEST(CgroupCpuQuota, AMountOfAnotherCgroupIsPassedOver) {
  const std::string foreign_v2 = "50 30 0:26 /other/job /mnt/other rw - cgroup2 cgroup2 rw\n";
  Files v2{{"/proc/self/mountinfo", kV2Mount + foreign_v2},
           {"/proc/self/cgroup", "0::/user/me\n"},
           {"/mnt/other/cpu.max", "100000 100000\n"},
           {"/mnt/cpu.max", "100000 100000\n"},
           {"/sys/fs/cgroup/user/me/cpu.max", "max 100000\n"}};
  EXPECT_EQ(quota_of(v2), std::nullopt);
  v2["/sys/fs/cgroup/user/cpu.max"] = "500000 100000\n";
  EXPECT_EQ(quota_of(v2), 5u);
  // The foreign mount alone.
  EXPECT_EQ(quota_of({{"/proc/self/mountinfo", foreign_v2},
                      {"/proc/self/cgroup", "0::/user/me\n"},
                      {"/mnt/other/cpu.max", "100000 100000\n"}}),
            std::nullopt);
  // A sibling's cgroup, and a child of the process's cgroup: neither limits it.
  for (const char* root : {"/user/you", "/user/me/child", "/user/mine"}) {
    Files f{{"/proc/self/mountinfo", std::string("51 30 0:26 ") + root + " /mnt/g rw - cgroup2 cgroup2 rw\n"},
            {"/proc/self/cgroup", "0::/user/me\n"},
            {"/mnt/g/cpu.max", "100000 100000\n"},
            {"/mnt/g/me/cpu.max", "100000 100000\n"}};
    EXPECT_EQ(quota_of(f), std::nullopt) << root;
  }
  const std::string foreign_v1 = "52 31 0:27 /slurm/job_9 /mnt/job9 rw - cgroup cgroup rw,cpu,cpuacct\n";
  Files v1{{"/proc/self/mountinfo", kV1Mounts + foreign_v1},
           {"/proc/self/cgroup", "4:cpu,cpuacct:/slurm/job_7\n"},
           {"/mnt/job9/cpu.cfs_quota_us", "100000\n"},
           {"/mnt/job9/cpu.cfs_period_us", "100000\n"},
           {"/sys/fs/cgroup/cpu,cpuacct/slurm/job_7/cpu.cfs_quota_us", "300000\n"},
           {"/sys/fs/cgroup/cpu,cpuacct/slurm/job_7/cpu.cfs_period_us", "100000\n"}};
  EXPECT_EQ(quota_of(v1), 3u);
}

// Several mounts of one hierarchy that show the process's cgroup (the whole
// hierarchy, and a bind mount of an ancestor) give the same quotas.
TEST(CgroupCpuQuota, NestedMountsThatShowTheCgroup) {
  Files f{{"/proc/self/mountinfo", kV2Mount + "53 30 0:26 /a /mnt/a rw - cgroup2 cgroup2 rw\n"},
          {"/proc/self/cgroup", "0::/a/b\n"},
          {"/sys/fs/cgroup/a/b/cpu.max", "400000 100000\n"},
          {"/sys/fs/cgroup/cpu.max", "200000 100000\n"},
          {"/mnt/a/b/cpu.max", "400000 100000\n"},
          {"/mnt/a/cpu.max", "max 100000\n"}};
  EXPECT_EQ(quota_of(f), 2u);  // the root's quota, shown by the first mount only
  f.erase("/sys/fs/cgroup/cpu.max");
  EXPECT_EQ(quota_of(f), 4u);
}

// Path components are compared whole: ".." alone leaves the hierarchy, a
// name that starts with two dots is a name.
TEST(CgroupCpuQuota, ComponentsAreComparedWhole) {
  for (const char* name : {"..b", "...", "a..", ".hidden"}) {
    const std::string dir = std::string("/sys/fs/cgroup/") + name;
    Files v2{{"/proc/self/mountinfo", kV2Mount},
             {"/proc/self/cgroup", std::string("0::/") + name + "\n"},
             {dir + "/cpu.max", "100000 100000\n"}};
    EXPECT_EQ(quota_of(v2), 1u) << name;
    const std::string v1dir = std::string("/sys/fs/cgroup/cpu,cpuacct/") + name;
    Files v1{{"/proc/self/mountinfo", kV1Mounts},
             {"/proc/self/cgroup", std::string("4:cpu,cpuacct:/") + name + "\n"},
             {v1dir + "/cpu.cfs_quota_us", "150000\n"},
             {v1dir + "/cpu.cfs_period_us", "100000\n"}};
    EXPECT_EQ(quota_of(v1), 2u) << name;
  }
  // A root named "..b" shows the cgroups beneath it.
  Files root{{"/proc/self/mountinfo", "54 30 0:26 /..b /mnt/x rw - cgroup2 cgroup2 rw\n"},
             {"/proc/self/cgroup", "0::/..b/c\n"},
             {"/mnt/x/c/cpu.max", "300000 100000\n"}};
  EXPECT_EQ(quota_of(root), 3u);
  // ".." as a component is outside the hierarchy the mount shows.
  for (const char* path : {"/a/..", "/a/../b", "/.."}) {
    Files f{{"/proc/self/mountinfo", kV2Mount},
            {"/proc/self/cgroup", std::string("0::") + path + "\n"},
            {"/sys/fs/cgroup/cpu.max", "100000 100000\n"},
            {"/sys/fs/cgroup/a/cpu.max", "100000 100000\n"},
            {"/sys/fs/cgroup/b/cpu.max", "100000 100000\n"}};
    EXPECT_EQ(quota_of(f), std::nullopt) << path;
  }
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
