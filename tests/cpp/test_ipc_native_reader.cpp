/*
 * These tests hold the Arrow IPC footer and batch-header parser to exact results and exact error
 * texts, mostly on byte buffers built by hand. The helpers below craft footers and files with one
 * chosen defect, parse_ipc_footer or a neighbouring entry point reads them, and the outcome is
 * compared through error_of or counts_of. The footer and the file are separate arguments of
 * parse_ipc_footer, so a test can pair an intact file with a damaged footer, or point a block
 * outside the file to find out whether its header is read. Arrow's own writer and reader serve as
 * the reference where real files are needed.
 */
#include <gtest/gtest.h>

#include <functional>

#include "core/pod5/ipc/native_reader.hpp"
#include "core/pod5/reader/signal_table.hpp"
#include "ipc_test_support.hpp"

using namespace marrowfin;
using namespace ipc_test;

namespace {

// Success turns into "<ok>", so an expected error that does not occur shows up as a plain string
// mismatch and error() is not called on a good result.
template <class T>
std::string error_of(const Result<T>& r) {
  return r ? std::string("<ok>") : r.error().message();
}

// The span borrows the bytes, so the Bytes must outlive whatever still points into it.
std::span<const uint8_t> sp(const Bytes& b) { return {b.data(), b.size()}; }

// Flattens the locator to its row counts in block order, so one comparison checks both the number
// of blocks and each count.
std::vector<uint64_t> counts_of(const SignalLocator& loc) {
  std::vector<uint64_t> out;
  for (const auto& b : loc.blocks) out.push_back(b.row_count);
  return out;
}

// A footer FlatBuffer with a vtable of `vt_size` bytes whose record-batch slot
// (vtable + 10) holds `slot` when the vtable is long enough to have it.
Bytes footer_with_vtable(uint16_t vt_size, uint16_t slot) {
  // The layout is a 4-byte root offset, the vtable at byte 4, then an 8-byte table. For vt_size 12
  // the root is 16, the table's own offset is 12, 16 - 12 leads back to byte 4, and the footer is
  // 24 bytes long.
  Bytes b;
  put<uint32_t>(b, 4u + vt_size);  // root: the table right after the vtable
  Bytes vt(vt_size, 0);
  std::memcpy(vt.data(), &vt_size, 2);
  // The slot occupies bytes 10 and 11 of the vtable, so sizes 10 and 11 cannot hold it and leave
  // `slot` unused.
  if (vt_size >= 12) std::memcpy(vt.data() + 10, &slot, 2);
  append(b, vt.data(), vt.size());
  put<int32_t>(b, vt_size);  // the vtable starts vt_size bytes before the table
  put<uint32_t>(b, 0);
  return b;
}

// The position of the block vector in a footer made by footer_with_blocks.
uint64_t block_vector_position(const Bytes& footer) {
  // Follows the same chain as a reader would: root, back to the vtable, slot at +10, then the
  // field's forward offset. The results are dereferenced unchecked, so the footer must be well
  // formed and must have the slot. The returned position is that of the 4-byte element count, with
  // the 24-byte blocks right after it.
  IpcBytes f(sp(footer));
  uint64_t root = *f.u32(0);
  uint64_t vtable = *f.flatbuffer_offset(root);
  uint64_t field = root + *f.u16(vtable + 10);
  return field + *f.u32(field);
}

// Hand-made file of batches whose headers say `lengths` (nullopt: no field).
Bytes file_with_lengths(const std::vector<std::optional<int64_t>>& lengths, std::vector<BlockSpec>* blocks) {
  // A negative length is allowed here and reads back as a huge unsigned count: -1 becomes
  // UINT64_MAX, which the overflow tests rely on. The block list that comes out can be altered and
  // passed to footer_with_blocks to make a second footer for the same file.
  std::vector<Message> messages;
  for (auto n : lengths) messages.push_back(batch_message({.length = n}));
  return ipc_file_from(messages, blocks);
}

}  // namespace

