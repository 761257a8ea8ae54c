#include "core/pod5/reader/read_index_sort.hpp"

#include <algorithm>
#include <bit>
#include <memory>

#include "core/util/parallel.hpp"

namespace marrowfin {
namespace {

// Sorts one bucket into index order.
void sort_bucket(std::vector<ReadIndexEntry>::iterator first, std::vector<ReadIndexEntry>::iterator last) {
  auto less = [](const ReadIndexEntry& x, const ReadIndexEntry& y) { return index_order_less(x, y); };
  if (last - first > 32) {
    std::stable_sort(first, last, less);
    return;
  }
  for (auto it = first + (first != last); it < last; ++it) {  // insertion sort: stable, no allocation
    ReadIndexEntry moving = *it;
    auto hole = it;
    for (; hole != first && less(moving, *(hole - 1)); --hole) *hole = *(hole - 1);
    *hole = moving;
  }
}

}  // namespace

IdBuckets sort_into_buckets(std::vector<ReadIndexEntry>& entries) {
  // A stable bucket sort on the leading id bits, about eight entries to a
  // bucket, then a stable sort of each bucket. Read ids are random UUIDs, so
  // the whole sort stays close to linear at any size; a crafted file of
  // equal prefixes only falls back to an ordinary sort.
  //
  // The entries are spread in two stable passes, first by the leading
  // `high` of the bucket bits into ranges, then each range by the remaining
  // `low` bits into its buckets. No pass writes to more than a few thousand
  // places at once, and the second stays within one range, which the caches
  // hold: one pass straight to millions of buckets would miss the cache and
  // the TLB on nearly every entry of a large file. Both passes run on the
  // worker pool, the first over consecutive chunks of the input (each chunk
  // writes behind the chunks before it within a range, which keeps the pass
  // stable), the second range by range.
  const size_t n = entries.size();
  const int bits = std::clamp(static_cast<int>(std::bit_width(n)) - 3, 8, 24);
  const int high = (bits + 1) / 2, low = bits - high;
  const size_t range_count = size_t{1} << high;
  auto bucket_of = [bits](const ReadIndexEntry& e) { return read_id_key(e.read_id).first >> (64 - bits); };
  auto range_of = [high](const ReadIndexEntry& e) { return read_id_key(e.read_id).first >> (64 - high); };
  IdBuckets buckets{bits, std::vector<size_t>((size_t{1} << bits) + 1, 0)};
  std::vector<size_t>& starts = buckets.starts;

  constexpr size_t kChunkEntries = size_t{1} << 17;
  const size_t chunks = std::max<size_t>(1, std::min<size_t>(64, n / kChunkEntries));
  auto chunk_begin = [&](size_t c) { return n / chunks * c + std::min(c, n % chunks); };
  // Per chunk: how many entries fall in each range, whether the chunk is
  // in order already, and whether two neighbours hold one id.
  std::vector<size_t> counts(chunks * range_count, 0);
  std::vector<uint8_t> chunk_ordered(chunks, 1), chunk_repeats(chunks, 0);
  parallel_for_index(chunks, [&](size_t c) {
    size_t* count = counts.data() + c * range_count;
    bool ordered = true, repeats = false;
    const size_t begin = chunk_begin(c);
    std::pair<uint64_t, uint64_t> previous{0, 0};
    for (size_t i = begin; i < chunk_begin(c + 1); ++i) {
      auto key = read_id_key(entries[i].read_id);
      ordered &= !(key < previous);
      if (key == previous && i != begin) [[unlikely]] {  // one id again: its entries go by place
        repeats = true;
        ordered &= !(entry_place(entries[i]) < entry_place(entries[i - 1]));
      }
      previous = key;
      ++count[key.first >> (64 - high)];
    }
    chunk_ordered[c] = ordered;
    chunk_repeats[c] = repeats;
  });
  // A persisted index is stored in order: the counting pass confirms it,
  // and the buckets then hold it as it is.
  bool ordered = std::all_of(chunk_ordered.begin(), chunk_ordered.end(), [](uint8_t o) { return o != 0; });
  for (size_t c = 1; c < chunks && ordered; ++c) {
    const size_t i = chunk_begin(c);
    ordered = !index_order_less(entries[i], entries[i - 1]);
    chunk_repeats[c] |= same_read_id(entries[i].read_id, entries[i - 1].read_id);
  }
  if (ordered) {
    buckets.repeated_id = std::any_of(chunk_repeats.begin(), chunk_repeats.end(), [](uint8_t r) { return r != 0; });
    for (const ReadIndexEntry& e : entries) ++starts[bucket_of(e) + 1];
    for (size_t b = 1; b < starts.size(); ++b) starts[b] += starts[b - 1];
    return buckets;
  }

  // Where each chunk writes in each range, ranges ascending and within a
  // range the chunks in input order; `counts` becomes those offsets.
  std::vector<size_t> ranges(range_count + 1, 0);
  {
    size_t at = 0;
    for (size_t r = 0; r < range_count; ++r) {
      ranges[r] = at;
      for (size_t c = 0; c < chunks; ++c) {
        const size_t k = counts[c * range_count + r];
        counts[c * range_count + r] = at;
        at += k;
      }
    }
    ranges[range_count] = at;
  }
  // Storage that is written before it is read: no need to zero n entries.
  auto spread_storage = std::make_unique_for_overwrite<std::byte[]>(n * sizeof(ReadIndexEntry));
  auto* spread = reinterpret_cast<ReadIndexEntry*>(spread_storage.get());
  parallel_for_index(chunks, [&](size_t c) {
    size_t* next = counts.data() + c * range_count;
    for (size_t i = chunk_begin(c); i < chunk_begin(c + 1); ++i) {
      spread[next[range_of(entries[i])]++] = entries[i];
    }
  });

  // Range r holds buckets [r << low, (r + 1) << low) and is spread back into
  // `entries`, at the same place, bucket by bucket.
  const size_t per_range = size_t{1} << low;
  constexpr size_t kRangesPerTask = 16;
  const size_t tasks = (range_count + kRangesPerTask - 1) / kRangesPerTask;
  std::vector<uint8_t> task_repeats(tasks, 0);
  parallel_for_index(tasks, [&](size_t task) {
    std::vector<size_t> next(per_range);
    const size_t r_end = std::min(range_count, (task + 1) * kRangesPerTask);
    for (size_t r = task * kRangesPerTask; r < r_end; ++r) {
      const size_t first = ranges[r], last = ranges[r + 1];
      // starts[b + 1] counts bucket b until the running sum below; the
      // range's first bucket starts where the range does.
      size_t* range_starts = starts.data() + (r << low);
      std::fill(next.begin(), next.end(), 0);
      for (size_t k = first; k < last; ++k) ++next[bucket_of(spread[k]) & (per_range - 1)];
      size_t at = first;
      for (size_t b = 0; b < per_range; ++b) {
        range_starts[b] = at;
        at += next[b];
        next[b] = range_starts[b];
      }
      for (size_t k = first; k < last; ++k) {
        entries[next[bucket_of(spread[k]) & (per_range - 1)]++] = spread[k];
      }
      for (size_t b = 0; b < per_range; ++b) {
        const size_t end = b + 1 < per_range ? range_starts[b + 1] : last;
        sort_bucket(entries.begin() + static_cast<ptrdiff_t>(range_starts[b]),
                    entries.begin() + static_cast<ptrdiff_t>(end));
        // Equal ids share a bucket and lie side by side once it is sorted.
        for (size_t k = range_starts[b] + 1; k < end; ++k)
          task_repeats[task] |= same_read_id(entries[k - 1].read_id, entries[k].read_id);
      }
    }
  });
  starts[range_count << low] = n;
  buckets.repeated_id = std::any_of(task_repeats.begin(), task_repeats.end(), [](uint8_t r) { return r != 0; });
  return buckets;
}

}  // namespace marrowfin
