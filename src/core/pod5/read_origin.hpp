// Where a record handed out by a reader came from.
#pragma once

#include <string>

namespace marrowfin {

// The file a record was read from: its footer's file identifier, which a
// rewrite of the file changes, and its path as shown in messages. A
// record's signal rows are row numbers of that file alone.
struct ReadOrigin {
  std::string file_identifier;
  std::string path;
};

}  // namespace marrowfin