// The 18 bytes hold a u16, a u32, an i32 of -3 and an i64 back to back, at offsets 0, 2, 6 and 10.
// A FlatBuffer offset is subtracted from its own position, hence 6 - (-3) = 9.
TEST(IpcBytes, BoundedReadsAndTheirErrors) {
  Bytes b = {1, 0, 2, 0, 0, 0, 0xFD, 0xFF, 0xFF, 0xFF, 9, 0, 0, 0, 0, 0, 0, 0};
  IpcBytes r(sp(b));
  EXPECT_EQ(*r.u16(0), 1);
  EXPECT_EQ(*r.u32(2), 2u);
  EXPECT_EQ(*r.i32(6), -3);
  EXPECT_EQ(*r.i64(10), 9);
  EXPECT_EQ(r.slice(2, 16)->size(), 16u);
  // A negative stored value points forward.
  EXPECT_EQ(*r.flatbuffer_offset(6), 9u);

  // The readers return different Result types, so each case wraps its call in a closure that
  // already yields the error text.
  struct Case {
    const char* text;
    std::function<std::string()> run;
  };
  // The bounds cases end one byte too far, for example 17 + 2 = 19 in an 18-byte buffer. In the
  // overflow cases the end wraps round to a small number: UINT64_MAX - 2 + 4 gives 1, which a
  // plain "end <= size" test would accept. They therefore need an overflow check before the bounds
  // check.
  const Case cases[] = {
      {"u16 read out of bounds", [&] { return error_of(r.u16(17)); }},
      {"u32 read out of bounds", [&] { return error_of(r.u32(15)); }},
      {"i32 read out of bounds", [&] { return error_of(r.i32(15)); }},
      {"i64 read out of bounds", [&] { return error_of(r.i64(11)); }},
      {"u16 read offset overflow", [&] { return error_of(r.u16(UINT64_MAX)); }},
      {"u32 read offset overflow", [&] { return error_of(r.u32(UINT64_MAX - 2)); }},
      {"i32 read offset overflow", [&] { return error_of(r.i32(UINT64_MAX - 1)); }},
      {"i64 read offset overflow", [&] { return error_of(r.i64(UINT64_MAX - 6)); }},
      {"slice out of bounds", [&] { return error_of(r.slice(3, 16)); }},
      {"slice offset overflow", [&] { return error_of(r.slice(2, UINT64_MAX - 1)); }},
      {"Invalid negative FlatBuffer offset", [&] { return error_of(r.flatbuffer_offset(0)); }},  // 0 - 131074
  };
  for (const Case& c : cases) EXPECT_EQ(c.run(), std::string("Invalid Arrow IPC: ") + c.text);
}

// The last ten bytes of a file are a 4-byte footer length and the 6-byte magic, and the first
// eight belong to the opening magic and its padding. That makes 18 bytes the least size that gets
// past the size check.
TEST(IpcFileFooter, TrailerChecks) {
  // Everything but the trailer stays zero, so the result depends on the size, the length field and
  // the magic alone.
  auto trailer = [](size_t size, int32_t len, const char* magic = "ARROW1") {
    Bytes f(size, 0);
    std::memcpy(f.data() + size - 10, &len, 4);
    std::memcpy(f.data() + size - 6, magic, 6);
    return f;
  };
  EXPECT_EQ(error_of(ipc_file_footer(sp(Bytes(17, 0)))), "Invalid Arrow IPC: IPC stream too small");
  EXPECT_EQ(error_of(ipc_file_footer(sp(trailer(18, 0)))), "Invalid Arrow IPC: Invalid footer length: 0");
  EXPECT_EQ(error_of(ipc_file_footer(sp(trailer(40, 4, "ARROW2")))),
            "Invalid Arrow IPC: Missing trailing ARROW1 magic");
  // A length of -1 is the bit pattern 0xFFFFFFFF, the marker that precedes messages in a stream,
  // and it gets its own message instead of the one for a bad length.
  EXPECT_EQ(error_of(ipc_file_footer(sp(trailer(40, -1)))), "Invalid Arrow IPC: Invalid continuation marker");
  // In 40 bytes a footer has 40 - 10 - 8 = 22 bytes of room. 23 would reach into the opening
  // magic, while 22 is accepted below and starts exactly at byte 8.
  EXPECT_EQ(error_of(ipc_file_footer(sp(trailer(40, 23)))), "Invalid Arrow IPC: Invalid footer length: 23");
  Bytes largest = trailer(40, 22);
  auto footer = ipc_file_footer(sp(largest));
  ASSERT_TRUE(footer);
  EXPECT_EQ(footer->data(), largest.data() + 8);
  EXPECT_EQ(footer->size(), 22u);
}

