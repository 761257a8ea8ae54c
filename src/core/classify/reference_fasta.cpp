#include "core/classify/reference_fasta.hpp"

#include <unordered_set>
#include <utility>

#include <fmt/format.h>

#include "core/util/error.hpp"
#include "core/util/fd.hpp"
#include "core/util/line_reader.hpp"
#include "core/util/result.hpp"
#include "core/util/utf8.hpp"

namespace marrowfin {

std::string ReferenceFastaError::message() const {
  switch (kind_) {
    case Kind::Io:
      return fmt::format("reading FASTA: {}", text_);
    case Kind::EmptyReferenceName:
      return fmt::format("FASTA line {}: empty reference name", line_);
    case Kind::NonUtf8ReferenceName:
      return fmt::format("FASTA line {}: non-UTF-8 reference name", line_);
    case Kind::DuplicateReferenceName:
      return fmt::format("duplicate reference name {}", text_);
    case Kind::ContentBeforeHeader:
      return fmt::format("FASTA line {}: sequence data before the first '>' header", line_);
    case Kind::NonAsciiSequenceByte:
      return fmt::format("FASTA line {}: non-ASCII byte 0x{:02X} in sequence data", line_, byte_);
  }
  return {};
}

namespace {

// Exactly space, tab, line feed, form feed and carriage return; not vertical tab.
bool is_fasta_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }

// Reads the text a piece of a line at a time, so that no line is ever held
// whole: sequence bytes go straight into the open record, and anything that
// cannot be part of a valid file fails as soon as its first byte arrives.
class FastaParser {
 public:
  explicit FastaParser(ReferenceMap& out) : out_(out) {}

  // One piece of a line; the last piece of a line ends in a line feed.
  std::expected<void, ReferenceFastaError> piece(std::string_view bytes) {
    if (kind_ == LineKind::None) {
      ++line_number_;
      // Trailing line feeds and carriage returns are white space: a line of
      // them alone is skipped like any blank line.
      kind_ = bytes.front() == '>' ? LineKind::Header : LineKind::Sequence;
      if (kind_ == LineKind::Header) {
        close_record();
        bytes.remove_prefix(1);
        header_state_ = HeaderState::BeforeName;
      }
    }
    if (kind_ == LineKind::Header) {
      header_bytes(bytes);
    } else if (auto r = sequence_bytes(bytes); !r) {
      return r;
    }
    if (bytes.ends_with('\n')) return end_line();
    return {};
  }

  // The end of the input, which also ends a last line without a line feed.
  std::expected<void, ReferenceFastaError> finish() {
    if (kind_ != LineKind::None) MF_TRY(end_line());
    close_record();
    return {};
  }

 private:
  enum class LineKind { None, Header, Sequence };
  enum class HeaderState { BeforeName, InName, AfterName };

  // The name is the first run of non-white-space bytes after '>'; the rest
  // of the line is passed over.
  void header_bytes(std::string_view bytes) {
    size_t i = 0;
    if (header_state_ == HeaderState::BeforeName) {
      while (i < bytes.size() && is_fasta_space(bytes[i])) ++i;
      if (i == bytes.size()) return;
      header_state_ = HeaderState::InName;
    }
    if (header_state_ == HeaderState::InName) {
      size_t end = i;
      while (end < bytes.size() && !is_fasta_space(bytes[end])) ++end;
      name_.append(bytes.substr(i, end - i));
      if (end < bytes.size()) header_state_ = HeaderState::AfterName;
    }
  }

  // Every byte but white space joins the open record, upper-cased: one
  // position per byte, as the alignments count them, so only ASCII is taken.
  std::expected<void, ReferenceFastaError> sequence_bytes(std::string_view bytes) {
    for (char c : bytes) {
      if (is_fasta_space(c)) continue;
      if (!open_)
        return std::unexpected(
            ReferenceFastaError::at_line(ReferenceFastaError::Kind::ContentBeforeHeader, line_number_));
      const auto byte = static_cast<unsigned char>(c);
      if (byte >= 0x80) return std::unexpected(ReferenceFastaError::non_ascii(line_number_, byte));
      sequence_.push_back(byte >= 'a' && byte <= 'z' ? static_cast<char>(byte - ('a' - 'A')) : c);
    }
    return {};
  }

  std::expected<void, ReferenceFastaError> end_line() {
    const LineKind kind = std::exchange(kind_, LineKind::None);
    if (kind == LineKind::Header) return open_record();
    return {};
  }

  std::expected<void, ReferenceFastaError> open_record() {
    if (name_.empty())
      return std::unexpected(
          ReferenceFastaError::at_line(ReferenceFastaError::Kind::EmptyReferenceName, line_number_));
    if (!utf8::valid(name_))
      return std::unexpected(
          ReferenceFastaError::at_line(ReferenceFastaError::Kind::NonUtf8ReferenceName, line_number_));
    if (!seen_.emplace(name_).second) return std::unexpected(ReferenceFastaError::duplicate(name_));
    sequence_.clear();
    open_ = true;
    return {};
  }

  void close_record() {
    if (!open_) return;
    out_.insert_or_assign(std::move(name_), std::move(sequence_));
    name_.clear();
    sequence_.clear();
    open_ = false;
  }

  ReferenceMap& out_;
  std::unordered_set<std::string> seen_;
  uint64_t line_number_ = 0;
  LineKind kind_ = LineKind::None;
  HeaderState header_state_ = HeaderState::BeforeName;
  bool open_ = false;
  std::string name_;  // of the header being read, then of the record it opens
  std::string sequence_;
};

}  // namespace

GeneralResult<ReferenceMap> read_reference_fasta(const std::string& path) {
  const std::string shown = utf8::replace_invalid(path);
  auto fd = open_for_streaming(path);
  if (!fd)
    return std::unexpected(
        GeneralError(fd.error()).context(fmt::format("cannot read reference FASTA {}", shown)));
  // Opened once and read once, so that a pipe or FIFO works: the first bytes
  // decide whether it is gzip, never the file name.
  LineReader reader(std::move(*fd), false, path);
  MF_TRY(reader.detect_gzip());

  ReferenceMap records;
  FastaParser parser(records);
  // The reason is in the message itself, which is all a caller may show.
  auto as_error = [&](const ReferenceFastaError& e) {
    const GeneralError reason(e.message());
    return std::unexpected(reason.context(fmt::format("reading reference {}: {}", shown, reason.message())));
  };
  for (;;) {
    auto piece = reader.next_piece();
    if (!piece) return as_error(ReferenceFastaError::io(piece.error().message()));
    if (piece->empty()) break;
    if (auto r = parser.piece(*piece); !r) return as_error(r.error());
  }
  if (auto r = parser.finish(); !r) return as_error(r.error());
  if (records.empty())
    return std::unexpected(GeneralError(fmt::format("no records in reference FASTA {}", shown)));
  return records;
}

}  // namespace marrowfin
