#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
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

TEST(FlatView, StructVectorsAreReadOnlyWhereTheyFit) {
  // A uoffset field at 0 pointing to a vector at 8 that claims 3 elements of
  // 12 bytes; the bytes hold two of them and 10 bytes of the third.
  std::vector<uint8_t> b(12 + 2 * 12 + 10, 0);
  const uint32_t rel = 8, length = 3;
  std::memcpy(b.data(), &rel, 4);
  std::memcpy(b.data() + 8, &length, 4);
  FlatView v(b.data(), b.size());
  auto vec = v.struct_vector(0, 12);
  ASSERT_TRUE(vec);
  EXPECT_EQ(vec->first, 12u);
  EXPECT_EQ(vec->length, 3u);
  EXPECT_EQ(vec->at(2), 36u);
  EXPECT_EQ(v.elements_within(*vec, 12), 2u);  // whole elements only
  EXPECT_EQ(v.elements_within(*vec, 10), 3u);  // the third one's first 10 bytes are there
  EXPECT_EQ(v.elements_within(*vec, 11), 2u);
  vec->length = 1;
  EXPECT_EQ(v.elements_within(*vec, 12), 1u);  // never more than the vector claims

  // The field or the length word past the end: no vector.
  EXPECT_FALSE(v.struct_vector(b.size() - 3, 12));
  const uint32_t far = static_cast<uint32_t>(b.size());
  std::memcpy(b.data(), &far, 4);
  EXPECT_FALSE(v.struct_vector(0, 12));
  const uint32_t last_word = static_cast<uint32_t>(b.size() - 4);
  std::memcpy(b.data(), &last_word, 4);
  vec = v.struct_vector(0, 12);  // a length word that ends the view: an empty vector
  ASSERT_TRUE(vec);
  EXPECT_EQ(v.elements_within(*vec, 12), 0u);
}