// The zero-row batch in the middle matters: it must keep its block and repeat a start row, not
// vanish from the list.
TEST(ParseIpcFooter, AgreesWithArrowsOwnReader) {
  Bytes file = int_table({100, 0, 7, 37});
  auto loc = parse_ipc_table(sp(file), std::nullopt, std::nullopt);
  ASSERT_TRUE(loc) << loc.error().message();

  // This buffer wraps the file's memory without copying it, so `file` has to stay alive and
  // unmoved while the reader is in use.
  auto buffer = std::make_shared<arrow::Buffer>(file.data(), static_cast<int64_t>(file.size()));
  auto reader =
      arrow::ipc::RecordBatchFileReader::Open(std::make_shared<arrow::io::BufferReader>(buffer)).ValueOrDie();
  ASSERT_EQ(static_cast<int>(loc->blocks.size()), reader->num_record_batches());
  for (int i = 0; i < reader->num_record_batches(); ++i) {
    auto batch = reader->ReadRecordBatch(i).ValueOrDie();
    EXPECT_EQ(loc->blocks[i].row_count, static_cast<uint64_t>(batch->num_rows()));
  }

  // There is one more start than there are blocks. Each entry is the sum of the counts before it,
  // and the last equals total_rows, so block i covers rows row_starts[i] up to row_starts[i + 1].
  EXPECT_EQ(loc->row_starts, (std::vector<uint64_t>{0, 100, 100, 107, 144}));
  EXPECT_EQ(loc->total_rows, 144u);
  EXPECT_EQ(loc->first_batch_offset, loc->blocks[0].offset);
  EXPECT_GT(loc->first_batch_offset, 8);  // the schema message comes first
  const IpcBlock& last = loc->blocks.back();
  // A block's extent is its metadata plus its body, counted from its offset. The end of the last
  // one must still leave room for the ten trailer bytes.
  EXPECT_EQ(loc->end_of_batches, last.offset + last.metadata_length + last.body_length);
  EXPECT_LE(static_cast<uint64_t>(loc->end_of_batches), file.size() - 10);
}

// Each footer passes the checks of the rows above it and trips the next one.
TEST(ParseIpcFooter, MalformedFooterErrors) {
  struct Case {
    Bytes footer;
    const char* text;
  };
  // With words of 4 bytes, {8, 0} puts the root at the very end, and {6, 0} leaves 2 of the 4
  // bytes an i32 needs. {4, 5} computes 4 - 5, below zero, and {4, -100} computes 104, past the 8
  // bytes. A vtable of 8 bytes is refused here, whereas the next test shows that 10 is enough.
  const Case cases[] = {
      {Bytes(7, 0), "Footer too small"},
      {words({8, 0}), "Invalid root offset"},
      {words({6, 0}), "i32 read out of bounds"},
      {words({4, 5}), "Invalid negative FlatBuffer offset"},
      {words({4, static_cast<uint32_t>(-100)}), "Invalid vtable position"},
      {footer_with_vtable(8, 0), "Vtable too small"},
  };
  // The file itself is intact, so an error can only come from the footer.
  Bytes file = int_table({1});
  for (const Case& c : cases) {
    EXPECT_EQ(error_of(parse_ipc_footer(sp(c.footer), sp(file), std::nullopt, std::nullopt)),
              std::string("Invalid Arrow IPC: ") + c.text);
  }
}

