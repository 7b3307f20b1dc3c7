#include "zembrel/cpu/classify.h"
#include "zembrel/python/py_batch.h"
#include "zembrel/python/py_engine.h"
#include "zembrel/python/py_engine_methods.h"
#include "zembrel/python/py_results.h"

namespace zembrel::py {

PyObject* engine_classify(PyObject* self, PyObject* args, PyObject* kwargs) noexcept {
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

  Engine& engine = engine_of(self);
  std::optional<Error> lookup_error;
  BatchOutcome<ClassifyResult> outcome = [&] {
    GilRelease unlocked;
    auto handle = engine.get_or_load_model(*model);
    if (!handle) {
      lookup_error = std::move(handle).error();
      return BatchOutcome<ClassifyResult>{};
    }
    return run_batch_loop<ClassifyResult>(*paths, progress, [&](const std::string& path) {
      return classify::classify(*handle, ImageInput{ImageInput::Path{path}}, *top_k);
    });
  }();
  if (lookup_error) return to_pyerr(std::move(*lookup_error));
  return batch_result(std::move(outcome), [&](ClassifyResult result) { return to_python(std::move(result), *model); });
}

}  // namespace zembrel::py
