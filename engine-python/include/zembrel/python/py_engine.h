// The PyEngine class.
#pragma once

#include <Python.h>

#include "zembrel/cpu/engine.h"

namespace zembrel::py {

// Creates the PyEngine type for `module`; nullptr with the error set on failure.
PyObject* make_engine_type(PyObject* module) noexcept;

// True when `object` is a PyEngine instance.
bool is_engine(PyObject* object) noexcept;

// The engine of a PyEngine instance (never null for a constructed object).
Engine& engine_of(PyObject* self) noexcept;

}  // namespace zembrel::py
