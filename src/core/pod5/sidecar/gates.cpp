/*
 * Opens a .p5s sidecar, decides whether its rows may be used with a given POD5 file, and words the
 * messages for when they may not. open_per_file_sidecar runs open_sidecar, then
 * check_per_file_sidecar on the schema metadata, then check_sidecar_binding against the
 * Pod5Identity, and returns the outcome as a GatedSidecar. The index helpers find and type-check
 * columns of the batches that read_sidecar_batch returns. A stale binding is a result, not an
 * error: stale_sidecar turns it into what stale_sidecar_error and stale_sidecar_discarded report.
 * Read failures go through not_of_the_bytes first, so that a refused read is not reported as
 * corruption.
 */
#include "core/pod5/sidecar/gates.hpp"

#include <fcntl.h>
#include <unistd.h>
#include <algorithm>
#include <cerrno>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "core/pod5/arrow_columns.hpp"
#include "core/pod5/ipc/arrow_reader.hpp"
#include "core/pod5/ipc/descriptor_file.hpp"
#include "core/pod5/sidecar/batch_rows.hpp"

namespace marrowfin {
namespace {

// The presence of this key alone marks a collection sidecar; its value is not looked at here.
constexpr std::string_view kMembersKey = "marrowfin:members";
constexpr std::string_view kVersionKey = "marrowfin:p5s_version";
constexpr std::string_view kRebuild = "rebuild it with `Reader.build_index()`";
constexpr std::string_view kMoveAway =
    "move it away and rebuild it with `Reader.build_index()` (the labels and scores it holds would be lost)";

// A structural fault of the per-file sidecar at `path`, with what to do
// about it; as it stands without a path.
Pod5Error structural_fault(std::string_view path, std::string fault, bool rebuildable) {
  if (path.empty()) return err::Parse{std::move(fault)};
  if (rebuildable) return err::Parse{fmt::format("{}: {}; {}", path, fault, kRebuild)};
  return err::Parse{fmt::format("{}: {}; it cannot be rebuilt in place: {}", path, fault, kMoveAway)};
}

// A failure that says nothing of the sidecar's bytes, as it is, never told
// as damage: a read the system refused (naming the sidecar at `path`, when
// there is one) or a thread that could not start.
std::optional<Pod5Error> not_of_the_bytes(const Pod5Error& e, std::string_view path) {
  // Returned before the path is considered, so this error never names the sidecar.
  if (e.is<err::ThreadNotStarted>()) return e;
  const auto* io = e.as<err::Io>();
  // An Io error that did not come from the system gives nothing, like an error of any other kind,
  // and the caller then reports the sidecar as unreadable or corrupt.
  if (!io || !io->error.is_os_error()) return std::nullopt;
  return path.empty() ? e : at_path(e, std::string(path));
}

}  // namespace

Result<Pod5Identity> pod5_identity(const FileReader& file) {
  MF_TRY_ASSIGN(ReadId id, parse_read_id(file.footer().file_identifier));
  return Pod5Identity{id, file.size()};
}

std::string per_file_sidecar_path(std::string_view pod5_path) {
  std::string path(pod5_path);
  path += ".p5s";
  return path;
}

std::optional<std::string> metadata_value(const arrow::KeyValueMetadata* metadata, std::string_view key) {
  // A schema without metadata comes as null and reads as one without the key, so callers can pass
  // the pointer on untested.
  if (!metadata) return std::nullopt;
  // The first entry of that key, compared as bytes.
  for (int64_t i = 0; i < metadata->size(); ++i)
    if (metadata->key(i) == key) return metadata->value(i);
  return std::nullopt;
}

Status check_per_file_sidecar(const arrow::KeyValueMetadata* metadata, std::string_view path) {
  // Tested before the version, so that a collection sidecar is told apart by its kind whatever
  // version it carries.
  if (metadata_value(metadata, kMembersKey))
    return fail(err::Parse{fmt::format(
        "{} is a collection sidecar covering a directory of POD5 files, not a per-file sidecar; its columns "
        "are read through the POD5 files of that directory",
        path)});
  auto version = metadata_value(metadata, kVersionKey);
  if (!version)
    return fail(err::Parse{fmt::format("{} has no {} metadata; not an marrowfin sidecar", path,
                                       kVersionKey)});
  // Compared as text, so "01" or "2 " is refused too. The fault is marked as not rebuildable,
  // which makes the message advise moving the file away.
  if (*version != "1" && *version != "2")
    return std::unexpected(structural_fault(
        path, fmt::format(".p5s version {} unsupported (this library reads {} and {})", *version, "1", "2"),
        false));
  return ok();
}

Result<SidecarBinding> check_sidecar_binding(const arrow::KeyValueMetadata* metadata, std::string_view path,
                                             const Pod5Identity& identity) {
  SidecarBinding binding;
  // The origin fields only serve messages: each may be missing, and none of them affects whether
  // the sidecar counts as stale.
  binding.origin.source_name = metadata_value(metadata, "marrowfin:source_name");
  if (auto count = metadata_value(metadata, "marrowfin:read_count"))
    binding.origin.read_count = parse_decimal_u64(*count);
  binding.origin.writer = metadata_value(metadata, "marrowfin:writer");

  auto id_text = metadata_value(metadata, "marrowfin:file_identifier");
  std::optional<ReadId> id;
  if (id_text) {
    // An identifier that does not parse leaves `id` empty, so a malformed one and a missing one
    // end in the same error below.
    if (auto parsed = parse_read_id(*id_text)) id = *parsed;
  }
  if (!id) return fail(err::Parse{fmt::format("{} has no valid file id", path)});
  std::optional<uint64_t> size;
  if (auto size_text = metadata_value(metadata, "marrowfin:pod5_size")) size = parse_decimal_u64(*size_text);
  if (!size) return fail(err::Parse{fmt::format("{} has no valid pod5 size", path)});
  // Either difference is enough. A sidecar that recorded size 1000 is stale for a file of the same
  // identifier that now has 1200 bytes.
  binding.stale = *id != identity.file_identifier || *size != identity.size;
  return binding;
}

std::optional<std::string> stale_detail(const SidecarOrigin& origin) {
  std::vector<std::string> pieces;
  // Only the known parts are listed: a source name "a.pod5" and a count of 100 without a writer
  // give `from "a.pod5", 100 reads`.
  if (origin.source_name) pieces.push_back(fmt::format("from \"{}\"", *origin.source_name));
  if (origin.read_count) pieces.push_back(fmt::format("{} reads", *origin.read_count));
  if (origin.writer) pieces.push_back(fmt::format("written by {}", *origin.writer));
  if (pieces.empty()) return std::nullopt;
  return fmt::format("{}", fmt::join(pieces, ", "));
}

StaleSidecar stale_sidecar(const GatedSidecar& gated) {
  StaleSidecar stale{gated.binding.origin, {}};
  SidecarContents& held = stale.contents;
  const arrow::Schema& schema = *gated.open.reader->schema();
  for (const auto& field : schema.fields()) {
    if (is_reserved_column_name(field->name())) continue;
    const arrow::Type::type type = field->type()->id();
    // Sorted by type alone and without refusing any, unlike ColumnGatherer::classify: this list
    // says what would be lost, so a column no reader accepts must still appear in it.
    auto& names = type == arrow::Type::DICTIONARY ? held.labels
                  : type == arrow::Type::FLOAT    ? held.scores
                                                  : held.others;
    names.push_back(field->name());
  }
  for (auto* names : {&held.labels, &held.scores, &held.others}) {
    std::sort(names->begin(), names->end());
    // unique removes only neighbours that are equal, so it depends on the sort just before. Fields
    // that share a name are listed once.
    names->erase(std::unique(names->begin(), names->end()), names->end());
  }
  held.design = metadata_value(gated.open.metadata, "marrowfin:design").has_value();
  return stale;
}

namespace {

// "its label columns 'a', 'b', its score column 'q' and its design"; empty
// when it holds nothing.
std::string describe_contents(const SidecarContents& held) {
  std::vector<std::string> pieces;
  auto columns = [&](std::string_view kind, const std::vector<std::string>& names) {
    if (names.empty()) return;
    std::vector<std::string> quoted;
    for (const std::string& name : names) quoted.push_back(fmt::format("'{}'", name));
    pieces.push_back(
        fmt::format("its {}column{} {}", kind, names.size() > 1 ? "s" : "", fmt::join(quoted, ", ")));
  };
  // The kind carries its own trailing space, so that the empty kind used for other columns gives
  // "its column 'x'" with a single space.
  columns("label ", held.labels);
  columns("score ", held.scores);
  columns("", held.others);
  if (held.design) pieces.emplace_back("its design");
  // From here on there are at least two pieces, so the last can be taken off and joined with "and"
  // while the rest keep their commas.
  if (pieces.size() < 2) return pieces.empty() ? std::string() : pieces[0];
  std::string last = std::move(pieces.back());
  pieces.pop_back();
  return fmt::format("{} and {}", fmt::join(pieces, ", "), last);
}

std::string stale_text(std::string_view path, const SidecarOrigin& origin, std::string_view tense) {
  auto detail = stale_detail(origin);
  // With the tense "does not" this yields the very phrase is_stale_sidecar_error searches for.
  // Change the wording here and there together.
  return fmt::format("{} {} match this POD5 file (stale or copied from another){}", path, tense,
                     detail ? fmt::format(" ({})", *detail) : std::string());
}

}  // namespace

Pod5Error stale_sidecar_error(std::string_view path, const StaleSidecar& stale) {
  std::string text = stale_text(path, stale.origin, "does not");
  // A sidecar that holds nothing but its index loses nothing in a rebuild, so the advice carries
  // no warning.
  if (stale.contents.empty()) return err::Parse{fmt::format("{}; {}", text, kRebuild)};
  return err::Parse{fmt::format("{}; {}, which discards {}; move it away first to keep them", text, kRebuild,
                                describe_contents(stale.contents))};
}

std::optional<std::string> stale_sidecar_discarded(std::string_view path, const StaleSidecar& stale) {
  if (stale.contents.empty()) return std::nullopt;
  return fmt::format("{}; `Reader.build_index()` replaced it, discarding {}",
                     stale_text(path, stale.origin, "did not"), describe_contents(stale.contents));
}

std::optional<std::string> dropped_rows_discarded(std::string_view path, const DroppedRows& dropped) {
  if (dropped.rows == 0) return std::nullopt;
  constexpr size_t kIdsShown = 5;
  // `rows` and `ids` can differ, because each id is kept once: three dropped rows of one read give
  // rows 3 and a single id.
  const size_t shown = std::min(dropped.ids.size(), kIdsShown), more = dropped.ids.size() - shown;
  std::string ids;
  for (size_t k = 0; k < shown; ++k) {
    // " and " goes before the last id only when no "and N more" follows. Three ids read "a, b and
    // c"; seven read "a, b, c, d, e and 2 more".
    if (k > 0) ids += k + 1 == shown && more == 0 ? " and " : ", ";
    ids += dropped.ids[k].to_string();
  }
  if (more > 0) ids += fmt::format(" and {} more", more);
  const bool one = dropped.rows == 1;
  return fmt::format(
      "{}: `Reader.build_index()` dropped the labels and scores of {} index {} that cannot be tied to one read "
      "of this file ({} {}); a copy of the sidecar moved away before the rebuild keeps them",
      path, dropped.rows, one ? "row" : "rows", one ? "it names" : "they name", ids);
}

bool is_stale_sidecar_error(const Pod5Error& error) {
  const auto* parse = error.as<err::Parse>();
  // Staleness is recognised by the text of the error, not by a type. The notice from
  // stale_sidecar_discarded says "did not" and so does not match.
  return parse && parse->text.find("does not match this POD5 file") != std::string::npos;
}

Result<std::optional<OpenSidecar>> open_sidecar(const std::string& path) {
  // O_NONBLOCK lets the open of a FIFO without a writer return at once; the seek test below then
  // turns it away.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    // A missing file is a normal outcome, an empty optional; any other errno is an error.
    if (errno == ENOENT) return std::optional<OpenSidecar>();
    return fail(err::Io{IoError::from_errno(errno, path)});
  }
  // A sidecar is read by position: something that cannot seek (a FIFO, a
  // socket) fails here with the system's reason.
  if (::lseek(fd, 0, SEEK_CUR) < 0) {
    // Saved first, because close may overwrite errno.
    const int code = errno;
    ::close(fd);
    return fail(err::Io{IoError::from_errno(code, path)});
  }
  OpenSidecar sidecar;
  // From here the UniqueFd owns the descriptor, so the error returns below need no close. The file
  // object is kept beside the reader for reopen_projected.
  sidecar.file = descriptor_file(UniqueFd(fd));
  auto reader = open_ipc_table(sidecar.file);
  if (!reader) {
    // This test must come before the message below, which would tell the user to move away a
    // sidecar that may be intact.
    if (auto passed = not_of_the_bytes(reader.error(), path)) return std::unexpected(std::move(*passed));
    const auto* arrow = reader.error().as<err::Arrow>();
    return fail(err::Parse{fmt::format(
        "{} is not a readable .p5s sidecar (legacy .p5i or corrupt?): {}; {}", path,
        arrow ? arrow->error.message : reader.error().message(), kMoveAway)});
  }
  sidecar.reader = std::move(*reader);
  const auto& schema = sidecar.reader->schema();
  // A borrowed pointer. It stays valid when the OpenSidecar is moved, since the move hands over
  // the shared pointer to the reader and leaves the schema where it is.
  sidecar.metadata = schema->metadata().get();
  return std::optional<OpenSidecar>(std::move(sidecar));
}

