// The module's exception types and the one mapping of engine errors to them.
#pragma once

#include <Python.h>

#include <string_view>

#include "zembrel/types/error.h"

namespace zembrel::py {

enum class ExceptionType { ZembrelEngineError, TrtUnsupportedHardware, EmbedPartialFailureError, EmbedAllFailedError };

// Created once per process on first use and kept; nullptr with the error set on failure.
PyObject* exception_type(ExceptionType type) noexcept;

// Sets the Python exception for an engine error; returns nullptr for `return to_pyerr(...)`.
PyObject* to_pyerr(Error error) noexcept;
// Raises ZembrelEngineError with `message`.
PyObject* raise_engine_error(std::string_view message) noexcept;
PyObject* raise(PyObject* type, std::string_view message) noexcept;

}  // namespace zembrel::py
