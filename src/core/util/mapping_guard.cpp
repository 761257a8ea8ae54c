#include "core/util/mapping_guard.hpp"

#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>

namespace marrowfin {

// One registered range. Slots are never freed: the handler may walk the list
// at any moment, so a released slot is only marked free and reused later.
// `version` is odd while the range changes; the handler skips a slot whose
// version moved while it read it (a range that changes is being registered
// or released, so no thread can be reading it).
struct MappingGuard::Slot {
  std::atomic<uint64_t> version{0};
  std::atomic<uintptr_t> begin{0};
  std::atomic<uintptr_t> end{0};  // begin == end: no range
  std::atomic<bool> truncated{false};
  std::atomic<bool> in_use{false};
  Slot* next = nullptr;  // fixed once the slot is published
};

namespace {

static_assert(std::atomic<uintptr_t>::is_always_lock_free && std::atomic<uint64_t>::is_always_lock_free &&
                  std::atomic<bool>::is_always_lock_free,
              "the signal handler needs lock-free atomics");

std::atomic<MappingGuard::Slot*> g_slots{nullptr};
uintptr_t g_page_size = 4096;     // set before the handler is installed
struct sigaction g_previous {};  // the handler before ours, set before ours is installed

MappingGuard::Slot* claim_slot() {
  for (auto* s = g_slots.load(std::memory_order_acquire); s; s = s->next) {
    bool expected = false;
    if (s->in_use.compare_exchange_strong(expected, true, std::memory_order_acq_rel)) return s;
  }
  auto* s = new MappingGuard::Slot;  // lives for the rest of the process
  s->in_use.store(true, std::memory_order_relaxed);
  MappingGuard::Slot* head = g_slots.load(std::memory_order_relaxed);
  do {
    s->next = head;
  } while (!g_slots.compare_exchange_weak(head, s, std::memory_order_release, std::memory_order_relaxed));
  return s;
}

void set_range(MappingGuard::Slot* s, uintptr_t begin, uintptr_t end) {
  s->version.fetch_add(1, std::memory_order_acq_rel);  // odd: changing
  s->begin.store(begin, std::memory_order_relaxed);
  s->end.store(end, std::memory_order_relaxed);
  s->version.fetch_add(1, std::memory_order_release);  // even: settled
}

// The slot whose settled range holds `addr`, or nullptr. Async-signal-safe.
MappingGuard::Slot* slot_holding(uintptr_t addr) {
  for (auto* s = g_slots.load(std::memory_order_acquire); s; s = s->next) {
    const uint64_t before = s->version.load(std::memory_order_acquire);
    if (before & 1) continue;
    const uintptr_t begin = s->begin.load(std::memory_order_relaxed);
    const uintptr_t end = s->end.load(std::memory_order_relaxed);
    std::atomic_thread_fence(std::memory_order_acquire);
    if (s->version.load(std::memory_order_relaxed) != before) continue;
    if (addr >= begin && addr < end) return s;
  }
  return nullptr;
}

void pass_on(int sig, siginfo_t* info, void* context) {
  if (g_previous.sa_flags & SA_SIGINFO) {
    if (g_previous.sa_sigaction) g_previous.sa_sigaction(sig, info, context);
    return;
  }
  if (g_previous.sa_handler != SIG_DFL && g_previous.sa_handler != SIG_IGN) {
    g_previous.sa_handler(sig);
    return;
  }
  // Default action: put it back and return, so that the faulting access
  // runs again and the fault ends the process as it would have without us.
  // (Ignoring a memory fault would only repeat it forever.)
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  sigaction(sig, &dfl, nullptr);
  if (info->si_code <= 0) raise(sig);  // sent, not a fault: deliver it again
}

void on_sigbus(int sig, siginfo_t* info, void* context) {
  const int saved_errno = errno;
  if (info->si_code == BUS_ADRERR) {
    const auto addr = reinterpret_cast<uintptr_t>(info->si_addr);
    if (MappingGuard::Slot* s = slot_holding(addr)) {
      // Zeros in place of the page the file no longer has; mmap is a plain
      // system call on Linux and safe here.
      void* page = reinterpret_cast<void*>(addr & ~(g_page_size - 1));
      void* zeros = mmap(page, g_page_size, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1, 0);
      if (zeros != MAP_FAILED) {
        s->truncated.store(true, std::memory_order_release);
        errno = saved_errno;
        return;
      }
    }
  }
  errno = saved_errno;
  pass_on(sig, info, context);
}

void install_handler() {
  static std::once_flag once;
  std::call_once(once, [] {
    const long page = sysconf(_SC_PAGESIZE);
    if (page > 0) g_page_size = static_cast<uintptr_t>(page);
    struct sigaction ours {};
    ours.sa_sigaction = on_sigbus;
    ours.sa_flags = SA_SIGINFO | SA_ONSTACK;
    sigemptyset(&ours.sa_mask);
    // The previous handler is kept before ours can run.
    sigaction(SIGBUS, nullptr, &g_previous);
    sigaction(SIGBUS, &ours, nullptr);
  });
}

}  // namespace

MappingGuard::MappingGuard(const void* base, uint64_t length) {
  install_handler();
  slot_ = claim_slot();
  slot_->truncated.store(false, std::memory_order_relaxed);
  const auto begin = reinterpret_cast<uintptr_t>(base);
  set_range(slot_, begin, begin + length);
}

MappingGuard::~MappingGuard() {
  set_range(slot_, 0, 0);
  slot_->in_use.store(false, std::memory_order_release);
}

bool MappingGuard::truncated() const { return slot_->truncated.load(std::memory_order_acquire); }

}  // namespace marrowfin
