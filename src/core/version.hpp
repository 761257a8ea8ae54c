// The library's version, written here and nowhere else. pyproject.toml reads
// it from this line for the package metadata; the module gives it as
// __version__ and the writers name it in the files they write.
#pragma once

#define MARROWFIN_VERSION "0.33.0"
