#include "core/pod5/reader/index_places.hpp"

#include <array>
#include <cstring>
#include <vector>

#include <fmt/format.h>

#include "core/pod5/reader/reads_batches.hpp"
#include "core/util/alloc_guard.hpp"
#include "core/util/random.hpp"

namespace marrowfin {
namespace {

constexpr uint32_t kNoEntry = UINT32_MAX;

std::string id_text(const uint8_t* bytes) { return ReadId::from_bytes(bytes).to_string(); }

uint64_t fold_multiply(uint64_t a, uint64_t b) {
  const unsigned __int128 product = static_cast<unsigned __int128>(a) * b;
  return static_cast<uint64_t>(product) ^ static_cast<uint64_t>(product >> 64);
}

// A keyed hash of a read id at a place. Summed over the entries and over
// the reads table, it compares the two as multisets of (id, place) in one
// sequential pass each. The key is drawn once per process, so that a
// crafted sidecar cannot aim at a collision.
class PlaceHash {
 public:
  static const PlaceHash& get() {
    static const PlaceHash hash;
    return hash;
  }
  uint64_t operator()(const uint8_t* id, uint64_t batch, uint64_t row) const {
    uint64_t lo, hi;
    std::memcpy(&lo, id, 8);
    std::memcpy(&hi, id + 8, 8);
    return fold_multiply(fold_multiply(lo ^ key_[0], hi ^ key_[1]) ^ key_[2], (batch << 32 | row) ^ key_[3]);
  }

