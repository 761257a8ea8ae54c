// The value of a Python Reader, and the shared-use call around it that every
// file of the class's methods uses.
#pragma once

#include <memory>
#include <string>
#include <utility>

#include "core/pod5/reader/file_reader.hpp"
#include "python/kit/python.hpp"
#include "python/kit/shell.hpp"

namespace marrowfin::py {

struct ReaderState {
  std::shared_ptr<FileReader> file;
  std::string path;  // bytes, as encoded with the file-system encoding

  // The path made absolute when the file was opened: the reader names its
  // file and sidecars by it, so a later os.chdir moves neither.
  const std::string& located() const { return *file->absolute_path(); }
};

using ReaderShell = Shell<ReaderState>;

// Runs `body(reader)` with shared use of the object.
template <class F>
PyObject* with_reader(PyObject* self, F&& body) {
  return ReaderShell::with_shared(self, std::forward<F>(body));
}

}  // namespace marrowfin::py
