// Survives a file mapping whose file is cut short while it is mapped.
//
// Reading a mapped page that lies past the end of its (now shorter) file
// raises SIGBUS, which would kill the whole process. A process-wide SIGBUS
// handler, installed once and chaining to whatever handler was there before,
// recognises faults inside the mappings registered here, maps a page of
// zeros over the faulting page so that the read completes, and marks the
// mapping truncated. Readers check the mark before they hand out anything
// read from the mapping. Faults anywhere else go to the previous handler
// unchanged.
#pragma once

#include <cstdint>

namespace marrowfin {

class MappingGuard {
 public:
  // Registers [base, base + length) (installing the handler on first use).
  MappingGuard(const void* base, uint64_t length);
  // Unregisters; must run before the range is unmapped.
  ~MappingGuard();
  MappingGuard(const MappingGuard&) = delete;
  MappingGuard& operator=(const MappingGuard&) = delete;

  // True once a read of the range has faulted past the end of its file.
  bool truncated() const;

  struct Slot;

 private:
  Slot* slot_;
};

}  // namespace marrowfin
