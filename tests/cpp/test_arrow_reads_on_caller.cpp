// Files read through Arrow are read on the calling thread, and a thread that
// cannot start is told as such, never as a damaged file.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <arrow/api.h>
#include <arrow/io/memory.h>
#include <arrow/util/io_util.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "core/pod5/ipc/arrow_reader.hpp"
#include "core/pod5/ipc/descriptor_file.hpp"
#include "core/pod5/sidecar/gates.hpp"
#include "ipc_test_support.hpp"
#include "thread_count.hpp"

using namespace marrowfin;
namespace fs = std::filesystem;

namespace {

// How Arrow's thread pools report a thread they could not start.
arrow::Status thread_refused(const char* reason = "Resource temporarily unavailable") {
  return arrow::Status::UnknownError("Failed to launch worker thread: ", reason);
}

// Three uint32 columns in two batches.
ipc_test::Bytes table_bytes() {
  auto schema = arrow::schema({arrow::field("a", arrow::uint32()), arrow::field("b", arrow::uint32()),
                               arrow::field("c", arrow::uint32())});
  std::vector<std::shared_ptr<arrow::RecordBatch>> batches;
  for (uint32_t first : {0u, 100u}) {
    arrow::UInt32Builder builder;
    for (uint32_t i = 0; i < 50; ++i) EXPECT_TRUE(builder.Append(first + i).ok());
    auto column = builder.Finish().ValueOrDie();
    batches.push_back(arrow::RecordBatch::Make(schema, 50, {column, column, column}));
  }
  return ipc_test::write_ipc_file(schema, batches);
}

// An in-memory IPC file whose reads before `readable_from` fail as a read
// handed to a thread pool that cannot start a thread does.
class RefusingFile final : public CallerThreadFile {
 public:
  RefusingFile(const ipc_test::Bytes& bytes, int64_t readable_from)
      : inner_(std::make_shared<arrow::io::BufferReader>(arrow::Buffer::FromString(
            std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size())))),
        readable_from_(readable_from) {}

  arrow::Result<int64_t> GetSize() override { return inner_->GetSize(); }
  arrow::Result<int64_t> ReadAt(int64_t position, int64_t nbytes, bool allow_short_read, void* out) override {
    if (position < readable_from_) return thread_refused();
    return inner_->ReadAt(position, nbytes, allow_short_read, out);
  }
  arrow::Result<std::shared_ptr<arrow::Buffer>> ReadAt(int64_t position, int64_t nbytes,
                                                       bool allow_short_read) override {
    if (position < readable_from_) return thread_refused();
    return inner_->ReadAt(position, nbytes, allow_short_read);
  }

 private:
  std::shared_ptr<arrow::io::BufferReader> inner_;
  int64_t readable_from_;
};

// Where the footer of an IPC file starts: its batches all lie before.
int64_t footer_start(const ipc_test::Bytes& bytes) {
  int32_t footer_length;
  std::memcpy(&footer_length, bytes.data() + bytes.size() - 10, sizeof footer_length);
  return static_cast<int64_t>(bytes.size()) - 10 - footer_length;
}

void expect_thread_not_started(const Pod5Error& e, int code) {
  const auto* refused = e.as<err::ThreadNotStarted>();
  ASSERT_NE(refused, nullptr) << e.describe();
  EXPECT_EQ(refused->os_code, code);
  const std::string text = e.message();
  EXPECT_NE(text.find("a thread could not be started"), std::string::npos) << text;
  EXPECT_NE(text.find("MARROWFIN_NUM_THREADS"), std::string::npos) << text;
  for (const char* damage : {"corrupt", "move it away", "rebuild", "not a readable"})
    EXPECT_EQ(text.find(damage), std::string::npos) << text;
}

}  // namespace

TEST(ArrowStatus, AThreadArrowCouldNotStartIsItsOwnError) {
  expect_thread_not_started(arrow_error(thread_refused()), EAGAIN);
  expect_thread_not_started(arrow_error(thread_refused(std::strerror(ENOMEM))), ENOMEM);
  EXPECT_EQ(arrow_error(thread_refused()).message().find(std::strerror(EAGAIN)), 0u);
  // With context Arrow may add after it.
  expect_thread_not_started(arrow_error(thread_refused().WithMessage(thread_refused().message(), "\nIn Open")),
                            EAGAIN);
  // The same words from a file's bytes, in another kind of error, are Arrow's.
  EXPECT_TRUE(arrow_error(arrow::Status::Invalid(thread_refused().message())).is<err::Arrow>());
}

