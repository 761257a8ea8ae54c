#include "core/pod5/sidecar/rebuild.hpp"

#include <variant>

#include "core/pod5/reader/read_index.hpp"
#include "core/pod5/reader/signal_locator.hpp"
#include "core/pod5/sidecar/full_load.hpp"
#include "core/util/alloc_guard.hpp"

namespace marrowfin {

Result<RebuiltSidecar> rebuild_sidecar(const FileReader& file, std::string_view pod5_path,
                                       const SidecarWriteHooks* hooks) {
  return catch_bad_alloc([&]() -> Result<RebuiltSidecar> {
    const std::string path = per_file_sidecar_path(pod5_path);
    // The sidecar belongs to whatever file the path names now: one written
    // for this reader's file over another file's sidecar would destroy its
    // labels. Asked first, and again just before the sidecar is replaced.
    const std::string pod5(pod5_path);
    auto pod5_still_there = [&] { return file.still_at(pod5); };
    MF_TRY(pod5_still_there());
    MF_TRY_ASSIGN(Pod5Identity identity, pod5_identity(file));
    // Taken before the scan, so that a write during the scan is seen at the
    // end; an absent sidecar is recorded too, so that one created meanwhile
    // is not replaced either.
    MF_TRY_ASSIGN(SidecarStamp stamp, take_sidecar_stamp(path));
    MF_TRY_ASSIGN(ReadIndex fresh, ReadIndex::scan(file));
    std::vector<uint64_t> batch_rows = signal_batch_rows(file);

    // Only a missing file means no sidecar; a stale one (decided by its
    // binding, before any column is read) is replaced with everything in
    // it. An index that does not describe the file is what this call
    // mends: its faults are not faults here, and the cells of rows whose ids
    // were damaged go back to their reads, or, when their reads cannot be
    // told, to none, which the caller is told. Every other fault is
    // returned before anything is written.
    DroppedRows dropped;
    MF_TRY_ASSIGN(PerFileLoad loaded,
                  load_per_file_sidecar_or_stale(path, identity, fresh.entries(), &dropped));
    Sidecar model;
    RebuiltSidecar done;
    if (auto* existing = std::get_if<Sidecar>(&loaded)) {
      model = std::move(*existing);
      done.discarded = dropped_rows_discarded(path, dropped);
    }
    if (auto* stale = std::get_if<StaleSidecar>(&loaded))
      done.discarded = stale_sidecar_discarded(path, *stale);

    done.entries = fresh.size();
    model.set_index_entries(std::move(fresh).take_entries());
    model.set_signal_batch_rows(batch_rows);
    MF_TRY(write_sidecar(path, identity, model, stamp, hooks, pod5_still_there));
    return done;
  });
}

}  // namespace marrowfin
