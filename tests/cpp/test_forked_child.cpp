// A forked child: the parallel helpers run on its one thread with the results
// and errors they give on the pool, also when the parent's pool was busy at
// the fork, and the reader cache, a file's reads table and the pending-output
// registry are the child's own.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bam_record_builder.hpp"
#include "bgzf_bytes.hpp"
#include "core/classify/bam_scan.hpp"
#include "core/classify/bgzf_reader.hpp"
#include "core/pod5/reader/reader_cache.hpp"
#include "core/pod5/reader/reads_batches.hpp"
#include "core/pod5/writer/background_job.hpp"
#include "core/pod5/writer/file_writer.hpp"
#include "core/pod5/writer/pending_output.hpp"
#include "core/signal/refine/chacha.hpp"
#include "core/util/parallel.hpp"
#include "core/util/thread_room.hpp"
#include "temp_dir.hpp"

using namespace marrowfin;
namespace fs = std::filesystem;
using marrowfin_test::TempDir;

namespace {

// Runs `check` in a forked child, which exits with its result (0: every
// check held, else the number of the first that failed). Waits at most
// `limit`: a child still running then is killed. Returns "" when the child
// passed, else what went wrong.
template <class F>
std::string in_child(F&& check, std::chrono::seconds limit = std::chrono::seconds(20)) {
  const pid_t pid = ::fork();
  if (pid < 0) return "fork failed";
  if (pid == 0) {
    int code = 100;
    try {
      code = check();
    } catch (...) {
    }
    ::_exit(code);  // no destructor of the parent's objects runs here
  }
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    int status = 0;
    if (::waitpid(pid, &status, WNOHANG) == pid) {
      if (!WIFEXITED(status)) return "ended by signal " + std::to_string(WTERMSIG(status));
      return WEXITSTATUS(status) == 0 ? "" : "check " + std::to_string(WEXITSTATUS(status)) + " failed";
    }
    if (std::chrono::steady_clock::now() > deadline) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      return "hung";
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

// The first failed check's number, 0 while all hold.
struct Checks {
  int failed = 0;
  void expect(int number, bool holds) {
    if (!holds && failed == 0) failed = number;
  }
};

int helpers_in_child() {
  Checks c;
  const auto me = std::this_thread::get_id();
  c.expect(1, in_forked_child());
  c.expect(2, worker_pool_size() == 1);

  std::vector<size_t> order;
  bool on_caller = true;
  parallel_for_index(1000, [&](size_t i) {
    order.push_back(i);
    on_caller = on_caller && std::this_thread::get_id() == me;
  });
  c.expect(3, on_caller && order.size() == 1000);
  for (size_t i = 0; i < order.size(); ++i) c.expect(4, order[i] == i);

  size_t ran = 0;
  auto each = parallel_for_each_in_order<std::string>(2000, [&](size_t i) -> std::expected<void, std::string> {
    ++ran;
    if (i % 700 == 699) return std::unexpected("item " + std::to_string(i));
    return {};
  });
  c.expect(5, !each && each.error() == "item 699" && ran == 2000);

  ran = 0;
  auto stopped = parallel_map_stop_on_error<size_t>(50, [&](size_t i) -> Result<size_t> {
    ++ran;
    if (i == 5 || i == 9) return fail(err::InvalidState{"item " + std::to_string(i)});
    return i;
  });
  const auto* first = stopped ? nullptr : stopped.error().as<err::InvalidState>();
  c.expect(6, first && first->text == "item 5" && ran == 6);

  auto all = parallel_map_all<size_t>(100, [](size_t i) -> Result<size_t> { return i * i; });
  for (size_t i = 0; i < all.size(); ++i) c.expect(7, all.size() == 100 && all[i] && *all[i] == i * i);

  std::vector<int> steps;
  run_beside([&] { steps.push_back(1); }, [&] { steps.push_back(2); });
  c.expect(8, steps == std::vector<int>{1, 2});

  struct Scratch {
    int uses = 0;
  };
  const Scratch* first_scratch = nullptr;
  bool one_scratch = true;
  int uses = 0;
  parallel_for_index_with_scratch<Scratch>(10, [&](size_t, Scratch& s) {
    if (!first_scratch) first_scratch = &s;
    one_scratch = one_scratch && &s == first_scratch;
    uses = ++s.uses;
  });
  c.expect(9, one_scratch && uses == 10);
  return c.failed;
}

// A POD5 file of `n` reads of a few samples each.
void write_file(const fs::path& dest, size_t n) {
  auto w = FileWriter::open(dest.string(), WriterOptions{});
  ASSERT_TRUE(w) << w.error().message();
  RunInfo run;
  run.acquisition_id = "acq";
  ASSERT_TRUE((*w)->add_run_info(run));
  ReadData r;
  r.pore_type = std::make_shared<const std::string>("pore");
  const std::vector<int16_t> samples = {1, -2, 3, -4, 5};
  for (size_t i = 0; i < n; ++i) {
    r.read_id.bytes[15] = static_cast<uint8_t>(i);
    r.num_samples = samples.size();
    ASSERT_TRUE((*w)->add_read(r, samples));
  }
  ASSERT_TRUE((*w)->close());
}

}  // namespace

TEST(ForkedChild, HelpersRunOnTheCallingThreadWhileTheParentsPoolIsBusy) {
  EXPECT_FALSE(in_forked_child());
  std::atomic<bool> stop{false};
  std::atomic<uint64_t> sink{0};
  std::thread busy([&] {
    while (!stop.load()) {
      parallel_for_index(4096, [&](size_t i) { sink.fetch_add(i, std::memory_order_relaxed); });
    }
  });
  while (sink.load() == 0) std::this_thread::yield();
  std::vector<std::string> outcomes;
  for (int i = 0; i < 10; ++i) {
    outcomes.push_back(in_child(helpers_in_child));
    std::this_thread::sleep_for(std::chrono::microseconds(300 * (i % 4)));
  }
  stop.store(true);
  busy.join();
  EXPECT_EQ(outcomes, std::vector<std::string>(10, ""));
}

TEST(ForkedChild, OpensItsOwnReadersAndListsOnlyItsOwnPendingOutputs) {
  TempDir t;
  const fs::path file = t.path() / "a.pod5";
  write_file(file, 20);
  auto parents = cached_reader(file.string(), ReaderCacheOptions{});
  ASSERT_TRUE(parents) << parents.error().message();
  auto parents_table = FileReadsTable::of(**parents);
  ASSERT_TRUE(parents_table);
  auto pending = PendingOutput::create((t.path() / "parent.out").string());
  ASSERT_TRUE(pending);
  const size_t registered = pending_output_count();

  const std::string outcome = in_child([&] {
    Checks c;
    c.expect(1, pending_output_count() == 0 && !pending_output_registered(pending->registry_id()));
    auto own = cached_reader(file.string(), ReaderCacheOptions{});
    c.expect(2, own && own->get() != parents->get());
    auto again = cached_reader(file.string(), ReaderCacheOptions{});
    c.expect(3, own && again && again->get() == own->get());
    // The parent's reader, used in the child, reads through a table of the
    // child's own, made once.
    auto table = FileReadsTable::of(**parents);
    c.expect(4, table && table->get() != parents_table->get());
    auto table_again = FileReadsTable::of(**parents);
    c.expect(5, table && table_again && table_again->get() == table->get());
    auto batch = reads_batch(**parents, 0);
    c.expect(6, batch && (*batch)->num_rows() == 20);
    auto mine = PendingOutput::create((t.path() / "child.out").string());
    c.expect(7, mine && pending_output_count() == 1);
    c.expect(8, mine && mine->commit() && fs::exists(t.path() / "child.out"));
    return c.failed;
  });
  EXPECT_EQ(outcome, "");

  // The parent's pieces are as they were.
  EXPECT_EQ(pending_output_count(), registered);
  EXPECT_TRUE(pending_output_registered(pending->registry_id()));
  EXPECT_TRUE(fs::exists(pending->temporary_path()));
  auto still = cached_reader(file.string(), ReaderCacheOptions{});
  ASSERT_TRUE(still);
  EXPECT_EQ(still->get(), parents->get());
  auto table = FileReadsTable::of(**parents);
  ASSERT_TRUE(table);
  EXPECT_EQ(table->get(), parents_table->get());
  EXPECT_TRUE(pending->discard());
}

// Compute-once cells rest on std::call_once, whose call begun by a parent
// thread when the process forked never ends in the child: the child's first
// call runs its own function instead of waiting.
TEST(ForkedChild, ACallOnceBegunByAParentThreadIsMadeAgainInTheChild) {
  std::once_flag flag;
  int value = 0;
  std::atomic<bool> calling{false}, release{false};
  std::thread parent_call([&] {
    std::call_once(flag, [&] {
      calling.store(true);
      while (!release.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      value = 1;
    });
  });
  while (!calling.load()) std::this_thread::yield();
  const std::string outcome = in_child([&] {
    Checks c;
    std::call_once(flag, [&] { value = 2; });
    c.expect(1, value == 2);
    return c.failed;
  });
  release.store(true);
  parent_call.join();
  EXPECT_EQ(outcome, "");
  EXPECT_EQ(value, 1);
}

// A child does not go on with the parent's random stream: forked children
// would otherwise all draw the samples the parent was about to draw.
TEST(ForkedChild, RekeysTheThreadsRandomGenerator) {
  ChaCha12 parents_next = this_thread_generator();
  const uint64_t parent_would_draw = parents_next.next64();
  const std::string outcome = in_child([&] {
    Checks c;
    c.expect(1, this_thread_generator().next64() != parent_would_draw);
    return c.failed;
  });
  EXPECT_EQ(outcome, "");
  EXPECT_EQ(this_thread_generator().next64(), parent_would_draw);
}

// fork() waits for a writer's output job that is running, so a child never
// holds the half-done work of a thread it does not have.
TEST(ForkedChild, ForkWaitsForARunningOutputJob) {
  std::atomic<bool> started{false}, finished{false};
  {
    BackgroundJobs jobs(1 << 20, nullptr);
    jobs.push(
        [&]() -> Status {
          started.store(true);
          std::this_thread::sleep_for(std::chrono::milliseconds(150));
          finished.store(true);
          return ok();
        },
        1);
    while (!started.load()) std::this_thread::yield();
    const std::string outcome = in_child([&] {
      Checks c;
      c.expect(1, finished.load());
      return c.failed;
    });
    EXPECT_EQ(outcome, "");
    EXPECT_TRUE(jobs.wait());
  }
  EXPECT_TRUE(finished.load());
}

// A parent thread that was starting a thread of the library's at the fork
// held the lock that such starts take: the child starts its own threads
// (a writer's output thread here) all the same.
TEST(ForkedChild, StartsThreadsWhileAParentThreadWasStartingOne) {
  std::mutex& starting = thread_start_mutex();
  std::atomic<bool> held{false}, done{false};
  std::thread holder([&] {
    std::lock_guard lock(starting);
    held.store(true);
    while (!done.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  });
  while (!held.load()) std::this_thread::yield();
  const std::string outcome = in_child([] {
    Checks c;
    const auto me = std::this_thread::get_id();
    std::thread::id ran_on;
    {
      BackgroundJobs jobs(1 << 20, nullptr);
      jobs.push(
          [&]() -> Status {
            ran_on = std::this_thread::get_id();
            return ok();
          },
          1);
      c.expect(1, jobs.wait().has_value());
    }
    c.expect(2, ran_on != std::thread::id() && ran_on != me);
    c.expect(3, startable_threads(2) == 2);
    return c.failed;
  });
  done.store(true);
  holder.join();
  EXPECT_EQ(outcome, "");
}

// LeakSanitizer asks this at exit; the child below, which exits as a process
// does, with the rest of the test program's heap as the fork left it, turns
// the check off.
std::atomic<int> g_leak_check_off{0};
extern "C" __attribute__((visibility("default"), used)) int __lsan_is_turned_off() {
  return g_leak_check_off.load();
}

// The process's exit waits for a writer's output job that is running and
// starts no other: a daemon thread's writer, never closed, must not use the
// statics that exit destroys. The child exits with the jobs' writer still
// alive, as such a writer is.
TEST(ForkedChild, ExitWaitsForARunningOutputJobAndStartsNoOther) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::close(fds[0]);
    g_leak_check_off.store(1);
    static BackgroundJobs* jobs = new BackgroundJobs(1 << 20, nullptr);  // never destroyed
    static std::atomic<bool> started{false};
    const int out = fds[1];
    jobs->push(
        [out]() -> Status {
          started.store(true);
          std::this_thread::sleep_for(std::chrono::milliseconds(150));
          (void)!::write(out, "A", 1);
          return ok();
        },
        1);
    jobs->push(
        [out]() -> Status {
          (void)!::write(out, "B", 1);
          return ok();
        },
        1);
    while (!started.load()) std::this_thread::yield();
    std::exit(0);
  }
  ::close(fds[1]);
  std::string written;
  char c;
  while (::read(fds[0], &c, 1) == 1) written += c;
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  EXPECT_EQ(written, "A");
}

// The process's exit removes the temporary files of pending outputs that no
// producer ended (a writer of a thread the exit does not wait for), and
// their destinations stay as they were.
TEST(ForkedChild, ExitRemovesTheTemporaryFilesStillPending) {
  TempDir t;
  const fs::path kept = t.path() / "kept.pod5";
  { std::ofstream(kept) << "old"; }
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    g_leak_check_off.store(1);
    // Never ended or destroyed, as a daemon thread's writer is not.
    static PendingOutput* replacing = new PendingOutput(PendingOutput::create(kept.string()).value());
    static PendingOutput* fresh = new PendingOutput(PendingOutput::create((t.path() / "new.pod5").string()).value());
    std::exit(fs::exists(replacing->temporary_path()) && fs::exists(fresh->temporary_path()) ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  std::vector<std::string> left;
  for (const auto& entry : fs::directory_iterator(t.path())) left.push_back(entry.path().filename().string());
  EXPECT_EQ(left, std::vector<std::string>{"kept.pod5"});
  std::ifstream in(kept);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "old");
}

// Opened by the destructor of a static made after the exit wait was
// registered: exit destroys every static made later first, then this one,
// and only then waits for the running job. Never destroyed itself.
struct ExitGate {
  std::mutex mutex;
  std::condition_variable changed;
  bool waiting = false;
  bool opened = false;
  void open() {
    std::lock_guard lock(mutex);
    opened = true;
    changed.notify_all();
  }
  // In a running job: until the gate opens.
  void wait_open() {
    std::unique_lock lock(mutex);
    waiting = true;
    changed.notify_all();
    changed.wait(lock, [&] { return opened; });
  }
  void wait_for_waiter() {
    std::unique_lock lock(mutex);
    changed.wait(lock, [&] { return waiting; });
  }
};
ExitGate* const g_exit_gate = new ExitGate();
struct OpensTheGateAtExit {
  ~OpensTheGateAtExit() { g_exit_gate->open(); }
};

// Runs in a fresh process: a job of a writer never closed writes a signal
// batch while the process exits, after exit destroyed every static made since
// the exit wait was registered (the job's first batch made Arrow's, and the
// library's, in a process whose jobs' preparation did not). Under the
// sanitizers a use of one of them ends the process with an error.
[[noreturn]] void exit_while_a_job_writes_a_batch() {
  g_leak_check_off.store(1);
  auto* jobs = new BackgroundJobs(1 << 20, &prepare_signal_output);  // never destroyed, as such a writer's
  jobs->push([] { return ok(); }, 1);  // the first thread: the exit wait is registered
  (void)jobs->wait();
  static OpensTheGateAtExit gate;
  jobs->push(
      [] {
        prepare_signal_output();
        return ok();
      },
      1);
  (void)jobs->wait();
  jobs->push(
      [] {
        g_exit_gate->wait_open();
        prepare_signal_output();
        return ok();
      },
      1);
  g_exit_gate->wait_for_waiter();  // the job is running, so exit waits for it
  std::exit(0);
}

TEST(ForkedChild, WhatAnOutputJobUsesOutlivesTheExitWait) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");  // the statement runs in a fresh process
  EXPECT_EXIT(exit_while_a_job_writes_a_batch(), ::testing::ExitedWithCode(0), "");
}