// A batch list that cannot be located counts as no batches, not as an error. In the last footer
// the field would lie at 16 + 200 = 216, far beyond its 24 bytes.
TEST(ParseIpcFooter, MissingBatchListGivesAnEmptyTable) {
  Bytes file = int_table({1});
  const Bytes footers[] = {
      footer_with_vtable(10, 0), footer_with_vtable(11, 0), footer_with_vtable(12, 0),  // slot present but 0
      footer_with_vtable(12, 200),  // field offset past the footer
  };
  for (const Bytes& footer : footers) {
    auto loc = parse_ipc_footer(sp(footer), sp(file), std::nullopt, std::nullopt);
    ASSERT_TRUE(loc) << loc.error().message();
    EXPECT_TRUE(loc->blocks.empty());
    // Even without blocks the leading 0 is there, so code that reads the last start as the total
    // needs no special case.
    EXPECT_EQ(loc->row_starts, std::vector<uint64_t>{0});
    EXPECT_EQ(loc->total_rows, 0u);
    // Both offsets rest just after the opening magic, which makes the batch region empty but still
    // a valid position in the file.
    EXPECT_EQ(loc->first_batch_offset, 8);
    EXPECT_EQ(loc->end_of_batches, 8);
  }
}

// The element count in the vector still says 3 after each cut, so the parser has to bound its loop
// by the bytes present as well.
TEST(ParseIpcFooter, CutBlockListKeepsWholeBlocksOnly) {
  std::vector<BlockSpec> blocks;
  Bytes file = file_with_lengths({5, 6, 7}, &blocks);
  Bytes footer = footer_with_blocks(blocks);
  uint64_t vec = block_vector_position(footer);
  // The cuts below count back from the end of the vector and would hit other data if anything
  // followed it.
  ASSERT_EQ(vec + 4 + 72, footer.size());  // the vector ends the footer

  // Keeps the 4-byte count and 2 * 24 = 48 bytes of blocks, so the cut falls exactly between two
  // blocks.
  Bytes after_second(footer.begin(), footer.begin() + static_cast<long>(vec + 4 + 48));
  auto two = parse_ipc_footer(sp(after_second), sp(file), std::nullopt, std::nullopt);
  ASSERT_TRUE(two) << two.error().message();
  EXPECT_EQ(counts_of(*two), (std::vector<uint64_t>{5, 6}));

  // 20 of the third block's 24 bytes remain. Its body length is an i64 at byte 16 of the block, so
  // only half of it is there and the read fails. With one byte less, as below, the parser stops
  // before the block.
  Bytes inside_third(footer.begin(), footer.begin() + static_cast<long>(vec + 4 + 72 - 4));
  EXPECT_EQ(error_of(parse_ipc_footer(sp(inside_third), sp(file), std::nullopt, std::nullopt)),
            "Invalid Arrow IPC: i64 read out of bounds");
  // A third block cut before its body length is not read at all.
  Bytes before_body_length(footer.begin(), footer.begin() + static_cast<long>(vec + 4 + 72 - 5));
  auto still_two = parse_ipc_footer(sp(before_body_length), sp(file), std::nullopt, std::nullopt);
  ASSERT_TRUE(still_two) << still_two.error().message();
  EXPECT_EQ(counts_of(*still_two), (std::vector<uint64_t>{5, 6}));
}

// A message may start with the 0xFFFFFFFF marker and then its length, or with the length alone in
// the legacy form. The files made here have no schema message, so the batch sits right behind the
// opening magic at offset 8. A header without a length field reads as 0 rows.
TEST(ParseBatchHeader, PrefixFormsAndMissingLength) {
  Bytes marked = ipc_file_from({batch_message({.length = 42})});
  Bytes legacy = ipc_file_from({batch_message({.length = 42, .legacy = true})});
  Bytes no_length = ipc_file_from({batch_message({.length = std::nullopt})});
  EXPECT_EQ(*parse_batch_header(sp(marked), 8), 42u);
  EXPECT_EQ(*parse_batch_header(sp(legacy), 8), 42u);
  EXPECT_EQ(*parse_batch_header(sp(no_length), 8), 0u);
}

