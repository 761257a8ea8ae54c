// The gates every reader of a per-file sidecar passes before it trusts a
// row: a readable Arrow IPC file, per-file kind and supported version in its
// metadata, and a binding to exactly this POD5 file.
#pragma once

#include <arrow/io/interfaces.h>
#include <arrow/ipc/reader.h>
#include <arrow/util/key_value_metadata.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/pod5/ipc/caller_thread_file.hpp"
#include "core/util/read_id.hpp"
#include "core/pod5/reader/file_reader.hpp"
#include "core/pod5/sidecar/model.hpp"
#include "core/util/result.hpp"

namespace marrowfin {

// What binds a sidecar to a POD5 file.
struct Pod5Identity {
  ReadId file_identifier;
  uint64_t size = 0;
};

// The footer's file identifier as a UUID (InvalidUuid otherwise) and the
// file's size.
Result<Pod5Identity> pod5_identity(const FileReader& file);

// The POD5 path's bytes with ".p5s" appended, never normalised.
std::string per_file_sidecar_path(std::string_view pod5_path);

// Metadata value of `key`, or nothing.
std::optional<std::string> metadata_value(const arrow::KeyValueMetadata* metadata, std::string_view key);

Status check_per_file_sidecar(const arrow::KeyValueMetadata* metadata, std::string_view path);

// The binding check's outcome: bound, or stale (written for another file or
// an earlier state of this one). Missing or invalid identity keys are errors.
struct SidecarBinding {
  bool stale = false;
  SidecarOrigin origin;
};
Result<SidecarBinding> check_sidecar_binding(const arrow::KeyValueMetadata* metadata, std::string_view path,
                                             const Pod5Identity& identity);

std::optional<std::string> stale_detail(const SidecarOrigin& origin);
bool is_stale_sidecar_error(const Pod5Error& error);

// An open sidecar file, read by pread through one descriptor on the calling
// thread, with its Arrow IPC reader (footer and schema read, no batch yet).
struct OpenSidecar {
  std::shared_ptr<CallerThreadFile> file;
  std::shared_ptr<arrow::ipc::RecordBatchFileReader> reader;
  const arrow::KeyValueMetadata* metadata = nullptr;  // owned by the reader's schema; may be null
};

// Opens `path` read-only and non-blocking (a FIFO fails instead of waiting).
// Nothing when it does not exist; Io naming `path` for any other open
// failure (a file that cannot seek included) and for a read the system
// refuses; the "not a readable .p5s sidecar" message when Arrow cannot read
// it as an IPC file. Here and below, a read the system refuses and a thread
// that cannot start are passed on as they are, never told as damage.
Result<std::optional<OpenSidecar>> open_sidecar(const std::string& path);

// A second Arrow reader over the same open file (the sidecar at `path`),
// reading only `columns`.
Result<std::shared_ptr<arrow::ipc::RecordBatchFileReader>> reopen_projected(const OpenSidecar& sidecar,
                                                                            std::vector<int> columns,
                                                                            std::string_view path);

// Opens and passes the kind, version and binding gates. Nothing when there is
// no file. A stale binding is returned as such, not as an error.
struct GatedSidecar {
  OpenSidecar open;
  SidecarBinding binding;
};
Result<std::optional<GatedSidecar>> open_per_file_sidecar(const std::string& path,
                                                          const Pod5Identity& identity);

// What a sidecar holds besides its index, as its schema and metadata say (no
// column is read): what replacing it discards. Names sorted, each once.
struct SidecarContents {
  std::vector<std::string> labels;  // dictionary fields
  std::vector<std::string> scores;  // float32 fields
  std::vector<std::string> others;  // fields of any other type
  bool design = false;
  bool empty() const { return labels.empty() && scores.empty() && others.empty() && !design; }
};

// A sidecar bound to another file (or an earlier state of this one): what it
// says of its origin and what it holds.
struct StaleSidecar {
  SidecarOrigin origin;
  SidecarContents contents;
};
StaleSidecar stale_sidecar(const GatedSidecar& gated);

// The refusal of a stale sidecar: rebuild it, and when it holds labels,
// scores or a design, that the rebuild discards them and how to keep them.
Pod5Error stale_sidecar_error(std::string_view path, const StaleSidecar& stale);
// What replacing a stale sidecar discarded, for the one who replaced it;
// nothing when it held nothing but its index.
std::optional<std::string> stale_sidecar_discarded(std::string_view path, const StaleSidecar& stale);

// The rows of a sidecar whose index a rebuild mended that held a label or
// score cell and whose cells went to no read (which read they belong to
// cannot be told, or they name a read the file lacks): how many, and the
// read ids they carry, each once, in row order.
struct DroppedRows {
  size_t rows = 0;
  std::vector<ReadId> ids;
};
// What the rebuild of the sidecar at `path` dropped with those rows, and
// what would have kept it; nothing when no row was dropped.
std::optional<std::string> dropped_rows_discarded(std::string_view path, const DroppedRows& dropped);

// The structural faults below name the per-file sidecar at `path` and say
// what to do: rebuild it, when `Reader.build_index()` can (a fault of the
// batch_idx and row_idx columns, which it writes anew), or move it away and
// rebuild it, losing its labels (a sidecar whose rows it cannot read or
// cannot tell apart). Without a path (a collection sidecar, which is never
// rebuilt) they name nothing and advise nothing.

// Positions of "read_id", "batch_idx", "row_idx", in this order, or the
// missing column named.
Result<std::array<int, 3>> index_column_positions(const arrow::Schema& schema, std::string_view path = {});

// Record batch `i`, checked structurally; "corrupt .p5s: {}" otherwise.
Result<std::shared_ptr<arrow::RecordBatch>> read_sidecar_batch(arrow::ipc::RecordBatchFileReader& reader,
                                                               int i, std::string_view path = {});

// The column at `position` as u32 values, or ".p5s column '{}' is not u32".
Result<const arrow::UInt32Array*> u32_column(const arrow::RecordBatch& batch, int position,
                                             std::string_view name, std::string_view path = {});
// The read-id column at `position`, or the FixedSizeBinary(16) message.
Result<const arrow::FixedSizeBinaryArray*> read_id_column(const arrow::RecordBatch& batch, int position,
                                                          std::string_view path = {});

}  // namespace marrowfin
