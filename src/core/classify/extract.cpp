#include "core/classify/extract.hpp"

#include <algorithm>
#include <mutex>

#include "core/pod5/reader/signal_access.hpp"
#include "core/pod5/reader/signal_extractor.hpp"
#include "core/pod5/reader/signal_fetch.hpp"
#include "core/util/parallel.hpp"
#include "core/util/utf8.hpp"

namespace marrowfin {
namespace {

std::vector<float> dense_levels(std::string_view sequence, const KmerTable& table, uint32_t center) {
  std::vector<float> levels(sequence.size(), 0.0f);
  const uint32_t k = table.k;
  if (sequence.size() < k || center >= k) return levels;
  const uint64_t mask = k >= 32 ? ~uint64_t{0} : (uint64_t{1} << (2 * k)) - 1;
  uint64_t index = 0;
  uint32_t valid = 0;
  for (size_t pos = 0; pos < sequence.size(); ++pos) {
    const int code = base_code(sequence[pos]);
    if (code < 0) {
      index = 0;
      valid = 0;
      continue;
    }
    index = ((index << 2) | static_cast<uint64_t>(code)) & mask;
    if (++valid >= k) {
      const size_t start = pos + 1 - k;
      levels[start + center] = table.levels[index];
    }
  }
  return levels;
}

std::vector<float> map_levels(std::string_view sequence, const KmerLevelMap& kmers) {
  std::vector<float> levels(sequence.size(), 0.0f);
  const size_t k = kmers.k;
  if (k == 0 || sequence.size() < k || kmers.center >= k) return levels;
  std::string upper(sequence);
  for (char& c : upper) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (c == 'U') c = 'T';
  }
  std::string key;
  for (size_t s = 0; s + k <= upper.size(); ++s) {
    std::string_view slice(upper.data() + s, k);
    key.assign(utf8::valid(slice) ? slice : std::string_view{});
    auto it = kmers.levels.find(key);
    if (it != kmers.levels.end()) levels[s + kmers.center] = static_cast<float>(it->second);
  }
  return levels;
}

// The read's samples, or nothing when its rows cannot be fetched, belong to
// another read or do not decode.
std::optional<std::vector<int16_t>> read_signal(const AttachedRead& where, const ReadId& id,
                                                const AttachedSignal& signal) {
  auto rows = fetch_signal_rows(*signal.locator, where.signal_rows, signal.table);
  if (!rows || rows->size() != where.signal_rows.size()) return std::nullopt;
  if (!check_rows_carry_read(*rows, where.signal_rows, id, signal.display_name)) return std::nullopt;
  auto samples = extract_signal(*rows, kNoSampleLimit);
  if (!samples) return std::nullopt;
  return std::move(*samples);
}

// `result` of reading the attached `file` as a whole, its failure told so
// that the file can be found among the attached ones. A file changed since
// it was attached fails with the change (Io, naming the file) whatever
// `result` holds, since what was read from it since means nothing; any other
// failure gets the file's path in front.
template <class T>
Result<T> of_attached_file(const FileReader& file, Result<T>&& result) {
  Result<T> checked = file.unless_changed(std::move(result));
  if (checked) return checked;
  Pod5Error& e = checked.error();
  if (e.is<err::Io>()) return checked;
  return std::unexpected(in_file(std::move(e), file.display_name()));
}

// One id of the caller's list, at its position in that list.
struct ExtractItem {
  uint64_t position = 0;
  ReadId read_id;
};

// Sorts items by storage key (reads not attached first), so a batch sweeps
// each file's signal table front to back.
void sort_by_storage(std::vector<ExtractItem>& items, const Pod5Attachment& attachment) {
  using Key = std::optional<StorageKey>;
  std::vector<std::pair<Key, ExtractItem>> keyed;
  keyed.reserve(items.size());
  for (const ExtractItem& item : items) {
    auto it = attachment.index.find(item.read_id);
    keyed.emplace_back(it == attachment.index.end() ? Key{} : Key{storage_key(it->second)}, item);
  }
  // An absent key (nullopt) sorts before every present one.
  std::sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  for (size_t i = 0; i < items.size(); ++i) items[i] = keyed[i].second;
}

std::optional<ExtractRow> extract_one(const ExtractItem& item, const AnchoredReadSet& set,
                                      const Pod5Attachment& attachment, std::span<const AttachedSignal> signal,
                                      KmerLevelMap* kmers, const ExtractSettings& settings) {
  const AnchoredRead* read = set.find(item.read_id);
  if (!read) return std::nullopt;
  auto found = attachment.index.find(item.read_id);
  if (found == attachment.index.end()) return std::nullopt;
  const AttachedRead& where = found->second;

  auto samples = read_signal(where, item.read_id, signal[where.file]);
  if (!samples || static_cast<int64_t>(samples->size()) != read->ns) return std::nullopt;
  const std::vector<int16_t>& raw = *samples;
  std::vector<float> pa(raw.size());
  const float offset = where.calibration_offset, scale = where.calibration_scale;
  for (size_t i = 0; i < raw.size(); ++i) pa[i] = (static_cast<float>(raw[i]) + offset) * scale;

  const bool count_mode = settings.count_arm_bases != 0;
  ExtractRow row;
  row.coords =
      compute_read_coordinates(*read, settings.reversed, settings.offsets, count_mode, settings.count_arm_bases);
  const WindowShape& shape = settings.window;
  auto window = signal_window(pa, row.coords, shape.left, shape.right, shape.justify);
  if (!window) return std::nullopt;
  row.window = std::move(*window);

  std::vector<float> z;
  if (kmers) {
    auto bases = offset_bases(*read, settings.offsets, count_mode, settings.count_arm_bases);
    if (read->sequence.empty() || !utf8::valid(read->sequence)) {
      z.assign(bases.size(), std::numeric_limits<float>::quiet_NaN());
    } else {
      z = zscore_finite(expected_levels(read->sequence, *kmers), bases, read->base_count);
    }
  }
  row.features = feature_grid_at(pa, median_mad_scale(raw, pa, offset, scale), row.coords.offset_spans, z);
  row.read = read;
  row.position = item.position;
  return row;
}

}  // namespace

