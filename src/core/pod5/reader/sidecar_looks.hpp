// One call's looks at the directories of the sidecars it uses: a call that
// asks for many files' sidecars (a dataset's count or lookup) looks at each
// directory once, whichever threads its work runs on (the looks are its call
// context: call_context.hpp). A look made by the call serves the whole
// call: a change made meanwhile races with it.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "core/pod5/reader/sidecar_directory.hpp"
#include "core/util/call_context.hpp"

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

class SidecarLooks : public CallContext {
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

 private:
  std::optional<SidecarLooks> own_;
  std::optional<CallContextBinding> bound_;
};

// The generation of `directory` for the caller: that of the looks bound to
// the calling thread, else of a look now.
uint64_t look_at(const SidecarDirectory& directory);

}  // namespace marrowfin
