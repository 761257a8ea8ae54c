#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <vector>

#include "core/classify/anchored_reads.hpp"
#include "core/classify/extract.hpp"
#include "core/classify/pod5_attachment.hpp"

using namespace marrowfin;

namespace {

// An id whose bytes are `high` then `low`, each big-endian: ids compare as
// the pair does.
ReadId id_of(uint64_t high, uint64_t low) {
  ReadId id;
  for (int i = 0; i < 8; ++i) {
    id.bytes[i] = static_cast<uint8_t>(high >> (56 - 8 * i));
    id.bytes[8 + i] = static_cast<uint8_t>(low >> (56 - 8 * i));
  }
  return id;
}

// A set of reads with these ids, which must be ascending, as a scan leaves them.
AnchoredReadSet set_of(std::initializer_list<ReadId> ids) {
  AnchoredReadSet set;
  for (const ReadId& id : ids) {
    auto read = std::make_unique<AnchoredRead>();
    read->read_id = id;
    set.reads.push_back(std::move(read));
  }
  return set;
}

AttachedRead attached_at(uint64_t file, std::vector<uint64_t> rows) {
  AttachedRead r;
  r.file = file;
  r.signal_rows = std::move(rows);
  return r;
}

}  // namespace

TEST(AnchoredReadSet, FindsEveryReadAndNothingElse) {
  // Ids that differ only in their second half, and one whose halves would
  // order it wrongly if compared as little-endian words.
  const std::vector<ReadId> ids = {id_of(1, 0), id_of(1, 0xff), id_of(1, 0x100), id_of(0x100, 0),
                                   id_of(0xff00000000000000, 7)};
  AnchoredReadSet set = set_of({ids[0], ids[1], ids[2], ids[3], ids[4]});
  for (const ReadId& id : ids) {
    const AnchoredRead* found = set.find(id);
    ASSERT_NE(found, nullptr);
    EXPECT_EQ(found->read_id, id);
  }
  for (const ReadId& absent : {id_of(0, 0), id_of(1, 1), id_of(0x100, 1), id_of(~0ull, ~0ull), id_of(2, 0)})
    EXPECT_EQ(set.find(absent), nullptr);
  EXPECT_EQ(set_of({}).find(id_of(1, 0)), nullptr);
  EXPECT_EQ(set.read_ids(), ids);
}

TEST(AnchoredReadSet, ExtractSettingsFollowTheSet) {
  AnchoredReadSet set = set_of({id_of(1, 1)});
  set.offsets = {-2, 0, 3};
  set.reversed = true;
  set.count_arm_bases = 12;
  set.count_mode = false;
  const WindowShape window{30, 20, BaseJustify::Center};
  ExtractSettings s = extract_settings(set, window);
  EXPECT_EQ(s.window.left, 30);
  EXPECT_EQ(s.window.right, 20);
  EXPECT_EQ(s.window.justify, BaseJustify::Center);
  EXPECT_TRUE(s.reversed);
  // Borrowed from the set, not copied.
  EXPECT_EQ(s.offsets.data(), set.offsets.data());
  EXPECT_EQ(s.offsets.size(), 3u);
  // Out of count mode the arm-base count is not passed on.
  EXPECT_EQ(s.count_arm_bases, 0u);
  set.count_mode = true;
  set.reversed = false;
  s = extract_settings(set, window);
  EXPECT_EQ(s.count_arm_bases, 12u);
  EXPECT_FALSE(s.reversed);
}

TEST(Pod5Attachment, StorageOrderKeepsAttachedReadsByFileThenFirstRow) {
  Pod5Attachment attachment;
  attachment.index[id_of(1, 0)] = attached_at(1, {4, 5});
  attachment.index[id_of(2, 0)] = attached_at(0, {9});
  attachment.index[id_of(3, 0)] = attached_at(1, {2});
  attachment.index[id_of(4, 0)] = attached_at(0, {});  // no rows: first in its file
  const std::vector<std::optional<ReadId>> ids = {
      id_of(1, 0), std::nullopt, id_of(2, 0), id_of(9, 9), id_of(3, 0), id_of(4, 0),
  };
  EXPECT_EQ(storage_order(attachment, ids), (std::vector<size_t>{5, 2, 4, 0}));
  EXPECT_TRUE(storage_order(attachment, {}).empty());
  EXPECT_TRUE(storage_order(Pod5Attachment{}, ids).empty());
}
