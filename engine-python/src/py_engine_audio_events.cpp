/*
 * Runs an audio event model over a list of recordings and returns the results to Python. Arguments
 * become C++ values and the options are checked before any model is loaded. run_batch is given one
 * function that gets the model and one that runs the files with it, and batch_result turns the
 * outcome into Python objects.
 */
#include "zembrel/cpu/detect_audio_events.h"
#include "zembrel/python/py_batch.h"
#include "zembrel/python/py_engine.h"
#include "zembrel/python/py_engine_methods.h"
#include "zembrel/python/py_results.h"

namespace zembrel::py {

PyObject* engine_detect_audio_events(PyObject* self, PyObject* args, PyObject* kwargs) {
  static const char* keywords[] = {"paths",      "model", "detection_threshold", "classification_threshold",
                                   "max_events", "progress_callback", nullptr};
  // Optional arguments start as the borrowed Py_None, so leaving one out and passing None are the
  // same.
  PyObject *paths_object = nullptr, *model_object = nullptr, *detection_object = Py_None,
           *classification_object = Py_None, *max_object = Py_None, *callback = Py_None;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "OO|OOOO:detect_audio_events", const_cast<char**>(keywords),
                                   &paths_object, &model_object, &detection_object, &classification_object,
                                   &max_object, &callback))
    return nullptr;
  auto paths = arg_paths(paths_object, "paths");
  if (!paths) return nullptr;
  auto model = arg_str(model_object, "model");
  if (!model) return nullptr;
  // The outer value is empty only when conversion failed; None gives a present outer value with
  // nothing inside, which is passed on in the options.
  auto detection_threshold = arg_opt_f32(detection_object, "detection_threshold");
  if (!detection_threshold) return nullptr;
  auto classification_threshold = arg_opt_f32(classification_object, "classification_threshold");
  if (!classification_threshold) return nullptr;
  auto max_events = arg_opt_u32(max_object, "max_events");
  if (!max_events) return nullptr;
  PyObject* progress = callback == Py_None ? nullptr : callback;
  const AudioEventOptions options{*detection_threshold, *classification_threshold, *max_events};
  // Option values that cannot be used raise ValueError here, once for the call, instead of failing
  // file by file.
  if (auto problem = audio_event_option_problem(options)) return raise(PyExc_ValueError, *problem);

  const Engine& engine = engine_of(self);
  BatchOutcome<AudioEventResult> outcome = run_batch<AudioEventResult>(
      [&] { return engine.get_or_load_model(*model); },
      [&](const ModelHandle& handle) {
        return run_batch_loop<AudioEventResult>(*paths, progress, [&](const std::string& path) {
          return detect_audio_events(handle, AudioInput{AudioInput::Path{path}}, options);
        });
      });
  return batch_result(std::move(outcome), [&](AudioEventResult result, const std::string& path) {
    return to_python(std::move(result), *model, path);
  });
}

}  // namespace zembrel::py
