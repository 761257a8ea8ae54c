// Turning library errors into Python exceptions.
#pragma once

#include <string>

#include "core/util/error.hpp"
#include "core/util/general_error.hpp"
#include "python/kit/python.hpp"

namespace marrowfin::py {

// The module's exception class, created once per process on first need.
PyObject* pod5_error_type();

// The exception class for internal failures ("marrowfin.InternalFailure",
// derived from BaseException so that `except Exception` does not swallow
// it), created once per process on first need; not a module attribute.
PyObject* internal_failure_type();

// Sets the Python exception for a library error and returns nullptr:
// Io -> io_error_to_pyerr, ThreadNotStarted -> the OSError subclass of its
// errno (BlockingIOError) with the error's message as strerror, InvalidUuid,
// InvalidArgument and ReadNotFound -> ValueError,
// BatchIndexOutOfBounds -> IndexError, everything else -> marrowfin.Pod5Error
// with the error's message.
PyObject* pod5_error_to_pyerr(const Pod5Error& e);

// Sets OSError for an I/O error and returns nullptr. An operating-system
// error becomes the subclass its errno selects, with errno, strerror and the
// file as filename (Python's own "[Errno 2] ...: 'path'"); it keeps a text
// of its own, as a plain OSError, only where no file is known. Any other
// I/O error is a plain OSError with its text.
PyObject* io_error_to_pyerr(const IoError& e);

// Sets ValueError with the error's top-level message only (its chain of
// causes stays out of the text); returns nullptr.
PyObject* error_to_value_error(const GeneralError& e);

// For calls that open files the caller named: an operating-system error on
// a known file anywhere in the chain raises as io_error_to_pyerr does;
// anything else as error_to_value_error.
PyObject* file_error_to_pyerr(const GeneralError& e);

// Sets `type` with a UTF-8 message; returns nullptr.
PyObject* raise(PyObject* type, const std::string& message);

// Attaches the note "while processing '{name}'" to the exception being raised.
void add_param_note(const char* name);

}  // namespace marrowfin::py
