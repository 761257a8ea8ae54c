#include "core/util/usable_cpus.hpp"

#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <fstream>
#include <string_view>
#include <vector>

namespace marrowfin {
namespace {

// /proc and /sys files are small; this only bounds a damaged or hostile one.
constexpr std::streamsize kMaxTextBytes = 8 << 20;

std::optional<std::string> read_text_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::string text;
  char buffer[4096];
  while (in.read(buffer, sizeof buffer) || in.gcount() > 0) {
    text.append(buffer, static_cast<size_t>(in.gcount()));
    if (static_cast<std::streamsize>(text.size()) > kMaxTextBytes) return std::nullopt;
  }
  if (in.bad()) return std::nullopt;
  return text;
}

std::vector<std::string_view> split(std::string_view text, char separator) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  for (;;) {
    size_t end = text.find(separator, start);
    parts.push_back(text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
    if (end == std::string_view::npos) return parts;
    start = end + 1;
  }
}

bool has_item(std::string_view comma_list, std::string_view item) {
  for (std::string_view part : split(comma_list, ','))
    if (part == item) return true;
  return false;
}

std::string_view trimmed(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\n' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\n' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// A positive decimal, nothing else around it.
std::optional<uint64_t> positive(std::string_view s) {
  uint64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc{} || end != s.data() + s.size() || v == 0) return std::nullopt;
  return v;
}

// mountinfo writes a space, tab, newline or backslash of a path as \ooo.
std::string unescaped(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\\' && i + 3 < s.size()) {
      const char a = s[i + 1], b = s[i + 2], c = s[i + 3];
      if (a >= '0' && a <= '3' && b >= '0' && b <= '7' && c >= '0' && c <= '7') {
        out.push_back(static_cast<char>((a - '0') * 64 + (b - '0') * 8 + (c - '0')));
        i += 3;
        continue;
      }
    }
    out.push_back(s[i]);
  }
  return out;
}

enum class Hierarchy { V2, V1Cpu };

struct Mount {
  Hierarchy hierarchy;
  std::string root;   // the cgroup shown at the mount point
  std::string point;  // where it is mounted
};

std::vector<Mount> cgroup_mounts(std::string_view mountinfo) {
  std::vector<Mount> mounts;
  for (std::string_view line : split(mountinfo, '\n')) {
    std::vector<std::string_view> fields = split(line, ' ');
    auto dash = std::find(fields.begin(), fields.end(), std::string_view("-"));
    if (fields.size() < 6 || dash - fields.begin() < 6 || fields.end() - dash < 4) continue;
    const std::string_view type = dash[1], options = dash[3];
    if (type == "cgroup2")
      mounts.push_back({Hierarchy::V2, unescaped(fields[3]), unescaped(fields[4])});
    else if (type == "cgroup" && has_item(options, "cpu"))
      mounts.push_back({Hierarchy::V1Cpu, unescaped(fields[3]), unescaped(fields[4])});
  }
  return mounts;
}

// The process's cgroup path in the hierarchy: v2's line "0::path", or the
// v1 line whose controllers include "cpu".
std::optional<std::string> cgroup_path(std::string_view proc_cgroup, Hierarchy hierarchy) {
  for (std::string_view line : split(proc_cgroup, '\n')) {
    const size_t first = line.find(':');
    if (first == std::string_view::npos) continue;
    const size_t second = line.find(':', first + 1);
    if (second == std::string_view::npos) continue;
    const std::string_view id = line.substr(0, first), controllers = line.substr(first + 1, second - first - 1);
    const bool match = hierarchy == Hierarchy::V2 ? id == "0" && controllers.empty() : has_item(controllers, "cpu");
    if (match) return std::string(line.substr(second + 1));
  }
  return std::nullopt;
}

std::string without_trailing_slashes(std::string_view path) {
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  return std::string(path);
}

// The names of an absolute cgroup path, root first ("/a/b" is {"a", "b"};
// "/" is none); nothing for a path that is not absolute or that leaves its
// hierarchy's root (a component ".." alone: a cgroup outside the process's
// cgroup namespace). Only whole components are compared: "..b" is a name.
std::optional<std::vector<std::string_view>> cgroup_names(std::string_view path) {
  if (!path.starts_with('/')) return std::nullopt;
  std::vector<std::string_view> names;
  for (std::string_view part : split(path.substr(1), '/')) {
    if (part.empty() || part == ".") continue;
    if (part == "..") return std::nullopt;
    names.push_back(part);
  }
  return names;
}

