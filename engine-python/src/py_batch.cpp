#include "zembrel/python/py_batch.h"

namespace zembrel::py {

bool invoke_progress(PyObject* callback, std::size_t index, std::size_t total, const std::string& filename) noexcept {
  if (callback == nullptr) return true;
  GilAcquire gil;
  PyRef name = text(filename);
  if (!name) return false;
  PyRef result = PyRef::steal(PyObject_CallFunction(callback, "nnO", static_cast<Py_ssize_t>(index),
                                                    static_cast<Py_ssize_t>(total), name.get()));
  return static_cast<bool>(result);
}

}  // namespace zembrel::py