Result<std::shared_ptr<arrow::ipc::RecordBatchFileReader>> reopen_projected(const OpenSidecar& sidecar,
                                                                            std::vector<int> columns,
                                                                            std::string_view path) {
  // Shares the descriptor already open, so it reads the file that passed the gates even if another
  // one has since been put at `path`.
  auto reader = open_ipc_table(sidecar.file, std::move(columns));
  if (!reader) {
    if (auto passed = not_of_the_bytes(reader.error(), path)) return std::unexpected(std::move(*passed));
    const auto* arrow = reader.error().as<err::Arrow>();
    return std::unexpected(
        structural_fault(path, corrupt_sidecar_text(arrow ? arrow->error.message : reader.error().message()),
                         false));
  }
  return reader;
}

Result<std::optional<GatedSidecar>> open_per_file_sidecar(const std::string& path,
                                                          const Pod5Identity& identity) {
  MF_TRY_ASSIGN(auto opened, open_sidecar(path));
  if (!opened) return std::optional<GatedSidecar>();
  // Kind and version come before the binding, so that a collection sidecar or a foreign file gets
  // its own message and not one about a missing file id.
  MF_TRY(check_per_file_sidecar(opened->metadata, path));
  MF_TRY_ASSIGN(SidecarBinding binding, check_sidecar_binding(opened->metadata, path, identity));
  // The binding holds copies of the metadata strings, so moving `opened` after the check does not
  // affect it.
  return std::optional<GatedSidecar>(GatedSidecar{std::move(*opened), std::move(binding)});
}

