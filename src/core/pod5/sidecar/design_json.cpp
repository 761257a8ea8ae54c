// Reading a design from its JSON text.
#include <array>
#include <vector>

#include <fmt/format.h>

#include "core/pod5/sidecar/json_sax.hpp"
#include "core/pod5/sidecar/model.hpp"

namespace marrowfin {
namespace {

// Turns a design's JSON text into its name lists and rows in a single pass, accepting an object
// with named members or an array of three arrays in this list's order. Parser events drive a state
// machine: on_start goes down a level, on_scalar appends strings through a shared target pointer,
// and on_end climbs back. A position in this list selects both the destination and the name used
// in messages, so reordering it would misfile data.
constexpr std::array<const char*, 3> kMembers = {"key_columns", "value_columns", "rows"};

class DesignSax final : public JsonSax {
 public:
  Design design;

 protected:
  bool on_scalar(const Scalar& v) override {
    switch (state_) {
      case State::Start:
        return reject(fmt::format("the design must be an object or an array, not {}", json_kind_name(v.kind)));
      case State::Member:
        return reject(fmt::format("`{}` must be an array, not {}", kMembers[member_], json_kind_name(v.kind)));
      case State::Names:
      case State::Row:
        if (v.kind != Kind::String)
          return reject(fmt::format("{} must hold only strings, not {}", holder(), json_kind_name(v.kind)));
        target_->push_back(std::move(*v.text));
        return true;
      case State::Rows:
        return reject(fmt::format("each row of `rows` must be an array, not {}", json_kind_name(v.kind)));
      case State::Array:
        return reject(fmt::format("the design array must hold three arrays, not {}", json_kind_name(v.kind)));
      default:
        return reject("unexpected value");
    }
  }

  bool on_start(bool object) override {
    switch (state_) {
      case State::Start:
        state_ = object ? State::Object : State::Array;
        return true;
      case State::Array:
        if (elements_ == 3) return reject("the design array has more than 3 elements");
        // The old count becomes the position: the third array gets member_ 2 and leaves elements_
        // at 3, so a fourth is refused above.
        member_ = elements_++;
        [[fallthrough]];
      case State::Member:
        if (object)
          return reject(fmt::format("`{}` must be an array, not an object", kMembers[member_]));
        if (member_ == 2) {
          state_ = State::Rows;
        } else {
          target_ = member_ == 0 ? &design.key_columns : &design.value_columns;
          state_ = State::Names;
        }
        return true;
      case State::Rows:
        if (object) return reject("each row of `rows` must be an array, not an object");
        design.rows.emplace_back();
        // Taken afresh for each row, because growing design.rows can move the rows and leave an
        // earlier pointer dangling.
        target_ = &design.rows.back();
        state_ = State::Row;
        return true;
      default:
        return reject(fmt::format("{} must hold only strings, not {}", holder(), json_container_name(object)));
    }
  }

  bool on_end(bool) override {
    switch (state_) {
      case State::Object:
        // Members may come in any order, so completeness can only be judged once the object
        // closes.
        for (size_t i = 0; i < 3; ++i)
          if (!seen_[i]) return reject(fmt::format("missing field `{}`", kMembers[i]));
        state_ = State::Done;
        return true;
      case State::Array:
        if (elements_ != 3)
          return reject(fmt::format("the design array has {} elements, not 3", elements_));
        state_ = State::Done;
        return true;
      case State::Names:
      case State::Rows:
        state_ = parent();
        return true;
      case State::Row:
        state_ = State::Rows;
        return true;
      default:
        return reject("unexpected end");
    }
  }

  bool on_key(std::string& key) override {
    for (size_t i = 0; i < 3; ++i) {
      if (key == kMembers[i]) {
        if (seen_[i]) return reject(fmt::format("duplicate field `{}`", kMembers[i]));
        seen_[i] = true;
        member_ = i;
        state_ = State::Member;
        return true;
      }
    }
    // The state stays Object, so the next key is handled as usual; unknown keys may repeat, as
    // only the three members are tracked in seen_.
    skip_next_value();
    return true;
  }

 private:
  enum class State { Start, Object, Array, Member, Names, Rows, Row, Done };
  // Only the array form raises elements_, and it does so before entering a member, so nonzero here
  // means the outer level is an array.
  State parent() const { return elements_ ? State::Array : State::Object; }
  // What a string is taken into: a name list, or a row of `rows`.
  std::string holder() const {
    return state_ == State::Row ? std::string("each row of `rows`") : fmt::format("`{}`", kMembers[member_]);
  }

  State state_ = State::Start;
  size_t member_ = 0;
  size_t elements_ = 0;  // for the array form
  std::array<bool, 3> seen_{};
  std::vector<std::string>* target_ = nullptr;
};

}  // namespace

std::expected<Design, std::string> Design::deserialize(std::string_view json) {
  DesignSax sax;
  auto parsed = parse_json_strict(json, sax);
  if (!parsed) return std::unexpected(std::move(parsed.error()));
  // Only the shape has been checked: rows of uneven length get through, and finish_load calls
  // validate() on the result.
  return std::move(sax.design);
}

}  // namespace marrowfin
