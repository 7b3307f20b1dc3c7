/*
 * Runs an audio model over a list of recordings and returns the results to Python. Arguments are
 * converted and the overrides checked before the model is loaded. The batch then loads the model
 * once, notes the window it reports and runs the files one after another. That window is shared by
 * all results and is attached to each when it is converted.
 */
#include "zembrel/cpu/audio_model.h"
#include "zembrel/python/py_batch.h"
#include "zembrel/python/py_engine.h"
#include "zembrel/python/py_engine_methods.h"
#include "zembrel/python/py_results.h"

namespace zembrel::py {

PyObject* engine_detect_audio(PyObject* self, PyObject* args, PyObject* kwargs) {
  static const char* keywords[] = {"paths", "model", "threshold", "stride_s", "segment_duration_s",
                                   "progress_callback", nullptr};
  PyObject *paths_object = nullptr, *model_object = nullptr, *threshold_object = Py_None, *stride_object = Py_None,
           *duration_object = Py_None, *callback = Py_None;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "OO|OOOO:detect_audio", const_cast<char**>(keywords), &paths_object,
                                   &model_object, &threshold_object, &stride_object, &duration_object, &callback))
    return nullptr;
  auto paths = arg_paths(paths_object, "paths");
  if (!paths) return nullptr;
  auto model = arg_str(model_object, "model");
  if (!model) return nullptr;
  // Two layers: an empty outer value means a Python error is set, an empty inner one that None was
  // given.
  auto threshold = arg_opt_f32(threshold_object, "threshold");
  if (!threshold) return nullptr;
  auto stride = arg_opt_f32(stride_object, "stride_s");
  if (!stride) return nullptr;
  auto duration = arg_opt_f32(duration_object, "segment_duration_s");
  if (!duration) return nullptr;
  PyObject* progress = callback == Py_None ? nullptr : callback;
  // The order is that of the struct, with duration before stride, not that of the Python
  // arguments.
  const AudioDetectOptions options{*threshold, *duration, *stride};
  if (auto problem = audio_override_problem(options)) return raise(PyExc_ValueError, *problem);

  const Engine& engine = engine_of(self);
  // Filled inside the batch, because the window depends on the loaded model, and read again during
  // conversion, when the handle is out of reach.
  AudioWindowReport window;
  BatchOutcome<AudioDetectResult> outcome = run_batch<AudioDetectResult>(
      [&] { return get_or_load_audio_model(engine, *model); },
      [&](const AudioModelHandle& handle) {
        window = reported_audio_window(handle, options);
        return run_batch_loop<AudioDetectResult>(*paths, progress, [&](const std::string& path) {
          return detect_audio_model(handle, AudioInput{AudioInput::Path{path}}, options);
        });
      });
  return batch_result(std::move(outcome), [&](AudioDetectResult result, const std::string& path) {
    return to_python(std::move(result), *model, window.window_s, window.stride_s, path);
  });
}

}  // namespace zembrel::py
