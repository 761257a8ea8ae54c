#include "core/pod5/reader/sidecar_looks.hpp"

#include <algorithm>
#include <functional>

namespace marrowfin {
namespace {

bool by_address(const std::shared_ptr<const SidecarDirectory>& a, const SidecarDirectory* b) {
  return std::less<const SidecarDirectory*>()(a.get(), b);
}

}  // namespace

SidecarDirectories::SidecarDirectories(std::vector<std::shared_ptr<const SidecarDirectory>> directories)
    : directories_(std::move(directories)) {
  std::erase(directories_, nullptr);
  std::ranges::sort(directories_, std::less<const SidecarDirectory*>(),
                    [](const auto& d) -> const SidecarDirectory* { return d.get(); });
  directories_.erase(std::unique(directories_.begin(), directories_.end()), directories_.end());
}

std::optional<size_t> SidecarDirectories::position(const SidecarDirectory& directory) const {
  auto at = std::lower_bound(directories_.begin(), directories_.end(), &directory, by_address);
  if (at == directories_.end() || at->get() != &directory) return std::nullopt;
  return static_cast<size_t>(at - directories_.begin());
}

SidecarLooks::SidecarLooks(const SidecarDirectories& directories)
    : directories_(directories), generations_(new std::atomic<uint64_t>[directories.size()]) {
  for (size_t i = 0; i < directories.size(); ++i) generations_[i].store(kNotLooked, std::memory_order_relaxed);
}

uint64_t SidecarLooks::generation_of(const SidecarDirectory& directory) const {
  const std::optional<size_t> at = directories_.position(directory);
  if (!at) return directory.look();
  // The first to ask looks; others asking meanwhile wait for its answer
  // rather than look too (a stat is dear on a shared file system).
  std::atomic<uint64_t>& kept = generations_[*at];
  uint64_t generation = kept.load(std::memory_order_acquire);
  while (generation == kNotLooked || generation == kLooking) {
    if (generation == kNotLooked) {
      if (kept.compare_exchange_strong(generation, kLooking, std::memory_order_acq_rel)) {
        // A look that fails (out of memory) proves nothing, for the threads
        // waiting on it too; they must not wait for an answer never given.
        try {
          generation = directory.look();
        } catch (...) {
          kept.store(0, std::memory_order_release);
          kept.notify_all();
          throw;
        }
        kept.store(generation, std::memory_order_release);
        kept.notify_all();
        return generation;
      }
    } else {
      kept.wait(kLooking, std::memory_order_acquire);
      generation = kept.load(std::memory_order_acquire);
    }
  }
  return generation;
}

// Sidecar looks are the only kind of call context.
const SidecarLooks* SidecarLooks::current() { return static_cast<const SidecarLooks*>(bound_call_context()); }

SidecarCall::SidecarCall(const SidecarDirectories& directories) {
  if (SidecarLooks::current()) return;
  own_.emplace(directories);
  bound_.emplace(&*own_);
}

uint64_t look_at(const SidecarDirectory& directory) {
  const SidecarLooks* looks = SidecarLooks::current();
  return looks ? looks->generation_of(directory) : directory.look();
}

}  // namespace marrowfin
