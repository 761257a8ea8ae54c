/*
 * Checks FileReader, from opening a file to releasing its memory map, on small POD5 files built in
 * memory. standard_tables() makes the embedded Arrow tables, assemble() lays them out with
 * signatures, markers and a footer, and the fixture's write() stores the bytes in a directory made
 * for the test. A test can thus damage a table, a footer entry or a raw byte before opening, or
 * change the file under an open reader. mappings_of() and descriptors_of() ask /proc what the
 * process still holds, which shows whether a failed open cleaned up and how long decoded data
 * keeps the map.
 */
#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>

#include "core/pod5/reader/file_reader.hpp"
#include "core/pod5/ipc/native_reader.hpp"
#include "core/pod5/reader/mapped_table_source.hpp"
#include "core/pod5/reader/reads_batches.hpp"
#include "core/pod5/reads_table.hpp"
#include "core/pod5/settings.hpp"
#include "core/util/absolute_path.hpp"
#include "core/util/fd.hpp"
#include "table_columns.hpp"

using namespace marrowfin;
using testing_arrow::arr;
using testing_arrow::Columns;

namespace {

// Copies the bytes as they lie in memory, so an integer passed by address, such as the footer
// length in assemble(), goes out in the machine's own byte order.
void append(std::vector<uint8_t>& out, const void* p, size_t n) {
  auto* b = static_cast<const uint8_t*>(p);
  out.insert(out.end(), b, b + n);
}

// Rounds the size up to a multiple of 8 with zero bytes: 21 becomes (21 + 7) / 8 * 8 = 24, and 24
// stays 24.
void pad8(std::vector<uint8_t>& out) { out.resize((out.size() + 7) / 8 * 8, 0); }

// The embedded tables of a test file; absent ones are left out of the file.
struct Tables {
  std::optional<std::vector<uint8_t>> signal, run_info, reads;
  size_t reads_shift = 0;  // extra bytes before the reads table (misaligns it)
};

Tables standard_tables() {
  Tables t;
  Columns signal;
  signal.add("samples", arr(arrow::uint32(), "[1, 2]"));
  t.signal = testing_arrow::ipc_file(signal.schema(), {signal.batch()});
  auto run_info = testing_arrow::run_info_columns();
  t.run_info = testing_arrow::ipc_file(run_info.schema(), {run_info.batch()});
  auto reads = testing_arrow::reads_columns().batch();
  // Two batches: the full one, then a slice of two rows that starts at row 1. Row 1 of the second
  // batch is therefore row 2 of the first, which the tests on decoded rows rely on.
  t.reads = testing_arrow::ipc_file(reads->schema(), {reads, reads->Slice(1, 2)});
  return t;
}

// Lays the tables out as the writer does; `edit` may change the footer's
// entries before the footer is built.
std::vector<uint8_t> assemble(
    const Tables& t, const std::function<void(std::vector<EmbeddedFile>&, uint64_t)>& edit = nullptr) {
  std::vector<uint8_t> f;
  uint8_t marker[16];
  std::memset(marker, 0x5A, 16);
  std::vector<EmbeddedFile> entries;
  auto put = [&](const std::optional<std::vector<uint8_t>>& table, ContentType type) {
    if (!table) return;
    // The entry is recorded before the bytes are appended, since f.size() is the table's offset
    // only until then. Padding added later is not part of the length.
    entries.push_back({f.size(), table->size(), type});
    append(f, table->data(), table->size());
  };
  append(f, kPod5Signature.data(), 8);
  // The signature and this marker take 8 + 16 = 24 bytes, so the signal table starts at offset 24;
  // several tests count on that number.
  append(f, marker, 16);
  put(t.signal, ContentType::SignalTable);
  pad8(f);
  append(f, marker, 16);
  put(t.run_info, ContentType::RunInfoTable);
  pad8(f);
  append(f, marker, 16);
  // The shift goes between the marker and the table. What lies before is a multiple of 8 long, so
  // a shift of 3 gives an offset that leaves 3 when divided by 8.
  f.resize(f.size() + t.reads_shift, 0);
  put(t.reads, ContentType::ReadsTable);
  pad8(f);
  append(f, marker, 16);
  append(f, kFooterMagic.data(), 8);
  // The footer's size does not depend on the entries' values, so the final
  // file size is known before they are edited.
  auto id = *parse_read_id("1de37037-6492-42e1-ad24-2695bb14ffa8");
  uint64_t footer_size = Footer::build(id, "test", entries).size();
  // After the footer come its length (8), a marker (16) and the closing signature (8), so the
  // callback gets the final file size. An edit that adds or removes entries changes the footer's
  // own size and cannot rely on this number.
  if (edit) edit(entries, f.size() + footer_size + 8 + 16 + 8);
  // Built a second time because the edit may have changed the entries since the first build, which
  // served to measure the size.
  auto footer = Footer::build(id, "test", entries);
  append(f, footer.data(), footer.size());
  uint64_t len = footer.size();
  append(f, &len, 8);
  append(f, marker, 16);
  append(f, kPod5Signature.data(), 8);
  return f;
}

// Each test gets its own fixture object and so its own directory: file names can repeat between
// tests, and counts of maps by path do not mix.
class FileReaderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = ::testing::TempDir() + "marrowfin-file-reader-XXXXXX";
    // mkdtemp writes the final name over the X's in the buffer it is given, so the string can be
    // kept as the directory only after the call.
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override {
    std::string cmd = "rm -rf '" + dir_ + "'";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
  }

