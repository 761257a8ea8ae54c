#include "core/classify/reference_fasta.hpp"

#include <cerrno>
#include <unordered_set>

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include "core/util/error.hpp"
#include "core/util/fd.hpp"
#include "core/util/line_reader.hpp"
#include "core/util/result.hpp"
#include "core/util/unicode_upper.hpp"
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
  }
  return {};
}

namespace {

// Exactly space, tab, line feed, form feed and carriage return; not vertical tab.
bool is_fasta_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }

GeneralError os_error(int code, const std::string& path) {
  return GeneralError(IoError::from_errno(code, path));
}

// O_NONBLOCK only for the open itself: a FIFO without a writer must not
// block the caller forever. Reads then block as usual.
GeneralResult<UniqueFd> open_read_only(const std::string& path) {
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return std::unexpected(os_error(errno, path));
  UniqueFd owned(fd);
  int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) < 0)
    return std::unexpected(os_error(errno, path));
  return owned;
}

// The gzip magic decides, never the file name.
GeneralResult<bool> starts_with_gzip_magic(int fd, const std::string& path) {
  uint8_t head[2];
  ssize_t got;
  do {
    got = ::read(fd, head, 2);
  } while (got < 0 && errno == EINTR);
  if (got < 0) return std::unexpected(os_error(errno, path));
  return got == 2 && head[0] == 0x1F && head[1] == 0x8B;
}

class FastaParser {
 public:
  explicit FastaParser(ReferenceMap& out) : out_(out) {}

  std::expected<void, ReferenceFastaError> line(std::string_view text) {
    ++line_number_;
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.remove_suffix(1);
    if (text.empty()) return {};
    if (text.front() == '>') return header(text.substr(1));
    if (!open_) {
      for (char c : text)
        if (!is_fasta_space(c))
          return std::unexpected(
              ReferenceFastaError::at_line(ReferenceFastaError::Kind::ContentBeforeHeader, line_number_));
      return {};
    }
    for (char c : text)
      if (!is_fasta_space(c)) sequence_.push_back(c);
    return {};
  }

  void finish() { close_record(); }

 private:
  std::expected<void, ReferenceFastaError> header(std::string_view rest) {
    close_record();
    size_t start = 0;
    while (start < rest.size() && is_fasta_space(rest[start])) ++start;
    size_t end = start;
    while (end < rest.size() && !is_fasta_space(rest[end])) ++end;
    std::string_view name = rest.substr(start, end - start);
    if (name.empty())
      return std::unexpected(
          ReferenceFastaError::at_line(ReferenceFastaError::Kind::EmptyReferenceName, line_number_));
    if (!utf8::valid(name))
      return std::unexpected(
          ReferenceFastaError::at_line(ReferenceFastaError::Kind::NonUtf8ReferenceName, line_number_));
    if (!seen_.emplace(name).second)
      return std::unexpected(ReferenceFastaError::duplicate(std::string(name)));
    name_.assign(name);
    sequence_.clear();
    open_ = true;
    return {};
  }

  // Names are distinct, so converting each record as it closes gives the same
  // map as converting them all at the end, with less memory held.
  void close_record() {
    if (!open_) return;
    std::string text = utf8::valid(sequence_) ? std::move(sequence_) : utf8::replace_invalid(sequence_);
    utf8::to_upper_in_place(text);
    out_.insert_or_assign(std::move(name_), std::move(text));
    name_.clear();
    sequence_.clear();
    open_ = false;
  }

  ReferenceMap& out_;
  std::unordered_set<std::string> seen_;
  uint64_t line_number_ = 0;
  bool open_ = false;
  std::string name_;
  std::string sequence_;
};

}  // namespace

GeneralResult<ReferenceMap> read_reference_fasta(const std::string& path) {
  bool gzip;
  {
    auto probe = open_read_only(path);
    if (!probe)
      return std::unexpected(
          probe.error().context(fmt::format("cannot read reference FASTA {}", utf8::replace_invalid(path))));
    MF_TRY_ASSIGN(gzip, starts_with_gzip_magic(probe->get(), path));
  }
  MF_TRY_ASSIGN(UniqueFd fd, open_read_only(path));
  LineReader reader(std::move(fd), gzip);

  ReferenceMap records;
  FastaParser parser(records);
  auto as_error = [&](const ReferenceFastaError& e) {
    return std::unexpected(
        GeneralError(e.message()).context(fmt::format("reading reference {}", utf8::replace_invalid(path))));
  };
  std::string line;
  for (;;) {
    auto more = reader.next_line(line);
    if (!more) return as_error(ReferenceFastaError::io(more.error()));
    if (!*more) break;
    if (auto r = parser.line(line); !r) return as_error(r.error());
  }
  parser.finish();
  if (records.empty())
    return std::unexpected(
        GeneralError(fmt::format("no records in reference FASTA {}", utf8::replace_invalid(path))));
  return records;
}

}  // namespace marrowfin
