#include "core/pod5/reader/routing_map.hpp"

#include <algorithm>
#include <bit>
#include <functional>

#include "core/util/parallel.hpp"

namespace marrowfin {
namespace {

constexpr size_t kIdsPerShard = 16384;  // a table of 32Ki slots: 768 KiB
constexpr size_t kMaxShardBits = 12;
constexpr size_t kIdsPerPiece = 1 << 16;  // unit of the parallel partitioning

struct Hashed {
  ReadId id;
  uint64_t hash;
};

// A run of one file's ids, partitioned by shard: the ids of shard s are
// entries[offsets[s] .. offsets[s + 1]).
struct Piece {
  uint32_t file = 0;
  size_t begin = 0, end = 0;
  std::vector<Hashed> entries;
  std::vector<size_t> offsets;
};

inline uint64_t hash_of(const ReadId& id) { return std::hash<ReadId>()(id); }

}  // namespace

RoutingMap RoutingMap::build(std::span<const ReadIdSource> files) {
  size_t total = 0;
  for (const auto& f : files) total += f.count;
  unsigned bits = 0;
  while (bits < kMaxShardBits && (total >> bits) > kIdsPerShard) ++bits;
  const size_t shard_count = size_t{1} << bits;

  RoutingMap map;
  map.shard_shift_ = 64 - bits;
  map.shards_.resize(shard_count);
  auto shard_of = [&](uint64_t h) {
    return bits == 0 ? size_t{0} : static_cast<size_t>(h >> map.shard_shift_);
  };

  // 1. Cut the files into pieces, in dataset order, and sort each piece's
  //    ids by shard (a counting sort), in parallel.
  std::vector<Piece> pieces;
  for (size_t f = 0; f < files.size(); ++f) {
    for (size_t b = 0; b < files[f].count; b += kIdsPerPiece) {
      pieces.push_back({static_cast<uint32_t>(f), b, std::min(files[f].count, b + kIdsPerPiece), {}, {}});
    }
  }
  parallel_for_index(pieces.size(), [&](size_t p) {
    Piece& piece = pieces[p];
    const ReadIdSource& src = files[piece.file];
    std::vector<Hashed> hashed(piece.end - piece.begin);
    std::vector<size_t> counts(shard_count + 1, 0);
    for (size_t k = piece.begin; k < piece.end; ++k) {
      Hashed& h = hashed[k - piece.begin];
      h.id = src[k];
      h.hash = hash_of(h.id);
      ++counts[shard_of(h.hash) + 1];
    }
    for (size_t s = 0; s < shard_count; ++s) counts[s + 1] += counts[s];
    piece.offsets = counts;
    piece.entries.resize(hashed.size());
    for (const Hashed& h : hashed) piece.entries[counts[shard_of(h.hash)]++] = h;
  });

  // 2. Fill each shard from every piece in dataset order, so that a later
  //    file overwrites an earlier one, shards in parallel.
  std::vector<size_t> sizes(shard_count, 0);
  parallel_for_index(shard_count, [&](size_t s) {
    size_t n = 0;
    for (const Piece& piece : pieces) n += piece.offsets[s + 1] - piece.offsets[s];
    if (n == 0) return;
    std::vector<Slot>& slots = map.shards_[s].slots;
    slots.resize(std::bit_ceil(std::max<size_t>(16, n * 2)));
    const size_t mask = slots.size() - 1;
    size_t stored = 0;
    for (const Piece& piece : pieces) {
      for (size_t e = piece.offsets[s]; e < piece.offsets[s + 1]; ++e) {
        const Hashed& h = piece.entries[e];
        for (size_t i = h.hash & mask;; i = (i + 1) & mask) {
          Slot& slot = slots[i];
          if (slot.file == kEmpty) {
            slot.id = h.id;
            slot.file = piece.file;
            ++stored;
            break;
          }
          if (slot.id == h.id) {
            slot.file = piece.file;
            break;
          }
        }
      }
    }
    sizes[s] = stored;
  });
  for (size_t n : sizes) map.size_ += n;
  return map;
}

std::optional<uint64_t> RoutingMap::find(const ReadId& id) const {
  if (shards_.empty()) return std::nullopt;
  uint64_t h = hash_of(id);
  const Shard& shard = shards_[shard_shift_ >= 64 ? 0 : static_cast<size_t>(h >> shard_shift_)];
  if (shard.slots.empty()) return std::nullopt;
  const size_t mask = shard.slots.size() - 1;
  for (size_t i = h & mask;; i = (i + 1) & mask) {
    const Slot& slot = shard.slots[i];
    if (slot.file == kEmpty) return std::nullopt;
    if (slot.id == id) return slot.file;
  }
}

}  // namespace marrowfin
