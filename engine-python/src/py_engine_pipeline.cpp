#include "zembrel/core/catalog.h"
#include "zembrel/core/pipeline_compat.h"
#include "zembrel/cpu/pipeline.h"
#include "zembrel/python/py_batch.h"
#include "zembrel/python/py_engine.h"
#include "zembrel/python/py_engine_methods.h"
#include "zembrel/python/py_results.h"

namespace zembrel::py {
namespace {

// None stays absent; anything else must be a str.
std::optional<std::optional<std::string>> arg_opt_str(PyObject* object, const char* name) noexcept {
  if (object == Py_None) return std::optional<std::string>{};
  auto text = arg_str(object, name);
  if (!text) return std::nullopt;
  return std::optional<std::string>{std::move(*text)};
}

// Reads the pipeline file on every call. It is registered only when it names the requested
// identifier: registering first would let this directory replace another pipeline.
Result<PipelineManifest> load_named_pipeline(const Engine& engine, const std::string& pipeline_id) {
  ZEMBREL_TRY(validate_model_id(pipeline_id));
  ZEMBREL_ASSIGN(PipelineManifest manifest, load_pipeline_manifest(engine.model_dir() / pipeline_id / "pipeline.toml"));
  if (manifest.id != pipeline_id) return Error::of(ErrorKind::PipelineNotFound, pipeline_id);
  engine.register_pipeline_manifest(std::move(manifest));
  return engine.get_pipeline(pipeline_id);
}

// Registers the pipeline and loads every step's model; gives the detector's identifier.
Result<std::string> prepare_named(const Engine& engine, const std::string& pipeline_id) {
  ZEMBREL_ASSIGN(const PipelineManifest manifest, load_named_pipeline(engine, pipeline_id));
  const PipelineStep* detector = nullptr;
  for (const PipelineStep& step : manifest.steps)
    if (step.role == PipelineStepRole::Detector && detector == nullptr) detector = &step;
  if (detector == nullptr)
    return Error::of(ErrorKind::InvalidPipelineManifest,
                     "Pipeline '" + pipeline_id +
                         "' has no detector step (load_pipeline_manifest should have rejected this)");
  for (const PipelineStep& step : manifest.steps) ZEMBREL_TRY(engine.get_or_load_model(step.model));
  return detector->model;
}

// Checks the pair's catalog kinds when both are listed and loads the classifier; the detector
// is loaded by the batch loop.
Result<void> prepare_adhoc(const Engine& engine, const std::string& detector_id, const std::string& classifier_id) {
  const std::vector<ModelInfo> catalog = engine.list_available_models();
  const ModelInfo* detector = nullptr;
  const ModelInfo* classifier = nullptr;
  for (const ModelInfo& info : catalog) {
    if (detector == nullptr && info.id == detector_id) detector = &info;
    if (classifier == nullptr && info.id == classifier_id) classifier = &info;
  }
  if (detector != nullptr && classifier != nullptr)
    ZEMBREL_TRY(pipeline_compat::validate_pipeline_compat(detector->model_type, classifier->model_type));
  ZEMBREL_TRY(engine.get_or_load_model(classifier_id));
  return Ok{};
}

}  // namespace

PyObject* engine_pipeline(PyObject* self, PyObject* args, PyObject* kwargs) noexcept {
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

  const bool named = pipeline_id->has_value() && !detector_id->has_value() && !classifier_id->has_value();
  const bool adhoc = !pipeline_id->has_value() && detector_id->has_value() && classifier_id->has_value();
  if (!named && !adhoc) {
    PyErr_SetString(PyExc_ValueError, "specify either pipeline_id or both detector and classifier");
    return nullptr;
  }
  const DetectOptions options{*threshold, std::nullopt};

  Engine& engine = engine_of(self);
  ModelType detector_type = ModelType::Detector;
  std::optional<Error> setup_error;
  // Loading waits for the engine's loading lock, whose holder may be waiting for the
  // interpreter lock to log: the preparation runs unlocked too.
  BatchOutcome<PipelineResult> outcome = [&] {
    GilRelease unlocked;
    Result<std::string> detector_to_load =
        named ? prepare_named(engine, **pipeline_id)
              : [&]() -> Result<std::string> {
                  ZEMBREL_TRY(prepare_adhoc(engine, **detector_id, **classifier_id));
                  return **detector_id;
                }();
    if (!detector_to_load) {
      setup_error = std::move(detector_to_load).error();
      return BatchOutcome<PipelineResult>{};
    }
    auto handle = engine.get_or_load_model(*detector_to_load);
    if (!handle) {
      setup_error = std::move(handle).error();
      return BatchOutcome<PipelineResult>{};
    }
    detector_type = handle->model_type();
    return run_batch_loop<PipelineResult>(*paths, progress, [&](const std::string& path) {
      const ImageInput input{ImageInput::Path{path}};
      return named ? pipeline::run_pipeline(engine, **pipeline_id, input, options, *top_k)
                   : pipeline::run_pipeline_adhoc(engine, input, **detector_id, **classifier_id, options, *top_k);
    });
  }();
  if (setup_error) return to_pyerr(std::move(*setup_error));
  return batch_result(std::move(outcome),
                      [&](PipelineResult result) { return to_python(std::move(result), detector_type); });
}

}  // namespace zembrel::py
