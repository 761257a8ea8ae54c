// The collection sidecar of a directory of POD5 files: read, cut down to one
// member, merged with that file's own sidecar. Any fault of a collection
// makes it count as absent.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/util/read_id.hpp"
#include "core/pod5/reader/file_reader.hpp"
#include "core/pod5/reader/read_index_entry.hpp"
#include "core/pod5/sidecar/gates.hpp"
#include "core/pod5/sidecar/model.hpp"
#include "core/util/result.hpp"

namespace marrowfin {

struct CollectionMember {
  std::string name;  // for messages only
  ReadId file_identifier;
  uint64_t size = 0;
  uint64_t reads = 0;  // required in the table, not used
};

struct CollectionIndexEntry {
  ReadId read_id;
  uint32_t member = 0;
  uint32_t batch = 0;
  uint32_t row = 0;
  // Whether its cells may be served: not where the member's file holds the
  // id more than once and this entry does not give its last copy's place.
  bool served = true;
};

// A member as written in the table, before its file id is parsed.
struct MemberRecord {
  std::string name, file_id;
  uint64_t size = 0, reads = 0;
};

// The "marrowfin:members" JSON: an array of objects (name, file_id, size,
// reads; each once, others skipped) or 4-element arrays in that order. Sizes
// and read counts are unsigned integers only. The error is the JSON text.
std::expected<std::vector<MemberRecord>, std::string> parse_member_table(std::string_view json);

class CollectionSidecar {
 public:
  // Drops entries whose member is beyond the table, orders the rest by
  // (read id, member, served first, place from the latest) and keeps the
  // first entry of each read.
  CollectionSidecar(std::vector<CollectionMember> members, std::vector<CollectionIndexEntry> entries);

  void put_annotation(AnnotationColumn column);
  void put_score(ScoreColumn column);
  void put_columns(std::vector<AnnotationColumn> labels, std::vector<ScoreColumn> scores);
  static Result<ScoreColumn> validate_score(std::string_view name, std::vector<ScoreEntry> rows,
                                            std::span<const char> entered = {});

  // The part for the first member with this identity, or nothing. A read
  // whose kept entry is not served is listed without cells.
  std::optional<Sidecar> member_view(const Pod5Identity& identity) const;

  const std::vector<CollectionMember>& members() const { return members_; }
  const std::vector<CollectionIndexEntry>& index() const { return index_; }
  // The index entries of the reads that had more than one entry.
  const std::vector<CollectionIndexEntry>& relisted() const { return relisted_; }

 private:
  std::vector<CollectionMember> members_;
  std::vector<CollectionIndexEntry> index_;
  std::vector<CollectionIndexEntry> relisted_;
  Sidecar columns_;  // only its label and score columns are used
};

// The collection sidecar path of a directory: the path rebuilt from its
// components, made canonical when its last component is not a plain name,
// with ".p5s" appended.
std::string collection_sidecar_path(std::string_view directory);

// The path without its last component ("." for a bare file name); nothing
// for the empty path and the root alone.
std::optional<std::string> parent_directory(std::string_view path);

// The file a collection is read for. A lookup of an id the file holds more
// than once serves its last copy, so of such an id only the member's entry
// giving that copy's place is served.
struct CollectionFocus {
  Pod5Identity identity;
  // The last copy of each id the file holds more than once (from its own
  // read index), sorted by id; asked only when the collection lists the
  // file. Its error is returned as the collection's.
  std::function<Result<std::vector<ReadIndexEntry>>()> last_copies;
};

// The position of the first member with this identity, or members.size().
size_t member_position(const std::vector<CollectionMember>& members, const Pod5Identity& identity);

// Reads a collection sidecar fully; the error says why it is unusable (the
// callers drop it).
Result<CollectionSidecar> load_collection_sidecar(const std::string& path,
                                                  const CollectionFocus* focus = nullptr);

// The sidecar data that applies to a POD5 file, with where it came from.
struct LoadedSidecar {
  Sidecar sidecar;
  std::string description;
};

// Identity from opening the POD5 file afresh (its errors returned), the
// per-file sidecar (its errors returned, before any collection is read), the
// collection's member view (any fault = absent), merged under names the
// per-file sidecar leaves unused.
Result<std::optional<LoadedSidecar>> load_sidecar_for_pod5(const std::string& pod5_path,
                                                           const FileOpenOptions& options);
// The same, with "no sidecar at {}; ..." when there is none.
Result<LoadedSidecar> require_sidecar_for_pod5(const std::string& pod5_path, const FileOpenOptions& options);

}  // namespace marrowfin