TEST(ArrowStatus, AReadTheSystemRefusedKeepsItsErrno) {
  Pod5Error e = arrow_error(arrow::internal::IOErrorFromErrno(EIO, "cannot read the file"));
  const auto* io = e.as<err::Io>();
  ASSERT_NE(io, nullptr) << e.describe();
  EXPECT_TRUE(io->error.is_os_error());
  EXPECT_EQ(io->error.os_code, EIO);
  EXPECT_TRUE(arrow_error(arrow::Status::Invalid("bad flatbuffer")).is<err::Arrow>());
}

// A sidecar whose reads are refused for want of a thread is not called
// corrupt, whichever read it was: the footer's, or a batch's.
TEST(SidecarGates, AThreadRefusedIsNotDamage) {
  const ipc_test::Bytes bytes = table_bytes();
  OpenSidecar refused_everywhere{std::make_shared<RefusingFile>(bytes, INT64_MAX), nullptr, nullptr};
  auto reopened = reopen_projected(refused_everywhere, {0, 1}, "/data/a.pod5.p5s");
  ASSERT_FALSE(reopened);
  expect_thread_not_started(reopened.error(), EAGAIN);

  auto reader = open_ipc_table(std::make_shared<RefusingFile>(bytes, footer_start(bytes)));
  ASSERT_TRUE(reader) << reader.error().message();
  for (std::string_view path : {"/data/a.pod5.p5s", ""}) {
    auto batch = read_sidecar_batch(**reader, 0, path);
    ASSERT_FALSE(batch);
    expect_thread_not_started(batch.error(), EAGAIN);
  }
}

// A sidecar on disk is opened and read without any thread of Arrow's.
class DescriptorFiles : public testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("mf_descriptor_" + std::to_string(::getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::string put(const ipc_test::Bytes& bytes) {
    std::string path = (dir_ / "t.p5s").string();
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    return path;
  }

  fs::path dir_;
};

TEST_F(DescriptorFiles, EveryReadIsMadeOnTheCallingThread) {
  const std::string path = put(table_bytes());
  const size_t threads = marrowfin_test::threads_in_process();
  auto opened = open_sidecar(path);
  ASSERT_TRUE(opened && *opened) << (opened ? "" : opened.error().message());
  auto projected = reopen_projected(**opened, {1}, path);
  ASSERT_TRUE(projected) << projected.error().message();
  for (auto* reader : {(*opened)->reader.get(), projected->get()}) {
    ASSERT_EQ(reader->num_record_batches(), 2);
    for (int i = 0; i < 2; ++i) {
      auto batch = read_sidecar_batch(*reader, i, path);
      ASSERT_TRUE(batch) << batch.error().message();
      EXPECT_EQ((*batch)->num_rows(), 50);
      EXPECT_EQ(static_cast<const arrow::UInt32Array&>(*(*batch)->column(0)).Value(49), 100u * i + 49);
    }
  }
  EXPECT_EQ(marrowfin_test::threads_in_process(), threads);
}

TEST_F(DescriptorFiles, ReadsStopAtTheFilesEnd) {
  const ipc_test::Bytes bytes = table_bytes();
  UniqueFd fd(::open(put(bytes).c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(fd);
  auto file = descriptor_file(std::move(fd));
  const auto size = static_cast<int64_t>(bytes.size());
  EXPECT_EQ(*file->GetSize(), size);
  // A length beyond the file (as a hostile footer may give) reads what there is.
  auto tail = file->ReadAt(size - 6, int64_t{1} << 50);
  ASSERT_TRUE(tail.ok()) << tail.status().ToString();
  EXPECT_EQ((*tail)->ToString(), "ARROW1");
  EXPECT_FALSE(file->ReadAt(size - 6, 7, false).ok());
  EXPECT_FALSE(file->ReadAt(size + 1, 1).ok());
  EXPECT_FALSE(file->ReadAt(-1, 1).ok());
  auto async = file->ReadAsync(arrow::io::IOContext(), 0, 6);
  ASSERT_TRUE(async.is_finished());  // answered before ReadAsync returned
  EXPECT_EQ((*async.result())->ToString(), "ARROW1");
  ASSERT_TRUE(file->Seek(size - 6).ok());
  char out[8] = {};
  EXPECT_EQ(*file->Read(8, out), 6);
  EXPECT_EQ(std::string(out, 6), "ARROW1");
  EXPECT_EQ(*file->Tell(), size);
}

TEST_F(DescriptorFiles, AReadTheSystemRefusesNamesTheSidecar) {
  // A directory at the sidecar path opens, but cannot be read.
  const std::string path = (dir_ / "d.p5s").string();
  fs::create_directory(path);
  auto opened = open_sidecar(path);
  ASSERT_FALSE(opened);
  const auto* io = opened.error().as<err::Io>();
  ASSERT_NE(io, nullptr) << opened.error().describe();
  EXPECT_EQ(io->error.os_code, EISDIR);
  EXPECT_EQ(io->error.path, path);
}
