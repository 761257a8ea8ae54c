#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <tuple>
#include <vector>

#include "core/pod5/reader/read_index.hpp"

using namespace marrowfin;

namespace {

// Sorted by id bytes, the entries of one id by batch and then row.
std::vector<ReadIndexEntry> index_sorted(std::vector<ReadIndexEntry> entries) {
  std::stable_sort(entries.begin(), entries.end(), [](const auto& x, const auto& y) {
    return std::tie(x.read_id.bytes, x.batch, x.row) < std::tie(y.read_id.bytes, y.batch, y.row);
  });
  return entries;
}

// The index must hold exactly that order, and each lookup must find the last
// of the equal ids: the one at the latest place.
void expect_index_order(const std::vector<ReadIndexEntry>& entries, const char* what) {
  const std::vector<ReadIndexEntry> expected = index_sorted(entries);
  ReadIndex index(entries);
  ASSERT_EQ(index.size(), expected.size()) << what;
  for (size_t i = 0; i < expected.size(); ++i) {
    const ReadIndexEntry& got = index.entries()[i];
    ASSERT_TRUE(got.read_id == expected[i].read_id && got.batch == expected[i].batch &&
                got.row == expected[i].row)
        << what << " at " << i;
    if (i + 1 == expected.size() || expected[i + 1].read_id != expected[i].read_id) {
      ASSERT_EQ(index.lookup(expected[i].read_id), i) << what << " at " << i;
    }
  }
}

// `n` entries whose ids come from n / 3 distinct random ones, so that equal
// ids lie far apart in the input.
std::vector<ReadIndexEntry> with_repeats(size_t n, std::mt19937_64& rng) {
  std::vector<ReadId> pool(n / 3 + 1);
  for (ReadId& id : pool) {
    for (auto& byte : id.bytes) byte = static_cast<uint8_t>(rng());
  }
  std::vector<ReadIndexEntry> entries;
  for (size_t i = 0; i < n; ++i) {
    const ReadId& id = pool[rng() % pool.size()];
    entries.push_back({id, static_cast<uint32_t>(i / 1000), static_cast<uint32_t>(i % 1000)});
  }
  return entries;
}

}  // namespace

// Sizes whose bucket bits split evenly and unevenly between the two passes,
// and inputs cut into several chunks for the first pass.
TEST(ReadIndexSort, LargeInputsTakeIndexOrder) {
  std::mt19937_64 rng(19);
  for (size_t n : {size_t{300}, size_t{140000}, size_t{600000}}) {
    expect_index_order(with_repeats(n, rng), "repeats");
  }
}

// Entries of one id listed later place first, as a sidecar may list them,
// are put in place order, whether the input is otherwise in order (ids
// ascending, the counting pass's check) or not, and wherever two such
// entries lie: inside a chunk of the counting pass or across two chunks.
TEST(ReadIndexSort, TheEntriesOfOneIdFollowTheirPlaces) {
  std::mt19937_64 rng(31);
  std::vector<ReadIndexEntry> later_first = with_repeats(600000, rng);
  for (size_t i = 0; i < later_first.size(); ++i) {
    later_first[i].batch = static_cast<uint32_t>((later_first.size() - i) / 1000);
    later_first[i].row = static_cast<uint32_t>((later_first.size() - i) % 1000);
  }
  expect_index_order(later_first, "shuffled");
  std::vector<ReadIndexEntry> by_id = later_first;
  std::stable_sort(by_id.begin(), by_id.end(),
                   [](const auto& x, const auto& y) { return x.read_id.bytes < y.read_id.bytes; });
  expect_index_order(by_id, "ids in order");
  std::vector<ReadIndexEntry> ordered = index_sorted(by_id);
  for (size_t cut : {size_t{1}, size_t{150000}, size_t{300000}}) {
    std::vector<ReadIndexEntry> pair = ordered;
    pair[cut].read_id = pair[cut - 1].read_id;
    if (std::tie(pair[cut - 1].batch, pair[cut - 1].row) < std::tie(pair[cut].batch, pair[cut].row)) {
      std::swap(pair[cut].batch, pair[cut - 1].batch);
      std::swap(pair[cut].row, pair[cut - 1].row);
    }
    expect_index_order(pair, "one pair later place first");
  }
}

// Input already in order is kept; input in order but for one pair across
// a chunk boundary is sorted.
TEST(ReadIndexSort, OrderedInputAndABoundaryOutOfOrder) {
  std::mt19937_64 rng(23);
  std::vector<ReadIndexEntry> ordered = index_sorted(with_repeats(600000, rng));
  expect_index_order(ordered, "ordered");
  for (size_t cut : {size_t{150000}, size_t{300000}, size_t{450000}}) {
    std::vector<ReadIndexEntry> swapped = ordered;
    std::swap(swapped[cut - 1], swapped[cut]);
    if (swapped[cut - 1].read_id == swapped[cut].read_id) std::swap(swapped[cut - 1], swapped[0]);
    expect_index_order(swapped, "boundary");
  }
}

// Two entries of one id are seen by the sort, whether the input comes in
// order (a persisted index, read as it is) or not, wherever the pair lies:
// inside a chunk of the counting pass or across two chunks.
TEST(ReadIndexSort, ARepeatedIdIsSeenInPassing) {
  std::mt19937_64 rng(29);
  std::vector<ReadIndexEntry> distinct(600000);
  for (size_t i = 0; i < distinct.size(); ++i) {
    for (auto& byte : distinct[i].read_id.bytes) byte = static_cast<uint8_t>(rng());
    distinct[i].row = static_cast<uint32_t>(i);
  }
  const std::vector<ReadIndexEntry> ordered = index_sorted(distinct);
  EXPECT_FALSE(ReadIndex(distinct).has_repeated_id());
  EXPECT_FALSE(ReadIndex(ordered).has_repeated_id());
  for (size_t at : {size_t{1}, size_t{1234}, size_t{150000}, size_t{599999}}) {
    std::vector<ReadIndexEntry> repeated = ordered;
    repeated[at].read_id = repeated[at - 1].read_id;  // a neighbour's id copied
    if (repeated[at].row < repeated[at - 1].row) std::swap(repeated[at].row, repeated[at - 1].row);  // kept in order
    EXPECT_TRUE(ReadIndex(repeated).has_repeated_id()) << "in order, at " << at;
    std::shuffle(repeated.begin(), repeated.end(), rng);
    EXPECT_TRUE(ReadIndex(repeated).has_repeated_id()) << "shuffled, at " << at;
  }
}
