// The module functions, and the values the PyEngine twins share with them.
#pragma once

#include <Python.h>

#include <filesystem>
#include <string>

namespace zembrel::py {

// Adds the module functions in their registration order; -1 with the error set.
int add_module_functions(PyObject* module) noexcept;

// hash_file(path) and day_night(path): the module functions, also the PyEngine
// methods of the same names (which ignore the engine). Registered through entry_point<>().
PyObject* py_hash_file(PyObject* self, PyObject* args, PyObject* kwargs);
PyObject* py_day_night(PyObject* self, PyObject* args, PyObject* kwargs);

// Shared by the module function and its PyEngine twin; nullptr with the error set.
PyObject* day_night_value(const std::string& path);
PyObject* verify_model_value(const std::filesystem::path& model_dir, const std::string& model_id);

}  // namespace zembrel::py
