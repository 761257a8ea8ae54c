// Columns of embedded tables: lookup by exact name and type, and reads of
// offset-delimited values. The batch check leaves offset values unverified,
// so each one read is checked here against the data it points into; a bad
// one is an error naming the column.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include <arrow/array.h>
#include <arrow/record_batch.h>
#include <arrow/type.h>

#include "core/util/result.hpp"

namespace marrowfin {

// The first field of that exact name (same length, same bytes), or -1.
// Arrow's own lookups give up when a name occurs twice.
int find_column(const arrow::Schema& schema, std::string_view name);

// The column `name` as array class A when `accept(type)` holds; nullptr when
// it is absent or of another type. `present` tells the two apart.
template <class A, class Accept>
std::shared_ptr<A> column_as(const arrow::RecordBatch& batch, std::string_view name, Accept accept,
                             bool* present = nullptr) {
  int i = find_column(*batch.schema(), name);
  if (present) *present = i >= 0;
  if (i < 0 || !accept(*batch.schema()->field(i)->type())) return nullptr;
  return std::static_pointer_cast<A>(batch.column(i));
}

// A column that must be there with an accepted type: MissingField with its
// name, or InvalidField with its name and `expected`.
template <class A, class Accept>
Result<std::shared_ptr<A>> required_column(const arrow::RecordBatch& batch, std::string_view name,
                                           Accept accept, const char* expected) {
  bool present;
  auto column = column_as<A>(batch, name, accept, &present);
  if (!present) return fail(err::MissingField{std::string(name)});
  if (!column) return fail(err::InvalidField{std::string(name), expected});
  return column;
}

// A type predicate: exactly this Arrow type id.
inline auto type_is(arrow::Type::type id) {
  return [id](const arrow::DataType& t) { return t.id() == id; };
}

// The bytes of row `i` (below the array's length) of a Utf8 array.
inline Result<std::string_view> checked_text(const arrow::StringArray& array, int64_t i,
                                             std::string_view column) {
  int64_t begin = array.value_offset(i);
  int64_t end = array.value_offset(i + 1);
  int64_t size = array.value_data() ? array.value_data()->size() : 0;
  if (begin < 0 || begin > end || end > size)
    return fail(err::InvalidField{std::string(column), "String offsets out of range"});
  if (begin == end) return std::string_view();
  return std::string_view(reinterpret_cast<const char*>(array.value_data()->data()) + begin,
                          static_cast<size_t>(end - begin));
}

// The child positions [first, second) of list row `i` (below the length).
inline Result<std::pair<int64_t, int64_t>> checked_list_range(const arrow::ListArray& array, int64_t i,
                                                              std::string_view column) {
  int64_t begin = array.value_offset(i);
  int64_t end = array.value_offset(i + 1);
  if (begin < 0 || begin > end || end > array.values()->length())
    return fail(err::InvalidField{std::string(column), "List offsets out of range"});
  return std::pair{begin, end};
}

}  // namespace marrowfin
