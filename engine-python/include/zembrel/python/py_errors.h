// The module's exception types and the one mapping of engine errors to them.
#pragma once

#include <Python.h>

#include <string_view>

#include "zembrel/types/error.h"

namespace zembrel::py {

// X(name, derives from ZembrelEngineError), in the order they are added to the module.
#define ZEMBREL_PY_EXCEPTIONS(X)      \
  X(ZembrelEngineError, false)        \
  X(TrtUnsupportedHardware, true)     \
  X(EmbedPartialFailureError, true)   \
  X(EmbedAllFailedError, true)

enum class ExceptionType {
#define ZEMBREL_PY_EXCEPTION_ENUM(name, derived) name,
  ZEMBREL_PY_EXCEPTIONS(ZEMBREL_PY_EXCEPTION_ENUM)
#undef ZEMBREL_PY_EXCEPTION_ENUM
};

// Created once per process on first use and kept; nullptr with the error set on failure.
PyObject* exception_type(ExceptionType type) noexcept;
// Adds every exception type to `module` under its short name, in table order; -1 with the error set.
int add_exception_types(PyObject* module) noexcept;

// Sets the Python exception for an engine error; returns nullptr for `return to_pyerr(...)`.
PyObject* to_pyerr(Error error) noexcept;
// Raises ZembrelEngineError with `message`.
PyObject* raise_engine_error(std::string_view message) noexcept;
PyObject* raise(PyObject* type, std::string_view message) noexcept;

}  // namespace zembrel::py
