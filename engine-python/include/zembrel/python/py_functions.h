// The module functions, and the values the PyEngine twins share with them.
#pragma once

#include <Python.h>

#include <filesystem>
#include <string>

namespace zembrel::py {

// Adds the module functions in their registration order; -1 with the error set.
int add_module_functions(PyObject* module) noexcept;

// Shared by the module functions and their PyEngine twins; nullptr with the error set.
PyObject* hash_file_value(const std::string& path) noexcept;
PyObject* day_night_value(const std::string& path) noexcept;
PyObject* verify_model_value(const std::filesystem::path& model_dir, const std::string& model_id) noexcept;

}  // namespace zembrel::py
