#include "core/pod5/reader/file_reader.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <algorithm>
#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "core/pod5/reader/mapped_table_source.hpp"
#include "core/pod5/reader/sidecar_looks.hpp"
#include "core/pod5/reader/sidecar_source.hpp"
#include "core/pod5/settings.hpp"
#include "core/util/fd.hpp"
#include "core/util/utf8.hpp"

namespace marrowfin {
namespace {

IoError changed_size(const std::string& name) {
  return IoError::made(IoError::Kind::Other, fmt::format("{} changed size while it was being read", name));
}

IoError changed_content(const std::string& name) {
  return IoError::made(IoError::Kind::Other, fmt::format("{} changed while it was being read", name));
}

Result<uint64_t> file_size(int fd) {
  MF_TRY_ASSIGN(FileOnDisk file, file_on_disk(fd));
  return file.size;
}

// offset + length <= size, with a sum that overflows counting as larger.
bool within(uint64_t offset, uint64_t length, uint64_t size) {
  return offset <= size && length <= size - offset;
}

// Two entries of one table kind cannot both be the table they claim, and
// taking either would read another table as this one: such a file is
// refused whole, before any route looks a table up.
Status tables_named_once(const Footer& footer, const std::string& path) {
  const std::optional<RepeatedEntry> repeated = footer.repeated_table();
  if (!repeated) return ok();
  return std::unexpected(
      in_file(err::InvalidFooter{fmt::format("the footer lists the {} twice (entries {} and {})",
                                             content_type_name(repeated->content_type), repeated->first,
                                             repeated->second)},
              path));
}

}  // namespace

Status prefetch_head_and_footer(int fd) {
  constexpr uint64_t kMaxFooterRead = 1 << 20;
  MF_TRY_ASSIGN(uint64_t n, file_size(fd));
  if (n < 40) return ok();
  uint8_t head[8];
  MF_TRY(seek_to(fd, 0));
  MF_TRY(read_exact(fd, head, sizeof head));
  uint8_t trailer[32];
  MF_TRY(seek_to(fd, n - 32));
  MF_TRY(read_exact(fd, trailer, sizeof trailer));
  int64_t footer_len;
  std::memcpy(&footer_len, trailer, 8);
  if (footer_len < 0 || static_cast<uint64_t>(footer_len) > n) return ok();
  uint64_t want = std::min(static_cast<uint64_t>(footer_len) + 8, kMaxFooterRead);
  if (want > n - 32) return ok();
  std::vector<uint8_t> footer(want, 0);
  MF_TRY(seek_to(fd, n - 32 - want));
  return read_exact(fd, footer.data(), want);
}

Result<std::shared_ptr<FileReader>> FileReader::open(const std::string& path) {
  load_process_settings();
  return open(path, FileOpenOptions{!mmap_open_prefetch_disabled(), nullptr});
}

Result<std::shared_ptr<FileReader>> FileReader::open(const std::string& path,
                                                     const FileOpenOptions& options) {
  // An operating-system error of any step names the file.
  auto failed = [&](Pod5Error e) { return std::unexpected(at_path(std::move(e), path)); };
  // O_NONBLOCK: a FIFO or a device named like a POD5 file must fail, not
  // wait forever for a writer. It changes nothing for regular files.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!fd) return failed(err::Io{IoError::from_errno(errno)});
  if (options.prefetch) {
    if (auto read = prefetch_head_and_footer(fd.get()); !read) return failed(std::move(read.error()));
  }
  auto measured = file_on_disk(fd.get());
  if (!measured) return failed(std::move(measured.error()));
  const uint64_t size = measured->size;

  // An empty file still maps one page, which is never read.
  uint64_t length = std::max<uint64_t>(size, 1);
  void* base = ::mmap(nullptr, length, PROT_READ, MAP_SHARED, fd.get(), 0);
  if (base == MAP_FAILED) return failed(err::Io{IoError::from_errno(errno)});
  auto map = std::make_shared<const MappedFile>(base, length, size);
  {
    auto start = reinterpret_cast<uintptr_t>(base);
    uintptr_t delta = start % page_size();
    ::madvise(reinterpret_cast<void*>(start - delta), length + delta, MADV_SEQUENTIAL);
  }

  // Only bytes inside the file may be touched: past its end lies SIGBUS.
  auto parsed = [&]() -> Result<std::pair<Footer, std::vector<RunInfo>>> {
    if (size <= 7 || std::memcmp(map->data(), kPod5Signature.data(), kPod5Signature.size()) != 0)
      return fail(err::InvalidSignature{});
    MF_TRY_ASSIGN(Footer footer, Footer::parse(map->data(), size));
    MF_TRY(tables_named_once(footer, path));
    MF_TRY_ASSIGN(std::vector<RunInfo> run_infos, read_run_info_table(map->data(), size, footer.contents));
    return std::make_pair(std::move(footer), std::move(run_infos));
  }();
  if (map->truncated()) return fail(err::Io{changed_size(utf8::replace_invalid(path))});
  if (!parsed) return std::unexpected(std::move(parsed.error()));
  return std::make_shared<FileReader>(std::move(parsed->first), std::move(parsed->second), path,
                                      std::move(map), options.sidecar, *measured);
}

FileReader::Change FileReader::look_for_change() const {
  // The last bytes first: reading them faults when the file is shorter now.
  const bool tail_intact = map_->tail_intact();
  if (map_->truncated()) return Change::Size;
  if (tail_intact) return Change::None;
  // Rewritten in place: whether its length changed too is for the message.
  // Only the file this reader opened tells: one put at the path since
  // (renamed over it) says nothing about it.
  std::optional<FileOnDisk> now = absolute_path_ ? file_at(*absolute_path_) : std::nullopt;
  if (now && on_disk_ && now->same_file(*on_disk_) && now->size != on_disk_->size) return Change::Size;
  return Change::Content;
}

Status FileReader::unchanged() const {
  Change change = change_.load(std::memory_order_acquire);
  if (change == Change::None) {
    change = look_for_change();
    if (change == Change::None) return ok();
    Change expected = Change::None;  // the first change seen is the one told
    if (!change_.compare_exchange_strong(expected, change, std::memory_order_acq_rel)) change = expected;
  }
  const std::string name = display_name();
  return fail(err::Io{change == Change::Size ? changed_size(name) : changed_content(name)});
}

const std::optional<FileReader::SidecarPlace>& FileReader::sidecar_place() const {
  return sidecar_place_.get([&]() -> std::optional<SidecarPlace> {
    std::optional<std::string> path = sidecar_ ? sidecar_->path(*this) : std::nullopt;
    if (!path) return std::nullopt;
    std::shared_ptr<const SidecarDirectory> directory = sidecar_directory_of(*path);
    return SidecarPlace{std::move(*path), std::move(directory)};
  });
}

std::shared_ptr<const SidecarDirectory> FileReader::sidecar_directory() const {
  const std::optional<SidecarPlace>& place = sidecar_place();
  return place ? place->directory : nullptr;
}

std::shared_ptr<const SidecarView> FileReader::sidecar_view() const {
  std::shared_ptr<const SidecarView> kept = sidecar_view_.load();
  const std::optional<SidecarPlace>& place = sidecar_place();
  if (!place) {
    // Never a sidecar: the first view stays.
    if (kept) return kept;
    return sidecar_view_.replace(kept, std::make_shared<const SidecarView>(SidecarState{}, 0));
  }
  // The directory first: a sidecar found after the look is proven by every
  // later look that gives the same generation.
  const uint64_t generation = look_at(*place->directory);
  if (kept && kept->proven_by(generation)) return kept;
  const SidecarState now = sidecar_state_at(place->path);
  if (kept && kept->state() == now) {
    kept->found_again(generation);
    return kept;
  }
  // Another thread may put its own fresh view first: either serves, as both
  // take the sidecar as it now is.
  return sidecar_view_.replace(kept, std::make_shared<const SidecarView>(now, generation));
}

Status FileReader::still_at(const std::string& path) const {
  std::optional<FileOnDisk> now = file_at(path);
  if (now && on_disk_ && *now == *on_disk_ && unchanged()) return ok();
  return fail(err::InvalidState{fmt::format(
      "{} was replaced or changed since this reader opened it; nothing was written beside it. Open the file "
      "again to work on what it holds now",
      utf8::replace_invalid(path))});
}

std::string FileReader::display_name() const {
  if (!path_) return "<unknown POD5>";
  return utf8::replace_invalid(*path_);
}

Result<ByteSpan> FileReader::signal_table_span() const {
  const EmbeddedFile* entry = footer_.find(ContentType::SignalTable);
  if (!entry) return fail(err::MissingField{"signal table"});
  if (!within(entry->offset, entry->length, size()))
    return fail(err::InvalidFooter{fmt::format("Signal table extends beyond file: {}..{} > {}", entry->offset,
                                               entry->offset + entry->length, size())});
  return ByteSpan{data() + entry->offset, entry->length};
}

Result<std::shared_ptr<arrow::ipc::RecordBatchFileReader>> FileReader::open_embedded_table(
    const EmbeddedFile& entry, const std::optional<std::vector<int>>& columns) const {
  if (!within(entry.offset, entry.length, size()))
    return fail(err::InvalidFooter{fmt::format("Embedded file extends beyond file end: {} + {} > {}",
                                               entry.offset, entry.length, size())});
  return open_ipc_table(mapped_table_source(map_, entry.offset, entry.length), columns);
}

Result<const EmbeddedFile*> FileReader::reads_table_entry() const {
  const EmbeddedFile* entry = footer_.find(ContentType::ReadsTable);
  if (!entry) return fail(err::MissingField{"reads table"});
  return entry;
}

}  // namespace marrowfin