  std::string write(const std::string& name, const std::vector<uint8_t>& bytes) {
    std::string path = dir_ + "/" + name;
    // Opening for output truncates an existing file but keeps its inode, which the tests that
    // write over an open file depend on. The temporary stream closes at the end of the statement,
    // so the bytes are in the file before the path is returned.
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    return path;
  }

  std::string dir_;
};

// Memory maps of `path` in this process.
int mappings_of(const std::string& path) {
  // The path is the last field of a line, so the end of the line is compared. A file that has been
  // deleted gets a suffix there and would no longer be counted.
  std::ifstream maps("/proc/self/maps");
  int n = 0;
  for (std::string line; std::getline(maps, line);)
    if (line.size() >= path.size() && line.compare(line.size() - path.size(), path.size(), path) == 0) ++n;
  return n;
}

// Open descriptors of `path` in this process.
int descriptors_of(const std::string& path) {
  int n = 0;
  DIR* d = ::opendir("/proc/self/fd");
  while (dirent* e = ::readdir(d)) {
    char target[4096];
    std::string link = std::string("/proc/self/fd/") + e->d_name;
    // readlink adds no terminating zero, so the string is built from the returned length. For the
    // entries "." and "..", which are not links, it returns -1 and they are passed over.
    ssize_t len = ::readlink(link.c_str(), target, sizeof target);
    if (len > 0 && std::string(target, static_cast<size_t>(len)) == path) ++n;
  }
  ::closedir(d);
  return n;
}

// The reader is gone when this returns, even after a successful open, so a map or descriptor found
// afterwards was left behind.
std::string open_outcome(const std::string& path) {
  auto r = FileReader::open(path);
  return r ? "ok" : r.error().message();
}

// Sets a variable, or removes it when given null, and puts the former state back on destruction.
// The environment belongs to the whole process, so no other thread may be reading it meanwhile.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    // The old value is copied because a later setenv may invalidate the pointer from getenv. An
    // empty optional means the variable was unset, which differs from being set to empty text.
    if (const char* old = std::getenv(name)) old_ = old;
    if (value)
      ::setenv(name, value, 1);
    else
      ::unsetenv(name);
  }
  ~ScopedEnv() {
    if (old_)
      ::setenv(name_, old_->c_str(), 1);
    else
      ::unsetenv(name_);
  }

 private:
  // Only the pointer is kept, and the destructor uses it again, so the name must outlive the
  // object; the callers pass string literals.
  const char* name_;
  std::optional<std::string> old_;
};

// Moves into a directory for its lifetime, then back.
class ScopedCwd {
 public:
  explicit ScopedCwd(const std::string& dir) {
    // Given a null buffer, getcwd allocates one with malloc, which is why the pointer is released
    // with free.
    std::unique_ptr<char, decltype(&std::free)> here(::getcwd(nullptr, 0), &std::free);
    if (here) old_ = here.get();
    // A constructor has no return value to report a failed chdir, so callers check entered()
    // before relying on the directory.
    entered_ = ::chdir(dir.c_str()) == 0;
  }
  ~ScopedCwd() {
    // If the former directory could not be read, there is nowhere to return to and the process
    // stays where it is.
    if (!old_.empty()) (void)::chdir(old_.c_str());
  }
  bool entered() const { return entered_; }

 private:
  std::string old_;
  bool entered_ = false;
};

// getcwd reports a path free of symbolic links, while the test directory's name may contain some;
// expectations built from it must be resolved the same way. On failure the path comes back as
// given.
std::string real_path(const std::string& path) {
  std::unique_ptr<char, decltype(&std::free)> real(::realpath(path.c_str(), nullptr), &std::free);
  return real ? std::string(real.get()) : path;
}

}  // namespace

TEST(AbsolutePath, JoinsARelativePathToTheCurrentDirectory) {
  {
    // At the root the current directory already ends in a slash, so simply adding another would
    // give "//x.pod5".
    ScopedCwd root("/");
    ASSERT_TRUE(root.entered());
    EXPECT_EQ(absolute_path("x.pod5"), "/x.pod5");
    EXPECT_EQ(absolute_path("."), "/");
  }
  const std::string dir = real_path(::testing::TempDir());
  ScopedCwd in(dir);
  ASSERT_TRUE(in.entered());
  // Ends in exactly one slash whether or not the directory's name came with one; the "." case
  // below cuts it off again.
  const std::string base = dir.ends_with('/') ? dir : dir + "/";
  EXPECT_EQ(absolute_path("runs/../a.pod5"), base + "runs/../a.pod5");  // nothing normalised
  EXPECT_EQ(absolute_path("./a.pod5"), base + "./a.pod5");
  EXPECT_EQ(absolute_path("."), base.substr(0, base.size() - 1));
  EXPECT_EQ(absolute_path("/data/a.pod5"), "/data/a.pod5");
  EXPECT_EQ(absolute_path(""), "");  // names no file, here or anywhere
}