TEST(ParseBatchHeader, MalformedHeaderErrors) {
  // The marker word; the next word is the metadata length and the metadata itself starts 8 bytes
  // after the message offset.
  const uint32_t kMark = 0xFFFFFFFFu;
  struct Case {
    Bytes file;
    int64_t offset;
    const char* text;
  };
  // In the 16-byte inputs offset 9 fails because 9 + 8 = 17. Two words alone end where the
  // metadata should begin. Root 1000 lies outside the metadata, and root 6 starts an i32 at byte
  // 14 that would end at 18. The last two word lists aim the vtable before the start and past the
  // end.
  const Case cases[] = {
      {words({kMark, 8, 4, 0}), -1, "Batch offset out of bounds"},
      {words({kMark, 8, 4, 0}), 9, "Batch offset out of bounds"},
      {words({kMark, 8}), 0, "Metadata offset out of bounds"},
      {words({kMark, 8, 1000, 0}), 0, "Invalid message root offset"},
      {words({kMark, 8, 6, 0}), 0, "i32 read out of bounds"},
      {words({kMark, 8, 4, 100}), 0, "Invalid negative FlatBuffer offset"},
      {words({kMark, 8, 4, static_cast<uint32_t>(-8)}), 0, "Invalid message vtable"},
      {ipc_file_from({batch_message({.has_header = false})}), 8, "No header in message"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(error_of(parse_batch_header(sp(c.file), c.offset)), std::string("Invalid Arrow IPC: ") + c.text)
        << c.text;
  }
}

// Hinted counts spare the parser from reading every header. They are taken when there is one per
// block, the first and last agree with the headers, and the sum fits in 64 bits. Counts in the
// middle are not verified.
TEST(ParseIpcFooter, HintsAreCheckedAgainstFirstAndLastHeaders) {
  std::vector<BlockSpec> blocks;
  Bytes file = file_with_lengths({100, 50, 37}, &blocks);
  Bytes footer = footer_with_blocks(blocks);
  // The same blocks, but the middle one points nowhere: reading it fails.
  auto broken_blocks = blocks;
  // This offset works as a tripwire: parsing succeeds only if the middle header is left alone.
  broken_blocks[1].offset = int64_t{1} << 40;
  Bytes broken_middle = footer_with_blocks(broken_blocks);
  using Hints = std::optional<std::vector<uint64_t>>;

  // The middle batch really has 50 rows but the hint says 100, and the hint is what comes back,
  // giving 100 + 100 + 37 = 237.
  auto accepted = parse_ipc_footer(sp(broken_middle), sp(file), Hints({100, 100, 37}), std::nullopt);
  ASSERT_TRUE(accepted) << accepted.error().message();
  EXPECT_EQ(counts_of(*accepted), (std::vector<uint64_t>{100, 100, 37}));
  EXPECT_EQ(accepted->total_rows, 237u);
  // The hints decide over a claim.
  EXPECT_TRUE(parse_ipc_footer(sp(broken_middle), sp(file), Hints({100, 100, 37}), 999));

  // Rejected hints fall back to reading every header.
  const Hints rejected[] = {Hints({100, 37}), Hints({100, 100, 36}), Hints({99, 100, 37}),
                            Hints({100, 100, 37, 0}), Hints({100, UINT64_MAX, 37})};
  // The rejected sets have too few entries, a wrong last count, a wrong first count, too many
  // entries, and a sum beyond 64 bits although both ends match.
  for (const auto& hints : rejected) {
    auto walked = parse_ipc_footer(sp(footer), sp(file), hints, std::nullopt);
    ASSERT_TRUE(walked) << walked.error().message();
    EXPECT_EQ(counts_of(*walked), (std::vector<uint64_t>{100, 50, 37}));
    // The same hints with the tripwire footer must fail, which proves that the fallback really
    // visits the middle header.
    EXPECT_EQ(error_of(parse_ipc_footer(sp(broken_middle), sp(file), hints, std::nullopt)),
              "Invalid Arrow IPC: Batch offset out of bounds");
  }
}

// A claimed total is tested against the assumption that every batch but the last is as long as the
// first: rows = first * (blocks - 1) + last, here 100 * 2 + 37 = 237.
TEST(ParseIpcFooter, ClaimedTotalIsCheckedAgainstFirstAndLastHeaders) {
  std::vector<BlockSpec> blocks;
  Bytes file = file_with_lengths({100, 50, 37}, &blocks);
  blocks[1].offset = int64_t{1} << 40;  // never read under a claim
  Bytes footer = footer_with_blocks(blocks);

  auto ok = parse_ipc_footer(sp(footer), sp(file), std::nullopt, 237);
  ASSERT_TRUE(ok) << ok.error().message();
  // The middle count is derived from the first batch and not read, hence 100 where the header says
  // 50. A claim therefore suits only tables whose batches are equally long apart from the last.
  EXPECT_EQ(counts_of(*ok), (std::vector<uint64_t>{100, 100, 37}));
  EXPECT_EQ(ok->row_starts, (std::vector<uint64_t>{0, 100, 200, 237}));
  EXPECT_EQ(error_of(parse_ipc_footer(sp(footer), sp(file), std::nullopt, 238)),
            "Invalid Arrow IPC: claimed row total refuted: claimed 238, first/last batch imply 237");

  // Without batches there is no header to check against, so zero is the one claim that can hold.
  Bytes no_batches = footer_with_blocks({});
  EXPECT_EQ(error_of(parse_ipc_footer(sp(no_batches), sp(file), std::nullopt, 5)),
            "Invalid Arrow IPC: claimed row total refuted: claimed 5 rows in a table with no batches");
  auto empty = parse_ipc_footer(sp(no_batches), sp(file), std::nullopt, 0);
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->total_rows, 0u);

  std::vector<BlockSpec> huge_blocks;
  // The first length reads as UINT64_MAX, and twice that plus 5 does not fit. The product must be
  // checked, since a wrapped result could happen to match a claim.
  Bytes huge = file_with_lengths({-1, 1, 5}, &huge_blocks);
  EXPECT_EQ(error_of(parse_ipc_footer(sp(footer_with_blocks(huge_blocks)), sp(huge), std::nullopt, 5)),
            "Invalid Arrow IPC: claimed row total refuted: claimed 5, first/last batch imply overflow");

  // With a single block the first and last header are the same one, and the formula gives 9 * 0 +
  // 9 = 9.
  std::vector<BlockSpec> one_block;
  Bytes single = file_with_lengths({9}, &one_block);
  EXPECT_TRUE(parse_ipc_footer(sp(footer_with_blocks(one_block)), sp(single), std::nullopt, 9));
}

