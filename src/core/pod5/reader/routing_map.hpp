// Read id -> index of the dataset file that holds it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "core/pod5/read_id.hpp"

namespace marrowfin {

// An open-addressing hash map (linear probing, power-of-two table) with one
// flat array of slots: built once per dataset from millions of ids.
class RoutingMap {
 public:
  RoutingMap() = default;
  // Sized so that `expected_entries` ids fit without growing.
  explicit RoutingMap(size_t expected_entries);

  // Sets the id's file, replacing an earlier one.
  void assign(const ReadId& id, uint64_t file_index);
  // The id's file, or nothing.
  std::optional<uint64_t> find(const ReadId& id) const;
  size_t size() const { return size_; }

 private:
  static constexpr uint64_t kEmpty = UINT64_MAX;
  struct Slot {
    ReadId id;
    uint64_t file = kEmpty;
  };

  void rehash(size_t capacity);

  std::vector<Slot> slots_;
  size_t size_ = 0;
};

}  // namespace marrowfin