// The sidecar of a file opened by a relative path stays beside it after the
// working directory changes; messages keep the path as given.
TEST_F(FileReaderTest, ARelativePathIsPinnedToTheDirectoryCurrentAtOpen) {
  write("a.pod5", assemble(standard_tables()));
  // Declared outside the block so that the reader outlives the change of directory; the error is a
  // placeholder until the open assigns a result.
  Result<std::shared_ptr<FileReader>> opened = fail(err::InvalidState{"not opened"});
  {
    ScopedCwd in(dir_);
    ASSERT_TRUE(in.entered());
    opened = FileReader::open("a.pod5");
  }
  ASSERT_TRUE(opened) << opened.error().message();
  EXPECT_EQ((*opened)->path(), "a.pod5");
  EXPECT_EQ((*opened)->display_name(), "a.pod5");
  // The directory was taken from the process at open time, hence the resolved form. A path that
  // was absolute already, as below, is kept as written, links included.
  EXPECT_EQ((*opened)->absolute_path(), real_path(dir_) + "/a.pod5");
  auto absolute = FileReader::open(dir_ + "/a.pod5");
  ASSERT_TRUE(absolute);
  EXPECT_EQ((*absolute)->absolute_path(), dir_ + "/a.pod5");
}

TEST_F(FileReaderTest, OpensAFileAndReadsItsTables) {
  auto bytes = assemble(standard_tables());
  std::string path = write("whole.pod5", bytes);
  auto fr = FileReader::open(path);
  ASSERT_TRUE(fr) << fr.error().message();
  const FileReader& f = **fr;
  // A memory map stays valid after its descriptor is closed, so an open reader holds one map and
  // no descriptor.
  EXPECT_EQ(descriptors_of(path), 0);
  EXPECT_EQ(mappings_of(path), 1);
  EXPECT_EQ(f.size(), bytes.size());
  EXPECT_EQ(f.path(), path);
  EXPECT_EQ(f.display_name(), path);
  EXPECT_EQ(f.footer().file_identifier, "1de37037-6492-42e1-ad24-2695bb14ffa8");
  ASSERT_EQ(f.run_infos().size(), 2u);
  EXPECT_EQ(f.run_infos()[1].acquisition_id, "acq1");
  // Opening does not count the reads; the cell for the count is still empty.
  EXPECT_FALSE(f.sidecar_view()->read_count_cell.is_filled());

  auto span = f.signal_table_span();
  ASSERT_TRUE(span);
  EXPECT_EQ(span->data, f.data() + 24);
  EXPECT_EQ(span->size, standard_tables().signal->size());

  auto count = read_batch_count(f);
  ASSERT_TRUE(count);
  EXPECT_EQ(*count, 2u);
  auto last = reads_batch(f, 1);
  ASSERT_TRUE(last) << last.error().message();
  ASSERT_EQ((*last)->num_rows(), 2);
  auto row = decode_read_row(**last, 1, 1, false, f.run_lookup());
  ASSERT_TRUE(row);
  // This is 2^32 - 1, the largest unsigned 32-bit value, which would come out negative if it
  // passed through a signed type of that width.
  EXPECT_EQ(row->read_number, 4294967295u);
  auto past = reads_batch(f, 2);
  ASSERT_FALSE(past);
  // The "max" in the message is the number of batches, not the last valid index, which is 1 here.
  EXPECT_EQ(past.error().message(), "Batch index 2 out of bounds (max: 2)");
  // Converted to a signed 64-bit index this would be -1, so it has to be refused as the unsigned
  // value it is.
  EXPECT_EQ(reads_batch(f, UINT64_MAX).error().message(),
            "Batch index 18446744073709551615 out of bounds (max: 2)");

  // A projection reads only the columns asked for.
  auto entry = f.reads_table_entry();
  ASSERT_TRUE(entry);
  // The columns are asked for as 1, 0, but the result lists them in the table's order, read_id
  // first.
  auto projected = f.open_embedded_table(**entry, std::vector<int>{1, 0});
  ASSERT_TRUE(projected);
  auto batch = read_record_batch(**projected, 0);
  ASSERT_TRUE(batch && *batch);
  EXPECT_EQ((*batch)->schema()->field_names(), (std::vector<std::string>{"read_id", "signal"}));
  // At this level an index past the last batch gives a null batch and no error, unlike
  // reads_batch() above.
  EXPECT_EQ(*read_record_batch(**projected, 2), nullptr);
}

TEST_F(FileReaderTest, DecodedBatchesKeepTheMapAlive) {
  std::string path = write("alive.pod5", assemble(standard_tables()));
  auto fr = FileReader::open(path);
  ASSERT_TRUE(fr);
  auto batch = reads_batch(**fr, 0);
  ASSERT_TRUE(batch);
  auto view = ReadsBatchView::bind(*batch, 0, false, (*fr)->run_lookup());
  ASSERT_TRUE(view);
  // With the batch and the reader both released, the view is the one remaining holder of the map,
  // and decoding a row must still work.
  batch->reset();
  fr->reset();
  EXPECT_EQ(mappings_of(path), 1);
  auto r = view->read_data(0);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->read_id.to_string(), "30313233-3435-3637-3839-616263646566");
  EXPECT_EQ(r->signal_rows, (std::vector<uint64_t>{0, 1}));
  // Assigning an error destroys the view held by the result, and with it the last reference to the
  // map.
  view = fail(err::InvalidState{"released"});
  EXPECT_EQ(mappings_of(path), 0);
}

