// Module start-up: the log bridge, then exceptions, PyEngine, functions and
// result classes, in that order.
#include <Python.h>

#include "zembrel/python/log_bridge.h"
#include "zembrel/python/py_engine.h"
#include "zembrel/python/py_errors.h"
#include "zembrel/python/py_fork.h"
#include "zembrel/python/py_interrupt.h"
#include "zembrel/python/py_functions.h"
#include "zembrel/python/py_ref.h"
#include "zembrel/python/py_results.h"

namespace zembrel::py {
namespace {

// CPython takes a nonzero return as a failed import, so the first step that fails ends it with -1;
// nothing added earlier is undone here.
int module_exec(PyObject* module) noexcept {
  if (!PyModule_Check(module)) {
    PyErr_SetString(PyExc_TypeError, "expected a module object");
    return -1;
  }
  install_log_bridge();
  install_interrupt_probe();
  install_fork_guard();
  if (add_exception_types(module) < 0) return -1;
  PyRef engine_type = PyRef::steal(make_engine_type(module));
  // PyModule_AddObjectRef takes a reference of its own, so engine_type still owns the one it stole
  // and drops it on return.
  if (!engine_type || PyModule_AddObjectRef(module, "PyEngine", engine_type.get()) < 0) return -1;
  if (add_module_functions(module) < 0) return -1;
  if (add_result_classes(module) < 0) return -1;
  return 0;
}

PyModuleDef_Slot kSlots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(module_exec)},
    {0, nullptr},
};

// The size of 0 means no per-module state. PyModuleDef_Init only hands back this definition; the
// import machinery then creates the module and runs module_exec on it.
PyModuleDef kModule = {
    PyModuleDef_HEAD_INIT, "_zembrel_engine_core", "", 0, nullptr, kSlots, nullptr, nullptr, nullptr,
};

}  // namespace
}  // namespace zembrel::py

// PyMODINIT_FUNC declares the C linkage itself.
PyMODINIT_FUNC PyInit__zembrel_engine_core() { return PyModuleDef_Init(&zembrel::py::kModule); }
