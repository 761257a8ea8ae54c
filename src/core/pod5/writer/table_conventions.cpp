/*
 * Builds the schema pieces that the table writers share, so that field flags, extension marks and
 * file identity are spelled in one place. Each function returns a new Arrow object and leaves its
 * arguments' schemas untouched.
 */
#include "core/pod5/writer/table_conventions.hpp"

#include <arrow/util/key_value_metadata.h>

namespace marrowfin {

std::shared_ptr<arrow::Schema> pod5_schema_metadata(const std::shared_ptr<arrow::Schema>& schema,
                                                    const TableIdentity& identity) {
  // Keys and values pair up by position, so both lists must keep the same order.
  auto metadata = arrow::key_value_metadata(
      {"MINKNOW:file_identifier", "MINKNOW:pod5_version", "MINKNOW:software"},
      {identity.file_identifier.to_string(), kPod5FormatVersion, identity.software});
  // Replaces metadata already on the schema instead of merging with it.
  return schema->WithMetadata(metadata);
}

std::shared_ptr<arrow::Field> marked_field(const std::string& name, std::shared_ptr<arrow::DataType> type,
                                           const std::string& extension) {
  return arrow::field(name, std::move(type), false,
                      arrow::key_value_metadata({"ARROW:extension:name"}, {extension}));
}

std::shared_ptr<arrow::Field> plain_field(const std::string& name, std::shared_ptr<arrow::DataType> type) {
  return arrow::field(name, std::move(type), false);
}

std::shared_ptr<arrow::Field> read_id_field() {
  return marked_field("read_id", arrow::fixed_size_binary(16), kUuidExtension);
}

std::shared_ptr<arrow::DataType> string_map_type() {
  // The last argument declares the keys unsorted, which must stay so while maps are filled from an
  // unordered container.
  return std::make_shared<arrow::MapType>(arrow::field("key", arrow::utf8(), false),
                                          arrow::field("value", arrow::utf8(), true), false);
}

}  // namespace marrowfin