namespace {

// A BAM file of a header naming one reference and `n` unmapped records.
std::string unmapped_bam(size_t n) {
  std::vector<uint8_t> bam = {'B', 'A', 'M', 1};
  bam_test::put<int32_t>(bam, 0);  // no header text
  bam_test::put<int32_t>(bam, 1);
  bam_test::put<int32_t>(bam, 3);
  bam_test::put_bytes(bam, "r1", 3);
  bam_test::put<int32_t>(bam, 100);
  bam_test::RecordBuilder unmapped;
  unmapped.ref_id = -1;
  unmapped.pos = -1;
  unmapped.flags = 4;
  const std::vector<uint8_t> record = unmapped.bytes();
  for (size_t i = 0; i < n; ++i) {
    bam_test::put<uint32_t>(bam, static_cast<uint32_t>(record.size()));
    bam_test::put_bytes(bam, record.data(), record.size());
  }
  return marrowfin_test::bgzf(std::string(bam.begin(), bam.end()), 4000);
}

}  // namespace

// Parent threads read BAM files, starting and ending their decompression
// threads, while the parent forks: each child scans a BAM file of its own on
// its one thread, and no lock a parent thread held at the fork stops it.
TEST(ForkedChild, ScansABamWhileParentThreadsScanTheirs) {
  TempDir dir;
  const std::string path = (dir.path() / "reads.bam").string();
  std::ofstream(path, std::ios::binary) << unmapped_bam(3000);
  std::atomic<bool> stop = false;
  std::vector<std::thread> scanners;
  for (int i = 0; i < 3; ++i)
    scanners.emplace_back([&] {
      std::vector<uint8_t> buf(1 << 16);
      while (!stop) {
        auto in = BgzfReader::open(path, 2);
        while (in && in->read(buf.data(), buf.size()).value_or(0) > 0) {
        }
      }
    });
  for (int i = 0; i < 40; ++i) {
    std::string outcome = in_child([&] {
      GeometryMap geometry;
      auto scan = scan_bam(path, geometry, {0}, 1);
      return scan && scan->records_scanned == 3000 ? 0 : 1;
    });
    EXPECT_EQ(outcome, "") << "fork " << i;
  }
  stop = true;
  for (std::thread& t : scanners) t.join();
}
