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
// Io -> OSError (the I/O error's own text), InvalidUuid and ReadNotFound ->
// ValueError, BatchIndexOutOfBounds -> IndexError, everything else ->
// marrowfin.Pod5Error with the error's message.
PyObject* pod5_error_to_pyerr(const Pod5Error& e);

// Sets ValueError with the error's top-level message only (its chain of
// causes stays out of the text); returns nullptr.
PyObject* error_to_value_error(const GeneralError& e);

// Sets `type` with a UTF-8 message; returns nullptr.
PyObject* raise(PyObject* type, const std::string& message);

// Attaches the note "while processing '{name}'" to the exception being raised.
void add_param_note(const char* name);

}  // namespace marrowfin::py
