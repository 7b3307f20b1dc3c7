/*
 * Runs a detector over an image and, when the pipeline has a classifier, classifies a crop around
 * each usable detection. The public entry points resolve a named or ad hoc selection to model
 * handles and pass them to `detect_stage`, which fills a `Staged` with detections, crop views and
 * planned chunks. `prepare_crop` must then run for each chunk before `classify_stage` turns the
 * `Staged` into the result. `complete` does this on the calling thread, while `run_selected_each`
 * posts the chunks as jobs and detects the next image meanwhile. Trouble with a single crop is
 * recorded on its detection; resolving, decoding or detection errors fail the image.
 */
#include "zembrel/cpu/pipeline.h"

#include <cstddef>
#include <functional>
#include <memory>
#include <limits>
#include <span>
#include <utility>
#include <variant>
#include <vector>

#include "zembrel/core/crop.h"
#include "zembrel/core/image_decode.h"
#include "zembrel/core/pipeline_compat.h"
#include "zembrel/cpu/classify.h"
#include "zembrel/core/catalog.h"
#include "zembrel/cpu/detect.h"
#include "zembrel/cpu/preprocess.h"
#include "zembrel/types/log.h"

namespace zembrel::pipeline {
namespace {

PipelineFailure failure_of(PipelineFailureStage stage, PipelineFailureCode code, std::optional<std::string> model_id,
                           std::string message) {
  return PipelineFailure{stage, code, std::move(model_id), std::move(message)};
}

std::string join(const std::vector<std::string>& ids, std::string_view separator) {
  std::string joined;
  for (std::size_t i = 0; i < ids.size(); ++i) {
    if (i > 0) joined += separator;
    joined += ids[i];
  }
  return joined;
}

// Gives the first match, or null when the identifier is unlisted. The pointer reaches into
// `catalog`, so it is valid only while that vector lives unchanged.
const ModelInfo* find_in_catalog(const std::vector<ModelInfo>& catalog, const std::string& id) {
  for (const ModelInfo& info : catalog)
    if (info.id == id) return &info;
  return nullptr;
}

// Checks the pair's catalog kinds when both identifiers are listed; unlisted ones are checked
// when they load.
Result<void> check_listed_pair(const Engine& engine, const std::string& detector_id, const std::string& classifier_id) {
  const std::vector<ModelInfo> catalog = engine.list_available_models();
  const ModelInfo* detector_info = find_in_catalog(catalog, detector_id);
  const ModelInfo* classifier_info = find_in_catalog(catalog, classifier_id);
  // With either model unlisted there is nothing to compare, and the pair passes here.
  if (detector_info && classifier_info)
    ZEMBREL_TRY(pipeline_compat::validate_pipeline_compat(detector_info->model_type, classifier_info->model_type));
  return Ok{};
}

// The first detector step; the manifest reader guarantees one.
Result<std::size_t> detector_step(const PipelineManifest& manifest, const std::string& pipeline_id) {
  // Gives the index rather than the step, because `run_named` uses it on the handles, which run
  // parallel to the steps.
  for (std::size_t i = 0; i < manifest.steps.size(); ++i)
    if (manifest.steps[i].role == PipelineStepRole::Detector) return i;
  return Error::of(ErrorKind::InvalidPipelineManifest,
                   "Pipeline '" + pipeline_id + "' has no detector step (load_pipeline_manifest should have rejected this)");
}

// Registers the pipeline and loads every step's model; gives the detector's identifier.
Result<std::string> prepare_named(const Engine& engine, const std::string& pipeline_id) {
  ZEMBREL_ASSIGN(const PipelineManifest manifest, load_named_pipeline(engine, pipeline_id));
  ZEMBREL_ASSIGN(const std::size_t detector, detector_step(manifest, pipeline_id));
  // Stops at the first model that fails to load. The manifest was registered by then, and this
  // function does not undo that.
  for (const PipelineStep& step : manifest.steps) ZEMBREL_TRY(engine.get_or_load_model(step.model));
  return manifest.steps[detector].model;
}

// The image of one pipeline call, and its pixels when they were decoded ahead, with the
// detector tensor made from them for the model whose manifest is `tensor_for`.
struct PipelineImage {
  const ImageInput* input = nullptr;
  // Null when nothing was decoded ahead. Not const, because `detect_stage` moves the pixels out
  // when there is a classifier, so one `PreparedPixels` serves a single call.
  PreparedPixels* prepared = nullptr;
  const ModelManifest* tensor_for = nullptr;

