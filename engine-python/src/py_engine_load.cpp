/*
 * Exposes model loading to Python: the arguments become native values while the interpreter lock
 * is held, the load runs with the lock released, and the outcome is turned into None or an
 * exception once the lock is back.
 */
#include "zembrel/cpu/audio_ensemble.h"
#include "zembrel/python/py_engine.h"
#include "zembrel/python/py_engine_methods.h"
#include "zembrel/python/py_errors.h"
#include "zembrel/python/py_ref.h"

namespace zembrel::py {

PyObject* engine_load_model(PyObject* self, PyObject* args, PyObject* kwargs) {
  static const char* keywords[] = {"id", "trt_warmup", nullptr};
  PyObject *id_object = nullptr, *warmup_object = Py_False;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O|O:load_model", const_cast<char**>(keywords), &id_object,
                                   &warmup_object))
    return nullptr;
  auto id = arg_str(id_object, "id");
  if (!id) return nullptr;
  auto trt_warmup = arg_bool(warmup_object, "trt_warmup");
  if (!trt_warmup) return nullptr;
  // The lambda's scope ends the release, so the lock is held again before to_pyerr or raise
  // touches Python.
  Result<LoadModelOutcome> outcome = [&] {
    GilRelease unlocked;
    return load_model(engine_of(self), *id, *trt_warmup);
  }();
  if (!outcome) return to_pyerr(std::move(outcome).error());
  // An ensemble's refusal arrives as a successful Result, so it needs its own check after the
  // error test.
  if (*outcome == LoadModelOutcome::WarmupRefusedForEnsemble)
    return raise(PyExc_ValueError, "TensorRT warm-up is not supported for audio frame ensembles");
  Py_RETURN_NONE;
}

}  // namespace zembrel::py
