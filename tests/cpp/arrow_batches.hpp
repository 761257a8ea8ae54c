// Test helpers: Arrow arrays from JSON text, record batches assembled column
// by column, and Arrow IPC file bytes.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <arrow/api.h>
#include <arrow/io/memory.h>
#include <arrow/ipc/writer.h>
#include <arrow/json/from_string.h>
#include <gtest/gtest.h>

namespace testing_arrow {

// The type decides how the JSON is read. Text that doesn't fit it first logs Arrow's message as a
// test failure, then ValueOrDie aborts the whole test binary.
inline std::shared_ptr<arrow::Array> arr(const std::shared_ptr<arrow::DataType>& type,
                                         std::string_view json) {
  auto a = arrow::json::ArrayFromJSONString(type, json);
  EXPECT_TRUE(a.ok()) << a.status().ToString();
  return a.ValueOrDie();
}

// A dictionary column built without checking its keys against the values.
inline std::shared_ptr<arrow::Array> dict(
    std::string_view keys, std::string_view values,
    const std::shared_ptr<arrow::DataType>& key_type = arrow::int16(),
    const std::shared_ptr<arrow::DataType>& value_type = arrow::utf8()) {
  // Keys index into the values: keys [0, 1, 0] over ["r9", "r10"] read as r9, r10, r9. A key past
  // the end still builds, which lets a test hand over a broken column.
  return std::make_shared<arrow::DictionaryArray>(arrow::dictionary(key_type, value_type),
                                                  arr(key_type, keys), arr(value_type, values));
}

// Columns in schema order; names may repeat.
class Columns {
 public:
  // Returning *this lets calls be chained.
  Columns& add(std::string name, std::shared_ptr<arrow::Array> a) {
    names_.push_back(std::move(name));
    arrays_.push_back(std::move(a));
    return *this;
  }
  // Replaces the first column of that name (or appends it).
  Columns& set(const std::string& name, std::shared_ptr<arrow::Array> a) {
    // The new array may have another type or length; the column keeps its place and schema() picks
    // up the type. Later columns of the same name stay untouched.
    for (size_t i = 0; i < names_.size(); ++i)
      if (names_[i] == name) {
        arrays_[i] = std::move(a);
        return *this;
      }
    return add(name, std::move(a));
  }
  // Removes the first column of that name from both vectors at the same index, so names and arrays
  // stay paired. An unknown name fails the test but changes nothing, and the chain goes on.
  Columns& drop(const std::string& name) {
    for (size_t i = 0; i < names_.size(); ++i)
      if (names_[i] == name) {
        names_.erase(names_.begin() + static_cast<long>(i));
        arrays_.erase(arrays_.begin() + static_cast<long>(i));
        return *this;
      }
    ADD_FAILURE() << "no column " << name;
    return *this;
  }
  // Changes the name alone, of the first match; position and array stay. The new name isn't
  // checked against the others, so this can also produce a duplicate.
  Columns& rename(const std::string& from, std::string to) {
    for (auto& n : names_)
      if (n == from) {
        n = std::move(to);
        return *this;
      }
    ADD_FAILURE() << "no column " << from;
    return *this;
  }
  // Field types come from the arrays themselves, so the schema can't disagree with the columns.
  std::shared_ptr<arrow::Schema> schema() const {
    arrow::FieldVector fields;
    for (size_t i = 0; i < names_.size(); ++i) fields.push_back(arrow::field(names_[i], arrays_[i]->type()));
    return arrow::schema(fields);
  }
  std::shared_ptr<arrow::RecordBatch> batch() const {
    // The first column sets the row count, and Make doesn't compare the other lengths with it, so
    // arrays meant to form a valid batch must all be equally long.
    int64_t rows = arrays_.empty() ? 0 : arrays_[0]->length();
    return arrow::RecordBatch::Make(schema(), rows, arrays_);
  }

 private:
  // Parallel vectors: names_[i] belongs to arrays_[i], so each change of size must touch both.
  std::vector<std::string> names_;
  std::vector<std::shared_ptr<arrow::Array>> arrays_;
};

// A complete Arrow IPC file holding `batches` (which share `schema`).
inline std::vector<uint8_t> ipc_file(const std::shared_ptr<arrow::Schema>& schema,
                                     const std::vector<std::shared_ptr<arrow::RecordBatch>>& batches) {
  auto sink = arrow::io::BufferOutputStream::Create().ValueOrDie();
  auto writer = arrow::ipc::MakeFileWriter(sink, schema).ValueOrDie();
  for (const auto& b : batches) EXPECT_TRUE(writer->WriteRecordBatch(*b).ok());
  // Close writes the footer, so it has to come before Finish takes the buffer from the sink.
  EXPECT_TRUE(writer->Close().ok());
  auto buf = sink->Finish().ValueOrDie();
  return std::vector<uint8_t>(buf->data(), buf->data() + buf->size());
}

}  // namespace testing_arrow
