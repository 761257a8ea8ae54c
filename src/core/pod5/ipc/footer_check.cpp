#include "core/pod5/ipc/footer_check.hpp"

#include <algorithm>
#include <cstring>
#include <optional>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

#include <arrow/status.h>
#include <flatbuffers/flatbuffers.h>
#include <fmt/format.h>

#include "core/pod5/ipc/arrow_reader.hpp"
#include "core/pod5/ipc/native_reader.hpp"
#include "core/pod5/settings.hpp"
#include "core/util/parallel.hpp"

namespace marrowfin {
namespace {

using flatbuffers::Table;
using flatbuffers::Verifier;
using flatbuffers::soffset_t;  // for FLATBUFFERS_MIN_BUFFER_SIZE
using flatbuffers::uoffset_t;
using flatbuffers::voffset_t;
using Tables = flatbuffers::Vector<flatbuffers::Offset<Table>>;

// The vtable slot of a table's field `index` (as the generated code names it).
constexpr voffset_t slot(unsigned index) { return static_cast<voffset_t>(4 + 2 * index); }

// Fields of the Arrow format's tables, by index.
namespace footer {
constexpr voffset_t kVersion = slot(0), kSchema = slot(1), kDictionaries = slot(2), kRecordBatches = slot(3),
                    kMetadata = slot(4);
}
namespace schema {
constexpr voffset_t kEndianness = slot(0), kFields = slot(1), kMetadata = slot(2), kFeatures = slot(3);
}
namespace field {
constexpr voffset_t kName = slot(0), kNullable = slot(1), kTypeType = slot(2), kType = slot(3),
                    kDictionary = slot(4), kChildren = slot(5), kMetadata = slot(6);
}
namespace encoding {
constexpr voffset_t kId = slot(0), kIndexType = slot(1), kIsOrdered = slot(2), kKind = slot(3);
}
constexpr voffset_t kKey = slot(0), kValue = slot(1);  // KeyValue

// The members of the Type union.
enum class TypeTag : uint8_t {
  None = 0, Null, Int, FloatingPoint, Binary, Utf8, Bool, Decimal, Date, Time, Timestamp, Interval, List,
  Struct, Union, FixedSizeBinary, FixedSizeList, Map, Duration, LargeBinary, LargeUtf8, LargeList,
  RunEndEncoded, BinaryView, Utf8View, ListView, LargeListView,
};
constexpr uint8_t kLastTypeTag = static_cast<uint8_t>(TypeTag::LargeListView);

constexpr size_t kBlockSize = 24;  // Block: offset i64, metaDataLength i32 (+4 padding), bodyLength i64

// ---- Structure: the walk of Arrow's generated Verify functions, field by field.

bool scalar(Verifier& v, const Table* t, voffset_t at, size_t size) {
  switch (size) {
    case 1: return t->VerifyField<uint8_t>(v, at, 1);
    case 2: return t->VerifyField<int16_t>(v, at, 2);
    case 4: return t->VerifyField<int32_t>(v, at, 4);
    default: return t->VerifyField<int64_t>(v, at, 8);
  }
}

bool string(Verifier& v, const Table* t, voffset_t at) {
  return t->VerifyOffset(v, at) && v.VerifyString(t->GetPointer<const flatbuffers::String*>(at));
}

// A vector of `element_size`-byte scalars or structs.
bool plain_vector(Verifier& v, const Table* t, voffset_t at, size_t element_size) {
  if (!t->VerifyOffset(v, at)) return false;
  const auto* vec = t->GetPointer<const uint8_t*>(at);
  return !vec || v.VerifyVectorOrString(vec, element_size);
}

// A vector of tables, each checked by `each`.
template <class Each>
bool table_vector(Verifier& v, const Table* t, voffset_t at, const Each& each) {
  if (!t->VerifyOffset(v, at)) return false;
  const Tables* vec = t->GetPointer<const Tables*>(at);
  if (!vec) return true;
  if (!v.VerifyVector(vec)) return false;
  for (flatbuffers::uoffset_t i = 0; i < vec->size(); ++i)
    if (!each(v, vec->Get(i))) return false;
  return true;
}

// A table with scalar fields of these sizes in slots 0, 1, ...
bool scalar_table(Verifier& v, const Table* t, std::initializer_list<size_t> sizes) {
  if (!t->VerifyTableStart(v)) return false;
  unsigned i = 0;
  for (size_t size : sizes)
    if (!scalar(v, t, slot(i++), size)) return false;
  return v.EndTable();
}

bool key_value(Verifier& v, const Table* t) {
  return t->VerifyTableStart(v) && string(v, t, kKey) && string(v, t, kValue) && v.EndTable();
}

bool metadata(Verifier& v, const Table* t, voffset_t at) { return table_vector(v, t, at, key_value); }

// The table of a Type union member (an unknown member is not looked at).
bool type_table(Verifier& v, const Table* t, uint8_t tag) {
  if (!t) return true;
  switch (static_cast<TypeTag>(tag)) {
    case TypeTag::Null: case TypeTag::Binary: case TypeTag::Utf8: case TypeTag::Bool: case TypeTag::List:
    case TypeTag::Struct: case TypeTag::LargeBinary: case TypeTag::LargeUtf8: case TypeTag::LargeList:
    case TypeTag::RunEndEncoded: case TypeTag::BinaryView: case TypeTag::Utf8View: case TypeTag::ListView:
    case TypeTag::LargeListView:
      return scalar_table(v, t, {});
    case TypeTag::Int: return scalar_table(v, t, {4, 1});              // bitWidth, is_signed
    case TypeTag::FloatingPoint: return scalar_table(v, t, {2});       // precision
    case TypeTag::Decimal: return scalar_table(v, t, {4, 4, 4});       // precision, scale, bitWidth
    case TypeTag::Date: return scalar_table(v, t, {2});                // unit
    case TypeTag::Time: return scalar_table(v, t, {2, 4});             // unit, bitWidth
    case TypeTag::Interval: return scalar_table(v, t, {2});            // unit
    case TypeTag::Duration: return scalar_table(v, t, {2});            // unit
    case TypeTag::FixedSizeBinary: return scalar_table(v, t, {4});     // byteWidth
    case TypeTag::FixedSizeList: return scalar_table(v, t, {4});       // listSize
    case TypeTag::Map: return scalar_table(v, t, {1});                 // keysSorted
    case TypeTag::Timestamp:                                           // unit, timezone
      return t->VerifyTableStart(v) && scalar(v, t, slot(0), 2) && string(v, t, slot(1)) && v.EndTable();
    case TypeTag::Union:                                               // mode, typeIds
      return t->VerifyTableStart(v) && scalar(v, t, slot(0), 2) && plain_vector(v, t, slot(1), 4) &&
             v.EndTable();
    default: return true;
  }
}

bool dictionary_encoding(Verifier& v, const Table* t) {
  if (!t) return true;
  return t->VerifyTableStart(v) && scalar(v, t, encoding::kId, 8) && t->VerifyOffset(v, encoding::kIndexType) &&
         type_table(v, t->GetPointer<const Table*>(encoding::kIndexType), static_cast<uint8_t>(TypeTag::Int)) &&
         scalar(v, t, encoding::kIsOrdered, 1) && scalar(v, t, encoding::kKind, 2) && v.EndTable();
}

bool field_structure(Verifier& v, const Table* t) {
  return t->VerifyTableStart(v) && string(v, t, field::kName) && scalar(v, t, field::kNullable, 1) &&
         scalar(v, t, field::kTypeType, 1) && t->VerifyOffset(v, field::kType) &&
         type_table(v, t->GetPointer<const Table*>(field::kType), t->GetField<uint8_t>(field::kTypeType, 0)) &&
         t->VerifyOffset(v, field::kDictionary) &&
         dictionary_encoding(v, t->GetPointer<const Table*>(field::kDictionary)) &&
         table_vector(v, t, field::kChildren, field_structure) && metadata(v, t, field::kMetadata) &&
         v.EndTable();
}

bool schema_structure(Verifier& v, const Table* t) {
  if (!t) return true;
  return t->VerifyTableStart(v) && scalar(v, t, schema::kEndianness, 2) &&
         table_vector(v, t, schema::kFields, field_structure) && metadata(v, t, schema::kMetadata) &&
         plain_vector(v, t, schema::kFeatures, 8) && v.EndTable();
}

bool footer_structure(Verifier& v, const Table* t) {
  return t->VerifyTableStart(v) && scalar(v, t, footer::kVersion, 2) && t->VerifyOffset(v, footer::kSchema) &&
         schema_structure(v, t->GetPointer<const Table*>(footer::kSchema)) &&
         plain_vector(v, t, footer::kDictionaries, kBlockSize) &&
         plain_vector(v, t, footer::kRecordBatches, kBlockSize) && metadata(v, t, footer::kMetadata) &&
         v.EndTable();
}

// The Message table of a batch's or a dictionary's metadata, as Arrow's
// generated code walks it (a Tensor or SparseTensor header is not looked at:
// Arrow refuses it as the wrong kind of message anyway).
namespace message {
constexpr voffset_t kVersion = slot(0), kHeaderType = slot(1), kHeader = slot(2), kBodyLength = slot(3),
                    kMetadata = slot(4);
constexpr uint8_t kSchema = 1, kDictionaryBatch = 2, kRecordBatch = 3;
}  // namespace message

bool record_batch_structure(Verifier& v, const Table* t) {
  if (!t) return true;
  const Table* compression = nullptr;
  return t->VerifyTableStart(v) && scalar(v, t, slot(0), 8) && plain_vector(v, t, slot(1), 16) &&
         plain_vector(v, t, slot(2), 16) && t->VerifyOffset(v, slot(3)) &&
         ((compression = t->GetPointer<const Table*>(slot(3))) == nullptr ||
          scalar_table(v, compression, {1, 1})) &&
         plain_vector(v, t, slot(4), 8) && v.EndTable();
}

bool message_structure(Verifier& v, const Table* t) {
  if (!t->VerifyTableStart(v) || !scalar(v, t, message::kVersion, 2) || !scalar(v, t, message::kHeaderType, 1) ||
      !t->VerifyOffset(v, message::kHeader))
    return false;
  const Table* header = t->GetPointer<const Table*>(message::kHeader);
  bool sound = true;
  switch (t->GetField<uint8_t>(message::kHeaderType, 0)) {
    case message::kSchema: sound = schema_structure(v, header); break;
    case message::kRecordBatch: sound = record_batch_structure(v, header); break;
    case message::kDictionaryBatch:
      sound = !header || (header->VerifyTableStart(v) && scalar(v, header, slot(0), 8) &&
                          header->VerifyOffset(v, slot(1)) &&
                          record_batch_structure(v, header->GetPointer<const Table*>(slot(1))) &&
                          scalar(v, header, slot(2), 1) && v.EndTable());
      break;
    default: break;
  }
  return sound && scalar(v, t, message::kBodyLength, 8) && metadata(v, t, message::kMetadata) && v.EndTable();
}

// Arrow's verifier's limits, for a footer or a message of `size` bytes.
bool verified_root(std::span<const uint8_t> bytes, bool (*structure)(Verifier&, const Table*)) {
  if (bytes.size() >= FLATBUFFERS_MAX_BUFFER_SIZE) return false;
  Verifier v(bytes.data(), bytes.size(), /*max_depth=*/128,
             /*max_tables=*/static_cast<flatbuffers::uoffset_t>(8 * bytes.size()));
  if (!v.Check(bytes.size() >= FLATBUFFERS_MIN_BUFFER_SIZE)) return false;
  const flatbuffers::uoffset_t root = v.VerifyOffset(0);
  return root != 0 && structure(v, reinterpret_cast<const Table*>(bytes.data() + root));
}

// ---- The schema Arrow makes of the verified footer.

Pod5Error null_field(std::string_view name) {
  return arrow_error(arrow::Status::IOError("Unexpected null field ", name, " in flatbuffer-encoded metadata"));
}

Pod5Error invalid(std::string text) { return arrow_error(arrow::Status::Invalid(std::move(text))); }

Pod5Error not_implemented(std::string text) { return arrow_error(arrow::Status::NotImplemented(std::move(text))); }

Status metadata_entries(const Table* t, voffset_t at) {
  const Tables* entries = t->GetPointer<const Tables*>(at);
  if (!entries) return ok();
  for (const Table* entry : *entries) {
    if (!entry->GetPointer<const flatbuffers::String*>(kKey)) return fail(null_field("custom_metadata.key"));
    if (!entry->GetPointer<const flatbuffers::String*>(kValue)) return fail(null_field("custom_metadata.value"));
  }
  return ok();
}

// What the checks of a field's parent need of it.
struct FieldShape {
  TypeTag tag = TypeTag::None;
  bool dictionary = false;  // its type is a dictionary of `tag`
  bool nullable = false;
  int bit_width = 0;        // of an Int
  bool is_signed = false;   // of an Int
  std::vector<FieldShape> children;
};

Status integer(const Table* t, FieldShape& shape) {
  const int32_t width = t->GetField<int32_t>(slot(0), 0);
  if (width > 64) return fail(not_implemented("Integers with more than 64 bits not implemented"));
  if (width < 8) return fail(not_implemented("Integers with less than 8 bits not implemented"));
  if (width != 8 && width != 16 && width != 32 && width != 64) {
    return fail(not_implemented("Integers not in cstdint are not implemented"));
  }
  shape.bit_width = width;
  shape.is_signed = t->GetField<uint8_t>(slot(1), 0) != 0;
  return ok();
}

Status one_child(const FieldShape& shape, const char* type) {
  if (shape.children.size() != 1) return fail(invalid(fmt::format("{} must have exactly 1 child field", type)));
  return ok();
}

// The type of a field whose children are already made, as Arrow makes it.
Status concrete_type(const Table* t, FieldShape& shape) {
  switch (shape.tag) {
    case TypeTag::None: return fail(invalid("Type metadata cannot be none"));
    case TypeTag::Int: return integer(t, shape);
    case TypeTag::Decimal: {
      const int32_t width = t->GetField<int32_t>(slot(2), 128), precision = t->GetField<int32_t>(slot(0), 0);
      int32_t most;
      switch (width) {
        case 32: most = 9; break;
        case 64: most = 18; break;
        case 128: most = 38; break;
        case 256: most = 76; break;
        default: return fail(invalid("Library only supports 32/64/128/256-bit decimal values"));
      }
      if (precision < 1 || precision > most) {
        return fail(invalid(fmt::format("Decimal precision out of range [1, {}]: {}", most, precision)));
      }
      return ok();
    }
    case TypeTag::Time: {
      // An unknown unit is taken for seconds.
      const int16_t unit = t->GetField<int16_t>(slot(0), 1);
      const int32_t width = t->GetField<int32_t>(slot(1), 32);
      const bool short_unit = unit != 2 && unit != 3;
      if (short_unit && width != 32) return fail(invalid("Time is 32 bits for second/milli unit"));
      if (!short_unit && width != 64) return fail(invalid("Time is 64 bits for micro/nano unit"));
      return ok();
    }
    case TypeTag::Interval: {
      const int16_t unit = t->GetField<int16_t>(slot(0), 0);
      if (unit < 0 || unit > 2) {
        return fail(not_implemented("Unrecognized interval type."));
      }
      return ok();
    }
    case TypeTag::FixedSizeBinary: {
      const int32_t width = t->GetField<int32_t>(slot(0), 0);
      if (width < 0) return fail(invalid("Negative FixedSizeBinaryType byte width"));
      if (width > std::numeric_limits<int32_t>::max() / 8) {
        return fail(invalid("byte width of FixedSizeBinaryType too large"));
      }
      return ok();
    }
    case TypeTag::List: return one_child(shape, "List");
    case TypeTag::LargeList: return one_child(shape, "LargeList");
    case TypeTag::ListView: return one_child(shape, "ListView");
    case TypeTag::LargeListView: return one_child(shape, "LargeListView");
    case TypeTag::FixedSizeList: return one_child(shape, "FixedSizeList");
    case TypeTag::Map: {
      MF_TRY(one_child(shape, "Map"));
      const FieldShape& pairs = shape.children.front();
      if (pairs.nullable || pairs.dictionary || pairs.tag != TypeTag::Struct || pairs.children.size() != 2) {
        return fail(invalid("Map's key-item pairs must be non-nullable structs"));
      }
      if (pairs.children.front().nullable) return fail(invalid("Map's keys must be non-nullable"));
      return ok();
    }
    case TypeTag::Union: {
      // Type codes are 8-bit, one per child (0, 1, ... when none are listed),
      // none negative.
      const auto* ids = t->GetPointer<const flatbuffers::Vector<int32_t>*>(slot(1));
      if (ids) {
        for (int32_t id : *ids)
          if (id < -128 || id > 127) return fail(invalid("union type id out of bounds"));
      }
      // Without ids, more than 127 children wrap Arrow's 8-bit count of them.
      const size_t codes = ids ? ids->size() : (shape.children.size() > 127 ? 0 : shape.children.size());
      if (codes != shape.children.size()) {
        return fail(invalid("Union should get the same number of fields as type codes"));
      }
      if (ids) {
        for (int32_t id : *ids)
          if (id < 0) return fail(invalid("Union type code out of bounds"));
      }
      return ok();
    }
    case TypeTag::RunEndEncoded: {
      if (shape.children.size() != 2) return fail(invalid("RunEndEncoded must have exactly 2 child fields"));
      const FieldShape& ends = shape.children.front();
      if (ends.dictionary || ends.tag != TypeTag::Int || !ends.is_signed || ends.bit_width < 16) {
        return fail(invalid("RunEndEncoded run_ends field must be typed as: int16, int32, or int64"));
      }
      return ok();
    }
    default:
      if (static_cast<uint8_t>(shape.tag) > kLastTypeTag) {
        return fail(invalid(fmt::format("Unrecognized type: {}", static_cast<int>(shape.tag))));
      }
      return ok();  // a type without parameters, or whose every value Arrow takes
  }
}

// The dictionary ids the schema's fields name, each with its value type's
// description: two fields naming one id must agree on it.
struct DictionaryIds {
  std::vector<std::pair<int64_t, std::string>> seen;
};

// A description of a field's value type, equal for two types Arrow holds
// equal: the union member with the parameters Arrow keeps, and the children.
std::string type_description(const Table* t) {
  const auto tag = t->GetField<uint8_t>(field::kTypeType, 0);
  const Table* type = t->GetPointer<const Table*>(field::kType);
  std::string out = fmt::format("{}(", tag);
  auto i32 = [&](unsigned i, int32_t d) { return type ? type->GetField<int32_t>(slot(i), d) : d; };
  auto i16 = [&](unsigned i, int16_t d) { return type ? type->GetField<int16_t>(slot(i), d) : d; };
  auto u8 = [&](unsigned i) { return type ? type->GetField<uint8_t>(slot(i), 0) != 0 : false; };
  auto unit = [](int16_t u) { return u >= 0 && u <= 3 ? u : 0; };  // an unknown time unit is seconds
  switch (static_cast<TypeTag>(tag)) {
    case TypeTag::Int: out += fmt::format("{},{}", i32(0, 0), u8(1)); break;
    case TypeTag::FloatingPoint: {
      const int16_t precision = i16(0, 0);  // half, single, and double for any other
      out += fmt::format("{}", precision == 0 || precision == 1 ? precision : 2);
      break;
    }
    case TypeTag::Decimal: out += fmt::format("{},{},{}", i32(0, 0), i32(1, 0), i32(2, 128)); break;
    case TypeTag::Date: out += i16(0, 1) == 0 ? "day" : "ms"; break;
    case TypeTag::Time: case TypeTag::Duration: out += fmt::format("{}", unit(i16(0, 1))); break;
    case TypeTag::Interval: out += fmt::format("{}", i16(0, 0)); break;
    case TypeTag::FixedSizeBinary: case TypeTag::FixedSizeList: out += fmt::format("{}", i32(0, 0)); break;
    case TypeTag::Map: out += fmt::format("{}", u8(0)); break;
    case TypeTag::Timestamp: {
      const auto* zone = type ? type->GetPointer<const flatbuffers::String*>(slot(1)) : nullptr;
      out += fmt::format("{},{}", unit(i16(0, 0)), zone ? zone->string_view() : std::string_view());
      break;
    }
    case TypeTag::Union: {
      out += fmt::format("{}", i16(0, 0) == 0 ? "sparse" : "dense");
      const auto* ids = type ? type->GetPointer<const flatbuffers::Vector<int32_t>*>(slot(1)) : nullptr;
      if (ids)
        for (int32_t id : *ids) out += fmt::format(",{}", id);
      break;
    }
    default: break;
  }
  out += ")[";
  if (const Tables* children = t->GetPointer<const Tables*>(field::kChildren)) {
    for (const Table* child : *children) {
      const auto* name = child->GetPointer<const flatbuffers::String*>(field::kName);
      out += fmt::format("{}:{}:", name ? name->string_view() : std::string_view(),
                         child->GetField<uint8_t>(field::kNullable, 0) != 0);
      if (const Table* dict = child->GetPointer<const Table*>(field::kDictionary)) {
        const Table* index = dict->GetPointer<const Table*>(encoding::kIndexType);
        out += fmt::format("dict({},{},{})", index->GetField<int32_t>(slot(0), 0),
                           index->GetField<uint8_t>(slot(1), 0), dict->GetField<uint8_t>(encoding::kIsOrdered, 0));
      }
      out += type_description(child) + ";";
    }
  }
  return out + "]";
}

Status make_field(const Table* t, DictionaryIds& ids, FieldShape& shape) {
  MF_TRY(metadata_entries(t, field::kMetadata));
  if (const Tables* children = t->GetPointer<const Tables*>(field::kChildren)) {
    shape.children.resize(children->size());
    for (flatbuffers::uoffset_t i = 0; i < children->size(); ++i)
      MF_TRY(make_field(children->Get(i), ids, shape.children[i]));
  }
  const Table* type = t->GetPointer<const Table*>(field::kType);
  if (!type) return fail(null_field("Field.type"));
  shape.tag = static_cast<TypeTag>(t->GetField<uint8_t>(field::kTypeType, 0));
  shape.nullable = t->GetField<uint8_t>(field::kNullable, 0) != 0;
  MF_TRY(concrete_type(type, shape));
  const Table* dictionary = t->GetPointer<const Table*>(field::kDictionary);
  if (!dictionary) return ok();
  const Table* index = dictionary->GetPointer<const Table*>(encoding::kIndexType);
  if (!index) return fail(null_field("DictionaryEncoding.indexType"));
  FieldShape index_shape;
  MF_TRY(integer(index, index_shape));
  shape.dictionary = true;
  const int64_t id = dictionary->GetField<int64_t>(encoding::kId, 0);
  std::string values = type_description(t);
  for (const auto& [known, described] : ids.seen) {
    if (known != id) continue;
    if (described != values) {
      return fail(arrow_error(arrow::Status::KeyError("Conflicting dictionary types for id ", id)));
    }
    return ok();
  }
  ids.seen.emplace_back(id, std::move(values));
  return ok();
}

Status make_schema(const Table* footer_table) {
  MF_TRY(metadata_entries(footer_table, footer::kMetadata));
  const Table* s = footer_table->GetPointer<const Table*>(footer::kSchema);
  if (!s) return fail(null_field("schema"));
  const Tables* fields = s->GetPointer<const Tables*>(schema::kFields);
  if (!fields) return fail(null_field("Schema.fields"));
  DictionaryIds ids;
  for (const Table* f : *fields) {
    FieldShape shape;
    MF_TRY(make_field(f, ids, shape));
  }
  return metadata_entries(s, schema::kMetadata);
}

// ---- The Blocks, as Arrow checks each before reading its message.

// One Block of a footer's vector of them (a vector of structs).
struct BlockFields {
  int64_t offset;
  int32_t metadata_length;
  int64_t body_length;
};

BlockFields block_at(const flatbuffers::Vector<uint8_t>& blocks, flatbuffers::uoffset_t i) {
  const uint8_t* b = blocks.Data() + kBlockSize * i;
  return {flatbuffers::ReadScalar<int64_t>(b), flatbuffers::ReadScalar<int32_t>(b + 8),
          flatbuffers::ReadScalar<int64_t>(b + 16)};
}

Status check_blocks(const Table* footer_table, voffset_t at, uint64_t file_size) {
  const auto* blocks = footer_table->GetPointer<const flatbuffers::Vector<uint8_t>*>(at);
  if (!blocks) return ok();
  // A vector of structs: its length counts blocks, not bytes.
  for (flatbuffers::uoffset_t i = 0; i < blocks->size(); ++i) {
    const auto [offset, metadata_length, body_length] = block_at(*blocks, i);
    // Two fields of 63 bits each can carry the sum past 64 bits: a sum that
    // wraps is refused as one past the end.
    uint64_t block_end = 0;
    if (offset < 0 || metadata_length < 0 || body_length < 0 ||
        __builtin_add_overflow(static_cast<uint64_t>(offset), static_cast<uint64_t>(metadata_length), &block_end) ||
        __builtin_add_overflow(block_end, static_cast<uint64_t>(body_length), &block_end) || block_end > file_size) {
      return fail(arrow_error(arrow::Status::IOError("Invalid Block in IPC file footer")));
    }
    if (offset % 8 != 0 || metadata_length % 8 != 0 || body_length % 8 != 0) {
      return fail(invalid("Unaligned block in IPC file"));
    }
  }
  return ok();
}

// ---- The messages the Blocks point at, as Arrow's message decoder reads them.

// A message's flatbuffer, copied when it lies off an 8-byte boundary (as
// Arrow aligns it before reading it in place).
struct AlignedBytes {
  std::vector<uint64_t> copy;
  std::span<const uint8_t> bytes;