namespace {

// Writes `bytes` at `offset` of the file in place (same inode).
void overwrite(const std::string& path, uint64_t offset, const std::vector<uint8_t>& bytes) {
  // Opened without truncation, so the file keeps its length and its inode while the bytes under
  // the reader's map change.
  UniqueFd fd(::open(path.c_str(), O_WRONLY));
  ASSERT_TRUE(fd);
  ASSERT_EQ(::pwrite(fd.get(), bytes.data(), bytes.size(), static_cast<off_t>(offset)),
            static_cast<ssize_t>(bytes.size()));
}

// The end is exclusive: a pointer just past the last mapped byte counts as outside.
bool inside(const FileReader& f, const uint8_t* p) { return p >= f.data() && p < f.data() + f.size(); }

}  // namespace

TEST_F(FileReaderTest, ArrowReadsBatchBodiesInPlaceAndKeepsCopiesOfEverythingElse) {
  auto bytes = assemble(standard_tables());
  std::string path = write("copies.pod5", bytes);
  auto fr = FileReader::open(path);
  ASSERT_TRUE(fr) << fr.error().message();
  const FileReader& f = **fr;
  const EmbeddedFile& entry = **f.reads_table_entry();

  auto source = mapped_table_source(f.map(), entry.offset, entry.length);
  // Block offsets count from the start of the embedded table, not of the file, so this span is the
  // base that the addresses below are compared with.
  const auto table = std::span<const uint8_t>(f.data() + entry.offset, entry.length);
  auto footer = ipc_file_footer(table);
  ASSERT_TRUE(footer);
  auto blocks = ipc_footer_blocks(*footer);
  ASSERT_TRUE(blocks);
  ASSERT_EQ(blocks->size(), 2u);
  // The same block is read three ways. A read that includes the body, with or without its
  // metadata, must point into the map; a read of the metadata alone must give a separate copy with
  // equal bytes.
  for (const IpcBlock& b : *blocks) {
    auto message = source->ReadAt(b.offset, b.metadata_length + b.body_length);
    ASSERT_TRUE(message.ok());
    EXPECT_EQ((*message)->data(), table.data() + b.offset);
    auto body = source->ReadAt(b.offset + b.metadata_length, b.body_length);
    ASSERT_TRUE(body.ok());
    EXPECT_EQ((*body)->data(), table.data() + b.offset + b.metadata_length);
    auto metadata = source->ReadAt(b.offset, b.metadata_length);
    ASSERT_TRUE(metadata.ok());
    EXPECT_FALSE(inside(f, (*metadata)->data()));
    EXPECT_EQ(std::memcmp((*metadata)->data(), table.data() + b.offset, b.metadata_length), 0);
  }
  auto footer_read = source->ReadAt(static_cast<int64_t>(footer->data() - table.data()), footer->size());
  ASSERT_TRUE(footer_read.ok());
  EXPECT_FALSE(inside(f, (*footer_read)->data()));
  // A read that starts past the table's end is an error, while one that starts inside and runs
  // over is cut short: 10 bytes asked for, 2 before the end, give 2.
  EXPECT_FALSE(source->ReadAt(static_cast<int64_t>(entry.length) + 1, 1).ok());
  EXPECT_EQ((*source->ReadAt(static_cast<int64_t>(entry.length) - 2, 10))->size(), 2);

  auto batch = reads_batch(f, 0);
  ASSERT_TRUE(batch) << batch.error().message();
  EXPECT_TRUE(inside(f, (*batch)->column_data(0)->buffers[1]->data()));  // the read ids, in place

  // Once open, the table's reader never reads its footer from the file
  // again: bytes written over it in place change nothing, and the file's
  // own end, untouched, tells no change.
  const uint64_t footer_at = entry.offset + static_cast<uint64_t>(footer->data() - table.data());
  overwrite(path, footer_at, std::vector<uint8_t>(footer->size(), 0xFF));
  auto last = reads_batch(f, 1);
  ASSERT_TRUE(last) << last.error().message();
  EXPECT_EQ((*last)->num_rows(), 2);
  EXPECT_EQ(*read_batch_count(f), 2u);
  EXPECT_TRUE(f.unchanged());
}

