// The threads of this process, as the kernel lists them.
#pragma once

#include <dirent.h>

#include <cstddef>

namespace marrowfin_test {

inline size_t threads_in_process() {
  size_t n = 0;
  DIR* dir = ::opendir("/proc/self/task");
  if (!dir) return 0;
  while (const dirent* entry = ::readdir(dir))
    if (entry->d_name[0] != '.') ++n;
  ::closedir(dir);
  return n;
}

}  // namespace marrowfin_test
