// Strict JSON reading through nlohmann's SAX interface, for the small JSON
// texts in sidecar metadata. The DOM parser keeps the last of two equal
// member names without a word; these handlers see every member and refuse a
// repeat. Values of unknown members are skipped without being built.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace marrowfin {

class JsonSax {
 public:
  enum class Kind { Null, Bool, Integer, Unsigned, Float, String, Binary };
  struct Scalar {
    Kind kind;
    uint64_t unsigned_value = 0;
    std::string* text = nullptr;  // for Kind::String; may be moved from
  };

  virtual ~JsonSax() = default;

  // nlohmann's SAX interface.
  bool null() { return scalar({Kind::Null}); }
  bool boolean(bool) { return scalar({Kind::Bool}); }
  bool number_integer(nlohmann::json::number_integer_t) { return scalar({Kind::Integer}); }
  bool number_unsigned(nlohmann::json::number_unsigned_t v) { return scalar({Kind::Unsigned, v}); }
  bool number_float(nlohmann::json::number_float_t, const std::string&) { return scalar({Kind::Float}); }
  bool string(std::string& s) { return scalar({Kind::String, 0, &s}); }
  bool binary(nlohmann::json::binary_t&) { return scalar({Kind::Binary}); }
  bool start_object(std::size_t) { return start(true); }
  bool start_array(std::size_t) { return start(false); }
  bool end_object() { return end(true); }
  bool end_array() { return end(false); }
  bool key(std::string& k) { return skip_depth_ ? true : on_key(k); }
  // The reader's own text is not kept: `parse_json_strict` says what is
  // wrong in this library's words, from where the reader stopped.
  bool parse_error(std::size_t bytes_read, const std::string&, const nlohmann::detail::exception&) {
    if (error_.empty()) stopped_after_ = bytes_read;
    return false;
  }

  // Why a handler refused the text; empty for a syntax error.
  const std::string& error() const { return error_; }
  // Bytes taken when the reader found a syntax error (reading past the end
  // counts as one more); 0 for none.
  std::size_t stopped_after() const { return stopped_after_; }

 protected:
  virtual bool on_scalar(const Scalar& value) = 0;
  virtual bool on_start(bool object) = 0;
  virtual bool on_end(bool object) = 0;
  virtual bool on_key(std::string& key) = 0;

  // The next value (scalar or whole container) is passed over unseen.
  void skip_next_value() { skip_next_ = true; }
  bool reject(std::string text) {
    error_ = std::move(text);
    return false;
  }

 private:
  bool scalar(const Scalar& value) {
    if (skip_depth_) return true;
    if (skip_next_) {
      skip_next_ = false;
      return true;
    }
    return on_scalar(value);
  }
  bool start(bool object) {
    if (skip_depth_) {
      ++skip_depth_;
      return true;
    }
    if (skip_next_) {
      skip_next_ = false;
      skip_depth_ = 1;
      return true;
    }
    return on_start(object);
  }
  bool end(bool object) {
    if (skip_depth_) {
      --skip_depth_;
      return true;
    }
    return on_end(object);
  }

  uint64_t skip_depth_ = 0;
  bool skip_next_ = false;
  std::string error_;
  std::size_t stopped_after_ = 0;
};

// Runs `sax` over `text`, all of it: one JSON value with only JSON white
// space around it. A byte order mark and a NUL byte anywhere are refused. The
// error is the first fault's text; a syntax error names the byte where the
// text stops being JSON, with its line and column.
std::expected<void, std::string> parse_json_strict(std::string_view text, JsonSax& sax);

// The type of a scalar in messages ("a string", "an integer", ...).
const char* json_kind_name(JsonSax::Kind kind);

// The type of a container in messages: "an object" or "an array".
inline const char* json_container_name(bool object) { return object ? "an object" : "an array"; }

}  // namespace marrowfin
