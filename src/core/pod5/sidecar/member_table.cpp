// Reading the member table of a collection sidecar.
#include <array>

#include <fmt/format.h>

#include "core/pod5/sidecar/collection.hpp"
#include "core/pod5/sidecar/json_sax.hpp"

namespace marrowfin {
namespace {

constexpr std::array<const char*, 4> kFields = {"name", "file_id", "size", "reads"};

class MembersSax final : public JsonSax {
 public:
  std::vector<MemberRecord> members;

 protected:
  bool on_scalar(const Scalar& v) override {
    if (depth_ == 0)
      return reject(fmt::format("invalid type: {}, expected a member list", json_kind_name(v.kind)));
    if (depth_ == 1)
      return reject(fmt::format("invalid type: {}, expected a member", json_kind_name(v.kind)));
    size_t field = array_form_ ? next_element() : field_;
    if (field >= kFields.size())
      return reject(fmt::format("invalid length {}, expected 4 elements in a member", elements_));
    MemberRecord& m = members.back();
    if (field < 2) {
      if (v.kind != Kind::String)
        return reject(fmt::format("invalid type: {}, expected a string for `{}`", json_kind_name(v.kind),
                                  kFields[field]));
      (field == 0 ? m.name : m.file_id) = std::move(*v.text);
    } else {
      if (v.kind != Kind::Unsigned)
        return reject(
            fmt::format("invalid type: {}, expected an unsigned integer for `{}`", json_kind_name(v.kind),
                        kFields[field]));
      (field == 2 ? m.size : m.reads) = v.unsigned_value;
    }
    return true;
  }

  bool on_start(bool object) override {
    if (depth_ == 0) {
      if (object) return reject("invalid type: map, expected a member list");
      depth_ = 1;
      return true;
    }
    if (depth_ == 1) {
      members.emplace_back();
      seen_ = {};
      elements_ = 0;
      array_form_ = !object;
      depth_ = 2;
      return true;
    }
    size_t field = array_form_ ? next_element() : field_;
    if (field >= kFields.size())
      return reject(fmt::format("invalid length {}, expected 4 elements in a member", elements_));
    return reject(fmt::format("invalid type: {}, expected a {} for `{}`", object ? "map" : "sequence",
                              field < 2 ? "string" : "unsigned integer", kFields[field]));
  }

  bool on_end(bool) override {
    if (depth_ == 2) {
      if (array_form_ && elements_ != 4)
        return reject(fmt::format("invalid length {}, expected 4 elements in a member", elements_));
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
  if (!parsed) return std::unexpected(std::move(parsed.error()));
  return std::move(sax.members);
}

}  // namespace marrowfin
