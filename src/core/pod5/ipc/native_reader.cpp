/*
 * Finds the footer at the tail of an Arrow IPC file, lists the record batches it points at, and
 * turns their row counts into a table of running row starts. Control goes from the file's tail to
 * the footer, to its blocks, then to the batch headers, whose offsets come from those blocks. Row
 * counts come from hints, from a claimed total or from reading the headers, and all three routes
 * end in the same locator builder. Column names are read from the footer alone. Positions within a
 * FlatBuffer count from that buffer's first byte, not from the start of the file.
 */
#include "core/pod5/ipc/native_reader.hpp"

#include <algorithm>
#include <cstring>

#include <fmt/format.h>

#include "core/pod5/settings.hpp"
#include "core/util/parallel.hpp"

namespace marrowfin {
namespace {

// An Arrow Block is 8 bytes of offset, 4 of metadata length, 4 of padding and 8 of body length,
// which is why read_blocks reads at 0, 8 and 16.
constexpr uint64_t kBlockSize = 24;
constexpr const char* kClaimRefuted = "claimed row total refuted";

// The record-batch blocks of the footer. A missing or truncated list is not
// an error: the blocks that fit are kept.
Result<std::vector<IpcBlock>> read_blocks(const IpcBytes& f, uint64_t root, uint64_t vtable,
                                          uint16_t vt_size) {
  std::vector<IpcBlock> blocks;
  // The record batches are field 3 of Arrow's Footer, so their slot is bytes 10 and 11 of the
  // vtable. A vtable of 11 bytes or fewer cannot hold it, and the list counts as missing.
  if (vt_size <= 11) return blocks;
  MF_TRY_ASSIGN(uint16_t slot, f.u16(FlatView::slot_position(vtable, ipc_field::kFooterRecordBatches)));
  if (slot == 0) return blocks;
  auto vec = f.view().struct_vector(root + slot, kBlockSize);
  if (!vec) return blocks;
  // A block is read when its first 20 bytes lie in the footer, so one cut
  // short inside its body length fails that read; the count read is no
  // more than the footer can hold, whatever the vector claims.
  const uint64_t n = f.view().elements_within(*vec, kBlockSize - 4);
  blocks.reserve(n);
  for (uint64_t i = 0; i < n; ++i) {
    const uint64_t at = vec->at(i);
    IpcBlock b;
    MF_TRY_ASSIGN(b.offset, f.i64(at));
    MF_TRY_ASSIGN(b.metadata_length, f.i32(at + 8));
    MF_TRY_ASSIGN(b.body_length, f.i64(at + 16));
    blocks.push_back(b);
  }
  return blocks;
}

// Reads the header of each block's batch. A header that cannot be read fails the whole walk.
Result<std::vector<uint64_t>> walk_row_counts(std::span<const uint8_t> file,
                                              const std::vector<IpcBlock>& blocks) {
  std::vector<BatchEntry> entries;
  entries.reserve(blocks.size());
  for (size_t i = 0; i < blocks.size(); ++i) entries.emplace_back(i, blocks[i].offset);
  MF_TRY_ASSIGN(auto rows, batch_row_counts(file, entries));
  std::vector<uint64_t> counts(blocks.size());
  // Counts are placed by the index each result carries, so nothing here depends on the order the
  // results come back in.
  for (const auto& [index, count] : rows) counts[index] = count;
  return counts;
}

// Accepts hints only when there is one per block, the first and last headers
// agree and the total fits in 64 bits; false asks for the full walk.
Result<bool> hints_hold(std::span<const uint8_t> file, const std::vector<IpcBlock>& blocks,
                        const std::vector<uint64_t>& hints) {
  if (hints.size() != blocks.size()) return false;
  // Must come before the calls to front() and back(), which need at least one block.
  if (blocks.empty()) return true;
  // At most two headers are read, however many batches there are. A header that cannot be read is
  // an error here, not a false, so it does not lead to the full walk.
  MF_TRY_ASSIGN(uint64_t first, parse_batch_header(file, blocks.front().offset));
  uint64_t last = first;
  if (blocks.size() > 1) {
    MF_TRY_ASSIGN(last, parse_batch_header(file, blocks.back().offset));
  }
  if (first != hints.front() || last != hints.back()) return false;
  // Adding the hints up here means make_locator cannot hit its own row overflow on hints that were
  // accepted.
  uint64_t total = 0;
  for (uint64_t h : hints)
    if (__builtin_add_overflow(total, h, &total)) return false;
  return true;
}

// A claimed total holds when every batch but the last has the first batch's
// row count and the last batch makes up the rest.
Result<std::vector<uint64_t>> claimed_row_counts(std::span<const uint8_t> file,
                                                 const std::vector<IpcBlock>& blocks, uint64_t claim) {
  if (blocks.empty()) {
    if (claim == 0) return std::vector<uint64_t>{};
    return ipc_error(fmt::format("{}: claimed {} rows in a table with no batches", kClaimRefuted, claim));
  }
  uint64_t n = blocks.size();
  MF_TRY_ASSIGN(uint64_t first, parse_batch_header(file, blocks.front().offset));
  uint64_t last = first;
  if (n > 1) {
    MF_TRY_ASSIGN(last, parse_batch_header(file, blocks.back().offset));
  }
  uint64_t implied;
  // With 4 batches, a first count of 1000 and a last of 250, the implied total is 1000 * 3 + 250 =
  // 3250. With one batch the product is 0 and the total is that batch's count. The addition is
  // skipped when the product has already overflowed.
  bool overflow =
      __builtin_mul_overflow(first, n - 1, &implied) || __builtin_add_overflow(implied, last, &implied);
  if (overflow || implied != claim) {
    std::string shown = overflow ? std::string("overflow") : fmt::format("{}", implied);
    return ipc_error(fmt::format("{}: claimed {}, first/last batch imply {}", kClaimRefuted, claim, shown));
  }
  std::vector<uint64_t> counts(n, first);
  counts.back() = last;
  return counts;
}

// Builds the running row starts, one more than there are blocks: counts of 1000, 1000 and 250 give
// 0, 1000, 2000 and 2250. `counts` must hold an entry for each block, in block order, since it is
// indexed without a length test.
Result<SignalLocator> make_locator(std::vector<IpcBlock> blocks, const std::vector<uint64_t>& counts,
                                   const BatchLengthCheck& check) {
  SignalLocator loc;
  loc.row_starts.reserve(blocks.size() + 1);
  loc.row_starts.push_back(0);
  uint64_t total = 0;
  for (size_t i = 0; i < blocks.size(); ++i) {
    blocks[i].row_count = counts[i];
    // The check sees the block with its row count filled in and, as `total`, the rows before this
    // batch, so it must run before the addition below.
    if (check) MF_TRY(check(i, blocks[i], total));
    if (__builtin_add_overflow(total, counts[i], &total)) return ipc_error("Row count overflow");
    loc.row_starts.push_back(total);
  }
  // With no blocks the first offset and the end keep the locator's initial values. Otherwise the
  // end is that of the last listed block: offset 5000, metadata 200 and body 1000 give 6200.
  if (!blocks.empty()) {
    const IpcBlock& last = blocks.back();
    int64_t end;
    if (__builtin_add_overflow(last.offset, static_cast<int64_t>(last.metadata_length), &end) ||
        __builtin_add_overflow(end, last.body_length, &end))
      return ipc_error("Batch range out of bounds");
    loc.first_batch_offset = blocks.front().offset;
    loc.end_of_batches = end;
  }
  loc.total_rows = total;
  // Moved last, because `last` above refers into this vector.
  loc.blocks = std::move(blocks);
  return loc;
}

// Where offset field `index` of the table at `table` points (a table, a
// vector or a string); nothing when the table leaves the field out.
Result<std::optional<uint64_t>> referenced(const IpcBytes& f, uint64_t table, unsigned index) {
  MF_TRY_ASSIGN(uint64_t vtable, f.flatbuffer_offset(table));
  auto slot = f.view().field_offset(vtable, index);
  // No slot value at all is a broken vtable and an error, while a slot of 0 is FlatBuffers' way of
  // saying the field was left out.
  if (!slot) return ipc_error("Invalid vtable");
  if (*slot == 0) return std::optional<uint64_t>();
  auto target = f.view().uoffset_target(table + *slot);
  if (!target) return ipc_error("Offset out of bounds");
  return std::optional(*target);
}

// The bytes of the FlatBuffer string at `at`.
Result<std::string_view> string_at(const IpcBytes& f, uint64_t at) {
  MF_TRY_ASSIGN(uint32_t length, f.u32(at));
  // The length read has already shown that at + 4 lies within the buffer, so the subtraction
  // cannot wrap.
  if (length > f.size() - at - 4) return ipc_error("String out of bounds");
  return std::string_view(reinterpret_cast<const char*>(f.data() + at + 4), length);
}

}  // namespace

// The names are views into `footer`, which must outlive them. A footer without a schema, or a
// schema without a field list, gives an empty list rather than an error.
Result<std::vector<std::string_view>> ipc_footer_column_names(std::span<const uint8_t> footer) {
  IpcBytes f(footer);
  std::vector<std::string_view> names;
  MF_TRY_ASSIGN(uint64_t root, f.root_table("Invalid root offset"));
  MF_TRY_ASSIGN(std::optional<uint64_t> schema, referenced(f, root, ipc_field::kFooterSchema));
  if (!schema) return names;
  MF_TRY_ASSIGN(std::optional<uint64_t> fields, referenced(f, *schema, ipc_field::kSchemaFields));
  if (!fields) return names;
  MF_TRY_ASSIGN(uint32_t count, f.u32(*fields));
  // Each column takes a 4-byte offset: none is reserved for more than fit.
  if (count > (f.size() - *fields - 4) / 4) return ipc_error("Schema column list out of bounds");
  names.reserve(count);
  for (uint64_t i = 0; i < count; ++i) {
    // Each vector element is an offset counted from its own position, hence the address of the
    // element is passed: with the vector at 100, column 2 has its element at 112.
    auto column = f.view().uoffset_target(*fields + 4 + 4 * i);
    if (!column) return ipc_error("Offset out of bounds");
    MF_TRY_ASSIGN(std::optional<uint64_t> name, referenced(f, *column, ipc_field::kFieldName));
    if (!name) {
      // An unnamed column still takes a place, so that a name's index stays the column's index.
      names.emplace_back();
      continue;
    }
    MF_TRY_ASSIGN(std::string_view text, string_at(f, *name));
    names.push_back(text);
  }
  return names;
}

Result<IpcBytes> IpcBytes::slice(uint64_t start, uint64_t length) const {
  uint64_t end;
  // Without the overflow test a huge start could wrap to a small end and pass the bounds test
  // below.
  if (__builtin_add_overflow(start, length, &end)) return ipc_error("slice offset overflow");
  if (end > size()) return ipc_error("slice out of bounds");
  return IpcBytes(data() + start, length);
}

// A FlatBuffer table starts with a signed distance back to its vtable: a table at 40 that holds 12
// has its vtable at 28.
Result<uint64_t> IpcBytes::flatbuffer_offset(uint64_t pos) const {
  MF_TRY(i32(pos));  // this reader's texts for a target it cannot read
  auto target = view_.soffset_target(pos);
  if (!target) return ipc_error("Invalid negative FlatBuffer offset");
  return *target;
}

Result<uint64_t> IpcBytes::root_table(const char* invalid_root) const {
  MF_TRY_ASSIGN(uint64_t root, u32(0));
  if (root >= size()) return ipc_error(invalid_root);
  // A table's first 4 bytes are its vtable offset, so a root closer than that to the end cannot be
  // a table.
  if (root + 4 > size()) return ipc_error("i32 read out of bounds");
  return root;
}

// The file ends with the footer, its 4-byte length and the 6 bytes "ARROW1". The limit of 18 is
// those last 10 bytes plus the 8 that open the file, the magic and its padding. In a file of 1000
// bytes with a length of 300, the footer runs from 690 to 990.
Result<std::span<const uint8_t>> ipc_file_footer(std::span<const uint8_t> file) {
  uint64_t s = file.size();
  if (s < 18) return ipc_error("IPC stream too small");
  if (std::memcmp(file.data() + s - 6, "ARROW1", 6) != 0) return ipc_error("Missing trailing ARROW1 magic");
  int32_t len;
  std::memcpy(&len, file.data() + s - 10, 4);
  if (len < 0) return ipc_error("Invalid continuation marker");
  if (len == 0 || static_cast<uint64_t>(len) > s - 18) {
    return ipc_error(fmt::format("Invalid footer length: {}", len));
  }
  return file.subspan(s - 10 - static_cast<uint64_t>(len), static_cast<size_t>(len));
}

Result<std::vector<IpcBlock>> ipc_footer_blocks(std::span<const uint8_t> footer) {
  IpcBytes f(footer);
  if (f.size() <= 7) return ipc_error("Footer too small");
  MF_TRY_ASSIGN(uint64_t root, f.root_table("Invalid root offset"));
  MF_TRY_ASSIGN(uint64_t vtable, f.flatbuffer_offset(root));
  if (vtable + 4 > f.size()) return ipc_error("Invalid vtable position");
  MF_TRY_ASSIGN(uint16_t vt_size, f.u16(vtable));
  // A vtable of 10 or 11 bytes passes here, and read_blocks then returns no blocks for it.
  if (vt_size < 10) return ipc_error("Vtable too small");
  return read_blocks(f, root, vtable, vt_size);
}

// Counts the blocks that could be read, not the length the footer's vector states.
Result<uint64_t> ipc_footer_block_count(std::span<const uint8_t> footer) {
  MF_TRY_ASSIGN(std::vector<IpcBlock> blocks, ipc_footer_blocks(footer));
  return blocks.size();
}

Result<SignalLocator> parse_ipc_footer(std::span<const uint8_t> footer, std::span<const uint8_t> file,
                                       const std::optional<std::vector<uint64_t>>& hints,
                                       std::optional<uint64_t> claim, const BatchLengthCheck& check) {
  MF_TRY_ASSIGN(std::vector<IpcBlock> blocks, ipc_footer_blocks(footer));

  // Hints take precedence over a claim. Hints that do not hold lead to the full walk, without the
  // claim being looked at, whereas a claim that does not hold is an error.
  if (hints) {
    MF_TRY_ASSIGN(bool hold, hints_hold(file, blocks, *hints));
    if (hold) return make_locator(std::move(blocks), *hints, check);
  } else if (claim) {
    MF_TRY_ASSIGN(auto counts, claimed_row_counts(file, blocks, *claim));
    return make_locator(std::move(blocks), counts, check);
  }
  MF_TRY_ASSIGN(auto counts, walk_row_counts(file, blocks));
  return make_locator(std::move(blocks), counts, check);
}

Result<SignalLocator> parse_ipc_table(std::span<const uint8_t> file,
                                      const std::optional<std::vector<uint64_t>>& hints,
                                      std::optional<uint64_t> claim) {
  MF_TRY_ASSIGN(auto footer, ipc_file_footer(file));
  return parse_ipc_footer(footer, file, hints, claim);
}

namespace {

// The RecordBatch table of the batch message at `offset`: the message's
// bytes (to the end of the file), the table's position and its vtable's.
struct RecordBatchHeader {
  // Starts after the message's prefix; the two positions below count from here.
  IpcBytes message;
  uint64_t table = 0;
  uint64_t vtable = 0;
};

Result<RecordBatchHeader> record_batch_header(std::span<const uint8_t> file, int64_t offset) {
  IpcBytes t(file);
  // A negative offset becomes a huge unsigned one, which the overflow or size test below refuses.
  uint64_t o = static_cast<uint64_t>(offset);
  uint64_t after_prefix;
  if (__builtin_add_overflow(o, 8, &after_prefix) || after_prefix > t.size())
    return ipc_error("Batch offset out of bounds");
  MF_TRY_ASSIGN(int32_t marker, t.i32(o));
  // A marker of -1 is followed by a 4-byte length, while the older form has the length alone. For
  // an offset of 1000 the FlatBuffer starts at 1008 or at 1004.
  uint64_t m = marker == -1 ? o + 8 : o + 4;
  if (m + 4 > t.size()) return ipc_error("Metadata offset out of bounds");
  IpcBytes r(t.data() + m, t.size() - m);

  MF_TRY_ASSIGN(uint64_t root, r.root_table("Invalid message root offset"));
  MF_TRY_ASSIGN(uint64_t vtable, r.flatbuffer_offset(root));
  // The header is field 2 of Arrow's Message, with its slot in vtable bytes 8 and 9, so 10 bytes
  // must be there.
  if (vtable + 10 > r.size()) return ipc_error("Invalid message vtable");
  MF_TRY_ASSIGN(uint16_t h, r.u16(FlatView::slot_position(vtable, ipc_field::kMessageHeader)));
  if (h == 0) return ipc_error("No header in message");
  MF_TRY_ASSIGN(uint32_t rel, r.u32(root + h));
  uint64_t header = root + h + rel;
  MF_TRY_ASSIGN(uint64_t header_vtable, r.flatbuffer_offset(header));
  // Six bytes reach just past the slot of field 0, the row count that parse_batch_header reads
  // next.
  if (header_vtable + 6 > r.size()) return ipc_error("RecordBatch vtable out of bounds");
  return RecordBatchHeader{r, header, header_vtable};
}

}  // namespace

Result<uint64_t> parse_batch_header(std::span<const uint8_t> file, int64_t offset) {
  MF_TRY_ASSIGN(RecordBatchHeader h, record_batch_header(file, offset));
  MF_TRY_ASSIGN(uint16_t g, h.message.u16(FlatView::slot_position(h.vtable, ipc_field::kRecordBatchLength)));
  // FlatBuffers may leave out a field that equals its default, so an absent length means 0 rows,
  // not an error.
  if (g == 0) return uint64_t{0};
  MF_TRY_ASSIGN(int64_t rows, h.message.i64(h.table + g));
  return static_cast<uint64_t>(rows);
}

Result<bool> batch_body_compressed(std::span<const uint8_t> file, int64_t offset) {
  MF_TRY_ASSIGN(RecordBatchHeader h, record_batch_header(file, offset));
  // A vtable too short to hold the slot leaves the field absent.
  const uint64_t at = FlatView::slot_position(h.vtable, ipc_field::kRecordBatchCompression);
  MF_TRY_ASSIGN(uint16_t vtable_size, h.message.u16(h.vtable));
  // Compression is field 3, with its slot at bytes 10 and 11, so the vtable must be at least 12
  // bytes long. Bytes past a shorter vtable belong to something else and must not be read as a
  // slot.
  if (vtable_size < at - h.vtable + 2) return false;
  MF_TRY_ASSIGN(uint16_t slot, h.message.u16(at));
  return slot != 0;
}

Result<std::vector<BatchRows>> batch_row_counts(std::span<const uint8_t> file,
                                                std::span<const BatchEntry> entries) {
  // Goes parallel above the serial limit, unless the environment setting asks for serial reading.
  return batch_row_counts(file, entries, entries.size() > kSerialHeaderLimit && !footer_serial_from_env());
}

Result<std::vector<BatchRows>> batch_row_counts(std::span<const uint8_t> file,
                                                std::span<const BatchEntry> entries, bool parallel) {
  // Reads one header and shares no changing state, so calls can run side by side. The result
  // carries the entry's own index, not its position in `entries`, so a caller may pass a subset of
  // the batches.
  auto one = [&](size_t i) -> Result<BatchRows> {
    MF_TRY_ASSIGN(uint64_t rows, parse_batch_header(file, entries[i].second));
    return BatchRows{entries[i].first, rows};
  };
  if (parallel) return parallel_map_stop_on_error<BatchRows>(entries.size(), one);
  std::vector<BatchRows> out;
  out.reserve(entries.size());
  for (size_t i = 0; i < entries.size(); ++i) {
    MF_TRY_ASSIGN(auto r, one(i));
    out.push_back(r);
  }
  return out;
}

}  // namespace marrowfin