  // The tensor made ahead, when it is the given detector's.
  PreparedTensor* tensor_of(const ModelHandle& detector) const {
    // Manifests are compared by address, not by identifier: a model loaded again under the same
    // name has another manifest object, and a tensor made with the earlier settings is then passed
    // over.
    if (prepared == nullptr || !prepared->tensor || tensor_for != &detector.manifest()) return nullptr;
    return &*prepared->tensor;
  }
};

// Turns a skipped window into the failure shown on the detection. The first two cases name the
// detector, whose output was unusable; a degenerate window names no model, as it depends on the
// image bounds and the configured minimum.
std::optional<PipelineFailure> crop_skip_failure(crop::CropSkip skip, const ModelHandle& detector,
                                                 const ModelHandle& classifier, std::uint32_t width,
                                                 std::uint32_t height) {
  using crop::CropSkip;
  switch (skip) {
    case CropSkip::InvalidBox:
      return failure_of(PipelineFailureStage::Crop, PipelineFailureCode::CropInvalidBbox, detector.model_id(),
                        "detector produced a non-finite or inverted crop box");
    case CropSkip::CoordsUnavailable:
      return failure_of(PipelineFailureStage::Crop, PipelineFailureCode::CropCoordsUnavailable, detector.model_id(),
                        "classifier '" + classifier.model_id() +
                            "' requires detector source-pixel coordinates, but detector '" + detector.model_id() +
                            "' did not provide them");
    case CropSkip::Degenerate:
      return failure_of(PipelineFailureStage::Crop, PipelineFailureCode::CropDegenerate, std::nullopt,
                        "crop window is empty or below the configured minimum after clipping to " +
                            std::to_string(width) + "x" + std::to_string(height));
  }
  return std::nullopt;
}

// Expresses the window's corners as fractions of the image and keeps its size in pixels. A 128x96
// window at (64, 48) in a 640x480 image gives the box 0.1, 0.1, 0.3, 0.3. Both image dimensions
// must be nonzero.
PipelineCropRegion crop_region(const crop::CropRect& rect, std::uint32_t width, std::uint32_t height) {
  const float w = static_cast<float>(width);
  const float h = static_cast<float>(height);
  const BBox box{static_cast<float>(rect.x) / w, static_cast<float>(rect.y) / h,
                 static_cast<float>(rect.x + rect.width) / w, static_cast<float>(rect.y + rect.height) / h};
  return PipelineCropRegion{box, rect.width, rect.height, rect.coordinate_source};
}

// The outcome of one crop's classification recorded on its detection.
void attach(PipelineDetection& target, Result<ClassifyResult> outcome, const std::string& classifier_id) {
  // Sets either `failure` or `classification`, never both. An empty class list counts as a
  // failure, so a caller need not tell it from a crop that was not classified.
  if (!outcome) {
    target.failure = classifier_failure(outcome.error(), classifier_id);
  } else if (outcome->classifications.empty()) {
    target.failure = failure_of(PipelineFailureStage::Classifier, PipelineFailureCode::ClassifierEmpty, classifier_id,
                                "classifier returned no classes");
  } else {
    // Only the first class is kept, even when `top_k` let the classifier return more.
    target.classification = std::move(outcome->classifications.front());
  }
}

}  // namespace

// Read from the handle's own manifest, so the record describes the model object used for this
// call.
PipelineStageProvenance stage_provenance(const ModelHandle& handle) {
  const ModelManifest& manifest = handle.manifest();
  return PipelineStageProvenance{manifest.id, manifest.version, manifest.onnx_sha256};
}

// Starts from a plain inference failure and refines it by error kind. The classifier's identifier
// stays on the failure in each case, even when the stage becomes `Crop`.
PipelineFailure classifier_failure(const Error& error, const std::string& classifier_id) {
  PipelineFailure failure = failure_of(PipelineFailureStage::Classifier, PipelineFailureCode::ClassifierInference,
                                       classifier_id, error.message());
  const ErrorKind kind = error.kind();
  // The classifier's input is the crop, so errors about reading an image are put down to the crop
  // stage.
  if (kind == ErrorKind::ImageDecode || kind == ErrorKind::InvalidStride || kind == ErrorKind::ImageNotFound) {
    failure.stage = PipelineFailureStage::Crop;
    failure.code = PipelineFailureCode::CropPreprocess;
  } else if (kind == ErrorKind::EngineFreed || kind == ErrorKind::ModelUnloaded || kind == ErrorKind::IsDetector ||
             kind == ErrorKind::IsAudioModel) {
    failure.code = PipelineFailureCode::ClassifierUnavailable;
  }
  return failure;
}

namespace {

// One image between its detection and the classification of its crops, whose tensors are made
// in between, here or on the batch workers.
struct Staged {
  PipelineResult result;
  // Empty for a detector-only run, which makes `classify_stage` do no more than set the time.
  std::optional<ModelHandle> classifier;
  std::optional<std::uint32_t> top_k;
  std::chrono::steady_clock::time_point start;
  RgbImage pixels;  // the decoded image the crops view
  // Views into `pixels`, not copies. `pixels` has to live as long as they do, and moving a
  // `Staged` must leave the pixel buffer where it is, since the views are not rebuilt.
  std::vector<RgbView> crops;
  // For each crop, the index of its detection in `result.detections`. With three detections of
  // which the second was skipped, `crops` has two entries and `owners` is {0, 2}.
  std::vector<std::size_t> owners;
  PreprocessConfig crop_config;
  // Begins as a successful empty list, so an image without crops has no work to prepare. A
  // planning error is held here instead of failing the image.
  Result<std::vector<classify::CropChunk>> chunks{std::vector<classify::CropChunk>{}};
};

// Detection and the crop windows: everything up to the crops' tensors.
Result<Staged> detect_stage(std::string pipeline_id, const ModelHandle& detector,
                            const std::optional<ModelHandle>& classifier, const PipelineImage& image,
                            const DetectOptions& options, std::optional<std::uint32_t> top_k,
                            std::chrono::steady_clock::time_point start) {
  Staged staged;
  staged.top_k = top_k;
  staged.start = start;
  PipelineResult& result = staged.result;
  result.pipeline_id = std::move(pipeline_id);
  // Without a classifier no pixels or crops are kept in `staged`; the detections and provenance
  // are all that later stages need.
  if (!classifier) {
    // A file that failed to decode ahead is read again, so that its error comes after the
    // detector's own checks, as it does unprepared.
    Result<DetectResult> detect_only = image.prepared != nullptr && image.prepared->pixels
                                           ? detect_pixels(detector, *image.prepared->pixels, options, start,
                                                           image.tensor_of(detector))
                                           : detect(detector, *image.input, options);
    ZEMBREL_ASSIGN(DetectResult detected, std::move(detect_only));
    result.detections.reserve(detected.detections.size());
    for (Detection& detection : detected.detections)
      result.detections.push_back(PipelineDetection{std::move(detection), std::nullopt, std::nullopt, std::nullopt});
    result.image_width = detected.image_width;
    result.image_height = detected.image_height;
    result.stage_provenance = PipelineProvenance{stage_provenance(detector), std::nullopt};
    return staged;
  }

  // A model of the wrong kind is reported as such rather than as a problem with the image.
  ZEMBREL_TRY(validate_vision_detector(detector.manifest()));
  // One decode serves detection and every crop, which are read in place.
  Result<RgbImage> decoded =
      image.prepared != nullptr ? std::move(image.prepared->pixels) : decode_to_rgb(*image.input);
  // With a classifier, a failed decode ends the image here, whether it was made ahead or just now,
  // because detection and crops both need these pixels.
  if (!decoded) return decoded.error();
  // The pixels move to their final owner before any view is taken, so that the crops refer to the
  // buffer `staged` keeps.
  staged.pixels = std::move(*decoded);
  const RgbView source(staged.pixels);
  // The tensor made ahead is a separate member of `PreparedPixels`, so it is still there after the
  // pixels were moved out.
  ZEMBREL_ASSIGN(DetectResult detected, detect_pixels(detector, source, options, start, image.tensor_of(detector)));
  result.stage_provenance = PipelineProvenance{stage_provenance(detector), stage_provenance(*classifier)};
  // The classifier runs later, in `classify_stage`, so the handle travels with the staged image.
  staged.classifier = classifier;

  // A classifier whose manifest has no crop settings gets the defaults of `CropConfig`.
  const CropConfig settings = classifier->manifest().crop.value_or(CropConfig{});
  const std::uint32_t width = source.width;
  const std::uint32_t height = source.height;
  result.detections.reserve(detected.detections.size());
  for (Detection& detection : detected.detections) {
    PipelineDetection& entry =
        result.detections.emplace_back(PipelineDetection{std::move(detection), std::nullopt, std::nullopt, std::nullopt});
    // The detection was moved into `entry`, so the window has to be computed from there.
    const crop::CropWindow window = crop::crop_window(entry.detection, width, height, settings);
    // A skipped detection stays in the result with its failure, but adds nothing to `crops` or
    // `owners`.
    if (const auto* skip = std::get_if<crop::CropSkip>(&window)) {
      entry.failure = crop_skip_failure(*skip, detector, *classifier, width, height);
      continue;
    }
    const crop::CropRect& rect = std::get<crop::CropRect>(window);
    entry.crop = crop_region(rect, width, height);
    staged.crops.push_back(crop::window_view(source, rect));
    // Pushed in step with `crops`, so both lists have the same length and order; the index is that
    // of the entry just appended.
    staged.owners.push_back(result.detections.size() - 1);
  }
  result.image_width = detected.image_width;
  result.image_height = detected.image_height;
  if (!staged.crops.empty()) {
    staged.crop_config = preprocess_config_from_manifest(classifier->manifest());
    // An error from planning is stored, not returned: the detections are still good, and
    // `classify_stage` marks each cropped one with the failure.
    staged.chunks = classify::plan_crop_chunks(*classifier, staged.crops.size(), settings.batch_size);
  }
  return staged;
}

// The crops' tensors, one chunk at a time.
void prepare_crop(Staged& staged, std::size_t chunk) noexcept {
  // `chunks` is dereferenced unchecked, so callers test it first and keep `chunk` below its size.
  // Being `noexcept`, a throw in here ends the process instead of reaching the worker loop.
  classify::prepare_crop_chunk(staged.crop_config, staged.crops, (*staged.chunks)[chunk]);
}

// The classifier over the prepared crops, each outcome recorded on its detection.
PipelineResult classify_stage(Staged& staged) {
  // Needs every planned chunk to have been through `prepare_crop`. Call it once per `Staged`,
  // since the result is moved out at the end.
  PipelineResult& result = staged.result;
  if (staged.classifier && !staged.crops.empty()) {
    const std::string& classifier_id = staged.classifier->model_id();
    // No chunk plan means no crop can be classified, so each detection that has a crop gets the
    // same failure. Those skipped earlier keep their own.
    if (!staged.chunks) {
      for (std::size_t owner : staged.owners)
        result.detections[owner].failure = classifier_failure(staged.chunks.error(), classifier_id);
    } else {
      // One outcome per crop, in crop order.
      std::vector<Result<ClassifyResult>> outcomes =
          classify::classify_prepared_views(*staged.classifier, staged.crops, *staged.chunks, staged.top_k);
      // `outcomes[i]` belongs to crop i, and `owners[i]` leads back to its detection. The second
      // bound keeps the loop inside `outcomes` if it is the shorter list.
      for (std::size_t i = 0; i < staged.owners.size() && i < outcomes.size(); ++i)
        attach(result.detections[staged.owners[i]], std::move(outcomes[i]), classifier_id);
    }
  }
  result.processing_time_ms = elapsed_ms(staged.start);
  // `result` is a reference, so without the move the whole result would be copied.
  return std::move(result);
}

// Every stage on the calling thread.
Result<PipelineResult> complete(Result<Staged> staged) {
  if (!staged) return staged.error();
  // After a planning error there is nothing to prepare; `classify_stage` still runs to report it.
  if (staged->chunks)
    for (std::size_t chunk = 0; chunk < staged->chunks->size(); ++chunk) prepare_crop(*staged, chunk);
  return classify_stage(*staged);
}

// run_pipeline with the image to be decoded or decoded ahead.
Result<Staged> run_named(const Engine& engine, const std::string& pipeline_id, const PipelineImage& image,
                                 const DetectOptions& options, std::optional<std::uint32_t> top_k,
                                 std::chrono::steady_clock::time_point start) {
  ZEMBREL_ASSIGN(const PipelineManifest manifest, engine.get_pipeline(pipeline_id));
  std::vector<std::string> step_models;
  step_models.reserve(manifest.steps.size());
  for (const PipelineStep& step : manifest.steps) step_models.push_back(step.model);
  // Handles are only looked up here, and a missing model is an error. An ad hoc run uses
  // `get_or_load_model` instead.
  ModelHandles handles = engine.get_model_handles(step_models);
  // The steps' models must all be loaded, including later classifiers that will not run. The error
  // lists the missing ones together, separated by commas.
  if (!handles.missing.empty())
    return Error::of(ErrorKind::PipelineModelsNotLoaded, pipeline_id, join(handles.missing, ", "));

  // Nothing is missing, so the handles line up with the steps.
  ZEMBREL_ASSIGN(const std::size_t detector, detector_step(manifest, pipeline_id));
  // Any step that is not a detector counts as a classifier. Steps detector, classifier, classifier
  // give {1, 2}: a warning is logged with the count 2, and `handles.found[1]` is used.
  std::vector<std::size_t> classifier_steps;
  for (std::size_t i = 0; i < manifest.steps.size(); ++i)
    if (manifest.steps[i].role != PipelineStepRole::Detector) classifier_steps.push_back(i);
  if (classifier_steps.size() > 1)
    ZEMBREL_WARN(kLogTarget, log_message("pipeline runtime executes only the first classifier step"),
                 log_field("pipeline_id", pipeline_id), log_field("classifier_count", classifier_steps.size()));
  std::optional<ModelHandle> classifier;
  if (!classifier_steps.empty()) classifier = handles.found[classifier_steps.front()];
  return detect_stage(pipeline_id, handles.found[detector], classifier, image, options, top_k, start);
}

// run_pipeline_adhoc with the image to be decoded or decoded ahead.
Result<Staged> run_adhoc(const Engine& engine, const PipelineImage& image, const std::string& detector_id,
                                 const std::string& classifier_id, const DetectOptions& options,
                                 std::optional<std::uint32_t> top_k, std::chrono::steady_clock::time_point start) {
  // Comes before the loads, so a listed pair of unsuitable kinds is refused without loading either
  // model.
  ZEMBREL_TRY(check_listed_pair(engine, detector_id, classifier_id));
  ZEMBREL_ASSIGN(const ModelHandle detector, engine.get_or_load_model(detector_id));
  ZEMBREL_ASSIGN(const ModelHandle classifier, engine.get_or_load_model(classifier_id));
  // The result needs a pipeline identifier though none is registered: detector "a" and classifier
  // "b" give "adhoc:a+b".
  return detect_stage("adhoc:" + detector_id + "+" + classifier_id, detector, classifier, image, options, top_k,
                      start);
}

// The selection is resolved anew on each call, so images of one batch may meet different model
// objects if a model is loaded again in between.
Result<Staged> run_selected(const Engine& engine, const PipelineSelection& selection, const PipelineImage& image,
                            const DetectOptions& options, std::optional<std::uint32_t> top_k,
                            std::chrono::steady_clock::time_point start) {
  if (const auto* named = std::get_if<PipelineSelection::Named>(&selection.form))
    return run_named(engine, named->pipeline_id, image, options, top_k, start);
  const auto& adhoc = std::get<PipelineSelection::Adhoc>(selection.form);
  return run_adhoc(engine, image, adhoc.detector_id, adhoc.classifier_id, options, top_k, start);
}

}  // namespace

// The caller supplies `start`, so the reported time can include work done before this call.
Result<PipelineResult> run_pipeline_with_handles(std::string pipeline_id, const ModelHandle& detector,
                                                 const std::optional<ModelHandle>& classifier, const ImageInput& image,
                                                 const DetectOptions& options, std::optional<std::uint32_t> top_k,
                                                 std::chrono::steady_clock::time_point start) {
  return complete(
      detect_stage(std::move(pipeline_id), detector, classifier, PipelineImage{&image, nullptr}, options, top_k, start));
}

// The clock is read before the pipeline is looked up, so the reported time includes finding the
// manifest and the handles.
Result<PipelineResult> run_pipeline(const Engine& engine, const std::string& pipeline_id, const ImageInput& image,
                                    const DetectOptions& options, std::optional<std::uint32_t> top_k) {
  return complete(
      run_named(engine, pipeline_id, PipelineImage{&image, nullptr}, options, top_k, std::chrono::steady_clock::now()));
}

// The clock starts before the models are resolved, so a first call that has to load them reports
// that time too.
Result<PipelineResult> run_pipeline_adhoc(const Engine& engine, const ImageInput& image, const std::string& detector_id,
                                          const std::string& classifier_id, const DetectOptions& options,
                                          std::optional<std::uint32_t> top_k) {
  return complete(run_adhoc(engine, PipelineImage{&image, nullptr}, detector_id, classifier_id, options, top_k,
                            std::chrono::steady_clock::now()));
}

Result<PipelineManifest> load_named_pipeline(const Engine& engine, const std::string& pipeline_id) {
  // The identifier becomes a directory name in the path below, so it is validated first.
  ZEMBREL_TRY(validate_model_id(pipeline_id));
  ZEMBREL_ASSIGN(PipelineManifest manifest, load_pipeline_manifest(engine.model_dir() / pipeline_id / "pipeline.toml"));
  // The manifest must carry the identifier it was asked for by. Checking before registration keeps
  // a mismatched manifest from being registered under its other name.
  if (manifest.id != pipeline_id) return Error::of(ErrorKind::PipelineNotFound, pipeline_id);
  engine.register_pipeline_manifest(manifest);
  return manifest;
}

Result<ModelHandle> prepare_pipeline(const Engine& engine, const PipelineSelection& selection) {
  std::string detector_id;
  if (const auto* named = std::get_if<PipelineSelection::Named>(&selection.form)) {
    ZEMBREL_ASSIGN(detector_id, prepare_named(engine, named->pipeline_id));
  } else {
    const auto& adhoc = std::get<PipelineSelection::Adhoc>(selection.form);
    ZEMBREL_TRY(check_listed_pair(engine, adhoc.detector_id, adhoc.classifier_id));
    // Loaded for its effect alone; the handle is dropped, and `run_adhoc` asks for the model
    // again.
    ZEMBREL_TRY(engine.get_or_load_model(adhoc.classifier_id));
    detector_id = adhoc.detector_id;
  }
  // For a named pipeline the detector was loaded by `prepare_named`, and this fetches its handle.
  // For an ad hoc pair this is where the detector is loaded.
  return engine.get_or_load_model(detector_id);
}

Result<PipelineResult> run_selected_pipeline(const Engine& engine, const PipelineSelection& selection,
                                             const ImageInput& image, const DetectOptions& options,
                                             std::optional<std::uint32_t> top_k) {
  return complete(
      run_selected(engine, selection, PipelineImage{&image, nullptr}, options, top_k, std::chrono::steady_clock::now()));
}

namespace {

// An image whose detection has run, its crops' tensors handed to the batch workers.
struct InFlight {
  Result<std::shared_ptr<Staged>> staged;
  // Null exactly when `staged` holds an error, so `staged` must be checked before this is
  // dereferenced.
  std::shared_ptr<JobGroup> crops;
};

// One job per chunk of crops; each job holds the image, so it may outlive the batch's record.
std::shared_ptr<JobGroup> crop_jobs(const std::shared_ptr<Staged>& staged) {
  std::vector<std::function<void()>> jobs;
  if (staged->chunks)
    for (std::size_t chunk = 0; chunk < staged->chunks->size(); ++chunk)
      jobs.emplace_back([staged, chunk] { prepare_crop(*staged, chunk); });
  // The group is empty when there are no crops or planning failed. `post` ignores such a group and
  // `finish` returns from it at once, so callers need no special case.
  return std::make_shared<JobGroup>(std::move(jobs));
}

}  // namespace

// `engine` is captured by reference and `inputs` as a span, so both the engine and the images must
// outlive the returned batch. The selection and options are copied.
OrderedBatch<PipelineResult> run_selected_each(const Engine& engine, const PipelineSelection& selection,
                                               const ModelHandle& detector, std::span<const ImageInput> inputs,
                                               const DetectOptions& options, std::optional<std::uint32_t> top_k,
                                               std::uint32_t threads) {
  // The detector's tensor is made ahead too, for the model the batch starts with; an image whose
  // pipeline resolves to another model (one loaded again meanwhile) makes its own.
  const ModelManifest* tensor_for = nullptr;
  // Stays empty when the detector will not run as a single shot; the workers then only decode.
  std::optional<PreprocessConfig> config;
  if (detects_single_shot(detector.manifest(), options)) {
    tensor_for = &detector.manifest();
    config = preprocess_config_from_manifest(detector.manifest());
  }
  // The consumer runs a model per image: it waits rather than start on a later one.
  auto ahead = std::make_shared<PrepareAhead<PreparedPixels>>(
      inputs.size(), threads, ahead_depth(threads), WhileWaiting::Wait,
      [inputs, config](std::size_t i) -> Result<PreparedPixels> {
        return prepare_pixels(inputs[i], config ? &*config : nullptr);
      },
      "image preparation worker panicked");
  // The handle keeps the manifest the pointer names alive for the batch.
  auto detect_next = [ahead, &engine, selection, detector, inputs, options, top_k, tensor_for](std::size_t i) {
    Result<PreparedPixels> item = ahead->take_item(i);
    if (!item) return InFlight{std::move(item).error(), nullptr};
    PreparedPixels prepared = std::move(*item);
    // Dates the start back by the work done ahead, leaving out the time the finished item lay
    // waiting. With 12 ms of decoding and 8 ms for the tensor, the start is 20 ms before now.
    // `prepare_pixels` times the two separately, so neither counts twice.
    const auto start = std::chrono::steady_clock::now() - prepared.spent -
                       (prepared.tensor ? prepared.tensor->spent : std::chrono::steady_clock::duration{});
    Result<Staged> staged =
        run_selected(engine, selection, PipelineImage{&inputs[i], &prepared, tensor_for}, options, top_k, start);
    if (!staged) return InFlight{staged.error(), nullptr};
    // Moved into shared storage before any job is made, as the jobs refer to this object and may
    // run as soon as they are posted.
    auto shared = std::make_shared<Staged>(std::move(*staged));
    std::shared_ptr<JobGroup> jobs = crop_jobs(shared);
    ahead->post(jobs);
    return InFlight{std::move(shared), std::move(jobs)};
  };
  return OrderedBatch<PipelineResult>::of(
      [ahead, detect_next, count = inputs.size(), pending = std::optional<InFlight>{},
       index = std::size_t{0}]() mutable -> Result<PipelineResult> {
        const std::size_t i = index++;
        // The first call finds nothing pending and detects image 0 itself. Later calls pick up the
        // image that the call before detected.
        InFlight current = pending ? std::move(*pending) : detect_next(i);
        // Moving out of an optional leaves it engaged, so it is emptied explicitly.
        pending.reset();
        // The next image's detection runs while the workers make this one's crops; its time is
        // not this image's.
        if (i + 1 < count) {
          const auto begun = std::chrono::steady_clock::now();
          // An error of the next image waits in `pending` and is returned on that image's own
          // turn.
          pending = detect_next(i + 1);
          // Moves this image's start forward by the time the other detection took: if 50 ms have
          // passed and 30 ms went to the next image, 20 ms are reported. The crop jobs do not read
          // `start`, so changing it while they run is no conflict.
          if (current.staged) (*current.staged)->start += std::chrono::steady_clock::now() - begun;
        }
        if (!current.staged) return current.staged.error();
        // Runs the jobs no worker has taken on this thread, then waits for the rest, so it also
        // works with no workers. It must come before `classify_stage`, which reads the chunks
        // those jobs fill.
        ahead->finish(*current.crops);
        return classify_stage(**current.staged);
      });
}

}  // namespace zembrel::pipeline
