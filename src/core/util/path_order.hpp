// Component-wise ordering and equality of path byte strings.
//
// Repeated separators, a trailing separator and "." components other than a
// leading one do not count. A root sorts before ".", "." before "..", ".."
// before a name; names compare as byte strings, and a path that is a
// component-wise prefix of another sorts first. So "runs/a.pod5" sorts
// before "runs-b/x.pod5", and "runs//a.pod5" equals "runs/a.pod5".
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

namespace marrowfin {

enum class PathComponentKind : uint8_t { Root, Current, Parent, Name };
struct PathComponent {
  PathComponentKind kind;
  std::string_view name;  // for a Name: a view into the path
};

// The components under the rules above ("." kept only when it comes first).
std::vector<PathComponent> path_components(std::string_view path);

// Negative, zero or positive as `a` sorts before, equal to or after `b`.
int compare_paths(std::string_view a, std::string_view b);

inline bool path_less(std::string_view a, std::string_view b) { return compare_paths(a, b) < 0; }
inline bool path_equal(std::string_view a, std::string_view b) { return compare_paths(a, b) == 0; }

}  // namespace marrowfin
