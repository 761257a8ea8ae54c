// The file-name test that decides whether a table is read as gzip.
#pragma once

#include <string>
#include <string_view>

namespace marrowfin {

// True when the file name's extension (the text after its last ".", that
// "." not being the name's first character) equals `ext` ignoring ASCII case.
bool has_extension_ignoring_case(std::string_view path, std::string_view ext);

}  // namespace marrowfin
