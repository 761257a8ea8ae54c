// PendingOutput: a whole output file produced in a temporary file beside its
// destination and made visible in one rename, so a reader of the destination
// sees the old file or the complete new one, and a failed or abandoned write
// leaves nothing behind. Every pending output is listed in a process-wide
// registry while it is pending; the process's exit removes the temporary
// files still listed.
#pragma once

#include <cstdint>
#include <string>

#include "core/util/fd.hpp"
#include "core/util/result.hpp"

namespace marrowfin {

class PendingOutput {
 public:
  // Creates ".marfin-tmp-XXXXXX.partial" (mode 0600 before the umask) in the
  // destination's directory. The directory is held open, so a later change
  // of working directory does not move the commit elsewhere. A destination
  // the commit could never replace is refused first, naming it: the empty
  // path (ENOENT), a directory (EISDIR), or one whose status cannot be read.
  static Result<PendingOutput> create(const std::string& destination);

  PendingOutput(PendingOutput&& other) noexcept;
  PendingOutput& operator=(PendingOutput&&) = delete;
  PendingOutput(const PendingOutput&) = delete;
  ~PendingOutput();  // still pending: removes the temporary file silently

  // The destination as the producer gave it (used in messages).
  const std::string& destination() const { return destination_; }
  // Absolute path of the temporary file.
  const std::string& temporary_path() const { return temporary_path_; }
  uint64_t registry_id() const { return id_; }
  bool pending() const { return pending_; }

  // A second read-write descriptor on the temporary file, checked to be the
  // same file (device and inode) as the one created.
  Result<UniqueFd> reopen() const;

  // Flushes the temporary file to stable storage, gives it the destination's
  // mode (or 0644 less the umask for a new file), renames it over the
  // destination and flushes the directory. Consumes the pending output in
  // every outcome; on failure the temporary file is removed, the destination
  // is untouched, and the error is the operating system's, naming the
  // destination.
  Status commit();

  // Removes the temporary file. Consumes the pending output.
  Status discard();

 private:
  PendingOutput() = default;
  void end_quietly();

  std::string destination_;     // as given
  std::string file_name_;       // the destination's last component
  std::string temporary_path_;  // absolute
  std::string temporary_name_;  // within the directory
  UniqueFd directory_;
  UniqueFd file_;
  uint64_t id_ = 0;
  bool pending_ = false;
};

// Run by the process's exit (a return from main, exit()), registered when the
// library is loaded, so after an interpreter's finalisation: a pending output
// still pending then belongs to a producer that will never end it (held by a
// thread the exit does not wait for, or by an object never collected). Its
// temporary file is removed, so its destination stays as it was; a commit
// running on another thread meanwhile has either renamed its file already or
// fails. From then on creation is refused. A forked child's exit removes only
// the child's own. Exposed for tests.
void end_pending_outputs_at_exit();

// Removes one registry entry; a missing entry is not an error.
void unregister_pending_output(uint64_t id);
// Whether the registry lists `id` (for tests and diagnostics).
bool pending_output_registered(uint64_t id);
size_t pending_output_count();

// The permission bits a new output file gets: 0644 less the process umask.
unsigned new_file_mode();

}  // namespace marrowfin
