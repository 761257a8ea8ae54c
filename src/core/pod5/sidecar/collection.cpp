#include "core/pod5/sidecar/collection.hpp"

#include <limits.h>
#include <stdlib.h>

#include <algorithm>
#include <memory>

#include <fmt/format.h>

#include "core/pod5/arrow_columns.hpp"
#include "core/pod5/reader/read_index.hpp"
#include "core/pod5/sidecar/columns.hpp"
#include "core/pod5/sidecar/full_load.hpp"
#include "core/pod5/sidecar/gather.hpp"
#include "core/pod5/sidecar/repeated_ids.hpp"
#include "core/util/alloc_guard.hpp"
#include "core/util/path_order.hpp"
#include "core/util/utf8.hpp"

namespace marrowfin {
namespace {

// Rows of a column for the reads of one member: a merge walk of two lists
// sorted by read id.
template <class Entry, class OnHit>
void walk_member(const std::vector<ReadIndexEntry>& reads, const std::vector<Entry>& entries,
                 OnHit&& on_hit) {
  size_t j = 0;
  for (const ReadIndexEntry& read : reads) {
    while (j < entries.size() && read_id_less(entries[j].read_id, read.read_id)) ++j;
    if (j == entries.size()) break;
    if (same_read_id(entries[j].read_id, read.read_id)) on_hit(entries[j]);
  }
}

using IdKey = std::pair<uint64_t, uint64_t>;

// The position of the first entry whose read id is not below `key`, searched
// from `from`: an exponential search forward, a binary search backward.
size_t seek(const std::vector<CollectionIndexEntry>& entries, size_t from, const IdKey& key) {
  auto below = [](const CollectionIndexEntry& e, const IdKey& k) { return read_id_key(e.read_id) < k; };
  auto begin = entries.begin();
  if (from == entries.size() || !below(entries[from], key))
    return static_cast<size_t>(std::lower_bound(begin, begin + from, key, below) - begin);
  size_t low = from, step = 1;  // entries[low] is below the key
  while (low + step < entries.size() && below(entries[low + step], key)) {
    low += step;
    step *= 2;
  }
  size_t high = std::min(low + step, entries.size());
  return static_cast<size_t>(std::lower_bound(begin + low + 1, begin + high, key, below) - begin);
}

// Flags the rows of a batch that were given under the member the index gives
// their read to: not those of a member beyond the table, nor, of a read listed
// more than once (`relisted`, sorted by read id), those of another member or
// of another place than the one kept. Rows that come in read-id order find
// their place where the previous row left off, or a few steps on.
void flag_own_rows(const std::vector<CollectionIndexEntry>& relisted, size_t member_count,
                   const arrow::FixedSizeBinaryArray& ids, const uint32_t* members, const uint32_t* batches,
                   const uint32_t* rows, std::vector<char>& own) {
  constexpr IdKey kLowest{0, 0}, kPastEnd{UINT64_MAX, UINT64_MAX};
  auto key_at = [&](size_t i) { return read_id_key(relisted[i].read_id); };
  own.assign(static_cast<size_t>(ids.length()), 1);
  size_t at = 0;  // the first relisted read not below the row's
  IdKey before = kLowest, next = relisted.empty() ? kPastEnd : key_at(0);
  for (int64_t r = 0; r < ids.length(); ++r) {
    IdKey key = read_id_key(ReadId::from_bytes(ids.GetValue(r)));
    if (!(before < key && key <= next)) {
      at = seek(relisted, at, key);
      before = at > 0 ? key_at(at - 1) : kLowest;
      next = at < relisted.size() ? key_at(at) : kPastEnd;
    }
    if (members[r] >= member_count)
      own[static_cast<size_t>(r)] = 0;
    else if (at < relisted.size() && key == next)
      own[static_cast<size_t>(r)] =
          relisted[at].member == members[r] && relisted[at].batch == batches[r] && relisted[at].row == rows[r];
  }
}

// Marks the entries of member `m` that give another place than the last
// copy of an id its file holds more than once (`last_copies`, sorted by id)
// as not served.
void mark_served(std::vector<CollectionIndexEntry>& entries, size_t m,
                 const std::vector<ReadIndexEntry>& last_copies) {
  if (last_copies.empty()) return;
  for (CollectionIndexEntry& e : entries) {
    if (e.member != m) continue;
    auto at = std::lower_bound(last_copies.begin(), last_copies.end(), e.read_id,
                               [](const ReadIndexEntry& x, const ReadId& id) { return read_id_less(x.read_id, id); });
    if (at != last_copies.end() && same_read_id(at->read_id, e.read_id))
      e.served = at->batch == e.batch && at->row == e.row;
  }
}

// A root only ever comes first, so only the first component may be one.
std::string join_components(const std::vector<PathComponent>& parts) {
  std::string out;
  for (const PathComponent& c : parts) {
    if (!out.empty() && out.back() != '/') out.push_back('/');
    switch (c.kind) {
      case PathComponentKind::Root: out.push_back('/'); break;
      case PathComponentKind::Current: out.push_back('.'); break;
      case PathComponentKind::Parent: out.append(2, '.'); break;
      case PathComponentKind::Name: out.append(c.name.data(), c.name.size()); break;
    }
  }
  return out;
}

Result<CollectionSidecar> read_collection(const std::string& path, const CollectionFocus* focus) {
  MF_TRY_ASSIGN(auto opened, open_sidecar(path));
  if (!opened) return fail(err::Parse{fmt::format("{} does not exist", path)});
  const arrow::KeyValueMetadata* metadata = opened->metadata;
  auto members_text = metadata_value(metadata, "marrowfin:members");
  if (!members_text)
    return fail(err::Parse{fmt::format("{} is a per-file sidecar for a single POD5, not a collection",
                                       path)});
  auto version = metadata_value(metadata, "marrowfin:p5s_version");
  if (!version)
    return fail(err::Parse{fmt::format("{} has no {} metadata; not an marrowfin sidecar", path,
                                       "marrowfin:p5s_version")});
  if (*version != "3")
    return fail(err::Parse{fmt::format(".p5s collection version {} unsupported (this library reads {})",
                                       *version, "3")});
  auto records = parse_member_table(*members_text);
  if (!records)
    return fail(err::Parse{fmt::format("{}: unreadable member table: {}", path, records.error())});
  std::vector<CollectionMember> members;
  members.reserve(records->size());
  for (MemberRecord& r : *records) {
    auto id = parse_read_id(r.file_id);
    if (!id) {
      const auto* bad = id.error().as<err::InvalidUuid>();
      return fail(err::Parse{fmt::format("{}: member '{}' has an invalid file id: {}", path, r.name,
                                         bad ? bad->text : id.error().message())});
    }
    members.push_back({std::move(r.name), *id, r.size, r.reads});
  }

  auto& reader = *opened->reader;
  const arrow::Schema& schema = *reader.schema();
  const char* names[4] = {"read_id", "member_idx", "batch_idx", "row_idx"};
  int at[4];
  for (int i = 0; i < 4; ++i) {
    at[i] = find_column(schema, names[i]);
    if (at[i] < 0)
      return fail(err::Arrow{ArrowError{0, fmt::format("Unable to get field named \"{}\"", names[i])}});
  }
  MF_TRY_ASSIGN(ColumnGatherer columns, ColumnGatherer::classify(schema, kCollectionColumnMessages));
  std::vector<CollectionIndexEntry> entries;
  for (int b = 0; b < reader.num_record_batches(); ++b) {
    MF_TRY_ASSIGN(auto batch, read_sidecar_batch(reader, b));
    MF_TRY_ASSIGN(const arrow::FixedSizeBinaryArray* ids, read_id_column(*batch, at[0]));
    MF_TRY_ASSIGN(const arrow::UInt32Array* member, u32_column(*batch, at[1], "member_idx"));
    MF_TRY_ASSIGN(const arrow::UInt32Array* batch_idx, u32_column(*batch, at[2], "batch_idx"));
    MF_TRY_ASSIGN(const arrow::UInt32Array* row_idx, u32_column(*batch, at[3], "row_idx"));
    size_t n = static_cast<size_t>(batch->num_rows());
    if (entries.capacity() - entries.size() < n)
      entries.reserve(std::max(entries.size() + n, 2 * entries.capacity()));
    for (size_t i = 0; i < n; ++i)
      entries.push_back({ReadId::from_bytes(ids->GetValue(static_cast<int64_t>(i))), member->raw_values()[i],
                         batch_idx->raw_values()[i], row_idx->raw_values()[i]});
    MF_TRY(columns.gather(*batch, *ids));
  }
  if (focus) {
    const size_t m = member_position(members, focus->identity);
    if (m < members.size()) {
      MF_TRY_ASSIGN(std::vector<ReadIndexEntry> last_copies, focus->last_copies());
      mark_served(entries, m, last_copies);
    }
  }
  size_t row_count = entries.size();
  CollectionSidecar collection(std::move(members), std::move(entries));

  // A read's cells come from the rows of its own member alone (every cell is
  // still checked). When the index dropped a row (a read listed more than
  // once, a member beyond the table), each cell needs the flag of its row: a
  // second pass reads them.
  bool flagged = collection.index().size() != row_count;
  if (flagged) {
    std::vector<char> own;
    for (int b = 0; b < reader.num_record_batches(); ++b) {
      MF_TRY_ASSIGN(auto batch, read_sidecar_batch(reader, b));
      MF_TRY_ASSIGN(const arrow::FixedSizeBinaryArray* ids, read_id_column(*batch, at[0]));
      MF_TRY_ASSIGN(const arrow::UInt32Array* member, u32_column(*batch, at[1], "member_idx"));
      MF_TRY_ASSIGN(const arrow::UInt32Array* batch_idx, u32_column(*batch, at[2], "batch_idx"));
      MF_TRY_ASSIGN(const arrow::UInt32Array* row_idx, u32_column(*batch, at[3], "row_idx"));
      flag_own_rows(collection.relisted(), collection.members().size(), *ids, member->raw_values(),
                    batch_idx->raw_values(), row_idx->raw_values(), own);
      MF_TRY(columns.gather_flags(*batch, *ids, own.data()));
    }
  }
  // The flags of a column's cells, none when every cell is entered. A file
  // changed between the passes can give other cells.
  auto cell_flags = [&](const auto& rows, std::vector<char>& flags) -> Result<std::vector<char>> {
    if (flags.size() != (flagged ? rows.size() : 0))
      return fail(err::Parse{fmt::format("{} changed while it was read", path)});
    return std::move(flags);
  };
  std::vector<AnnotationColumn> labels;
  std::vector<ScoreColumn> scores;
  for (auto& slot : columns.labels) {
    MF_TRY_ASSIGN(std::vector<char> entered, cell_flags(slot.gathered.rows, slot.flags));
    MF_TRY_ASSIGN(AnnotationColumn column,
                  annotation_column_from_arrow(slot.name, std::move(slot.gathered), entered));
    labels.push_back(std::move(column));
  }
  for (auto& slot : columns.scores) {
    MF_TRY_ASSIGN(std::vector<char> entered, cell_flags(slot.rows, slot.flags));
    MF_TRY_ASSIGN(ScoreColumn column,
                  CollectionSidecar::validate_score(slot.name, std::move(slot.rows), entered));
    scores.push_back(std::move(column));
  }
  collection.put_columns(std::move(labels), std::move(scores));
  return collection;
}

}  // namespace

CollectionSidecar::CollectionSidecar(std::vector<CollectionMember> members,
                                     std::vector<CollectionIndexEntry> entries)
    : members_(std::move(members)) {
  std::erase_if(entries, [&](const CollectionIndexEntry& e) { return e.member >= members_.size(); });
  // A read's entries by member, and a member's entries of one read (its file
  // holds the id more than once) served first, then latest place first: the
  // last copy in storage order is the one its lookups serve.
  auto less = [](const CollectionIndexEntry& x, const CollectionIndexEntry& y) {
    auto kx = read_id_key(x.read_id), ky = read_id_key(y.read_id);
    if (kx != ky) return kx < ky;
    if (x.member != y.member) return x.member < y.member;
    if (x.served != y.served) return x.served;
    return std::pair(y.batch, y.row) < std::pair(x.batch, x.row);
  };
  if (!std::is_sorted(entries.begin(), entries.end(), less)) std::sort(entries.begin(), entries.end(), less);
  // Of a read's entries the first is kept; a read with several is noted.
  auto same = [](const CollectionIndexEntry& x, const CollectionIndexEntry& y) {
    return same_read_id(x.read_id, y.read_id);
  };
  auto kept = std::adjacent_find(entries.begin(), entries.end(), same);
  if (kept == entries.end()) {
    index_ = std::move(entries);
    return;
  }
  relisted_.push_back(*kept);
  for (auto next = kept + 1; next != entries.end(); ++next) {
    if (!same(*kept, *next)) {
      *++kept = *next;
    } else if (!same(relisted_.back(), *kept)) {
      relisted_.push_back(*kept);
    }
  }
  entries.erase(kept + 1, entries.end());
  index_ = std::move(entries);
}

void CollectionSidecar::put_annotation(AnnotationColumn column) {
  columns_.put_annotation(std::move(column));
}
void CollectionSidecar::put_score(ScoreColumn column) { columns_.put_score(std::move(column)); }
void CollectionSidecar::put_columns(std::vector<AnnotationColumn> labels, std::vector<ScoreColumn> scores) {
  columns_.put_columns(std::move(labels), std::move(scores));
}

Result<ScoreColumn> CollectionSidecar::validate_score(std::string_view name, std::vector<ScoreEntry> rows,
                                                     std::span<const char> entered) {
  return score_column_from_arrow(name, std::move(rows), entered);
}

size_t member_position(const std::vector<CollectionMember>& members, const Pod5Identity& identity) {
  for (size_t i = 0; i < members.size(); ++i)
    if (members[i].file_identifier == identity.file_identifier && members[i].size == identity.size) return i;
  return members.size();
}

std::optional<Sidecar> CollectionSidecar::member_view(const Pod5Identity& identity) const {
  const size_t m = member_position(members_, identity);
  if (m == members_.size()) return std::nullopt;
  std::vector<ReadIndexEntry> reads, served;
  for (const CollectionIndexEntry& e : index_)
    if (e.member == m) {
      reads.push_back({e.read_id, e.batch, e.row});
      if (e.served) served.push_back(reads.back());
    }
  Sidecar view(std::move(reads));
  std::vector<AnnotationColumn> labels;
  std::vector<ScoreColumn> scores;
  for (const AnnotationColumn& column : columns_.annotations) {
    GatheredLabels gathered;
    gathered.texts = column.labels;
    walk_member(served, column.entries,
                [&](const LabelEntry& e) { gathered.rows.emplace_back(e.read_id, e.label); });
    if (auto built = annotation_column_from_arrow(column.name, std::move(gathered)))
      labels.push_back(std::move(*built));
  }
  for (const ScoreColumn& column : columns_.scores) {
    std::vector<ScoreEntry> rows;
    walk_member(served, column.entries, [&](const ScoreEntry& e) { rows.push_back(e); });
    if (auto built = validate_score(column.name, std::move(rows))) scores.push_back(std::move(*built));
  }
  view.put_columns(std::move(labels), std::move(scores));
  return view;
}

std::string collection_sidecar_path(std::string_view directory) {
  auto parts = path_components(directory);
  std::string rebuilt = join_components(parts);
  if (parts.empty() || parts.back().kind != PathComponentKind::Name) {
    // "", ".", ".." or "/": name the directory by its canonical form.
    if (!rebuilt.empty()) {
      std::unique_ptr<char, decltype(&::free)> real(::realpath(rebuilt.c_str(), nullptr), &::free);
      if (real) rebuilt = real.get();
    }
  }
  rebuilt += ".p5s";
  return rebuilt;
}

std::optional<std::string> parent_directory(std::string_view path) {
  auto parts = path_components(path);
  if (parts.empty() || parts.back().kind == PathComponentKind::Root) return std::nullopt;
  parts.pop_back();
  // A bare file name lies in the current directory, as "./name" does.
  if (parts.empty()) return std::string(".");
  return join_components(parts);
}

Result<CollectionSidecar> load_collection_sidecar(const std::string& path, const CollectionFocus* focus) {
  return catch_bad_alloc([&] { return read_collection(path, focus); });
}

Result<std::optional<LoadedSidecar>> load_sidecar_for_pod5(const std::string& pod5_path,
                                                           const FileOpenOptions& options) {
  using Loaded = std::optional<LoadedSidecar>;
  std::string own_path = per_file_sidecar_path(pod5_path);
  MF_TRY_ASSIGN(auto file, FileReader::open(pod5_path, options));
  MF_TRY_ASSIGN(Pod5Identity identity, pod5_identity(*file));
  MF_TRY_ASSIGN(std::optional<Sidecar> own, load_per_file_sidecar(own_path, identity, *file));

  std::optional<Sidecar> view;
  std::string collection_path;
  if (auto parent = parent_directory(pod5_path)) {
    collection_path = collection_sidecar_path(*parent);
    // The file's own index: its sidecar's, which a load checks against the
    // reads table, or a scan. A fault of the file is the file's, not the
    // collection's.
    std::optional<Pod5Error> file_fault;
    CollectionFocus focus{identity, [&]() -> Result<std::vector<ReadIndexEntry>> {
      if (own) return last_copies_of_repeated_ids(own->index_entries);
      auto scanned = ReadIndex::scan(*file);
      if (!scanned) {
        file_fault = scanned.error();
        return std::unexpected(scanned.error());
      }
      return last_copies_of_repeated_ids(scanned->entries());
    }};
    auto collection = load_collection_sidecar(collection_path, &focus);
    if (file_fault) return std::unexpected(std::move(*file_fault));
    // A collection that cannot be used is passed over, unless what stopped
    // its read was a thread that could not start: its columns would be
    // missing from a result that looks whole.
    if (collection) view = collection->member_view(identity);
    else if (collection.error().is<err::ThreadNotStarted>()) return std::unexpected(std::move(collection.error()));
  }
  file.reset();
  if (!own && !view) return Loaded();
  if (!view) return Loaded(LoadedSidecar{std::move(*own), utf8::replace_invalid(own_path)});
  if (!own) return Loaded(LoadedSidecar{std::move(*view), utf8::replace_invalid(collection_path)});
  auto taken = [&](const std::string& name) { return own->annotation(name) || own->score(name); };
  std::vector<AnnotationColumn> labels;
  for (AnnotationColumn& c : view->annotations)
    if (!taken(c.name)) labels.push_back(std::move(c));
  std::vector<ScoreColumn> scores;
  for (ScoreColumn& c : view->scores)
    if (!taken(c.name)) scores.push_back(std::move(c));
  own->put_columns(std::move(labels), std::move(scores));
  return Loaded(LoadedSidecar{std::move(*own), fmt::format("{} or {}", utf8::replace_invalid(own_path),
                                                           utf8::replace_invalid(collection_path))});
}

Result<LoadedSidecar> require_sidecar_for_pod5(const std::string& pod5_path, const FileOpenOptions& options) {
  MF_TRY_ASSIGN(auto loaded, load_sidecar_for_pod5(pod5_path, options));
  if (loaded) return std::move(*loaded);
  std::string where = utf8::replace_invalid(per_file_sidecar_path(pod5_path));
  if (auto parent = parent_directory(pod5_path))
    where = fmt::format("{} or {}", where, utf8::replace_invalid(collection_sidecar_path(*parent)));
  return fail(err::Parse{fmt::format(
      "no sidecar at {}; labels, scores and designs are read from a .p5s sidecar beside the POD5 file", where)});
}

}  // namespace marrowfin
