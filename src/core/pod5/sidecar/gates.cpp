#include "core/pod5/sidecar/gates.hpp"

#include <fcntl.h>
#include <unistd.h>
#include <cerrno>

#include <arrow/io/file.h>
#include <fmt/format.h>
#include <fmt/ranges.h>

#include "core/pod5/arrow_columns.hpp"
#include "core/pod5/arrow_pool.hpp"
#include "core/pod5/ipc/arrow_reader.hpp"
#include "core/pod5/sidecar/batch_rows.hpp"
#include "core/util/utf8.hpp"

namespace marrowfin {
namespace {

constexpr std::string_view kMembersKey = "marrowfin:members";
constexpr std::string_view kVersionKey = "marrowfin:p5s_version";
constexpr std::string_view kRebuild = "rebuild it with `Reader.build_index()`";
constexpr std::string_view kMoveAway =
    "it cannot be rebuilt in place: move it away and rebuild it with `Reader.build_index()` (the labels and "
    "scores it holds would be lost)";

// A structural fault of the per-file sidecar at `path`, with what to do
// about it; as it stands without a path.
Pod5Error structural_fault(std::string_view path, std::string fault, bool rebuildable) {
  if (path.empty()) return err::Parse{std::move(fault)};
  return err::Parse{fmt::format("{}: {}; {}", path, fault, rebuildable ? kRebuild : kMoveAway)};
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
  if (!metadata) return std::nullopt;
  // The first entry of that key, compared as bytes.
  for (int64_t i = 0; i < metadata->size(); ++i)
    if (metadata->key(i) == key) return metadata->value(i);
  return std::nullopt;
}

Status check_per_file_sidecar(const arrow::KeyValueMetadata* metadata, std::string_view path) {
  if (metadata_value(metadata, kMembersKey))
    return fail(err::Parse{fmt::format(
        "{} is a collection sidecar covering a directory of POD5 files, not a per-file sidecar; its columns "
        "are read through the POD5 files of that directory",
        path)});
  auto version = metadata_value(metadata, kVersionKey);
  if (!version)
    return fail(err::Parse{fmt::format("{} has no {} metadata; not an marrowfin sidecar", path,
                                       kVersionKey)});
  if (*version != "1" && *version != "2")
    return std::unexpected(structural_fault(
        path, fmt::format(".p5s version {} unsupported (this library reads {} and {})", *version, "1", "2"),
        false));
  return ok();
}

Result<SidecarBinding> check_sidecar_binding(const arrow::KeyValueMetadata* metadata, std::string_view path,
                                             const Pod5Identity& identity) {
  SidecarBinding binding;
  binding.origin.source_name = metadata_value(metadata, "marrowfin:source_name");
  if (auto count = metadata_value(metadata, "marrowfin:read_count"))
    binding.origin.read_count = parse_decimal_u64(*count);
  binding.origin.writer = metadata_value(metadata, "marrowfin:writer");

  auto id_text = metadata_value(metadata, "marrowfin:file_identifier");
  std::optional<ReadId> id;
  if (id_text) {
    if (auto parsed = parse_read_id(*id_text)) id = *parsed;
  }
  if (!id) return fail(err::Parse{fmt::format("{} has no valid file id", path)});
  std::optional<uint64_t> size;
  if (auto size_text = metadata_value(metadata, "marrowfin:pod5_size")) size = parse_decimal_u64(*size_text);
  if (!size) return fail(err::Parse{fmt::format("{} has no valid pod5 size", path)});
  binding.stale = *id != identity.file_identifier || *size != identity.size;
  return binding;
}

std::optional<std::string> stale_detail(const SidecarOrigin& origin) {
  std::vector<std::string> pieces;
  if (origin.source_name) pieces.push_back(fmt::format("from \"{}\"", *origin.source_name));
  if (origin.read_count) pieces.push_back(fmt::format("{} reads", *origin.read_count));
  if (origin.writer) pieces.push_back(fmt::format("written by {}", *origin.writer));
  if (pieces.empty()) return std::nullopt;
  return fmt::format("{}", fmt::join(pieces, ", "));
}

Pod5Error stale_sidecar_error(std::string_view path, const SidecarOrigin& origin) {
  auto detail = stale_detail(origin);
  return err::Parse{fmt::format("{} does not match this POD5 file (stale or copied from another){}; {}", path,
                                detail ? fmt::format(" ({})", *detail) : std::string(), kRebuild)};
}

bool is_stale_sidecar_error(const Pod5Error& error) {
  const auto* parse = error.as<err::Parse>();
  return parse && parse->text.find("does not match this POD5 file") != std::string::npos;
}

Result<std::optional<OpenSidecar>> open_sidecar(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    if (errno == ENOENT) return std::optional<OpenSidecar>();
    return fail(err::Io{IoError::from_errno(errno, path)});
  }
  // A sidecar is read by position: something that cannot seek (a FIFO, a
  // socket) fails here with the system's reason.
  if (::lseek(fd, 0, SEEK_CUR) < 0) {
    const int code = errno;
    ::close(fd);
    return fail(err::Io{IoError::from_errno(code, path)});
  }
  auto file = arrow::io::ReadableFile::Open(fd, arrow_pool());  // takes the descriptor over
  if (!file.ok()) {
    ::close(fd);
    std::string text =
        fmt::format("cannot read {}: {}", utf8::replace_invalid(path), file.status().message());
    return fail(err::Io{IoError::made(IoError::Kind::Other, std::move(text))});
  }
  OpenSidecar sidecar;
  sidecar.file = *file;
  auto reader = open_ipc_table(sidecar.file);
  if (!reader) {
    const auto* arrow = reader.error().as<err::Arrow>();
    return fail(err::Parse{fmt::format(
        "{} is not a readable .p5s sidecar (legacy .p5i or corrupt?): {}; delete it and {}", path,
        arrow ? arrow->error.message : reader.error().message(), kRebuild)});
  }
  sidecar.reader = std::move(*reader);
  const auto& schema = sidecar.reader->schema();
  sidecar.metadata = schema->metadata().get();
  return std::optional<OpenSidecar>(std::move(sidecar));
}

Result<std::shared_ptr<arrow::ipc::RecordBatchFileReader>> reopen_projected(const OpenSidecar& sidecar,
                                                                            std::vector<int> columns,
                                                                            std::string_view path) {
  auto reader = open_ipc_table(sidecar.file, std::move(columns));
  if (!reader) {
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
  MF_TRY(check_per_file_sidecar(opened->metadata, path));
  MF_TRY_ASSIGN(SidecarBinding binding, check_sidecar_binding(opened->metadata, path, identity));
  return std::optional<GatedSidecar>(GatedSidecar{std::move(*opened), std::move(binding)});
}

Result<std::array<int, 3>> index_column_positions(const arrow::Schema& schema, std::string_view path) {
  std::array<int, 3> at{};
  const char* names[3] = {"read_id", "batch_idx", "row_idx"};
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
  if (!batch.ok())
    return std::unexpected(structural_fault(path, corrupt_sidecar_text(batch.status().ToString()), false));
  // Structure only (buffer sizes, child lengths): the values are checked by
  // the readers that use them.
  if (auto st = (*batch)->Validate(); !st.ok())
    return std::unexpected(structural_fault(path, corrupt_sidecar_text(st.ToString()), false));
  return std::move(*batch);
}

Result<const arrow::UInt32Array*> u32_column(const arrow::RecordBatch& batch, int position,
                                             std::string_view name, std::string_view path) {
  const auto& column = batch.column(position);
  if (column->type_id() != arrow::Type::UINT32)
    return std::unexpected(structural_fault(path, fmt::format(".p5s column '{}' is not u32", name), true));
  return static_cast<const arrow::UInt32Array*>(column.get());
}

Result<const arrow::FixedSizeBinaryArray*> read_id_column(const arrow::RecordBatch& batch, int position,
                                                          std::string_view path) {
  const auto& column = batch.column(position);
  if (column->type_id() != arrow::Type::FIXED_SIZE_BINARY ||
      static_cast<const arrow::FixedSizeBinaryType&>(*column->type()).byte_width() != 16)
    return std::unexpected(structural_fault(path, read_id_column_type_text(), false));
  return static_cast<const arrow::FixedSizeBinaryArray*>(column.get());
}

}  // namespace marrowfin
