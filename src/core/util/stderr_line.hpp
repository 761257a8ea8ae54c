// Lines the library writes to the standard error descriptor itself (not
// through a stream: at exit no buffer is flushed after it).
#pragma once

#include <string_view>

namespace marrowfin {

// Writes `text` to descriptor 2. A write that cannot go on at once asks
// `keep_waiting` (none: always wait, as a plain write does) whether to wait
// for room, and gives the rest up when it says no; a standard error that is
// closed, or a pipe whose reader has gone, loses the text without raising
// SIGPIPE, whatever the program set SIGPIPE to. Whether the whole text went.
bool write_stderr_line(std::string_view text, bool (*keep_waiting)() = nullptr);

}  // namespace marrowfin