Result<std::array<int, 3>> index_column_positions(const arrow::Schema& schema, std::string_view path) {
  std::array<int, 3> at{};
  const char* names[3] = {"read_id", "batch_idx", "row_idx"};
  // read_id is looked up first, so when several columns are missing the fault that a rebuild
  // cannot mend is the one reported.
  for (int i = 0; i < 3; ++i) {
    at[i] = find_column(schema, names[i]);
    if (at[i] < 0) {
      // Without its read ids no row of the sidecar can be told apart.
      return std::unexpected(
          structural_fault(path, fmt::format(".p5s index column '{}' is missing", names[i]), i != 0));
    }
  }
  return at;
}

Result<std::shared_ptr<arrow::RecordBatch>> read_sidecar_batch(arrow::ipc::RecordBatchFileReader& reader,
                                                               int i, std::string_view path) {
  auto batch = reader.ReadRecordBatch(i);
  if (!batch.ok()) {
    // The status is converted first, since not_of_the_bytes tells a refused read by the error's
    // kind, not by its text.
    if (auto passed = not_of_the_bytes(arrow_error(batch.status()), path)) return std::unexpected(std::move(*passed));
    return std::unexpected(structural_fault(path, corrupt_sidecar_text(batch.status().ToString()), false));
  }
  // Structure only (buffer sizes, child lengths): the values are checked by
  // the readers that use them.
  if (auto st = (*batch)->Validate(); !st.ok())
    return std::unexpected(structural_fault(path, corrupt_sidecar_text(st.ToString()), false));
  return std::move(*batch);
}

