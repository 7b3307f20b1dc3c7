/*
 * Runs a detector and classifier pipeline over a list of image paths for Python. Arguments are
 * converted first, then exactly one way of choosing the models is accepted: a pipeline id, or a
 * detector and classifier pair. run_batch gets one step that prepares the models and one that
 * drains an ordered batch, and the native results become Python objects at the end.
 */
#include "zembrel/cpu/pipeline.h"
#include "zembrel/python/py_batch.h"
#include "zembrel/python/py_engine.h"
#include "zembrel/python/py_engine_methods.h"
#include "zembrel/python/py_results.h"

namespace zembrel::py {
namespace {

// None stays absent; anything else must be a str.
std::optional<std::optional<std::string>> arg_opt_str(PyObject* object, const char* name) noexcept {
  // The outer optional says whether the conversion worked, the inner one whether a string was
  // given. None therefore yields a filled outer optional around an empty inner one.
  if (object == Py_None) return std::optional<std::string>{};
  auto text = arg_str(object, name);
  if (!text) return std::nullopt;
  return std::optional<std::string>{std::move(*text)};
}

}  // namespace

PyObject* engine_pipeline(PyObject* self, PyObject* args, PyObject* kwargs) {
  static const char* keywords[] = {"paths", "detector", "classifier", "threshold", "top_k", "progress_callback",
                                   "pipeline_id", nullptr};
  PyObject *paths_object = nullptr, *detector_object = Py_None, *classifier_object = Py_None,
           *threshold_object = Py_None, *top_k_object = Py_None, *callback = Py_None, *pipeline_object = Py_None;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O|OOOOOO:pipeline", const_cast<char**>(keywords), &paths_object,
                                   &detector_object, &classifier_object, &threshold_object, &top_k_object, &callback,
                                   &pipeline_object))
    return nullptr;
  auto paths = arg_paths(paths_object, "paths");
  if (!paths) return nullptr;
  auto detector_id = arg_opt_str(detector_object, "detector");
  if (!detector_id) return nullptr;
  auto classifier_id = arg_opt_str(classifier_object, "classifier");
  if (!classifier_id) return nullptr;
  auto threshold = arg_opt_f32(threshold_object, "threshold");
  if (!threshold) return nullptr;
  auto top_k = arg_opt_u32(top_k_object, "top_k");
  if (!top_k) return nullptr;
  PyObject* progress = callback == Py_None ? nullptr : callback;
  auto pipeline_id = arg_opt_str(pipeline_object, "pipeline_id");
  if (!pipeline_id) return nullptr;

  // A pipeline_id alone makes named true, and detector plus classifier makes adhoc true. A
  // pipeline_id together with a detector, or a detector alone, leaves both false and raises
  // ValueError.
  const bool named = pipeline_id->has_value() && !detector_id->has_value() && !classifier_id->has_value();
  const bool adhoc = !pipeline_id->has_value() && detector_id->has_value() && classifier_id->has_value();
  if (!named && !adhoc) {
    PyErr_SetString(PyExc_ValueError, "specify either pipeline_id or both detector and classifier");
    return nullptr;
  }
  // The second dereference relies on the check above: the chosen branch has its inner strings
  // filled.
  const pipeline::PipelineSelection selection =
      named ? pipeline::PipelineSelection{pipeline::PipelineSelection::Named{**pipeline_id}}
            : pipeline::PipelineSelection{pipeline::PipelineSelection::Adhoc{**detector_id, **classifier_id}};
  const DetectOptions options{*threshold, std::nullopt};

  // Preparing loads models under the engine's loading lock, whose holder may be waiting for the
  // interpreter lock to log: it runs unlocked, like the loop.
  const Engine& engine = engine_of(self);
  // Written inside the batch step and read by the result converter, which runs after run_batch has
  // returned.
  ModelType detector_type = ModelType::Detector;
  BatchOutcome<PipelineResult> outcome = run_batch<PipelineResult>(
      [&] { return pipeline::prepare_pipeline(engine, selection); },
      [&](const ModelHandle& detector) {
        detector_type = detector.model_type();
        const std::vector<ImageInput> inputs = path_inputs(*paths);
        OrderedBatch<PipelineResult> batch = pipeline::run_selected_each(engine, selection, detector, inputs, options,
                                                                         *top_k, engine.config().decode_workers);
        // The path is ignored because next() hands out results by position; inputs was built from
        // the same paths, so both must stay in the same order.
        return run_batch_loop<PipelineResult>(*paths, progress, [&](const std::string&) { return batch.next(); });
      });
  return batch_result(std::move(outcome), [&](PipelineResult result, const std::string& path) {
    return to_python(std::move(result), detector_type, path);
  });
}

}  // namespace zembrel::py
