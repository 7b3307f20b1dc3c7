// The module's exception types and the one mapping of engine errors to them.
#pragma once

#include <Python.h>

#include <exception>
#include <new>
#include <string_view>
#include <type_traits>

#include "zembrel/python/py_fork.h"
#include "zembrel/python/py_ref.h"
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

// Runs `body`, turning a C++ exception into a Python one: MemoryError for an allocation failure,
// RuntimeError with its text for any other. Every entry point from Python runs under it; in the
// child of a fork made while a call ran, it refuses instead.
template <class F>
PyObject* guarded(F&& body) noexcept {
  if (forked_while_busy()) return raise_forked_while_busy();
  const CallInFlight in_flight;
  try {
    return body();
  } catch (const std::bad_alloc&) {
    return PyErr_NoMemory();
  } catch (const std::exception& error) {
    PyErr_SetString(PyExc_RuntimeError, error.what());
    return nullptr;
  } catch (...) {
    PyErr_SetString(PyExc_RuntimeError, "unexpected C++ exception");
    return nullptr;
  }
}

template <auto Function>
PyObject* guarded_noargs(PyObject* self, PyObject* args) noexcept {
  return guarded([&] { return Function(self, args); });
}

template <auto Function>
PyObject* guarded_keywords(PyObject* self, PyObject* args, PyObject* kwargs) noexcept {
  return guarded([&] { return Function(self, args, kwargs); });
}

// `Function` (self, args) or (self, args, kwargs) as the PyCFunction a method table stores,
// run under guarded().
template <auto Function>
PyCFunction entry_point() noexcept {
  if constexpr (std::is_invocable_v<decltype(Function), PyObject*, PyObject*, PyObject*>)
    return as_cfunction(&guarded_keywords<Function>);
  else
    return as_cfunction(&guarded_noargs<Function>);
}

}  // namespace zembrel::py
