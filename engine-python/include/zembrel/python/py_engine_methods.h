// PyEngine methods implemented in their own files; the method table in
// py_engine.cpp lists them in the class's order.
#pragma once

#include <Python.h>

namespace zembrel::py {

PyObject* engine_detect(PyObject* self, PyObject* args, PyObject* kwargs) noexcept;
PyObject* engine_classify(PyObject* self, PyObject* args, PyObject* kwargs) noexcept;
PyObject* engine_embed(PyObject* self, PyObject* args, PyObject* kwargs) noexcept;
PyObject* engine_embed_aligned(PyObject* self, PyObject* args, PyObject* kwargs) noexcept;
PyObject* engine_detect_audio(PyObject* self, PyObject* args, PyObject* kwargs) noexcept;
PyObject* engine_pipeline(PyObject* self, PyObject* args, PyObject* kwargs) noexcept;

}  // namespace zembrel::py