TEST_F(FileReaderTest, AFileWrittenOverInPlaceIsToldAsChangedFromThenOn) {
  const auto bytes = assemble(standard_tables());
  std::string path = write("over.pod5", bytes);
  // Opens the original file, writes `now` over it and returns the error's text, or "unchanged".
  // The original bytes are put back each time, so every call starts from the same file.
  auto changed_by = [&](const std::vector<uint8_t>& now) -> std::string {
    auto fr = FileReader::open(path);
    EXPECT_TRUE(fr);
    const FileReader& f = **fr;
    EXPECT_TRUE(f.unchanged());
    EXPECT_TRUE(f.still_at(path));
    write("over.pod5", now);  // truncates and writes: the same inode
    // The verdict is taken while the new bytes are in place, and the file is restored before it is
    // examined, so the later checks show that a detected change is remembered.
    auto told = f.unchanged();
    write("over.pod5", bytes);
    if (told) return "unchanged";
    EXPECT_TRUE(told.error().as<err::Io>());
    EXPECT_FALSE(f.still_at(path));
    // Kept: the file's original bytes back in place change nothing.
    EXPECT_EQ(f.unchanged().error().message(), told.error().message());
    // Reading from the table is refused with the same error, not just the explicit check.
    EXPECT_EQ(read_batch_count(f).error().message(), told.error().message());
    return told.error().message();
  };
  // Writing identical bytes goes through a truncation and a new write, yet does not count as a
  // change, as the content and the size are the same afterwards.
  EXPECT_EQ(changed_by(bytes), "unchanged");
  auto other = bytes;
  // The last 24 bytes are a 16-byte marker and the 8-byte signature, so 20 from the end lies
  // within the marker: the size and the signature stay right, and only the marker differs.
  other[other.size() - 20] ^= 1;  // another file's section marker
  EXPECT_EQ(changed_by(other), "I/O error: " + path + " changed while it was being read");
  auto longer = assemble([] {
    Tables t = standard_tables();
    // Eight extra bytes keep the table aligned and the file valid, so this case differs from the
    // original by its size and not by any damage.
    t.reads_shift = 8;
    return t;
  }());
  ASSERT_GT(longer.size(), bytes.size());
  EXPECT_EQ(changed_by(longer), "I/O error: " + path + " changed size while it was being read");
  EXPECT_EQ(changed_by(std::vector<uint8_t>(bytes.begin(), bytes.end() - 100)),
            "I/O error: " + path + " changed size while it was being read");
  // Appended bytes are seen in the file's last page, past its old end.
  ASSERT_NE(bytes.size() % 4096, 0u);
  auto appended = bytes;
  // The part of a mapped page past the file's end reads as zeros, so the added bytes are nonzero
  // to show up there.
  appended.insert(appended.end(), 10, 0x11);
  EXPECT_EQ(changed_by(appended), "I/O error: " + path + " changed size while it was being read");
}

TEST_F(FileReaderTest, ARenameOverTheFileLeavesItsReaderAsItWas) {
  std::string path = write("renamed.pod5", assemble(standard_tables()));
  auto fr = FileReader::open(path);
  ASSERT_TRUE(fr);
  std::string other = write("other.pod5", std::vector<uint8_t>(100, 7));
  // The rename puts another inode at the path, while the reader's map keeps the old one alive. Its
  // data is thus still unchanged, and only the question whether it is still the file at that path
  // gets a no.
  ASSERT_EQ(::rename(other.c_str(), path.c_str()), 0);
  EXPECT_TRUE((*fr)->unchanged());
  EXPECT_TRUE(reads_batch(**fr, 1));
  auto moved = (*fr)->still_at(path);
  ASSERT_FALSE(moved);
  EXPECT_EQ(moved.error().message(), "Invalid state: " + path +
                                         " was replaced or changed since this reader opened it; nothing was written "
                                         "beside it. Open the file again to work on what it holds now");
  // With the path gone altogether the answer is the same as for a replaced file.
  ASSERT_EQ(::unlink(path.c_str()), 0);
  EXPECT_FALSE((*fr)->still_at(path));
}

TEST_F(FileReaderTest, MisalignedTableIsReadCorrectly) {
  Tables t = standard_tables();
  t.reads_shift = 3;
  std::string path = write("misaligned.pod5", assemble(t));
  auto fr = FileReader::open(path);
  ASSERT_TRUE(fr) << fr.error().message();
  // Confirms that the table really is misaligned; otherwise the rest of the test would prove
  // nothing.
  EXPECT_EQ((*fr)->reads_table_entry().value()->offset % 8, 3u);
  auto batch = reads_batch(**fr, 0);
  ASSERT_TRUE(batch) << batch.error().message();
  auto view = ReadsBatchView::bind(*batch, 0, false, (*fr)->run_lookup());
  ASSERT_TRUE(view);
  auto r = view->read_data(2);
  ASSERT_TRUE(r);
  // This is 2^64 - 1, so one wrong byte in a load from an unaligned address would show.
  EXPECT_EQ(r->start_sample, 18446744073709551615ull);
  EXPECT_EQ(r->signal_rows, std::vector<uint64_t>{7});
}

TEST_F(FileReaderTest, ShortOrForeignFilesLeaveNothingBehind) {
  std::vector<uint8_t> sig(kPod5Signature.begin(), kPod5Signature.end());
  struct Case {
    std::vector<uint8_t> bytes;
    const char* message;
  };
  std::vector<Case> cases = {{{}, "Invalid POD5 signature"}};
  // The bytes present are a correct beginning of the signature, but fewer than its 8 bytes cannot
  // pass as one.
  for (size_t n = 1; n <= 7; ++n)
    cases.push_back({std::vector<uint8_t>(sig.begin(), sig.begin() + n), "Invalid POD5 signature"});
  // The signature is whole and zeros follow, so these files get past the first check and fail on
  // their size.
  for (size_t n : {8, 9, 20, 43}) {
    auto b = sig;
    b.resize(n, 0);
    cases.push_back({b, "Invalid footer: File too small"});
  }
  auto foreign = assemble(standard_tables());
  // One flipped bit in the first byte spoils the opening signature; below, one in the last byte
  // spoils the closing one, which has a message of its own.
  foreign[0] ^= 1;
  cases.push_back({foreign, "Invalid POD5 signature"});
  auto tail = assemble(standard_tables());
  tail.back() ^= 1;
  cases.push_back({tail, "File signature mismatch - file may be truncated or corrupted"});
  // Both ways of opening must give the same messages and clean up alike: a null value unsets the
  // variable and leaves the prefetch on, while empty text turns it off.
  for (bool prefetch : {true, false}) {
    ScopedEnv env("POD5_DISABLE_MMAP_OPEN", prefetch ? nullptr : "");
    for (size_t i = 0; i < cases.size(); ++i) {
      std::string path = write("short" + std::to_string(i) + ".pod5", cases[i].bytes);
      EXPECT_EQ(open_outcome(path), cases[i].message)
          << "case " << i << " of " << cases[i].bytes.size() << " bytes";
      EXPECT_EQ(mappings_of(path), 0);
      EXPECT_EQ(descriptors_of(path), 0);
    }
  }
}

