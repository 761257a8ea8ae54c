// PendingOutput: a whole output file produced in a temporary file beside its
// destination and made visible in one rename, so a reader of the destination
// sees the old file or the complete new one, and a failed or abandoned write
// leaves nothing behind. Every pending output is listed in a process-wide
// registry while it is pending; the process's exit removes the temporary
// files still listed, and names on standard error those that held what a
// caller gave (see report_if_discarded).
#pragma once

#include <cstdint>
#include <string>

#include "core/util/fd.hpp"
#include "core/util/result.hpp"

namespace marrowfin {

// When an unfinished output was discarded, as its line on standard error says.
enum class DiscardedWhen {
  AtExit,         // by the process's exit
  WhenCollected,  // as its producer's owner was collected while the program ran
};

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

  // From now on, a discard of the unfinished output (discard_unfinished, or
  // the process's exit) says so on standard error, naming the destination:
  // the producer calls it once the output holds something its caller gave,
  // which the discard then loses.
  void report_if_discarded();
  // discard(), for a producer its owner never finished: said on standard
  // error, once reported, as the line of `when` says it, as soon as the
  // file is removed.
  Status discard_unfinished(DiscardedWhen when);

 private:
  PendingOutput() = default;
  void end_quietly();

  std::string destination_;        // as given
  std::string file_name_;          // the destination's last component
  std::string temporary_path_;     // absolute
  std::string temporary_name_;     // within the directory
  std::string shown_destination_;  // absolute, as the exit's line shows it
  UniqueFd directory_;
  UniqueFd file_;
  uint64_t id_ = 0;
  bool pending_ = false;
  bool reported_ = false;
};

// Run by the process's exit (a return from main, exit()), registered when the
// library is loaded, and by whoever ends the process by another route after
// its own work is done (an interpreter's finalisation, which may end the
// process by a signal instead of exit()): a pending output still pending then
// belongs to a producer that will never end it (held by a thread the exit
// does not wait for, or by an object never collected). Its temporary file is
// removed through the directory descriptor it holds, so a directory renamed
// meanwhile does not keep it, and its destination stays as it was; one marked
// by report_if_discarded is named on standard error as soon as its file is
// removed, in the order the outputs were created. SIGINT and SIGTERM are held
// back meanwhile, so a second Ctrl-C cannot part a removal from its line. A
// commit running on another thread meanwhile has either renamed its file
// already or fails. From then on creation is refused. A second run finds
// nothing left. A forked child's exit removes only the child's own.
void end_pending_outputs_at_exit();

// The line on standard error that tells of an unfinished write discarded,
// its newline included; `destination` as an absolute path.
std::string discarded_line(const std::string& destination, DiscardedWhen when);

// Removes one registry entry; false when it was not listed (the exit's
// removal came first), which is not an error.
bool unregister_pending_output(uint64_t id);
// Whether the registry lists `id` (for tests and diagnostics).
bool pending_output_registered(uint64_t id);
size_t pending_output_count();

// The permission bits a new output file gets: 0644 less the process umask.
unsigned new_file_mode();

}  // namespace marrowfin
