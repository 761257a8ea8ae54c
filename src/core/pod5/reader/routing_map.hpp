// Read id -> index of the dataset file that holds it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "core/util/read_id.hpp"

namespace marrowfin {

// The read ids of one file: `count` ids, the k-th at `base + k * stride`
// (a plain id array, or the id field of index entries).
struct ReadIdSource {
  const uint8_t* base = nullptr;
  size_t count = 0;
  size_t stride = sizeof(ReadId);

  const ReadId& operator[](size_t k) const { return *reinterpret_cast<const ReadId*>(base + k * stride); }
};

// A hash map split into shards by the high bits of the id's hash, each an
// open-addressing table (linear probing, at most half full). Built once per
// dataset, shard by shard in parallel, so that every shard's table stays
// small enough for the processor's caches whatever the read count.
class RoutingMap {
 public:
  RoutingMap() = default;

  // The map of `files` (one source per file, in dataset order): an id held
  // by several files maps to the last of them.
  static RoutingMap build(std::span<const ReadIdSource> files);

  // The id's file, or nothing.
  std::optional<uint64_t> find(const ReadId& id) const;
  size_t size() const { return size_; }

 private:
  static constexpr uint32_t kEmpty = UINT32_MAX;
  struct Slot {
    ReadId id;
    uint32_t file = kEmpty;
  };
  struct Shard {
    std::vector<Slot> slots;  // a power of two in size, or empty
  };

  std::vector<Shard> shards_;
  unsigned shard_shift_ = 64;  // hash >> shard_shift_ is the shard
  size_t size_ = 0;
};

}  // namespace marrowfin