TEST_F(FileReaderTest, OpensWithThePrefetchDisabledOrEnabled) {
  std::string path = write("env.pod5", assemble(standard_tables()));
  // Any value, the empty text included, turns the prefetch off; unset leaves it on.
  for (const char* value : {"", "1", "0"}) {
    ScopedEnv env("POD5_DISABLE_MMAP_OPEN", value);
    EXPECT_TRUE(mmap_open_prefetch_disabled()) << value;
    EXPECT_EQ(open_outcome(path), "ok") << value;
  }
  ScopedEnv env("POD5_DISABLE_MMAP_OPEN", nullptr);
  EXPECT_FALSE(mmap_open_prefetch_disabled());
  EXPECT_EQ(open_outcome(path), "ok");
}

TEST_F(FileReaderTest, FooterLengthsPastTheFileAreFooterErrors) {
  auto bytes = assemble(standard_tables());
  // Each length breaks the arithmetic in its own way: 2^63 is negative as a signed number, and
  // UINT64_MAX wraps when anything is added to it. With size - 39 the footer would start at (size
  // - 32) - (size - 39) = 7, inside the 8-byte opening signature.
  for (uint64_t len :
       {uint64_t{bytes.size() + 100}, uint64_t{1} << 63, UINT64_MAX, uint64_t{bytes.size() - 39}}) {
    auto b = bytes;
    // The length field sits 8 + 16 + 8 = 32 bytes before the end, ahead of the last marker and the
    // signature.
    std::memcpy(b.data() + b.size() - 32, &len, 8);
    std::string path = write("footer_len.pod5", b);
    for (bool prefetch : {true, false}) {
      ScopedEnv env("POD5_DISABLE_MMAP_OPEN", prefetch ? nullptr : "");
      auto r = FileReader::open(path);
      ASSERT_FALSE(r);
      EXPECT_TRUE(r.error().is<err::InvalidFooter>()) << len << ": " << r.error().message();
      EXPECT_EQ(mappings_of(path), 0);
    }
  }
}

TEST_F(FileReaderTest, EntriesPastTheEndFailWhereTheyAreUsed) {
  // Signal entry one byte past the end: the file opens, signal access fails.
  std::string path = write("signal_past.pod5", assemble(standard_tables(), [](auto& entries, uint64_t size) {
                             // Makes offset + length equal to size + 1, the smallest overrun; the
                             // next file drops the extra byte and must pass.
                             entries[0].length = size - entries[0].offset + 1;
                           }));
  auto fr = FileReader::open(path);
  ASSERT_TRUE(fr) << fr.error().message();
  uint64_t n = (*fr)->size();
  EXPECT_EQ((*fr)->signal_table_span().error().message(),
            "Invalid footer: Signal table extends beyond file: 24.." + std::to_string(n + 1) + " > " +
                std::to_string(n));
  // Ending exactly at the end passes.
  std::string exact =
      write("signal_exact.pod5", assemble(standard_tables(), [](auto& entries, uint64_t size) {
              entries[0].length = size - entries[0].offset;
            }));
  EXPECT_TRUE(FileReader::open(exact).value()->signal_table_span());

  // Reads entry past the end: opens, every reads-table use fails.
  uint64_t reads_offset = 0, reads_length = 0;
  path = write("reads_past.pod5", assemble(standard_tables(), [&](auto& entries, uint64_t size) {
                 // The edited offset and length are copied out because the expected message quotes
                 // both.
                 entries[2].length = size - entries[2].offset + 1;
                 reads_offset = entries[2].offset;
                 reads_length = entries[2].length;
               }));
  fr = FileReader::open(path);
  ASSERT_TRUE(fr);
  std::string expected =
      "Invalid footer: Embedded file extends beyond file end: " + std::to_string(reads_offset) + " + " +
      std::to_string(reads_length) + " > " + std::to_string((*fr)->size());
  EXPECT_EQ(reads_batch(**fr, 0).error().message(), expected);
  EXPECT_EQ(read_batch_count(**fr).error().message(), expected);
  // The sum UINT64_MAX + 2 wraps around to 1, which a plain comparison with the file size would
  // let through.
  EXPECT_EQ((*fr)->open_embedded_table({UINT64_MAX, 2, ContentType::ReadsTable}).error().message(),
            "Invalid footer: Embedded file extends beyond file end: 18446744073709551615 + 2 > " +
                std::to_string((*fr)->size()));

  // Run-information entry past the end: the open fails and leaves nothing.
  path = write("run_info_past.pod5", assemble(standard_tables(), [](auto& entries, uint64_t size) {
                 // The same one-byte overrun fails earlier for this table, because the run
                 // information is read during the open itself.
                 entries[1].length = size - entries[1].offset + 1;
               }));
  EXPECT_EQ(open_outcome(path), "Invalid footer: Run info table extends beyond file");
  EXPECT_EQ(mappings_of(path), 0);
  EXPECT_EQ(descriptors_of(path), 0);
}

