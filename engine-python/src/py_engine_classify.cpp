/*
 * Classifies a list of images and returns the results to Python. The images are handed over
 * together as one ordered batch, with the engine's configured number of decode workers, while the
 * loop takes one result per path, so progress and failures still belong to single files.
 */
#include "zembrel/cpu/classify.h"
#include "zembrel/python/py_batch.h"
#include "zembrel/python/py_engine.h"
#include "zembrel/python/py_engine_methods.h"
#include "zembrel/python/py_results.h"

namespace zembrel::py {

PyObject* engine_classify(PyObject* self, PyObject* args, PyObject* kwargs) {
  static const char* keywords[] = {"paths", "model", "top_k", "progress_callback", nullptr};
  PyObject *paths_object = nullptr, *model_object = nullptr, *top_k_object = Py_None, *callback = Py_None;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "OO|OO:classify", const_cast<char**>(keywords), &paths_object,
                                   &model_object, &top_k_object, &callback))
    return nullptr;
  auto paths = arg_paths(paths_object, "paths");
  if (!paths) return nullptr;
  auto model = arg_str(model_object, "model");
  if (!model) return nullptr;
  // Not checked here: a top_k of 0 fails every file, after its run.
  auto top_k = arg_opt_u32(top_k_object, "top_k");
  if (!top_k) return nullptr;
  PyObject* progress = callback == Py_None ? nullptr : callback;

  const Engine& engine = engine_of(self);
  BatchOutcome<ClassifyResult> outcome = run_batch<ClassifyResult>(
      [&] { return engine.get_or_load_model(*model); },
      [&](const ModelHandle& handle) {
        // Declared before batch and so destroyed after it, which keeps the inputs alive for as
        // long as the batch exists.
        const std::vector<ImageInput> inputs = path_inputs(*paths);
        OrderedBatch<ClassifyResult> batch =
            classify::classify_each(handle, inputs, *top_k, engine.config().decode_workers);
        // The path is ignored because results are matched by position: next must be called once
        // per path, in input order, or results would be paired with the wrong files.
        return run_batch_loop<ClassifyResult>(*paths, progress, [&](const std::string&) { return batch.next(); });
      });
  return batch_result(std::move(outcome), [&](ClassifyResult result, const std::string& path) {
    return to_python(std::move(result), *model, path);
  });
}

}  // namespace zembrel::py
