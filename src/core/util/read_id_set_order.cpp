#include "core/util/read_id_set_order.hpp"

#include <algorithm>
#include <cstdint>
#include <unordered_set>

namespace marrowfin {
namespace {

// Members of one bucket, ascending by insertion position. Appends to `out`,
// newest first, each id that no earlier member of the bucket already holds.
void append_bucket(std::span<const ReadId> ids, const uint32_t* first, const uint32_t* last,
                   std::vector<ReadId>& out) {
  if (last - first <= 16) {
    for (const uint32_t* p = last; p-- != first;) {
      const ReadId& id = ids[*p];
      if (std::none_of(first, p, [&](uint32_t q) { return ids[q] == id; })) out.push_back(id);
    }
    return;
  }
  // A long chain (crafted ids): sort it by id, keep each id's first position.
  std::vector<uint32_t> by_id(first, last);
  std::stable_sort(by_id.begin(), by_id.end(), [&](uint32_t a, uint32_t b) { return ids[a] < ids[b]; });
  std::vector<uint32_t> kept;
  for (size_t k = 0; k < by_id.size(); ++k) {
    if (k == 0 || ids[by_id[k]] != ids[by_id[k - 1]]) kept.push_back(by_id[k]);
  }
  std::sort(kept.begin(), kept.end(), std::greater<>());
  for (uint32_t i : kept) out.push_back(ids[i]);
}

}  // namespace

std::vector<ReadId> distinct_in_set_order(std::span<const ReadId> ids) {
  const size_t n = ids.size();
  std::vector<ReadId> out;
  if (n == 0) return out;
  // The bucket count is the standard library's own choice for the reservation.
  size_t buckets;
  {
    std::unordered_set<ReadId> probe;
    probe.reserve(n);
    buckets = probe.bucket_count();
  }
  if (n >= UINT32_MAX || buckets >= UINT32_MAX) {
    std::unordered_set<ReadId> set;
    set.reserve(n);
    set.insert(ids.begin(), ids.end());
    out.assign(set.begin(), set.end());
    return out;
  }
  // The set keeps one singly linked list of all its nodes. A node whose
  // bucket is empty goes to the front of the list; any other goes to the
  // front of its bucket's run. So the buckets come in the reverse order of
  // their first insertion, and each bucket's ids newest first. The set never
  // rehashes: it holds at most the n ids it was reserved for.
  const std::hash<ReadId> hash;
  std::vector<uint32_t> bucket_of(n);
  std::vector<uint32_t> starts(buckets + 1, 0);
  for (size_t i = 0; i < n; ++i) {
    const auto b = static_cast<uint32_t>(hash(ids[i]) % buckets);
    bucket_of[i] = b;
    ++starts[b + 1];
  }
  for (size_t b = 1; b <= buckets; ++b) starts[b] += starts[b - 1];
  std::vector<uint32_t> members(n);  // positions grouped by bucket, ascending within each
  {
    std::vector<uint32_t> next(starts.begin(), starts.end() - 1);
    for (size_t i = 0; i < n; ++i) members[next[bucket_of[i]]++] = static_cast<uint32_t>(i);
  }
  out.reserve(n);
  for (size_t i = n; i-- > 0;) {
    const uint32_t b = bucket_of[i];
    const uint32_t* first = members.data() + starts[b];
    if (*first != i) continue;  // not the first insertion into its bucket
    append_bucket(ids, first, members.data() + starts[b + 1], out);
  }
  return out;
}

}  // namespace marrowfin