TEST_F(FileReaderTest, AFooterListingATableKindTwiceIsRefusedNamingTheFile) {
  // Entries as written: signal 0, run information 1, reads 2.
  struct Case {
    std::function<void(std::vector<EmbeddedFile>&)> edit;
    const char* said;
  };
  // The positions in the messages are those after the edit: putting a copy of entry 1 in front
  // moves the original to 2, hence "entries 0 and 2".
  const std::vector<Case> cases = {
      {[](auto& e) { e[0].content_type = ContentType::ReadsTable; }, "the reads table twice (entries 0 and 2)"},
      {[](auto& e) { e.push_back(e[0]); }, "the signal table twice (entries 0 and 3)"},
      {[](auto& e) { e.insert(e.begin(), e[1]); }, "the run-information table twice (entries 0 and 2)"},
      {[](auto& e) { e.push_back(e[2]); }, "the reads table twice (entries 2 and 3)"},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    std::string path = write("twice" + std::to_string(i) + ".pod5",
                             assemble(standard_tables(), [&](auto& entries, uint64_t) { cases[i].edit(entries); }));
    auto fr = FileReader::open(path);
    ASSERT_FALSE(fr) << i;
    EXPECT_TRUE(fr.error().is<err::InvalidFooter>()) << i;
    EXPECT_EQ(fr.error().file(), path);
    EXPECT_EQ(fr.error().message(), path + ": Invalid footer: the footer lists " + cases[i].said);
    EXPECT_EQ(mappings_of(path), 0);
    EXPECT_EQ(descriptors_of(path), 0);
  }

  // Entries of the two index kinds may repeat: nothing reads them.
  std::string path = write("index_twice.pod5", assemble(standard_tables(), [](auto& entries, uint64_t) {
                             // Each kind is added once at the back and once at the front, which
                             // also moves the three real tables away from their usual positions.
                             // That makes 3 + 2 * 2 = 7 entries.
                             for (ContentType kind : {ContentType::ReadIdIndex, ContentType::OtherIndex}) {
                               entries.push_back({0, 0, kind});
                               entries.insert(entries.begin(), {0, 0, kind});
                             }
                           }));
  auto fr = FileReader::open(path);
  ASSERT_TRUE(fr) << fr.error().message();
  EXPECT_EQ((*fr)->footer().contents.size(), 7u);
  EXPECT_EQ(read_batch_count(**fr).value(), 2u);
  EXPECT_EQ((*fr)->run_infos().size(), 2u);
  EXPECT_TRUE((*fr)->signal_table_span());
}

TEST_F(FileReaderTest, MissingTables) {
  Tables t = standard_tables();
  // A table that is reset gets neither bytes nor a footer entry. The open succeeds without it, and
  // the error comes from the first call that needs it.
  t.signal.reset();
  t.reads.reset();
  std::string path = write("bare.pod5", assemble(t));
  auto fr = FileReader::open(path);
  ASSERT_TRUE(fr) << fr.error().message();
  EXPECT_EQ((*fr)->signal_table_span().error().message(), "Missing required field: signal table");
  EXPECT_EQ(reads_batch(**fr, 0).error().message(), "Missing required field: reads table");
  EXPECT_EQ(read_batch_count(**fr).error().message(), "Missing required field: reads table");

  // With the run information gone as well, the list is simply empty; its absence is not an error.
  t.run_info.reset();
  fr = FileReader::open(write("no_run_info.pod5", assemble(t)));
  ASSERT_TRUE(fr);
  EXPECT_TRUE((*fr)->run_infos().empty());
}

TEST_F(FileReaderTest, CorruptEmbeddedTablesAreArrowErrors) {
  Tables t = standard_tables();
  // The first 8 and last 10 bytes are spared: an Arrow file has its magic at both ends and the
  // footer length before the last one, so the damage is met only after those look right.
  std::fill(t.reads->begin() + 8, t.reads->end() - 10, 0xEE);
  auto fr = FileReader::open(write("corrupt_reads.pod5", assemble(t)));
  ASSERT_TRUE(fr);
  auto count = read_batch_count(**fr);
  ASSERT_FALSE(count);
  EXPECT_EQ(count.error().message().rfind("Arrow error: ", 0), 0u) << count.error().message();

  t = standard_tables();
  std::fill(t.run_info->begin() + 8, t.run_info->end() - 10, 0xEE);
  std::string path = write("corrupt_run_info.pod5", assemble(t));
  // The same damage to the run information already fails the open, whereas the damaged reads table
  // above went unnoticed until it was used.
  auto opened = FileReader::open(path);
  ASSERT_FALSE(opened);
  EXPECT_TRUE(opened.error().is<err::Arrow>()) << opened.error().message();
  EXPECT_EQ(mappings_of(path), 0);
}