// Walking the headers adds UINT64_MAX and 1, which would wrap to 0 and make the table look empty.
TEST(ParseIpcFooter, RowTotalMustFitIn64Bits) {
  std::vector<BlockSpec> blocks;
  Bytes file = file_with_lengths({-1, 1}, &blocks);
  EXPECT_EQ(error_of(parse_ipc_footer(sp(footer_with_blocks(blocks)), sp(file), std::nullopt, std::nullopt)),
            "Invalid Arrow IPC: Row count overflow");
}

TEST(BatchRowCounts, ParallelAndSerialGiveTheSameCounts) {
  std::vector<int64_t> sizes;
  // The sizes run 0, 4, 8, 1, 5 and so on, so neighbouring batches differ and a result stored in
  // the wrong place is noticed.
  for (int i = 0; i < 40; ++i) sizes.push_back((i * 37) % 11);
  Bytes file = int_table(sizes);
  auto loc = parse_ipc_table(sp(file), std::nullopt, std::nullopt);
  ASSERT_TRUE(loc) << loc.error().message();
  // Entries in reverse block order: results follow the entries.
  std::vector<BatchEntry> entries;
  // The decrement happens inside the condition, so the unsigned index stops after 0 without
  // wrapping. Each entry pairs a batch index with its file offset.
  for (size_t i = loc->blocks.size(); i-- > 0;) entries.emplace_back(i, loc->blocks[i].offset);
  auto parallel = batch_row_counts(sp(file), entries, true);
  auto serial = batch_row_counts(sp(file), entries, false);
  // Without the flag the function picks the way itself, and the choice must not be visible in the
  // result.
  auto chosen = batch_row_counts(sp(file), entries);
  ASSERT_TRUE(parallel && serial && chosen);
  EXPECT_EQ(*parallel, *serial);
  EXPECT_EQ(*chosen, *serial);
  for (size_t k = 0; k < entries.size(); ++k) {
    EXPECT_EQ((*serial)[k].first, entries[k].first);
    EXPECT_EQ((*serial)[k].second, static_cast<uint64_t>(sizes[entries[k].first]));
  }
  EXPECT_TRUE(batch_row_counts(sp(file), std::span<const BatchEntry>{})->empty());

  // Bad entries: both ways fail; one by one it is the first bad entry's error.
  entries[5].second = -5;
  // An offset equal to the file size leaves no room for a header. Both bad entries give the same
  // text, so the parallel check does not depend on which of them is met first.
  entries[30].second = static_cast<int64_t>(file.size());
  for (bool parallel : {false, true}) {
    EXPECT_EQ(error_of(batch_row_counts(sp(file), entries, parallel)),
              "Invalid Arrow IPC: Batch offset out of bounds");
  }
}

