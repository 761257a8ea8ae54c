// Whole small input files (tables, references) read into memory, gzip
// decompressed on request.
#pragma once

#include <string>
#include <string_view>

#include "core/util/general_error.hpp"

namespace marrowfin {

// Every byte of the file at `path`. The error is the operating system's,
// naming `path` ("[Errno 2] No such file or directory"). A FIFO does not
// block the open.
GeneralResult<std::string> read_file_bytes(const std::string& path);

// The decompressed content of one or more concatenated gzip members. Data
// that is not gzip, or a stream cut short, is an error.
GeneralResult<std::string> gunzip(std::string_view compressed);

// True when the file name's extension (the text after its last ".", that
// "." not being the name's first character) equals `ext` ignoring ASCII case.
bool has_extension_ignoring_case(std::string_view path, std::string_view ext);

}  // namespace marrowfin