TEST_F(FileReaderTest, DisplayNameReplacesInvalidUtf8) {
  std::string path = write(
      "bad\xff"
      "name.pod5",
      assemble(standard_tables()));
  auto fr = FileReader::open(path);
  ASSERT_TRUE(fr) << fr.error().message();
  // EF BF BD is the UTF-8 form of U+FFFD, which stands in for the invalid byte. The display name
  // alone is altered; path() still returns the raw bytes that open the file.
  EXPECT_EQ((*fr)->display_name(), dir_ + "/bad\xEF\xBF\xBDname.pod5");
  EXPECT_EQ(*(*fr)->path(), path);
  // Built directly from the other reader's footer and map, without a path, to reach the fallback
  // name.
  FileReader unnamed((*fr)->footer(), {}, std::nullopt, (*fr)->map());
  EXPECT_EQ(unnamed.display_name(), "<unknown POD5>");
}

TEST_F(FileReaderTest, PathsThatCannotBeOpenedAreIoErrors) {
  auto missing = FileReader::open(dir_ + "/absent.pod5");
  ASSERT_FALSE(missing);
  ASSERT_TRUE(missing.error().is<err::Io>());
  EXPECT_EQ(missing.error().message(), "I/O error: [Errno 2] No such file or directory");
  EXPECT_EQ(missing.error().as<err::Io>()->error.path, dir_ + "/absent.pod5");
  auto directory = FileReader::open(dir_);
  ASSERT_FALSE(directory);
  ASSERT_TRUE(directory.error().is<err::Io>()) << directory.error().message();
  // The failing step is a read, not the open: the file is named all the same.
  EXPECT_EQ(directory.error().as<err::Io>()->error.os_code, EISDIR);
  EXPECT_EQ(directory.error().as<err::Io>()->error.path, dir_);
}

TEST_F(FileReaderTest, PrefetchReportsReadFailures) {
  std::string path = write("prefetch.pod5", assemble(standard_tables()));
  // A descriptor opened for writing only is valid but cannot be read, so the first read fails with
  // errno 9 and the prefetch has to pass that on.
  UniqueFd wronly(::open(path.c_str(), O_WRONLY | O_CLOEXEC));
  ASSERT_TRUE(wronly);
  auto r = prefetch_head_and_footer(wronly.get());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "I/O error: [Errno 9] Bad file descriptor");
  UniqueFd rdonly(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  EXPECT_TRUE(prefetch_head_and_footer(rdonly.get()));

  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  UniqueFd reader(fds[0]);
  {
    // The writer closes at the end of this block. Without that, the read below would wait for more
    // data instead of meeting the end after 3 of its 8 bytes.
    UniqueFd writer(fds[1]);
    ASSERT_EQ(::write(writer.get(), "abc", 3), 3);
  }
  uint8_t buf[8];
  auto short_read = read_exact(reader.get(), buf, sizeof buf);
  ASSERT_FALSE(short_read);
  EXPECT_EQ(short_read.error().message(), "I/O error: unexpected end of file");
  EXPECT_EQ(short_read.error().as<err::Io>()->error.kind, IoError::Kind::UnexpectedEof);
}

// Damaged bytes anywhere in the embedded tables give errors or values, never
// a crash or a read outside the map (the sanitizer build checks the latter).
TEST_F(FileReaderTest, RandomlyDamagedTablesAreSurvived) {
  Tables t = standard_tables();
  auto good = assemble(t);
  // Damage starts behind the signal table, which this test does not read, and stops 400 bytes
  // before the end, so the closing part of the file stays as it was built.
  uint64_t table_start = 24 + t.signal->size();  // run information, then reads
  uint64_t table_end = good.size() - 400;
  // A fixed start makes the xorshift sequence, and thus each damaged file, the same on every run.
  // The state must not be zero, or it would stay zero for good.
  uint64_t state = 0x9E3779B97F4A7C15ull;
  auto next = [&] {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    return state;
  };
  int opened = 0, decoded = 0;
  for (int iter = 0; iter < 400; ++iter) {
    auto bytes = good;
    // One to four bytes are replaced; the new value may happen to equal the old one, or two hits
    // may fall on the same place.
    int flips = 1 + static_cast<int>(next() % 4);
    for (int k = 0; k < flips; ++k) {
      uint64_t at = table_start + next() % (table_end - table_start);
      bytes[at] = static_cast<uint8_t>(next());
    }
    auto fr = FileReader::open(write("damaged.pod5", bytes));
    // An error is an acceptable outcome at each stage, so the loop moves on and asserts nothing
    // about it.
    if (!fr) continue;
    ++opened;
    auto count = read_batch_count(**fr);
    if (!count) continue;
    for (uint64_t b = 0; b < *count; ++b) {
      auto batch = reads_batch(**fr, b);
      if (!batch) continue;
      for (bool alias : {false, true}) {
        auto view = ReadsBatchView::bind(*batch, b, alias, (*fr)->run_lookup());
        for (int64_t row = 0; row < (*batch)->num_rows(); ++row) {
          if (view && view->read_data(row)) ++decoded;
          // Called even when the view could not be bound, so decoding a single row meets the
          // damaged batch on its own path too.
          if (decode_read_row(**batch, b, row, alias, (*fr)->run_lookup())) ++decoded;
        }
      }
    }
  }
  // Guards against a loop that tested nothing: if each damaged file had been refused at the open,
  // or no row had ever decoded, the test would otherwise still pass.
  EXPECT_GT(opened, 0);
  EXPECT_GT(decoded, 0);
}
