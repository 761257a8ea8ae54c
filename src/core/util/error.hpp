// Pod5Error: the one error type of POD5 reading, writing and the sidecar store.
#pragma once

#include <cstdint>
#include <string>
#include <variant>

#include "core/util/read_id.hpp"

namespace marrowfin {

// An I/O error: either from the operating system (errno set) or made by the
// program with a text of its own.
struct IoError {
  enum class Kind { Os, UnexpectedEof, Other };
  Kind kind = Kind::Other;
  int os_code = 0;   // errno for Kind::Os
  std::string text;  // the program's own text; empty for a bare operating-system error
  std::string path;  // the file an operating-system error concerns, when known
  bool empty_path_named = false;  // the file is the one named by the empty path

  static IoError from_errno(int code, std::string path = {});
  // An operating-system error on the file named `path`, also when that name is
  // empty (where from_errno takes an empty path as no file known).
  static IoError on_file(int code, std::string path);
  // An operating-system error told in the program's own words, keeping its
  // errno and the file it concerns.
  static IoError described(int code, std::string path, std::string text);
  static IoError made(Kind kind, std::string text) { return IoError{kind, 0, std::move(text), {}}; }

  bool is_os_error() const { return kind == Kind::Os; }
  // Whether the error concerns a known file (`path`).
  bool names_file() const { return !path.empty() || empty_path_named; }
  // "[Errno {n}] {description}" for a bare operating-system error, the own
  // text otherwise.
  std::string message() const;
  // The system's description of `os_code` ("No such file or directory").
  std::string description() const;
};

// An error of the Arrow implementation, kept with Arrow's own text.
struct ArrowError {
  int code = 0;  // arrow::StatusCode
  std::string message;
};

namespace err {
struct Io {
  IoError error;
};
struct InvalidSignature {};
struct SignatureMismatch {};
struct InvalidFooter {
  std::string text;
};
struct FlatBuffer {
  std::string text;
};
struct Arrow {
  ArrowError error;
};
struct Decompression {
  std::string text;
};
struct Compression {
  std::string text;
};
struct InvalidUuid {
  std::string text;
};
struct UnsupportedVersion {
  std::string text;
};
struct MissingField {
  std::string text;
};
struct InvalidField {
  std::string field;
  std::string message;
};
struct ReadNotFound {
  ReadId id;
};
struct BatchIndexOutOfBounds {
  uint64_t index;
  uint64_t max;
};
// The index placing a read wrongly was loaded from the sidecar at `sidecar`
// (empty when unknown).
struct SidecarIndexMismatch {
  ReadId requested;
  ReadId found;
  uint64_t batch;
  uint64_t row;
  std::string sidecar;
};
struct SignalReadIdMismatch {
  std::string file;
  ReadId expected;
  ReadId found;
  uint64_t row;
};
struct SidecarRowOutOfBounds {
  ReadId requested;
  uint64_t batch;
  uint64_t row;
  uint64_t rows;
  std::string sidecar;
};
struct WriterFinalized {};
struct InvalidSectionMarker {
  uint64_t offset;
};
struct Zstd {
  IoError error;
};
struct DictionaryValueNotFound {
  std::string value;
  std::string dictionary_name;
};
struct InvalidArrowIpc {
  std::string text;
};
struct InvalidState {
  std::string text;
};
struct Parse {
  std::string text;
};
// An argument the caller gave that the operation refuses; the text says why.
struct InvalidArgument {
  std::string text;
};
// A record handed out by the reader of another file, or of an earlier
// version of this one (another file identifier): its signal rows would
// name other chunks.
struct ReadFromOtherFile {
  std::string path;
  std::string file_identifier;
};
// A thread the work needed could not be started (the system's errno): the
// process is at its limit on threads. Says nothing of any file.
struct ThreadNotStarted {
  int os_code;
};
}  // namespace err

class Pod5Error {
 public:
  using Kind =
      std::variant<err::Io, err::InvalidSignature, err::SignatureMismatch, err::InvalidFooter,
                   err::FlatBuffer, err::Arrow, err::Decompression, err::Compression, err::InvalidUuid,
                   err::UnsupportedVersion, err::MissingField, err::InvalidField, err::ReadNotFound,
                   err::BatchIndexOutOfBounds, err::SidecarIndexMismatch, err::SignalReadIdMismatch,
                   err::SidecarRowOutOfBounds, err::WriterFinalized, err::InvalidSectionMarker, err::Zstd,
                   err::DictionaryValueNotFound, err::InvalidArrowIpc, err::InvalidState, err::Parse,
                   err::InvalidArgument, err::ReadFromOtherFile, err::ThreadNotStarted>;

  template <class V>
  requires std::is_constructible_v<Kind, V&&> Pod5Error(V&& v)
      : kind_(std::forward<V>(v)) {}  // NOLINT: implicit on purpose

  const Kind& kind() const { return kind_; }
  template <class V>
  bool is() const {
    return std::holds_alternative<V>(kind_);
  }
  template <class V>
  const V* as() const {
    return std::get_if<V>(&kind_);
  }

  // The user-facing message of the variant, after "read {id}: " when the
  // error was told as one of a read (in_read), and after "{file}: " when it
  // was told as one of a file (in_file).
  std::string message() const;
  // The file in_file named, or "".
  const std::string& file() const { return file_; }
  // The variant's name with its fields (its debug form), for diagnostics.
  std::string describe() const;

  // The underlying error, for error chains: only Io and Arrow have one.
  using Source = std::variant<std::monostate, const IoError*, const ArrowError*>;
  Source source() const;

 private:
  friend Pod5Error in_file(Pod5Error e, const std::string& path);
  friend Pod5Error in_read(Pod5Error e, const ReadId& id);

  Kind kind_;
  std::string file_;
  std::string read_;  // the read's id text, or ""
};

// `e`, with `path` as the file of an operating-system error that names none.
Pod5Error at_path(Pod5Error e, const std::string& path);

// `e` told as an error of the file at `path` (shown with invalid UTF-8
// replaced), for callers that handle many files: an operating-system error
// concerns that file; any other error's message starts with "{path}: ".
Pod5Error in_file(Pod5Error e, const std::string& path);

// `e` told as an error of the read `id` (its signal, say), so that the read
// can be found among many: the message starts with "read {id}: ". An
// operating-system error is left as it is.
Pod5Error in_read(Pod5Error e, const ReadId& id);

}  // namespace marrowfin
