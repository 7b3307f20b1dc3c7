// visualize_audio: the layer pictures of audio results, drawn with the engine's models.
#pragma once

#include <Python.h>

namespace zembrel::py {

// Registered through entry_point<>().
PyObject* module_visualize_audio(PyObject* self, PyObject* args, PyObject* kwargs);
extern const char kVisualizeAudioDoc[];

}  // namespace zembrel::py