// The directory of the process's cgroup `path` under `mount`, when the mount
// shows it: its root is that cgroup or one of its ancestors. A mount of any
// other cgroup (a sibling's, or one bound elsewhere by a container runtime)
// holds quotas that do not limit this process: nothing. No trailing slash:
// the mount point "/" is "".
std::optional<std::string> cgroup_dir(const Mount& mount, const std::string& path) {
  auto root = cgroup_names(mount.root), names = cgroup_names(path);
  if (!root || !names || root->size() > names->size() || !std::equal(root->begin(), root->end(), names->begin()))
    return std::nullopt;
  std::string dir = without_trailing_slashes(mount.point);
  for (size_t i = root->size(); i < names->size(); ++i) {
    dir += '/';
    dir += (*names)[i];
  }
  return dir;
}

uint64_t cpus_of(uint64_t quota, uint64_t period) { return std::max<uint64_t>(1, quota / period + (quota % period != 0)); }

std::optional<uint64_t> quota_at(const std::string& dir, Hierarchy hierarchy, const ReadText& read) {
  if (hierarchy == Hierarchy::V2) {
    auto text = read(dir + "/cpu.max");  // "max 100000" or "<quota> <period>"
    if (!text) return std::nullopt;
    std::vector<std::string_view> parts = split(trimmed(*text), ' ');
    if (parts.size() != 2) return std::nullopt;
    auto quota = positive(parts[0]), period = positive(parts[1]);
    if (!quota || !period) return std::nullopt;
    return cpus_of(*quota, *period);
  }
  auto quota_text = read(dir + "/cpu.cfs_quota_us");  // -1 when unset
  auto period_text = read(dir + "/cpu.cfs_period_us");
  if (!quota_text || !period_text) return std::nullopt;
  auto quota = positive(trimmed(*quota_text)), period = positive(trimmed(*period_text));
  if (!quota || !period) return std::nullopt;
  return cpus_of(*quota, *period);
}

}  // namespace

std::optional<size_t> cgroup_cpu_quota(const ReadText& read) {
  auto mountinfo = read("/proc/self/mountinfo");
  auto proc_cgroup = read("/proc/self/cgroup");
  if (!mountinfo || !proc_cgroup) return std::nullopt;
  std::optional<uint64_t> lowest;
  for (const Mount& mount : cgroup_mounts(*mountinfo)) {
    auto path = cgroup_path(*proc_cgroup, mount.hierarchy);
    if (!path) continue;
    auto shown = cgroup_dir(mount, *path);
    if (!shown) continue;
    const size_t top = without_trailing_slashes(mount.point).size();
    std::string& dir = *shown;
    // From the process's cgroup up to the one at the mount point: a quota
    // on any of them limits the process.
    for (;;) {
      if (auto cpus = quota_at(dir, mount.hierarchy, read)) lowest = std::min(lowest.value_or(*cpus), *cpus);
      const size_t slash = dir.rfind('/');
      if (dir.size() <= top || slash == std::string::npos || slash < top) break;
      dir.resize(slash);
    }
  }
  if (!lowest) return std::nullopt;
  return static_cast<size_t>(std::min<uint64_t>(*lowest, SIZE_MAX));
}

size_t usable_cpus() {
  size_t cpus = 0;
  // The mask grows until it covers every CPU the kernel knows of.
  for (int count = 1024; count <= (1 << 20) && cpus == 0; count *= 2) {
    cpu_set_t* set = CPU_ALLOC(count);
    if (!set) break;
    const size_t bytes = CPU_ALLOC_SIZE(count);
    CPU_ZERO_S(bytes, set);
    if (::sched_getaffinity(0, bytes, set) == 0)
      cpus = static_cast<size_t>(CPU_COUNT_S(bytes, set));
    const bool too_small = cpus == 0 && errno == EINVAL;
    CPU_FREE(set);
    if (cpus == 0 && !too_small) break;
  }
  if (cpus == 0) {
    const long online = ::sysconf(_SC_NPROCESSORS_ONLN);
    cpus = online > 0 ? static_cast<size_t>(online) : 1;
  }
  if (auto quota = cgroup_cpu_quota(&read_text_file)) cpus = std::min(cpus, *quota);
  return std::max<size_t>(cpus, 1);
}

}  // namespace marrowfin
