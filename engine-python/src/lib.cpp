// Module start-up: the log bridge, then exceptions, PyEngine, functions and
// result classes, in that order.
#include <Python.h>

#include <utility>

#include "zembrel/core/hash.h"
#include "zembrel/python/log_bridge.h"
#include "zembrel/python/py_engine.h"
#include "zembrel/python/py_errors.h"
#include "zembrel/python/py_ref.h"
#include "zembrel/types/log.h"

namespace zembrel::py {
namespace {

PyObject* module_hash_file(PyObject*, PyObject* args, PyObject* kwargs) noexcept {
  static const char* keywords[] = {"path", nullptr};
  PyObject* path_object = nullptr;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O:hash_file", const_cast<char**>(keywords), &path_object))
    return nullptr;
  auto path = arg_str(path_object, "path");
  if (!path) return nullptr;
  auto digest = hash_file(*path);
  if (!digest) return to_pyerr(std::move(digest).error());
  return text(*digest).release();
}

PyObject* module_emit_test_warn(PyObject*, PyObject* args, PyObject* kwargs) noexcept {
  static const char* keywords[] = {"msg", nullptr};
  PyObject* msg_object = nullptr;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O:_emit_test_warn", const_cast<char**>(keywords), &msg_object))
    return nullptr;
  auto msg = arg_str(msg_object, "msg");
  if (!msg) return nullptr;
  ZEMBREL_WARN("zembrel_engine::python", log_message(std::move(*msg)));
  Py_RETURN_NONE;
}

template <class F>
PyCFunction as_cfunction(F function) {
  return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(function));
}

PyMethodDef kFunctions[] = {
    {"hash_file", as_cfunction(module_hash_file), METH_VARARGS | METH_KEYWORDS,
     "hash_file(path)\n--\n\nSHA-256 of a file as 64 lower-case hexadecimal characters."},
    {"_emit_test_warn", as_cfunction(module_emit_test_warn), METH_VARARGS | METH_KEYWORDS,
     "_emit_test_warn(msg)\n--\n\nEmits a warning on the target \"zembrel_engine::python\" so that a test can check "
     "that the event reaches the Python logger \"zembrel_engine.python\", a child of \"zembrel_engine\"."},
};

int add_exceptions(PyObject* module) {
  static const std::pair<const char*, ExceptionType> kExceptions[] = {
      {"ZembrelEngineError", ExceptionType::ZembrelEngineError},
      {"TrtUnsupportedHardware", ExceptionType::TrtUnsupportedHardware},
      {"EmbedPartialFailureError", ExceptionType::EmbedPartialFailureError},
      {"EmbedAllFailedError", ExceptionType::EmbedAllFailedError},
  };
  for (const auto& [name, type] : kExceptions) {
    PyObject* object = exception_type(type);
    if (object == nullptr || PyModule_AddObjectRef(module, name, object) < 0) return -1;
  }
  return 0;
}

int add_functions(PyObject* module) {
  PyRef name = PyRef::steal(PyModule_GetNameObject(module));
  if (!name) return -1;
  for (PyMethodDef& def : kFunctions) {
    PyRef function = PyRef::steal(PyCFunction_NewEx(&def, module, name.get()));
    if (!function || PyModule_AddObjectRef(module, def.ml_name, function.get()) < 0) return -1;
  }
  return 0;
}

int module_exec(PyObject* module) noexcept {
  if (!PyModule_Check(module)) {
    PyErr_SetString(PyExc_TypeError, "expected a module object");
    return -1;
  }
  install_log_bridge();
  if (add_exceptions(module) < 0) return -1;
  PyRef engine_type = PyRef::steal(make_engine_type(module));
  if (!engine_type || PyModule_AddObjectRef(module, "PyEngine", engine_type.get()) < 0) return -1;
  if (add_functions(module) < 0) return -1;
  return 0;
}

PyModuleDef_Slot kSlots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(module_exec)},
    {0, nullptr},
};

PyModuleDef kModule = {
    PyModuleDef_HEAD_INIT, "_zembrel_engine_core", "", 0, nullptr, kSlots, nullptr, nullptr, nullptr,
};

}  // namespace
}  // namespace zembrel::py

extern "C" PyMODINIT_FUNC PyInit__zembrel_engine_core() { return PyModuleDef_Init(&zembrel::py::kModule); }
