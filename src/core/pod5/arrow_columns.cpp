/*
 * Scans a schema's fields in order, so a duplicated name resolves to its lowest index.
 */
#include "core/pod5/arrow_columns.hpp"

namespace marrowfin {

int find_column(const arrow::Schema& schema, std::string_view name) {
  const auto& fields = schema.fields();
  for (size_t i = 0; i < fields.size(); ++i)
    if (fields[i]->name() == name) return static_cast<int>(i);
  return -1;
}

}  // namespace marrowfin