  explicit AlignedBytes(std::span<const uint8_t> in) : bytes(in) {
    if (reinterpret_cast<uintptr_t>(in.data()) % alignof(uint64_t) == 0) return;
    copy.resize((in.size() + 7) / 8);
    std::memcpy(copy.data(), in.data(), in.size());
    bytes = {reinterpret_cast<const uint8_t*>(copy.data()), in.size()};
  }
};

int32_t i32_at(const uint8_t* p) {
  int32_t v;
  std::memcpy(&v, p, 4);
  return v;
}

// A message whose metadata Arrow's decoder has read.
struct DecodedMessage {
  int16_t version = 0;
  uint8_t header_type = 0;
  int64_t body_length = 0;
  int64_t dictionary_id = 0;  // of a DictionaryBatch
  bool delta = false;         // of a DictionaryBatch
};

// A message's metadata once complete: verified, its body length taken.
Result<DecodedMessage> open_message(std::span<const uint8_t> meta) {
  const AlignedBytes aligned(meta);
  if (!verified_root(aligned.bytes, message_structure)) {
    return fail(arrow_error(arrow::Status::IOError("Invalid flatbuffers message.")));
  }
  const auto* m = flatbuffers::GetRoot<Table>(aligned.bytes.data());
  DecodedMessage out;
  out.version = m->GetField<int16_t>(message::kVersion, 0);
  out.header_type = m->GetField<uint8_t>(message::kHeaderType, 0);
  out.body_length = m->GetField<int64_t>(message::kBodyLength, 0);
  if (out.body_length < 0) {
    return fail(arrow_error(arrow::Status::IOError("Invalid IPC message: negative bodyLength")));
  }
  if (out.header_type == message::kDictionaryBatch) {
    if (const Table* header = m->GetPointer<const Table*>(message::kHeader)) {
      out.dictionary_id = header->GetField<int64_t>(slot(0), 0);
      out.delta = header->GetField<uint8_t>(slot(2), 0) != 0;
    }
  }
  return out;
}

// A message made once its body is read: its version checked then.
Result<DecodedMessage> made(const DecodedMessage& m) {
  if (m.version < 3) return fail(invalid("Old metadata version not supported"));  // before V4
  return m;
}

Pod5Error missing_length(int64_t offset, int32_t metadata_length) {
  return invalid(fmt::format("metadata length is missing. File offset: {}, metadata length: {}", offset,
                             metadata_length));
}

// The message of a Block (checked in bounds and aligned), read as Arrow's
// file reader reads it: the Block's metadata bytes fed to Arrow's message
// decoder, which may make a message (or several: the last counts), or stop
// inside one, and then the body the Block says follows, whose length must be
// the message's; the message must be of `expected_type`.
Result<DecodedMessage> read_block_message(std::span<const uint8_t> table, int64_t offset, int32_t metadata_length,
                                          int64_t body_length, uint8_t expected_type) {
  if (metadata_length < 4) return fail(invalid("metadata_length should be at least 4"));
  // The Blocks were checked against the table's size; this read does not
  // rest on a check made elsewhere.
  if (offset < 0 || static_cast<uint64_t>(offset) > table.size() ||
      static_cast<uint64_t>(metadata_length) > table.size() - static_cast<uint64_t>(offset)) {
    return fail(arrow_error(arrow::Status::IOError("Invalid Block in IPC file footer")));
  }
  const uint8_t* p = table.data() + offset;
  const uint8_t* const end = p + metadata_length;
  enum class State { Initial, Length, Metadata, Body, End } state = State::Initial;
  int64_t need = 0;                       // bytes of the metadata or body to come
  std::optional<DecodedMessage> last;     // the last message made
  DecodedMessage current;                 // the one whose body is to come
  bool cut = false;                       // the bytes end inside a part of a message
  while (p < end && state != State::End && !cut) {
    const int64_t left = end - p;
    switch (state) {
      case State::Initial:
      case State::Length: {
        if (left < 4) {
          cut = true;
          break;
        }
        const int32_t word = i32_at(p);
        p += 4;
        if (state == State::Initial && word == -1) {
          state = State::Length;  // a continuation marker; the length follows
        } else if (word == 0) {
          state = State::End;
        } else if (word < 0) {
          return fail(arrow_error(arrow::Status::IOError(state == State::Initial
                                                             ? "Invalid IPC stream: negative continuation token"
                                                             : "Invalid IPC message: negative metadata length")));
        } else {
          need = word;
          state = State::Metadata;
        }
        break;
      }
      case State::Metadata: {
        if (left < need) {
          cut = true;
          break;
        }
        MF_TRY_ASSIGN(current, open_message({p, static_cast<size_t>(need)}));
        p += need;
        need = current.body_length;
        state = State::Body;
        if (need == 0) {
          MF_TRY_ASSIGN(last, made(current));
          state = State::Initial;
        }
        break;
      }
      case State::Body: {
        if (left < need) {
          cut = true;
          break;
        }
        p += need;
        MF_TRY_ASSIGN(last, made(current));
        state = State::Initial;
        break;
      }
      case State::End: break;
    }
  }
  if (cut) return fail(invalid(fmt::format("Message metadata too long by {} bytes", end - p)));
  switch (state) {
    case State::Initial:
      if (!last) return fail(missing_length(offset, metadata_length));
      if (last->body_length != body_length) {
        return fail(invalid(fmt::format("Mismatching body length for IPC message (Block.bodyLength: {} vs. "
                                        "Message.bodyLength: {})",
                                        body_length, last->body_length)));
      }
      break;
    case State::Length: return fail(missing_length(offset, metadata_length));
    case State::Metadata:
      return fail(invalid(fmt::format("flatbuffer size {} invalid. File offset: {}, metadata length: {}", need,
                                      offset, metadata_length)));
    case State::Body: {
      if (body_length != need) {
        return fail(arrow_error(arrow::Status::IOError(fmt::format(
            "Invalid IPC file: advertised body size is {}, but message decoder expects to read {} bytes instead",
            body_length, need))));
      }
      MF_TRY_ASSIGN(last, made(current));
      break;
    }
    case State::End: return fail(invalid("Unexpected empty message in IPC file format"));
  }
  if (last->header_type != expected_type) {
    return fail(arrow_error(arrow::Status::IOError(
        expected_type == message::kRecordBatch ? "Header-type of flatbuffer-encoded Message is not RecordBatch."
                                               : "Header-type of flatbuffer-encoded Message is not DictionaryBatch.")));
  }
  return *last;
}

Result<DecodedMessage> read_block_message(std::span<const uint8_t> table, const BlockFields& b, uint8_t type) {
  return read_block_message(table, b.offset, b.metadata_length, b.body_length, type);
}

// The dictionary ids of `fields` and their children, in the order Arrow's
// reader looks for them.
void dictionary_ids(const Tables* fields, std::vector<int64_t>& out) {
  if (!fields) return;
  for (const Table* f : *fields) {
    if (const Table* dictionary = f->GetPointer<const Table*>(field::kDictionary))
      out.push_back(dictionary->GetField<int64_t>(encoding::kId, 0));
    dictionary_ids(f->GetPointer<const Tables*>(field::kChildren), out);
  }
}

}  // namespace

Status check_ipc_footer(std::span<const uint8_t> footer, uint64_t file_size) {
  // FlatBuffers reads its scalars and vectors in place: a footer that lies
  // off an 8-byte boundary (in a hostile file) is read from an aligned copy.
  const AlignedBytes aligned(footer);
  footer = aligned.bytes;
  if (!verified_root(footer, footer_structure)) {
    return fail(arrow_error(arrow::Status::IOError("Verification of flatbuffer-encoded Footer failed.")));
  }
  const auto* root = flatbuffers::GetRoot<Table>(footer.data());
  MF_TRY(make_schema(root));
  MF_TRY(check_blocks(root, footer::kRecordBatches, file_size));
  // The dictionaries are read with the first batch: without one, never.
  const auto* batches = root->GetPointer<const flatbuffers::Vector<uint8_t>*>(footer::kRecordBatches);
  if (!batches || batches->size() == 0) return ok();
  return check_blocks(root, footer::kDictionaries, file_size);
}

}  // namespace marrowfin