// Entries are offset, length and type. The first signal entry is decisive: once it is out of range
// nothing is returned, even though the third entry would fit.
TEST(SignalTableLocation, FooterEntryMustLieInTheFile) {
  Bytes file(100, 0);
  Footer footer;
  EXPECT_FALSE(signal_table_bytes(footer, file.data(), file.size()));
  footer.contents = {{0, 50, ContentType::ReadsTable},
                     {24, 76, ContentType::SignalTable},
                     {10, 10, ContentType::SignalTable}};
  auto span = signal_table_bytes(footer, file.data(), file.size());
  ASSERT_TRUE(span);
  EXPECT_EQ(span->data, file.data() + 24);  // the first signal entry
  EXPECT_EQ(span->size, 76u);
  // 24 + 76 = 100 just fits the file, and 24 + 77 = 101 does not.
  footer.contents[1].length = 77;
  EXPECT_FALSE(signal_table_bytes(footer, file.data(), file.size()));
  // The sum of this offset and length wraps to 1, so comparing the sum alone with the file size
  // would let it through.
  footer.contents[1] = {UINT64_MAX, 2, ContentType::SignalTable};
  EXPECT_FALSE(signal_table_bytes(footer, file.data(), file.size()));
}

// The two functions differ on tables without rows: locator_for_cache yields nothing, while
// batch_rows_of_table still lists the zero counts.
TEST(SignalTableLocation, OnlyTablesWithRowsAreCached) {
  Bytes rows = int_table({3, 0, 4});
  auto cached = locator_for_cache(sp(rows), std::nullopt);
  ASSERT_TRUE(cached);
  EXPECT_EQ(cached->total_rows, 7u);
  // Hints that the headers refute are replaced by the real counts.
  auto rehinted = locator_for_cache(sp(rows), std::vector<uint64_t>{3, 1, 3});
  ASSERT_TRUE(rehinted);
  EXPECT_EQ(counts_of(*rehinted), (std::vector<uint64_t>{3, 0, 4}));
  EXPECT_EQ(batch_rows_of_table(sp(rows)), (std::vector<uint64_t>{3, 0, 4}));

  Bytes zero_rows = int_table({0, 0});
  EXPECT_FALSE(locator_for_cache(sp(zero_rows), std::nullopt));
  EXPECT_EQ(batch_rows_of_table(sp(zero_rows)), (std::vector<uint64_t>{0, 0}));

  Bytes no_batches = int_table({});
  EXPECT_FALSE(locator_for_cache(sp(no_batches), std::nullopt));
  EXPECT_TRUE(batch_rows_of_table(sp(no_batches)).empty());

  Bytes corrupt = rows;
  // The byte is the third of the little-endian length, so flipping bit 0x40 changes it by 4194304,
  // far more than this small file can hold. The result is an empty list, the same as for a table
  // with no batches.
  corrupt[corrupt.size() - 8] ^= 0x40;  // footer length
  EXPECT_FALSE(locator_for_cache(sp(corrupt), std::nullopt));
  EXPECT_TRUE(batch_rows_of_table(sp(corrupt)).empty());
}

