#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include <flatbuffers/flatbuffers.h>

#include "core/pod5/ipc/flatbuffer_view.hpp"

using namespace marrowfin;

namespace {

// A table with fields 0 and 2 set (field 1 absent), as FlatBufferBuilder
// writes it.
std::vector<uint8_t> table_with_two_fields() {
  flatbuffers::FlatBufferBuilder fbb;
  auto start = fbb.StartTable();
  fbb.AddElement<uint32_t>(4, 0xAABBCCDD, 0);
  fbb.AddElement<uint16_t>(8, 7, 0);
  fbb.Finish(flatbuffers::Offset<void>(fbb.EndTable(start)));
  return {fbb.GetBufferPointer(), fbb.GetBufferPointer() + fbb.GetSize()};
}

}  // namespace

TEST(FlatView, ReadsATableThroughItsVtable) {
  auto bytes = table_with_two_fields();
  FlatView v(bytes.data(), bytes.size());
  auto root = v.uoffset_target(0);
  ASSERT_TRUE(root);
  auto vtable = v.soffset_target(*root);
  ASSERT_TRUE(vtable);
  auto f0 = v.field_offset(*vtable, 0), f1 = v.field_offset(*vtable, 1), f2 = v.field_offset(*vtable, 2);
  ASSERT_TRUE(f0 && f1 && f2);
  EXPECT_EQ(*v.load<uint32_t>(*root + *f0), 0xAABBCCDDu);
  EXPECT_EQ(*f1, 0u);  // absent
  EXPECT_EQ(*v.load<uint16_t>(*root + *f2), 7u);
  EXPECT_EQ(*v.field_offset(*vtable, 40), 0u);  // beyond the vtable: absent, never read
}

TEST(FlatView, FaultsAreValues) {
  std::vector<uint8_t> b(16, 0);
  FlatView v(b.data(), b.size());
  EXPECT_EQ(v.load<uint32_t>(13).error(), FlatFault::OutOfBounds);
  EXPECT_EQ(v.load<uint32_t>(UINT64_MAX - 1).error(), FlatFault::OffsetOverflow);
  EXPECT_FALSE(v.fits(UINT64_MAX, 2));

  int32_t back = 9;  // from position 4, nine bytes back lies before the start
  std::memcpy(b.data() + 4, &back, 4);
  EXPECT_EQ(v.soffset_target(4).error(), FlatFault::BeforeStart);
  int32_t forward = -8;  // a negative offset points forward
  std::memcpy(b.data() + 4, &forward, 4);
  EXPECT_EQ(*v.soffset_target(4), 12u);

  uint16_t too_long = 100;  // a vtable claiming more bytes than remain
  std::memcpy(b.data() + 8, &too_long, 2);
  EXPECT_EQ(v.field_offset(8, 0).error(), FlatFault::VtableTooLong);
  EXPECT_EQ(v.field_offset(15, 0).error(), FlatFault::OutOfBounds);
}