const KmerTable* KmerLevelMap::dense_table() {
  const auto& built = dense.get([&]() -> std::optional<KmerTable> {
    // The extraction never reads the dominant base: skip ranking 4^k levels.
    auto table = KmerTable::from_level_map(levels, k, /*with_dominant_base=*/false);
    if (!table) return std::nullopt;
    return std::move(*table);
  });
  return built ? &*built : nullptr;
}

std::vector<float> expected_levels(std::string_view sequence, KmerLevelMap& kmers) {
  if (const KmerTable* table = kmers.dense_table()) return dense_levels(sequence, *table, kmers.center);
  return map_levels(sequence, kmers);
}

Result<std::vector<AttachedSignal>> locate_attached_signal(const Pod5Attachment& attachment) {
  std::vector<AttachedSignal> out;
  out.reserve(attachment.files.size());
  for (const auto& file : attachment.files) {
    // The file's cached locator, built once on first use, else one parsed now.
    MF_TRY_ASSIGN(AttachedSignal located, of_attached_file(*file, signal_locator(*file)));
    out.push_back(std::move(located));
  }
  return out;
}

ExtractSettings extract_settings(const AnchoredReadSet& set, const WindowShape& window) {
  ExtractSettings settings;
  settings.window = window;
  settings.reversed = set.reversed;
  settings.offsets = set.offsets;
  settings.count_arm_bases = set.count_mode ? set.count_arm_bases : 0;
  return settings;
}

Result<std::vector<ExtractRow>> extract_rows(const AnchoredReadSet& set, std::span<const ReadId> ids,
                                             const Pod5Attachment& attachment,
                                             std::span<const AttachedSignal> signal, KmerLevelMap* kmers,
                                             const ExtractSettings& settings) {
  std::vector<ExtractItem> items(ids.size());
  for (size_t i = 0; i < ids.size(); ++i) items[i] = {i, ids[i]};
  sort_by_storage(items, attachment);
  std::vector<std::optional<ExtractRow>> slots(items.size());
  parallel_for_index(items.size(), [&](size_t i) {
    slots[i] = extract_one(items[i], set, attachment, signal, kmers, settings);
  });
  // A read dropped on a file that changed meanwhile was dropped for the file.
  for (const auto& file : attachment.files) MF_TRY(of_attached_file(*file, ok()));
  std::vector<ExtractRow> rows;
  for (auto& slot : slots)
    if (slot) rows.push_back(std::move(*slot));
  std::sort(rows.begin(), rows.end(), [](const ExtractRow& a, const ExtractRow& b) { return a.position < b.position; });
  return rows;
}

}  // namespace marrowfin