Result<const arrow::UInt32Array*> u32_column(const arrow::RecordBatch& batch, int position,
                                             std::string_view name, std::string_view path) {
  const auto& column = batch.column(position);
  // Marked rebuildable, because Reader.build_index() writes the u32 index columns anew.
  if (column->type_id() != arrow::Type::UINT32)
    return std::unexpected(structural_fault(path, fmt::format(".p5s column '{}' is not u32", name), true));
  // Borrowed from the batch: the pointer is valid only while `batch` lives.
  return static_cast<const arrow::UInt32Array*>(column.get());
}

Result<const arrow::FixedSizeBinaryArray*> read_id_column(const arrow::RecordBatch& batch, int position,
                                                          std::string_view path) {
  const auto& column = batch.column(position);
  // The type id is tested first, as the cast that reads the width is valid only for a fixed-size
  // binary type. The fault is not rebuildable: without its ids no row can be tied to a read.
  if (column->type_id() != arrow::Type::FIXED_SIZE_BINARY ||
      static_cast<const arrow::FixedSizeBinaryType&>(*column->type()).byte_width() != 16)
    return std::unexpected(structural_fault(path, read_id_column_type_text(), false));
  return static_cast<const arrow::FixedSizeBinaryArray*>(column.get());
}

}  // namespace marrowfin
