// The module functions that turn results into output: summarize, visualize, visualize_audio (its
// body in py_visualize_audio.cpp), export_results.
#pragma once

#include <Python.h>

#include <optional>
#include <span>
#include <string>
#include <vector>

#include "zembrel/core/output_files.h"
#include "zembrel/core/viz_paths.h"
#include "zembrel/python/py_ref.h"

namespace zembrel::py {

// The output functions' definitions, in their registration order.
std::span<PyMethodDef> output_functions() noexcept;

// One (path, result) item of `items`; the result is owned for the call.
struct PathItem {
  std::string path;
  PyRef result;
};

// A sequence (a str refused) of (str, object) tuples. nullopt with the error set and the
// argument note added: TypeError, or ValueError for a tuple whose length is not two.
std::optional<std::vector<PathItem>> arg_path_items(PyObject* object, const char* name) noexcept;

// Where a batch's pictures go: the opened output directory as given, and the inputs'
// common prefix.
struct Destination {
  OutputDir dir;
  std::string dir_text;
  std::string prefix;
  viz::OutputClaims claims;
};

// Creates the output directory; nullopt with "cannot create output directory '{}': {}" raised.
std::optional<Destination> destination(const std::string& output_dir, const std::vector<PathItem>& items);

// The text of output_dir / dirs, for messages.
std::string dir_text(const std::string& output_dir, const std::vector<std::string>& dirs);

// None (or absent) gives an empty optional inside; a str its text.
std::optional<std::optional<std::string>> arg_opt_str(PyObject* object, const char* name) noexcept;

}  // namespace zembrel::py