 private:
  PlaceHash() {
    // Fixed constants should the system give no random bytes.
    key_ = {0x9E3779B97F4A7C15ull, 0xC2B2AE3D27D4EB4Full, 0x165667B19E3779F9ull, 0xD6E8FEB86659FD93ull};
    (void)random_bytes(reinterpret_cast<uint8_t*>(key_.data()), sizeof(key_));
  }
  std::array<uint64_t, 4> key_;
};

// The reads table's fingerprint, computed once per reader. The table of an
// open reader does not change: a file changed on disk fails every call.
Result<PlaceFingerprint> table_fingerprint(const FileReader& file) {
  if (const PlaceFingerprint* kept = file.place_fingerprint_cell.get()) {
    MF_TRY(file.unchanged());
    return *kept;
  }
  const PlaceHash& hash = PlaceHash::get();
  PlaceFingerprint table;
  MF_TRY(for_each_read_id_batch(file, [&](uint64_t b, const arrow::FixedSizeBinaryArray& ids) -> Status {
    for (int64_t r = 0; r < ids.length(); ++r) table.sum += hash(ids.GetValue(r), b, static_cast<uint64_t>(r));
    table.rows += static_cast<uint64_t>(ids.length());
    return ok();
  }));
  return file.place_fingerprint_cell.set_if_empty(table);
}

// The fingerprints of the entries and of the table agree: every entry lies
// inside the table, and the two hold the same (id, place) pairs.
Result<bool> fingerprints_agree(const FileReader& file, std::span<const ReadIndexEntry> entries,
                                const std::vector<uint64_t>& batch_rows) {
  const PlaceHash& hash = PlaceHash::get();
  uint64_t of_entries = 0;
  for (const ReadIndexEntry& e : entries) {
    if (e.batch >= batch_rows.size() || e.row >= batch_rows[e.batch]) return false;
    of_entries += hash(e.read_id.bytes.data(), e.batch, e.row);
  }
  MF_TRY_ASSIGN(PlaceFingerprint table, table_fingerprint(file));
  return table.rows == entries.size() && table.sum == of_entries;
}

// The first disagreement, looked for one entry and one row at a time.
Result<std::optional<std::string>> first_disagreement(const FileReader& file,
                                                      std::span<const ReadIndexEntry> entries,
                                                      const std::vector<uint64_t>& batch_rows) {
  using Found = std::optional<std::string>;
  // Every row of the table gets a slot, in storage order; each slot names
  // the one entry that places a read there.
  std::vector<uint64_t> first_slot(batch_rows.size() + 1, 0);
  for (size_t b = 0; b < batch_rows.size(); ++b) first_slot[b + 1] = first_slot[b] + batch_rows[b];
  const uint64_t rows = first_slot.back();
  if (entries.size() >= kNoEntry || rows >= kNoEntry) {
    return fail(err::InvalidState{"read index too large to check against the reads table"});
  }
  std::vector<uint32_t> owner(rows, kNoEntry);
  for (size_t k = 0; k < entries.size(); ++k) {
    const ReadIndexEntry& e = entries[k];
    if (e.batch >= batch_rows.size()) return Found(batch_beyond_table(e.read_id, e.batch, batch_rows.size()));
    if (e.row >= batch_rows[e.batch])
      return Found(row_beyond_batch(e.read_id, e.row, e.batch, batch_rows[e.batch]));
    uint32_t& slot = owner[first_slot[e.batch] + e.row];
    if (slot != kNoEntry) {
      return Found(fmt::format("places reads {} and {} both at batch {} row {}", entries[slot].read_id.to_string(),
                               e.read_id.to_string(), e.batch, e.row));
    }
    slot = static_cast<uint32_t>(k);
  }
  Found fault;
  MF_TRY(for_each_read_id_batch(file, [&](uint64_t b, const arrow::FixedSizeBinaryArray& ids) -> Status {
    if (fault || b >= batch_rows.size()) return ok();
    // The batch's rows as its header counts them: a batch that holds more
    // is another fault of the file, not of the index.
    const int64_t n = std::min<int64_t>(ids.length(), static_cast<int64_t>(batch_rows[b]));
    const uint32_t* owners = owner.data() + first_slot[b];
    for (int64_t r = 0; r < n && !fault; ++r) {
      const uint8_t* stored = ids.GetValue(r);
      const uint32_t k = owners[r];
      if (k == kNoEntry) {
        fault = fmt::format("places no read at batch {} row {}, which holds read {}", b, r, id_text(stored));
      } else if (std::memcmp(entries[k].read_id.bytes.data(), stored, 16) != 0) {
        fault = fmt::format("places read {} at batch {} row {}, which holds read {}",
                            entries[k].read_id.to_string(), b, r, id_text(stored));
      }
    }
    return ok();
  }));
  return fault;
}

}  // namespace

Result<std::optional<std::string>> index_disagreement(const FileReader& file,
                                                      std::span<const ReadIndexEntry> entries) {
  MF_TRY_ASSIGN(std::vector<uint64_t> batch_rows, read_batch_rows(file));
  return catch_bad_alloc([&]() -> Result<std::optional<std::string>> {
    // The fingerprints settle an index that agrees without a random access
    // into it; one that does not is then searched for its first fault.
    MF_TRY_ASSIGN(bool agree, fingerprints_agree(file, entries, batch_rows));
    if (agree) return std::optional<std::string>();
    return first_disagreement(file, entries, batch_rows);
  });
}

std::string batch_beyond_table(const ReadId& id, uint64_t batch, uint64_t batches) {
  return fmt::format("places read {} in batch {}, but the reads table has {} batches", id.to_string(), batch,
                     batches);
}

std::string row_beyond_batch(const ReadId& id, uint64_t row, uint64_t batch, uint64_t rows) {
  return fmt::format("places read {} at row {} of batch {}, which has {} rows", id.to_string(), row, batch, rows);
}

Pod5Error sidecar_index_refusal(std::string_view sidecar, std::string_view fault) {
  return err::Parse{fmt::format("{} {}; rebuild it with `Reader.build_index()`", sidecar, fault)};
}

Status check_index_places(const FileReader& file, std::span<const ReadIndexEntry> entries,
                          std::string_view sidecar) {
  MF_TRY_ASSIGN(auto fault, index_disagreement(file, entries));
  if (fault) return std::unexpected(sidecar_index_refusal(sidecar, *fault));
  return ok();
}

}  // namespace marrowfin