namespace marrowfin {

Status check_ipc_messages(std::span<const uint8_t> footer, std::span<const uint8_t> table, bool every_batch) {
  AlignedBytes aligned(footer);
  const auto* root = flatbuffers::GetRoot<Table>(aligned.bytes.data());
  const auto* batches = root->GetPointer<const flatbuffers::Vector<uint8_t>*>(footer::kRecordBatches);
  // The dictionaries are read with the first batch: without one, never.
  if (!batches || batches->size() == 0) return ok();
  // Every dictionary first, each naming a dictionary of the schema.
  std::vector<int64_t> wanted;
  const Table* schema_table = root->GetPointer<const Table*>(footer::kSchema);
  dictionary_ids(schema_table->GetPointer<const Tables*>(schema::kFields), wanted);
  std::vector<int64_t> carried;
  if (const auto* dictionaries = root->GetPointer<const flatbuffers::Vector<uint8_t>*>(footer::kDictionaries)) {
    for (flatbuffers::uoffset_t i = 0; i < dictionaries->size(); ++i) {
      MF_TRY_ASSIGN(DecodedMessage m,
                    read_block_message(table, block_at(*dictionaries, i), message::kDictionaryBatch));
      if (std::find(wanted.begin(), wanted.end(), m.dictionary_id) == wanted.end()) {
        return fail(arrow_error(arrow::Status::KeyError("No record of dictionary type with id ", m.dictionary_id)));
      }
      // A file holds one dictionary for an id, and deltas to it.
      if (std::find(carried.begin(), carried.end(), m.dictionary_id) != carried.end()) {
        if (!m.delta) return fail(invalid("Unsupported dictionary replacement in IPC file"));
        continue;
      }
      carried.push_back(m.dictionary_id);
    }
  }
  // Then the batches the count reads, the first of which needs every
  // dictionary; each failure told as the first batch read that fails.
  auto batch = [&](size_t i) -> Status {
    MF_TRY(read_block_message(table, block_at(*batches, static_cast<flatbuffers::uoffset_t>(i)),
                              message::kRecordBatch));
    return ok();
  };
  MF_TRY(batch(0));
  for (int64_t id : wanted) {
    if (std::find(carried.begin(), carried.end(), id) == carried.end()) {
      return fail(arrow_error(arrow::Status::KeyError("Dictionary with id ", id, " not found")));
    }
  }
  const size_t n = batches->size();
  if (!every_batch) return n > 1 ? batch(n - 1) : ok();
  // Many batches are checked on the worker pool, as their row counts are read.
  if (n > kSerialHeaderLimit && !footer_serial_from_env()) {
    return parallel_for_each_in_order<Pod5Error>(n - 1, [&](size_t i) { return batch(i + 1); });
  }
  for (size_t i = 1; i < n; ++i) MF_TRY(batch(i));
  return ok();
}

}  // namespace marrowfin
