// Reading the member table of a collection sidecar.
#include <array>

#include <fmt/format.h>

#include "core/pod5/sidecar/collection.hpp"
#include "core/pod5/sidecar/json_sax.hpp"

namespace marrowfin {
namespace {

// The order carries meaning: it is the element order of the array form, the index into `seen_`,
// and the split by type, with positions 0 and 1 strings and 2 and 3 unsigned integers.
constexpr std::array<const char*, 4> kFields = {"name", "file_id", "size", "reads"};

// Takes a member as an object or as a four-element array. `depth_` is 0 outside the table, 1
// inside it and 2 inside a member; it goes no deeper, because a container inside a member is
// either refused or skipped by the base class.
class MembersSax final : public JsonSax {
 public:
  std::vector<MemberRecord> members;

 protected:
  bool on_scalar(const Scalar& v) override {
    if (depth_ == 0)
      return reject(fmt::format("the member table must be an array, not {}", json_kind_name(v.kind)));
    if (depth_ == 1)
      return reject(fmt::format("each member must be an object or an array, not {}", json_kind_name(v.kind)));
    // An array element takes the next position, while an object value takes the one its key set.
    // Only the array form can run past the end: a fifth element gets position 4.
    size_t field = array_form_ ? next_element() : field_;
    if (field >= kFields.size())
      return reject("a member array has more than 4 elements");
    MemberRecord& m = members.back();
    if (field < 2) {
      if (v.kind != Kind::String)
        return reject(fmt::format("`{}` must be a string, not {}", kFields[field], json_kind_name(v.kind)));
      (field == 0 ? m.name : m.file_id) = std::move(*v.text);
    } else {
      // The reader has already sorted numbers by kind, so -5 and 5.0 are both refused here.
      if (v.kind != Kind::Unsigned)
        return reject(
            fmt::format("`{}` must be an unsigned integer, not {}", kFields[field], json_kind_name(v.kind)));
      (field == 2 ? m.size : m.reads) = v.unsigned_value;
    }
    return true;
  }

  bool on_start(bool object) override {
    if (depth_ == 0) {
      if (object) return reject("the member table must be an array, not an object");
      depth_ = 1;
      return true;
    }
    if (depth_ == 1) {
      // The record exists before its values arrive, since `on_scalar` writes to `members.back()`;
      // the per-member state must start afresh with it.
      members.emplace_back();
      seen_ = {};
      elements_ = 0;
      array_form_ = !object;
      depth_ = 2;
      return true;
    }
    size_t field = array_form_ ? next_element() : field_;
    if (field >= kFields.size()) return reject("a member array has more than 4 elements");
    return reject(fmt::format("`{}` must be {}, not {}", kFields[field],
                              field < 2 ? "a string" : "an unsigned integer", json_container_name(object)));
  }

  bool on_end(bool) override {
    if (depth_ == 2) {
      // Only a short array gets this far, such as one with 3 elements; a fifth was refused on
      // arrival.
      if (array_form_ && elements_ != 4)
        return reject(fmt::format("a member array has {} elements, not 4", elements_));
      if (!array_form_)
        for (size_t i = 0; i < kFields.size(); ++i)
          if (!seen_[i]) return reject(fmt::format("missing field `{}`", kFields[i]));
      depth_ = 1;
      return true;
    }
    depth_ = 0;
    return true;
  }

  bool on_key(std::string& key) override {
    for (size_t i = 0; i < kFields.size(); ++i) {
      if (key == kFields[i]) {
        if (seen_[i]) return reject(fmt::format("duplicate field `{}`", kFields[i]));
        seen_[i] = true;
        field_ = i;
        return true;
      }
    }
    // An unknown name is neither recorded nor an error, and its value, nested or not, never
    // reaches the handlers above.
    skip_next_value();
    return true;
  }

 private:
  size_t next_element() { return elements_++; }

  int depth_ = 0;
  bool array_form_ = false;
  size_t field_ = 0;
  size_t elements_ = 0;
  std::array<bool, 4> seen_{};
};

}  // namespace

std::expected<std::vector<MemberRecord>, std::string> parse_member_table(std::string_view json) {
  MembersSax sax;
  auto parsed = parse_json_strict(json, sax);
  // On failure the members gathered so far are dropped with `sax`.
  if (!parsed) return std::unexpected(std::move(parsed.error()));
  return std::move(sax.members);
}

}  // namespace marrowfin
