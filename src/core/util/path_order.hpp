// Component-wise ordering and equality of path byte strings.
//
// Repeated separators, a trailing separator and "." components other than a
// leading one do not count. A root sorts before ".", "." before "..", ".."
// before a name; names compare as byte strings, and a path that is a
// component-wise prefix of another sorts first. So "runs/a.pod5" sorts
// before "runs-b/x.pod5", and "runs//a.pod5" equals "runs/a.pod5".
#pragma once

#include <string_view>

namespace marrowfin {

// Negative, zero or positive as `a` sorts before, equal to or after `b`.
int compare_paths(std::string_view a, std::string_view b);

inline bool path_less(std::string_view a, std::string_view b) { return compare_paths(a, b) < 0; }
inline bool path_equal(std::string_view a, std::string_view b) { return compare_paths(a, b) == 0; }

}  // namespace marrowfin
