/*
 * Implements the module-level functions that need no engine (file hashing, day or night
 * classification, model verification) plus two test hooks, and registers them together with the
 * output functions. A call converts its arguments, runs the native routine and builds a new Python
 * object, or returns null with an exception set. The parts that work on native arguments,
 * day_night_value and verify_model_value, are separate from argument parsing. Registration walks
 * three method tables and binds the functions to the module.
 */
#include "zembrel/python/py_functions.h"

#include <span>
#include <vector>

#include "zembrel/core/catalog.h"
#include "zembrel/core/daynight.h"
#include "zembrel/core/hash.h"
#include "zembrel/core/image.h"
#include "zembrel/python/py_batch.h"
#include "zembrel/python/py_errors.h"
#include "zembrel/python/py_functions_output.h"
#include "zembrel/python/py_ref.h"
#include "zembrel/types/file_read.h"

namespace zembrel::py {
namespace {

// Accepts a null value, so a failed conversion can be passed straight in and its exception stays
// pending. PyDict_SetItemString takes its own reference, and the one held by value is dropped on
// return.
bool set_item(PyObject* dict, const char* key, PyRef value) {
  return value && PyDict_SetItemString(dict, key, value.get()) == 0;
}

// The keys depend on the status: a size mismatch adds both sizes and a checksum mismatch adds both
// hashes, so a caller must look at "status" before reading them.
PyObject* verify_dict(const VerifyResult& result) {
  PyRef dict = PyRef::steal(PyDict_New());
  if (!dict) return nullptr;
  bool ok = true;
  switch (result.status) {
    case VerifyResult::Status::Ok: ok = set_item(dict.get(), "status", text("ok")); break;
    case VerifyResult::Status::NoChecksum: ok = set_item(dict.get(), "status", text("no_checksum")); break;
    case VerifyResult::Status::SizeMismatch:
      // The && chain stops at the first failed insertion, so no further Python object is created
      // while an exception is pending.
      ok = set_item(dict.get(), "status", text("size_mismatch")) &&
           set_item(dict.get(), "expected_size", PyRef::steal(PyLong_FromUnsignedLongLong(result.expected_size))) &&
           set_item(dict.get(), "actual_size", PyRef::steal(PyLong_FromUnsignedLongLong(result.actual_size)));
      break;
    case VerifyResult::Status::ChecksumMismatch:
      ok = set_item(dict.get(), "status", text("checksum_mismatch")) &&
           set_item(dict.get(), "expected_hash", text(result.expected_hash)) &&
           set_item(dict.get(), "actual_hash", text(result.actual_hash));
      break;
  }
  // On success ownership passes to the caller; on failure the PyRef destroys the partly filled
  // dict.
  return ok ? dict.release() : nullptr;
}

PyObject* module_verify_model(PyObject*, PyObject* args, PyObject* kwargs) {
  static const char* keywords[] = {"model_dir", "model_id", nullptr};
  PyObject *dir_object = nullptr, *id_object = nullptr;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "OO:verify_model", const_cast<char**>(keywords), &dir_object,
                                   &id_object))
    return nullptr;
  auto model_dir = arg_path(dir_object, "model_dir");
  if (!model_dir) return nullptr;
  auto model_id = arg_str(id_object, "model_id");
  if (!model_id) return nullptr;
  return verify_model_value(*model_dir, *model_id);
}

PyObject* module_emit_test_warn(PyObject*, PyObject* args, PyObject* kwargs) {
  PyObject* msg_object = nullptr;
  if (!one_argument(args, kwargs, "O:_emit_test_warn", "msg", &msg_object)) return nullptr;
  auto msg = arg_str(msg_object, "msg");
  if (!msg) return nullptr;
  ZEMBREL_WARN(kPythonTarget, log_message(std::move(*msg)));
  Py_RETURN_NONE;
}

PyObject* module_invoke_test_progress_callback(PyObject*, PyObject* args, PyObject* kwargs) {
  static const char* keywords[] = {"cb", "n", nullptr};
  PyObject *callback = nullptr, *n_object = nullptr;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "OO:_invoke_test_progress_callback", const_cast<char**>(keywords),
                                   &callback, &n_object))
    return nullptr;
  auto n = arg_u64(n_object, "n");
  if (!n) return nullptr;
  // With n = 3 the callback step gets indexes 0, 1 and 2, total 3 and names "test_0.jpg" to
  // "test_2.jpg". With n = 0 the callback is not called and None is returned.
  for (std::uint64_t i = 0; i < *n; ++i)
    if (!invoke_progress(callback, i, *n, "test_" + std::to_string(i) + ".jpg")) return nullptr;
  Py_RETURN_NONE;
}

