// The per-file sidecar as the reading layer's source of hints and of a
// persisted read index: the .p5s file at the POD5 path + ".p5s".
#pragma once

#include <memory>
#include <string>

#include "core/pod5/reader/file_reader.hpp"
#include "core/pod5/reader/sidecar_source.hpp"

namespace marrowfin {

// One shared, stateless source for every file.
std::shared_ptr<const SidecarSource> per_file_sidecar_source();

// FileReader::open(path) (environment read on this thread) with the per-file
// sidecar as the file's source.
Result<std::shared_ptr<FileReader>> open_pod5_with_sidecar(const std::string& path);

}  // namespace marrowfin
