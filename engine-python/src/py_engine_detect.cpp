/*
 * Detects objects in a list of images and returns the results to Python. Model lookup and
 * detection run inside run_batch, with the images handed over as one ordered batch and read back
 * one per path. The model's type is saved along the way because the conversion to Python needs it
 * after the handle is gone.
 */
#include "zembrel/cpu/detect.h"
#include "zembrel/python/py_batch.h"
#include "zembrel/python/py_engine.h"
#include "zembrel/python/py_engine_methods.h"
#include "zembrel/python/py_results.h"

namespace zembrel::py {

PyObject* engine_detect(PyObject* self, PyObject* args, PyObject* kwargs) {
  static const char* keywords[] = {"paths", "model", "threshold", "max_detections", "progress_callback", nullptr};
  PyObject *paths_object = nullptr, *model_object = nullptr, *threshold_object = Py_None,
           *max_object = Py_None, *callback = Py_None;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "OO|OOO:detect", const_cast<char**>(keywords), &paths_object,
                                   &model_object, &threshold_object, &max_object, &callback))
    return nullptr;
  auto paths = arg_paths(paths_object, "paths");
  if (!paths) return nullptr;
  auto model = arg_str(model_object, "model");
  if (!model) return nullptr;
  auto threshold = arg_opt_f32(threshold_object, "threshold");
  if (!threshold) return nullptr;
  auto max_detections = arg_opt_u32(max_object, "max_detections");
  if (!max_detections) return nullptr;
  PyObject* progress = callback == Py_None ? nullptr : callback;
  const DetectOptions options{*threshold, *max_detections};

  const Engine& engine = engine_of(self);
  // A starting value only; it is overwritten as soon as a model is loaded, before the first result
  // exists.
  ModelType model_type = ModelType::Detector;
  BatchOutcome<DetectResult> outcome = run_batch<DetectResult>(
      [&] { return engine.get_or_load_model(*model); },
      [&](const ModelHandle& handle) {
        model_type = handle.model_type();
        const std::vector<ImageInput> inputs = path_inputs(*paths);
        // Takes inputs by name, not as a temporary, so they outlive the batch that is read in the
        // loop below.
        OrderedBatch<DetectResult> batch = detect_each(handle, inputs, options, engine.config().decode_workers);
        // next takes no path: the n-th call belongs to the n-th path, so the loop must neither
        // skip nor repeat one.
        return run_batch_loop<DetectResult>(*paths, progress, [&](const std::string&) { return batch.next(); });
      });
  return batch_result(std::move(outcome), [&](DetectResult result, const std::string& path) {
    return to_python(std::move(result), *model, model_type, path);
  });
}

}  // namespace zembrel::py
