/*
 * Builds I/O errors and turns an error into text, either a message for users or a debug form, by
 * visiting the stored variant. Callers add context on the way up: at_path, in_file and in_read
 * take the error by value and return it with a file or read attached. For errors other than Io the
 * file and read are stored apart and joined only when message() runs, so the order in which
 * in_read and in_file are applied does not change the text. An Io error carries its file inside
 * its own IoError instead.
 */
#include "core/util/error.hpp"

#include <cstring>

#include <fmt/format.h>

#include "core/util/utf8.hpp"

namespace marrowfin {

// empty_path_named keeps its default of false, so with an empty path names_file() is false and
// at_path may still fill the file in.
IoError IoError::from_errno(int code, std::string path) {
  return IoError{Kind::Os, code, {}, std::move(path)};
}

IoError IoError::on_file(int code, std::string path) {
  IoError e{Kind::Os, code, {}, std::move(path)};
  // Tests the member, since the parameter has already been moved from.
  e.empty_path_named = e.path.empty();
  return e;
}

// The kind stays Os, so at_path and in_file still treat this as an operating-system error; only a
// non-empty `text` replaces the "[Errno n]" form in message().
IoError IoError::described(int code, std::string path, std::string text) {
  return IoError{Kind::Os, code, std::move(text), std::move(path)};
}

std::string IoError::description() const {
  // The returned std::string copies the characters before buf goes out of scope.
  char buf[256];
  // GNU strerror_r returns the text, possibly not in buf.
  return strerror_r(os_code, buf, sizeof buf);
}

// The path is never part of this text: code 2 gives "[Errno 2] No such file or directory"
// whichever file it concerns, and a caller that wants the file reads `path`.
std::string IoError::message() const {
  if (kind == Kind::Os && text.empty()) return fmt::format("[Errno {}] {}", os_code, description());
  return text;
}

namespace {

// Merges several lambdas into one overload set for std::visit. No lambda here is generic, so a new
// alternative in Pod5Error::Kind fails to compile until both visits below handle it.
template <class... F>
struct Overload : F... {
  using F::operator()...;
};

// Escapes only the double quote and the backslash, so a"b becomes "a\"b"; other bytes, newlines
// included, are copied as they are.
std::string quoted(const std::string& s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

// The sidecar an index came from, as the refusals of its places name it.
std::string index_source(const std::string& sidecar) {
  // A path's bytes need not be UTF-8, so it is made valid before it goes into a message.
  return sidecar.empty() ? std::string("the .p5s") : utf8::replace_invalid(sidecar);
}

// Goes through an IoError for the system's bare description, without the "[Errno n]" that its
// message() would put in front.
std::string thread_not_started_text(int code) {
  return fmt::format(
      "{}: a thread could not be started (the process is at its limit on threads, as `ulimit -u` or a "
      "cgroup's pids.max sets it); the files read are not at fault. Raise the limit, or set "
      "MARROWFIN_NUM_THREADS lower to leave room, and run the call again",
      IoError::from_errno(code).description());
}

// The text of the variant alone; Pod5Error::message() adds the read and file in front of it.
std::string variant_message(const Pod5Error::Kind& kind) {
  return std::visit(
      Overload{
          [](const err::Io& e) { return "I/O error: " + e.error.message(); },
          [](const err::InvalidSignature&) { return std::string("Invalid POD5 signature"); },
          [](const err::SignatureMismatch&) {
            return std::string("File signature mismatch - file may be truncated or corrupted");
          },
          [](const err::InvalidFooter& e) { return "Invalid footer: " + e.text; },
          [](const err::FlatBuffer& e) { return "FlatBuffer error: " + e.text; },
          [](const err::Arrow& e) { return "Arrow error: " + e.error.message; },
          [](const err::Decompression& e) { return "Decompression error: " + e.text; },
          [](const err::Compression& e) { return "Compression error: " + e.text; },
          [](const err::InvalidUuid& e) { return "Invalid UUID: " + e.text; },
          [](const err::UnsupportedVersion& e) { return "Unsupported schema version: " + e.text; },
          [](const err::MissingField& e) { return "Missing required field: " + e.text; },
          [](const err::InvalidField& e) {
            return fmt::format("Invalid field data: {}: {}", e.field, e.message);
          },
          [](const err::ReadNotFound& e) { return "Read ID not found: " + e.id.to_string(); },
          [](const err::BatchIndexOutOfBounds& e) {
            return fmt::format("Batch index {} out of bounds (max: {})", e.index, e.max);
          },
          [](const err::SidecarIndexMismatch& e) {
            // Here the place exists but holds another read; a row beyond the end of its batch has
            // its own text further down.
            return fmt::format(
                "read index for {} points at batch {} row {}, which holds {}; {} does not "
                "describe this file's reads \u2014 rebuild it with `Reader.build_index()`",
                e.requested.to_string(), e.batch, e.row, e.found.to_string(), index_source(e.sidecar));
          },
          [](const err::SignalReadIdMismatch& e) {
            return fmt::format(
                "signal row {} of {} belongs to read {}, not {}; the signal row locator does not "
                "describe this file",
                e.row, e.file, e.found.to_string(), e.expected.to_string());
          },
          [](const err::SidecarRowOutOfBounds& e) {
            return fmt::format(
                "read index for {} points at row {} of batch {}, which has {} rows; {} does "
                "not describe this file's reads \u2014 rebuild it with `Reader.build_index()`",
                e.requested.to_string(), e.row, e.batch, e.rows, index_source(e.sidecar));
          },
          [](const err::WriterFinalized&) { return std::string("Writer has already been finalized"); },
          [](const err::InvalidSectionMarker& e) {
            return fmt::format("Invalid section marker at offset {}", e.offset);
          },
          [](const err::Zstd& e) { return "ZSTD error: " + e.error.message(); },
          [](const err::DictionaryValueNotFound& e) {
            return fmt::format("Dictionary value not found: {} not in predefined {} dictionary", e.value,
                               e.dictionary_name);
          },
          [](const err::InvalidArrowIpc& e) { return "Invalid Arrow IPC: " + e.text; },
          [](const err::InvalidState& e) { return "Invalid state: " + e.text; },
          [](const err::Parse& e) { return "Parse error: " + e.text; },
          [](const err::InvalidArgument& e) { return e.text; },
          [](const err::ReadFromOtherFile& e) {
            return fmt::format("this ReadData was read from {} (file {}), not from this file; "
                               "take it from this reader",
                               e.path, e.file_identifier);
          },
          [](const err::ThreadNotStarted& e) { return thread_not_started_text(e.os_code); },
      },
      kind);
}

}  // namespace

// The read goes in front first and the file second, so the file ends up outermost: "{file}: read
// {id}: Invalid footer: ...". For Io errors both prefixes are empty, because in_file changes the
// IoError itself and in_read does nothing.
std::string Pod5Error::message() const {
  std::string text = variant_message(kind_);
  if (!read_.empty()) text = "read " + read_ + ": " + text;
  if (file_.empty()) return text;
  return file_ + ": " + text;
}

// Works from kind_ alone, so the file_ and read_ that in_file and in_read store do not appear.
std::string Pod5Error::describe() const {
  // Shared by Io and Zstd, which both wrap an IoError. The kind prints as its number, so errno 2
  // under Io gives Io(Io { kind: 0, message: "[Errno 2] No such file or directory" }).
  auto io = [](const IoError& e) {
    return fmt::format("Io {{ kind: {}, message: {} }}", static_cast<int>(e.kind), quoted(e.message()));
  };
  return std::visit(
      Overload{
          [&](const err::Io& e) { return "Io(" + io(e.error) + ")"; },
          [](const err::InvalidSignature&) { return std::string("InvalidSignature"); },
          [](const err::SignatureMismatch&) { return std::string("SignatureMismatch"); },
          [](const err::InvalidFooter& e) { return "InvalidFooter(" + quoted(e.text) + ")"; },
          [](const err::FlatBuffer& e) { return "FlatBuffer(" + quoted(e.text) + ")"; },
          [](const err::Arrow& e) { return "Arrow(" + quoted(e.error.message) + ")"; },
          [](const err::Decompression& e) { return "Decompression(" + quoted(e.text) + ")"; },
          [](const err::Compression& e) { return "Compression(" + quoted(e.text) + ")"; },
          [](const err::InvalidUuid& e) { return "InvalidUuid(" + quoted(e.text) + ")"; },
          [](const err::UnsupportedVersion& e) { return "UnsupportedVersion(" + quoted(e.text) + ")"; },
          [](const err::MissingField& e) { return "MissingField(" + quoted(e.text) + ")"; },
          [](const err::InvalidField& e) {
            return fmt::format("InvalidField {{ field: {}, message: {} }}", quoted(e.field),
                               quoted(e.message));
          },
          [](const err::ReadNotFound& e) { return "ReadNotFound(" + e.id.to_string() + ")"; },
          [](const err::BatchIndexOutOfBounds& e) {
            return fmt::format("BatchIndexOutOfBounds {{ index: {}, max: {} }}", e.index, e.max);
          },
          [](const err::SidecarIndexMismatch& e) {
            return fmt::format("SidecarIndexMismatch {{ requested: {}, found: {}, batch: {}, row: {} }}",
                               e.requested.to_string(), e.found.to_string(), e.batch, e.row);
          },
          [](const err::SignalReadIdMismatch& e) {
            return fmt::format("SignalReadIdMismatch {{ file: {}, expected: {}, found: {}, row: {} }}",
                               quoted(e.file), e.expected.to_string(), e.found.to_string(), e.row);
          },
          [](const err::SidecarRowOutOfBounds& e) {
            return fmt::format("SidecarRowOutOfBounds {{ requested: {}, batch: {}, row: {}, rows: {} }}",
                               e.requested.to_string(), e.batch, e.row, e.rows);
          },
          [](const err::WriterFinalized&) { return std::string("WriterFinalized"); },
          [](const err::InvalidSectionMarker& e) {
            return fmt::format("InvalidSectionMarker {{ offset: {} }}", e.offset);
          },
          [&](const err::Zstd& e) { return "Zstd(" + io(e.error) + ")"; },
          [](const err::DictionaryValueNotFound& e) {
            return fmt::format("DictionaryValueNotFound {{ value: {}, dictionary_name: {} }}",
                               quoted(e.value), quoted(e.dictionary_name));
          },
          [](const err::InvalidArrowIpc& e) { return "InvalidArrowIpc(" + quoted(e.text) + ")"; },
          [](const err::InvalidState& e) { return "InvalidState(" + quoted(e.text) + ")"; },
          [](const err::Parse& e) { return "Parse(" + quoted(e.text) + ")"; },
          [](const err::InvalidArgument& e) { return "InvalidArgument(" + quoted(e.text) + ")"; },
          [](const err::ReadFromOtherFile& e) {
            return fmt::format("ReadFromOtherFile {{ path: {}, file_identifier: {} }}", quoted(e.path),
                               quoted(e.file_identifier));
          },
          [](const err::ThreadNotStarted& e) { return fmt::format("ThreadNotStarted({})", e.os_code); },
      },
      kind_);
}

Pod5Error at_path(Pod5Error e, const std::string& path) {
  const auto* io = e.as<err::Io>();
  // The first file named wins: a second at_path with another path returns the error unchanged.
  // Errors made by the program, and a Zstd error's inner IoError, are left alone too.
  if (!io || !io->error.is_os_error() || io->error.names_file()) return e;
  IoError named = io->error;
  named.path = path;
  // Records that an empty path was meant, so that a later at_path does not take the file for
  // unknown.
  named.empty_path_named = path.empty();
  // Builds a new Pod5Error with empty file_ and read_; nothing is lost, as those are not set for
  // Io errors.
  return err::Io{std::move(named)};
}

// Unlike at_path, this overwrites a file that the error already names.
Pod5Error in_file(Pod5Error e, const std::string& path) {
  if (auto* io = std::get_if<err::Io>(&e.kind_)) {
    if (io->error.is_os_error()) {
      // The path is kept byte for byte here, while the branches that build text replace invalid
      // UTF-8.
      io->error.path = path;
      io->error.empty_path_named = path.empty();
    } else {
      // The prefix goes into the text itself, so source() carries it as well and file() stays
      // empty. The message becomes "I/O error: a.pod5: unexpected end of file", and a second call
      // would add a second prefix.
      io->error.text = utf8::replace_invalid(path) + ": " + io->error.text;
    }
    return e;
  }
  // Assigned rather than appended, so after repeated calls only the last file is shown.
  e.file_ = utf8::replace_invalid(path);
  return e;
}

Pod5Error in_read(Pod5Error e, const ReadId& id) {
  // Io errors of every kind come back unchanged; a Zstd error does get the read, although it wraps
  // an IoError.
  if (!e.is<err::Io>()) e.read_ = id.to_string();
  return e;
}

// The pointers lead into this object's variant, so they hold only while the error lives and is not
// assigned to.
Pod5Error::Source Pod5Error::source() const {
  if (auto* io = as<err::Io>()) return &io->error;
  if (auto* arrow = as<err::Arrow>()) return &arrow->error;
  return std::monostate{};
}

}  // namespace marrowfin