// The table must have static storage, because function objects keep a pointer to their
// PyMethodDef. It needs no terminating null entry, since add_module_functions walks it as a span.
// In a docstring, the signature line before "--" is what Python shows as the function's signature,
// so it has to agree with the keywords and defaults that are parsed.
PyMethodDef kUtilityFunctions[] = {
    {"hash_file", entry_point<py_hash_file>(), METH_VARARGS | METH_KEYWORDS,
     "hash_file(path)\n--\n\nCompute SHA-256 hash of a file. No engine initialization required.\n\npath is a str "
     "or os.PathLike. Returns str, 64 lower-case hexadecimal digits."},
    {"day_night", entry_point<py_day_night>(), METH_VARARGS | METH_KEYWORDS,
     "day_night(path)\n--\n\nClassify an image as day or night. No engine initialization required.\n\npath is a "
     "str or os.PathLike. Returns dict with \"classification\" (\"day\" or \"night\") and \"mean_brightness\" "
     "(float)."},
    {"verify_model", entry_point<module_verify_model>(), METH_VARARGS | METH_KEYWORDS,
     "verify_model(model_dir, model_id)\n--\n\nVerify model integrity against manifest checksums. No engine "
     "initialization required.\n\nmodel_dir is a str or os.PathLike. Returns dict with \"model_dir\", "
     "\"model_id\" and \"status\" (\"ok\", \"no_checksum\", \"size_mismatch\" or \"checksum_mismatch\"), "
     "with the expected and actual values of a mismatch."},
};

// Registered after the output functions.
PyMethodDef kTestFunctions[] = {
    {"_emit_test_warn", entry_point<module_emit_test_warn>(), METH_VARARGS | METH_KEYWORDS,
     "_emit_test_warn(msg)\n--\n\nEmits a warning on the target \"zembrel_engine::python\" so that a test can check "
     "that the event reaches the Python logger \"zembrel_engine.python\", a child of \"zembrel_engine\"."},
    {"_invoke_test_progress_callback", entry_point<module_invoke_test_progress_callback>(),
     METH_VARARGS | METH_KEYWORDS,
     "_invoke_test_progress_callback(cb, n)\n--\n\nInvokes the progress-callback step n times with synthetic (index, "
     "total, filename) arguments through the same path as the real inference loops, without needing ONNX Runtime; "
     "an exception raised by cb on any index propagates, as in a real batch."},
};

}  // namespace

PyObject* py_hash_file(PyObject*, PyObject* args, PyObject* kwargs) {
  PyObject* path_object = nullptr;
  if (!one_argument(args, kwargs, "O:hash_file", "path", &path_object)) return nullptr;
  auto path = arg_path(path_object, "path");
  if (!path) return nullptr;
  auto digest = hash_file(*path);
  // A failed hash keeps its error kind, so to_pyerr can choose the exception type and add a note.
  if (!digest) return to_pyerr(std::move(digest).error());
  return text(*digest).release();
}

PyObject* py_day_night(PyObject*, PyObject* args, PyObject* kwargs) {
  PyObject* path_object = nullptr;
  if (!one_argument(args, kwargs, "O:day_night", "path", &path_object)) return nullptr;
  auto path = arg_path(path_object, "path");
  return path ? day_night_value(*path) : nullptr;
}

// Returns a new dict, or null with an exception set. A failed read is raised with its bare message
// as an engine error, while a failed classification goes through to_pyerr and its mapping by kind.
PyObject* day_night_value(const std::string& path) {
  // Other's template is the bare text: "failed to read '{}': {}".
  auto bytes = read_file_bounded(path, kMaxPixelBufferBytes, ErrorKind::Other);
  if (!bytes) return raise_engine_error(bytes.error().message());
  auto result = day_night(*bytes);
  if (!result) return to_pyerr(std::move(result).error());
  PyRef dict = PyRef::steal(PyDict_New());
  if (!dict) return nullptr;
  // The brightness object is created only after the first insertion has succeeded; either failure
  // drops the dict.
  if (!set_item(dict.get(), "classification", text(result->is_night ? "night" : "day")) ||
      !set_item(dict.get(), "mean_brightness", PyRef::steal(PyFloat_FromDouble(result->mean_brightness))))
    return nullptr;
  return dict.release();
}

PyObject* verify_model_value(const std::filesystem::path& model_dir, const std::string& model_id) {
  auto result = verify_model(model_dir, model_id);
  if (!result) return to_pyerr(std::move(result).error());
  return verify_dict(*result);
}

// Returns 0, or -1 with an exception set at the first function that cannot be created or added.
// Functions added before that stay on the module.
int add_module_functions(PyObject* module) noexcept {
  PyRef name = PyRef::steal(PyModule_GetNameObject(module));
  if (!name) return -1;
  for (std::span<PyMethodDef> group : {std::span<PyMethodDef>(kUtilityFunctions), output_functions(),
                                       std::span<PyMethodDef>(kTestFunctions)}) {
    // Taken by reference because the function object stores the address of def; a loop copy would
    // leave it pointing at a dead local.
    for (PyMethodDef& def : group) {
      // The module is bound as the function's self argument, and its name becomes the function's
      // __module__.
      PyRef function = PyRef::steal(PyCFunction_NewEx(&def, module, name.get()));
      if (!function || PyModule_AddObjectRef(module, def.ml_name, function.get()) < 0) return -1;
    }
  }
  return 0;
}

}  // namespace zembrel::py
