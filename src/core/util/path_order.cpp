/*
 * Splits a path into components lazily and orders two paths by walking both in step. Both public
 * functions drive the same walker, so the component list and the comparison agree on what counts.
 * The walker only moves a view along the caller's bytes, so the names it hands out last no longer
 * than those bytes.
 */
#include "core/util/path_order.hpp"

#include <cstdint>

namespace marrowfin {
namespace {

// The numbers are the sort order of unlike kinds, and path_components casts them straight to
// PathComponentKind, so the two enums must stay in step.
enum class Kind : uint8_t { Root = 0, Current = 1, Parent = 2, Name = 3 };

struct Component {
  Kind kind;
  std::string_view name;  // for Kind::Name
};

// Walks the components of a path one at a time, without allocating.
class Components {
 public:
  explicit Components(std::string_view path) : rest_(path) {
    if (!rest_.empty() && rest_.front() == '/') {
      pending_root_ = true;
    } else if (rest_ == "." || rest_.starts_with("./")) {
      pending_current_ = true;  // only a leading "." counts
    }
  }

  // False when there are no components left.
  bool next(Component& out) {
    if (pending_root_) {
      pending_root_ = false;
      out = {Kind::Root, {}};
      return true;
    }
    if (pending_current_) {
      pending_current_ = false;
      skip_one_name();
      out = {Kind::Current, {}};
      return true;
    }
    // For "a//./b/" this yields "a", then "b", then false: the trailing separator leaves nothing
    // behind it.
    for (;;) {
      while (!rest_.empty() && rest_.front() == '/') rest_.remove_prefix(1);
      if (rest_.empty()) return false;
      size_t end = rest_.find('/');
      std::string_view name = rest_.substr(0, end);
      rest_.remove_prefix(end == std::string_view::npos ? rest_.size() : end);
      if (name == ".") continue;
      out = name == ".." ? Component{Kind::Parent, {}} : Component{Kind::Name, name};
      return true;
    }
  }

 private:
  void skip_one_name() {
    size_t end = rest_.find('/');
    rest_.remove_prefix(end == std::string_view::npos ? rest_.size() : end);
  }

  std::string_view rest_;
  bool pending_root_ = false;
  bool pending_current_ = false;
};

int compare_components(const Component& a, const Component& b) {
  if (a.kind != b.kind) return a.kind < b.kind ? -1 : 1;
  if (a.kind != Kind::Name) return 0;
  int c = a.name.compare(b.name);  // char_traits<char>::compare is unsigned, byte-wise
  return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

}  // namespace

std::vector<PathComponent> path_components(std::string_view path) {
  std::vector<PathComponent> out;
  Components walk(path);
  for (Component c; walk.next(c);) out.push_back({static_cast<PathComponentKind>(c.kind), c.name});
  return out;
}

// The first differing component decides: "runs/a" against "runs-b/x" compares "runs" with "runs-b"
// and gives -1, although '-' is a smaller byte than '/'.
int compare_paths(std::string_view a, std::string_view b) {
  Components ca(a), cb(b);
  for (;;) {
    Component x, y;
    bool has_x = ca.next(x), has_y = cb.next(y);
    if (!has_x || !has_y) return has_x == has_y ? 0 : (has_x ? 1 : -1);
    if (int c = compare_components(x, y)) return c;
  }
}

}  // namespace marrowfin
