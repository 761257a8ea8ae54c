// Reads a reference FASTA (plain or gzip) into upper-cased sequences by name,
// streaming: memory holds the records read, never a whole line or file.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>

#include "core/util/general_error.hpp"

namespace marrowfin {

// Record name (valid UTF-8) to sequence: ASCII, upper-cased, one byte per
// reference position.
using ReferenceMap = std::unordered_map<std::string, std::string>;

// What can be wrong with the text of a FASTA file; told in a "reading
// reference {}: {}" error and carried as its cause.
class ReferenceFastaError {
 public:
  enum class Kind {
    Io,
    EmptyReferenceName,
    NonUtf8ReferenceName,
    DuplicateReferenceName,
    ContentBeforeHeader,
    // A sequence byte outside ASCII: one byte is one reference position, so
    // it can be neither kept as a letter nor replaced.
    NonAsciiSequenceByte,
  };

  static ReferenceFastaError io(std::string text) { return {Kind::Io, 0, std::move(text)}; }
  static ReferenceFastaError at_line(Kind kind, uint64_t line) { return {kind, line, {}}; }
  static ReferenceFastaError duplicate(std::string name) {
    return {Kind::DuplicateReferenceName, 0, std::move(name)};
  }
  static ReferenceFastaError non_ascii(uint64_t line, uint8_t byte) {
    ReferenceFastaError e{Kind::NonAsciiSequenceByte, line, {}};
    e.byte_ = byte;
    return e;
  }

  Kind kind() const { return kind_; }
  uint64_t line() const { return line_; }
  uint8_t byte() const { return byte_; }
  // The I/O error's text, or the duplicated name.
  const std::string& text() const { return text_; }
  std::string message() const;

 private:
  ReferenceFastaError(Kind kind, uint64_t line, std::string text)
      : kind_(kind), line_(line), text_(std::move(text)) {}
  Kind kind_;
  uint64_t line_;
  uint8_t byte_ = 0;
  std::string text_;
};

// Reads the whole reference, opening the file once, so that it may be a pipe
// or FIFO. Errors: "cannot read reference FASTA {path}", "reading reference
// {path}: {reason}" (the line-numbered reason also as its cause) or "no
// records in reference FASTA {path}"; a failure to read the first bytes is
// the bare operating-system error.
GeneralResult<ReferenceMap> read_reference_fasta(const std::string& path);

}  // namespace marrowfin
