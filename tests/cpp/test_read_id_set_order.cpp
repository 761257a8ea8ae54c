/*
 * Checks that distinct_in_set_order returns ids in the iteration order of a reserved
 * std::unordered_set. The real set serves as the reference, so expected orders are not written
 * down and follow the standard library in use.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <unordered_set>
#include <vector>

#include "core/util/read_id_set_order.hpp"

using namespace marrowfin;

namespace {

ReadId random_id(std::mt19937_64& rng) {
  ReadId id;
  uint64_t words[2] = {rng(), rng()};
  std::memcpy(id.bytes.data(), words, 16);
  return id;
}

// What a reserved std::unordered_set filled in order yields.
std::vector<ReadId> set_order(const std::vector<ReadId>& ids) {
  std::unordered_set<ReadId> set;
  // Reserves for the full count, repeats included. This fixes the bucket count, on which the
  // iteration order depends, and rules out a rehash while filling.
  set.reserve(ids.size());
  for (const ReadId& id : ids) set.insert(id);
  return {set.begin(), set.end()};
}

}  // namespace

TEST(ReadIdSetOrder, MatchesTheSetForDistinctIds) {
  std::mt19937_64 rng(7);
  for (size_t n : {0, 1, 2, 3, 5, 13, 14, 100, 1000, 65537, 200000}) {
    std::vector<ReadId> ids;
    for (size_t i = 0; i < n; ++i) ids.push_back(random_id(rng));
    ASSERT_EQ(distinct_in_set_order(ids), set_order(ids)) << n;
  }
}

TEST(ReadIdSetOrder, RepeatsCountOnceAtTheirFirstPlace) {
  std::mt19937_64 rng(11);
  for (size_t n : {2, 7, 50, 5000, 100000}) {
    std::vector<ReadId> pool;
    // The pool holds about half as many ids as are drawn, so from n = 7 up repeats are certain.
    for (size_t i = 0; i < n / 2 + 1; ++i) pool.push_back(random_id(rng));
    std::vector<ReadId> ids;
    for (size_t i = 0; i < n; ++i) ids.push_back(pool[rng() % pool.size()]);
    ASSERT_EQ(distinct_in_set_order(ids), set_order(ids)) << n;
  }
  // One id many times over, among others: a long run in one bucket.
  std::vector<ReadId> ids;
  ReadId same = random_id(rng);
  for (int i = 0; i < 40; ++i) {
    ids.push_back(same);
    ids.push_back(random_id(rng));
  }
  EXPECT_EQ(distinct_in_set_order(ids), set_order(ids));
}

TEST(ReadIdSetOrder, LongBucketChainsOfDistinctIds) {
  // Ids picked so that many share one bucket of a set reserved for them.
  std::mt19937_64 rng(3);
  constexpr size_t n = 62;
  std::unordered_set<ReadId> probe;
  probe.reserve(n);
  const size_t buckets = probe.bucket_count();
  std::vector<ReadId> ids;
  while (ids.size() < 40) {
    ReadId id = random_id(rng);
    // Keeps only ids that fall in bucket 1, which gives one chain of 40.
    if (std::hash<ReadId>{}(id) % buckets == 1) ids.push_back(id);
  }
  while (ids.size() < n - 2) {
    ids.insert(ids.begin() + static_cast<ptrdiff_t>(rng() % ids.size()), random_id(rng));
  }
  // Two repeats bring the list to exactly n; another length could mean another bucket count and
  // break up the chain.
  ids.push_back(ids[5]);
  ids.push_back(ids[30]);
  ASSERT_EQ(ids.size(), n);
  EXPECT_EQ(distinct_in_set_order(ids), set_order(ids));
}
