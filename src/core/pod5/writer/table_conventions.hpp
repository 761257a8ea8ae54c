// What every table written into a POD5 file shares: the schema metadata that
// ties it to its file and the extension marking of special columns.
#pragma once

#include <memory>
#include <string>

#include <arrow/type.h>

#include "core/util/read_id.hpp"

namespace marrowfin {

inline constexpr char kPod5FormatVersion[] = "0.3.44";
inline constexpr char kUuidExtension[] = "minknow.uuid";
inline constexpr char kVbzExtension[] = "minknow.vbz";

// The identity a file's tables carry.
struct TableIdentity {
  ReadId file_identifier;
  std::string software;
};

// `schema` with exactly the three schema metadata entries, in key order:
// "MINKNOW:file_identifier", "MINKNOW:pod5_version", "MINKNOW:software".
std::shared_ptr<arrow::Schema> pod5_schema_metadata(const std::shared_ptr<arrow::Schema>& schema,
                                                    const TableIdentity& identity);

// A non-nullable field marked with one metadata entry,
// "ARROW:extension:name" = `extension` (plain field metadata, not an Arrow
// extension type, which would add a second key).
std::shared_ptr<arrow::Field> marked_field(const std::string& name, std::shared_ptr<arrow::DataType> type,
                                           const std::string& extension);

// A non-nullable field without metadata.
std::shared_ptr<arrow::Field> plain_field(const std::string& name, std::shared_ptr<arrow::DataType> type);

// The `read_id` column's field: FixedSizeBinary(16) marked "minknow.uuid".
std::shared_ptr<arrow::Field> read_id_field();

// Map<Utf8, Utf8> with a non-nullable "entries" struct, a non-nullable "key"
// and a nullable "value"; keys unsorted.
std::shared_ptr<arrow::DataType> string_map_type();

}  // namespace marrowfin
