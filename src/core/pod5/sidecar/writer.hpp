// Writing a per-file .p5s sidecar: the model encoded as one Arrow IPC file in
// memory, written to a temporary file beside the sidecar and renamed over it,
// unless another process changed the sidecar since the caller's stamp.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "core/pod5/sidecar/gates.hpp"
#include "core/pod5/sidecar/model.hpp"
#include "core/pod5/sidecar/stamp.hpp"
#include "core/util/result.hpp"
#include "core/version.hpp"

namespace marrowfin {

inline constexpr char kSidecarWriter[] = "marrowfin-pod5 " MARROWFIN_VERSION;
// Longest run-length text of the signal batch rows that is still written.
inline constexpr size_t kMaxBatchRowsText = 1'048'576;

// "3x100,1x37" for the runs (equal neighbouring runs merged), or nothing when
// there are none or the text would be longer than kMaxBatchRowsText.
std::optional<std::string> batch_rows_text(const BatchRowRuns& runs);

// The file name of a sidecar path without its ".p5s": nothing when the path
// has no last name component (a root, "." or ".."), or the name is not UTF-8,
// or does not end in ".p5s".
std::optional<std::string> sidecar_source_name(std::string_view sidecar_path);

// The schema metadata of the sidecar `sidecar` written at `path`, in key
// (byte) order. Fails only when the design cannot be serialised.
Result<std::map<std::string, std::string>> sidecar_metadata(std::string_view path, const Pod5Identity& identity,
                                                            const Sidecar& sidecar);

// Test seams: code run at two points of a write, to play another process.
struct SidecarWriteHooks {
  std::function<void(const std::string& temporary_path)> after_create;  // before the content is written
  std::function<void()> before_check;                                   // before the stamp is compared
};

// Writes `sidecar` as the per-file sidecar at `path` (Parse for a name that
// is a label and a score column, or a design that cannot be serialised,
// before anything is written; Arrow for an encoding failure; the pending
// output's errors; Io when the temporary file cannot be written). With a
// stamp, refuses to replace a file that changed since it was taken; with
// `still_valid`, returns its error instead of replacing the sidecar. Both are
// asked last, just before the rename.
Status write_sidecar(const std::string& path, const Pod5Identity& identity, const Sidecar& sidecar,
                     const std::optional<SidecarStamp>& stamp, const SidecarWriteHooks* hooks = nullptr,
                     const std::function<Status()>& still_valid = {});

}  // namespace marrowfin
