// What a reader took from its file's sidecar, tied to the sidecar it took it
// from: once another sidecar lies at the path (rebuilt, replaced, removed,
// created), the reader's next use takes everything afresh.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "core/pod5/reader/batch_row_runs.hpp"
#include "core/util/once.hpp"

namespace marrowfin {

class FileReader;      // file_reader.hpp
class ReadIndex;       // read_index.hpp
struct SignalLocator;  // ipc/native_reader.hpp

// What a file's .p5s sidecar says about it, when one is bound to it. Both
// are claims, checked against the file before they are used.
struct SidecarHints {
  std::optional<BatchRowRuns> signal_batch_rows;  // runs: a short text may claim many batches
  std::optional<uint64_t> read_count;
};

// Which file lies at a sidecar path, and as written when: an atomic rename
// gives another inode, a rewrite in place another size or time. Nothing
// there (or a status that cannot be read: `error` tells which) is a state of
// its own.
struct SidecarState {
  bool present = false;
  // A symbolic link lies at the path: the file it names may be replaced in
  // another directory, unseen by the sidecar's own.
  bool linked = false;
  int error = 0;  // errno of a failed stat other than "no such file"
  uint64_t device = 0;
  uint64_t inode = 0;
  int64_t size = 0;
  int64_t mtime_sec = 0;
  int64_t mtime_nsec = 0;
  int64_t ctime_sec = 0;
  int64_t ctime_nsec = 0;
  friend bool operator==(const SidecarState&, const SidecarState&) = default;
};

// The state of what lies at `path` now, symbolic links followed (and
// whether the path itself is one).
SidecarState sidecar_state_at(const std::string& path);

// The sidecar's share of a reader's caches, filled on first use. A value
// taken while the sidecar changes may come from the new one: the next use
// then sees another state and takes it again, never the other way round.
class SidecarView {
 public:
  // `generation`: that of the look at the sidecar's directory made before
  // the state was taken (SidecarDirectory::look).
  SidecarView(const SidecarState& state, uint64_t generation);
  ~SidecarView();
  SidecarView(const SidecarView&) = delete;
  SidecarView& operator=(const SidecarView&) = delete;

  const SidecarState& state() const { return state_; }

  // Whether a look at the directory that gave `generation` proves the state
  // still holds: the state was found again after a look that gave it. A
  // sidecar reached through a link is never proven so.
  bool proven_by(uint64_t generation) const {
    return generation != 0 && !state_.linked && found_in_.load(std::memory_order_relaxed) == generation;
  }
  // The state was found again after a look that gave `generation`.
  void found_again(uint64_t generation) const {
    if (generation != 0) found_in_.store(generation, std::memory_order_relaxed);
  }

  // Everything here is taken with the sidecar as it was, or with its
  // absence: a count or a locator the file alone gave is taken again too,
  // so that a reader answers as one opened now would.
  mutable ComputeOnce<std::optional<SidecarHints>> hints_cell;
  // Built with the hints' signal row counts when they hold; null when no
  // locator can be built.
  mutable ComputeOnce<std::shared_ptr<const SignalLocator>> locator_cell;
  // Loaded from the sidecar, or scanned where it gave none.
  mutable StoreOnce<std::shared_ptr<const ReadIndex>> read_index_cell;
  // The read count, from the hints' claim when it holds, else from the
  // batch headers.
  mutable StoreOnce<uint64_t> read_count_cell;

 private:
  SidecarState state_;
  mutable std::atomic<uint64_t> found_in_;
};

}  // namespace marrowfin
