/*
 * Runs pending Python signal handlers from inside native work: the installed probe reports a
 * raised exception by returning true and parks it in thread-local storage, so the same thread must
 * later re-raise or drop it.
 */
#include "zembrel/python/py_interrupt.h"

#include "zembrel/python/py_ref.h"
#include "zembrel/types/interrupt.h"

namespace zembrel::py {
namespace {

// The exception a signal handler raised during this thread's call; owned references.
struct Pending {
  PyObject* type = nullptr;
  PyObject* value = nullptr;
  PyObject* traceback = nullptr;
};
thread_local Pending t_pending;

bool probe() noexcept {
  GilAcquire gil;
  if (PyErr_CheckSignals() == 0) return false;
  if (t_pending.type == nullptr) {
    PyErr_Fetch(&t_pending.type, &t_pending.value, &t_pending.traceback);
  } else {
    // The exception already parked wins; a later one is discarded, leaving no error set.
    PyErr_Clear();
  }
  return true;
}

}  // namespace

void install_interrupt_probe() noexcept { interrupt::install(&probe); }

bool raise_pending_interrupt() noexcept {
  if (t_pending.type == nullptr) return false;
  PyErr_Restore(t_pending.type, t_pending.value, t_pending.traceback);
  // PyErr_Restore took over the references, so they are forgotten without a decref.
  t_pending = {};
  return true;
}

void drop_pending_interrupt() noexcept {
  Py_XDECREF(t_pending.type);
  Py_XDECREF(t_pending.value);
  Py_XDECREF(t_pending.traceback);
  t_pending = {};
}

}  // namespace zembrel::py