TEST(IpcFooterColumnNames, AreTheTopLevelNamesArrowWrites) {
  // Names are not unique and may be empty, non-ASCII, end in a space or contain a NUL. The
  // explicit size of 3 is needed because a plain C string would stop at the NUL.
  const std::vector<std::string> names = {"read_id", "", "read_id", "\xc3\xa9t\xc3\xa9", "Start ",
                                          std::string("x\0y", 3)};
  arrow::FieldVector fields;
  for (const auto& name : names) fields.push_back(arrow::field(name, arrow::int32()));
  // The list's child field is called "start" and must not appear in the result, as only top-level
  // columns are wanted.
  fields.push_back(arrow::field("signal", arrow::list(arrow::field("start", arrow::uint64()))));
  for (const auto& schema : {arrow::schema(fields), arrow::schema({})}) {
    Bytes file = write_ipc_file(schema, {});
    auto footer = ipc_file_footer(sp(file));
    ASSERT_TRUE(footer) << footer.error().message();
    auto got = ipc_footer_column_names(*footer);
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(std::vector<std::string>(got->begin(), got->end()), schema->field_names());
  }
}

// Sizes 4 and 6 are too short for the schema slot at vtable + 6, and in the longer ones it is 0.
// Unlike parse_ipc_footer, this function sets no larger minimum size for the vtable.
TEST(IpcFooterColumnNames, AFooterWithoutASchemaListsNone) {
  for (uint16_t vt_size : {4, 6, 10, 12}) {
    auto got = ipc_footer_column_names(sp(footer_with_vtable(vt_size, 0)));
    ASSERT_TRUE(got) << vt_size << ": " << got.error().message();
    EXPECT_TRUE(got->empty());
  }
}

// Damage may change the names or cause an error, but a returned name must never view memory
// outside the footer.
TEST(IpcFooterColumnNames, DamagedFootersGiveNamesInsideThemOrErrors) {
  arrow::FieldVector fields;
  for (const char* name : {"read_id", "signal", "start", "well", "pore_type"})
    fields.push_back(arrow::field(name, arrow::uint8()));
  Bytes file = write_ipc_file(arrow::schema(fields), {});
  // Copied into a buffer of its own, so the limits checked below are those of the footer and not
  // of the whole file.
  const Bytes footer = [&] {
    auto f = ipc_file_footer(sp(file));
    return Bytes(f->begin(), f->end());
  }();
  auto check = [](const Bytes& damaged) {
    auto got = ipc_footer_column_names(sp(damaged));
    if (!got) {
      EXPECT_TRUE(got.error().is<err::InvalidArrowIpc>()) << got.error().message();
      return;
    }
    for (std::string_view name : *got) {
      // An empty view may have a null data pointer, which the address comparisons would wrongly
      // reject.
      if (name.empty()) continue;  // an absent name views nothing
      EXPECT_GE(reinterpret_cast<const uint8_t*>(name.data()), damaged.data());
      EXPECT_LE(reinterpret_cast<const uint8_t*>(name.data()) + name.size(), damaged.data() + damaged.size());
    }
  };
  for (size_t at = 0; at < footer.size(); ++at) {
    // The masks flip the lowest bit, the highest bit and all bits of a byte, giving small shifts
    // as well as sign changes and huge values in offsets and lengths.
    for (uint8_t mask : {0x01, 0x80, 0xFF}) {
      // A fresh copy each time, so that one damaged byte is tested without the earlier ones.
      Bytes damaged = footer;
      damaged[at] ^= mask;
      check(damaged);
    }
    // Also tries the first `at` bytes alone, which covers every shortened length starting from the
    // empty footer.
    check(Bytes(footer.begin(), footer.begin() + static_cast<long>(at)));
  }
}
