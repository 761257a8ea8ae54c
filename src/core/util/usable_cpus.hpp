// How many CPUs the process may keep busy at once: the CPUs its affinity
// allows (as a batch scheduler's cpuset or `taskset` narrows it), fewer when
// a CPU quota of its cgroups (a container's or a job's CPU limit) allows
// less time than that per period.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>

namespace marrowfin {

// The CPUs the process may run on, capped by its CPU quota; at least 1.
size_t usable_cpus();

// A file's whole text, or nullopt when it cannot be read.
using ReadText = std::function<std::optional<std::string>(const std::string& path)>;

// The CPUs that the CPU quotas of the process's cgroups allow: the lowest
// quota along the process's cgroup and its ancestors (as far as the mounted
// hierarchy shows them), each divided by its period and rounded up, at
// least 1; nullopt when no quota is set or none can be read. A mount whose
// root is neither the process's cgroup nor one of its ancestors shows other
// cgroups, whose quotas do not limit the process: it is passed over. Looks in
// /proc/self/mountinfo and /proc/self/cgroup for where the cgroup v2
// hierarchy and the cgroup v1 hierarchy of the "cpu" controller are, and
// reads every file through `read`.
std::optional<size_t> cgroup_cpu_quota(const ReadText& read);

}  // namespace marrowfin
