#include "core/pod5/reader/routing_map.hpp"

#include <algorithm>
#include <bit>
#include <functional>

namespace marrowfin {
namespace {

constexpr size_t kMinCapacity = 16;

// A table at most half full: short probe runs.
size_t capacity_for(size_t entries) { return std::bit_ceil(std::max(kMinCapacity, entries * 2)); }

}  // namespace

RoutingMap::RoutingMap(size_t expected_entries) : slots_(capacity_for(expected_entries)) {}

void RoutingMap::assign(const ReadId& id, uint64_t file_index) {
  if (slots_.empty() || (size_ + 1) * 2 > slots_.size()) rehash(capacity_for(size_ + 1));
  size_t mask = slots_.size() - 1;
  for (size_t i = std::hash<ReadId>()(id) & mask;; i = (i + 1) & mask) {
    Slot& s = slots_[i];
    if (s.file == kEmpty) {
      s.id = id;
      s.file = file_index;
      ++size_;
      return;
    }
    if (s.id == id) {
      s.file = file_index;
      return;
    }
  }
}

std::optional<uint64_t> RoutingMap::find(const ReadId& id) const {
  if (slots_.empty()) return std::nullopt;
  size_t mask = slots_.size() - 1;
  for (size_t i = std::hash<ReadId>()(id) & mask;; i = (i + 1) & mask) {
    const Slot& s = slots_[i];
    if (s.file == kEmpty) return std::nullopt;
    if (s.id == id) return s.file;
  }
}

void RoutingMap::rehash(size_t capacity) {
  std::vector<Slot> old = std::move(slots_);
  slots_.assign(capacity, Slot{});
  size_ = 0;
  for (const Slot& s : old) {
    if (s.file != kEmpty) assign(s.id, s.file);
  }
}

}  // namespace marrowfin
