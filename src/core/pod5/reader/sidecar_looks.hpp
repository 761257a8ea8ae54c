// One call's looks at the directories of the sidecars it uses: a call that
// asks for many files' sidecars (a dataset's count or lookup) looks at each
// directory once, whichever threads its work runs on. A look made by the
// call serves the whole call: a change made meanwhile races with it.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "core/pod5/reader/sidecar_directory.hpp"

namespace marrowfin {

// The distinct directories of a set of files.
class SidecarDirectories {
 public:
  SidecarDirectories() = default;
  explicit SidecarDirectories(std::vector<std::shared_ptr<const SidecarDirectory>> directories);

  size_t size() const { return directories_.size(); }
  // The position of `directory` among them.
  std::optional<size_t> position(const SidecarDirectory& directory) const;

 private:
  std::vector<std::shared_ptr<const SidecarDirectory>> directories_;  // by address
};

class SidecarLooks {
 public:
  explicit SidecarLooks(const SidecarDirectories& directories);
  SidecarLooks(const SidecarLooks&) = delete;
  SidecarLooks& operator=(const SidecarLooks&) = delete;

  // The generation this call's look at `directory` gave: looked at on the
  // first ask, which other threads asking meanwhile wait for. A directory
  // not among those of the call is looked at each time.
  uint64_t generation_of(const SidecarDirectory& directory) const;

  // The looks bound to the calling thread, or null.
  static const SidecarLooks* current();

  // Binds `looks` (null: none) to the calling thread for its lifetime; the
  // binding before it comes back after. What a call's work on the pool's
  // threads binds to use the call's looks.
  class Use {
   public:
    explicit Use(const SidecarLooks* looks);
    ~Use();
    Use(const Use&) = delete;
    Use& operator=(const Use&) = delete;

   private:
    const SidecarLooks* before_;
  };

 private:
  // Above every generation.
  static constexpr uint64_t kNotLooked = UINT64_MAX;
  static constexpr uint64_t kLooking = UINT64_MAX - 1;
  const SidecarDirectories& directories_;
  std::unique_ptr<std::atomic<uint64_t>[]> generations_;
};

// Looks for a call over `directories` bound to the calling thread, unless
// looks are bound already: those of an enclosing call, which cover this one.
class SidecarCall {
 public:
  explicit SidecarCall(const SidecarDirectories& directories);
  SidecarCall(const SidecarCall&) = delete;
  SidecarCall& operator=(const SidecarCall&) = delete;

  // What the call's work on other threads binds (SidecarLooks::Use).
  const SidecarLooks* looks() const { return SidecarLooks::current(); }

 private:
  std::optional<SidecarLooks> own_;
  std::optional<SidecarLooks::Use> use_;
};

// The generation of `directory` for the caller: that of the looks bound to
// the calling thread, else of a look now.
uint64_t look_at(const SidecarDirectory& directory);

}  // namespace marrowfin
