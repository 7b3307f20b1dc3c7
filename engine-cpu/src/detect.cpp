/*
 * Detects objects in one image or a list of them, letting the model's manifest decide how the
 * model is run and how its outputs are decoded. A request is checked first; it is then either
 * preprocessed, run once and passed to the decoder for its postprocessing kind, or handed to the
 * tiled detector. Defaults for preprocessing and confidence that a manifest leaves open are filled
 * in here. For lists, tensors are made ahead only when the request would pass the checks and run
 * in a single shot; otherwise each image goes through the plain path.
 */
#include "zembrel/cpu/detect.h"

#include <chrono>
#include <cmath>

#include "zembrel/core/preprocess.h"
#include "zembrel/cpu/detect_tiled.h"
#include "zembrel/cpu/preprocess.h"
#include "zembrel/types/text.h"

namespace zembrel {
namespace {

std::string optional_debug(const std::optional<std::uint64_t>& value) {
  // 300 reads "Some(300)" and an absent value reads "None".
  return value ? "Some(" + std::to_string(*value) + ")" : "None";
}

const char* bool_text(bool value) { return value ? "true" : "false"; }

// Output 0 as [N, K]: rank 3 takes the first batch element.
Result<FloatTensorView> box_rows(const ort::OutputTensor& output, std::vector<float>& storage,
                                 std::vector<std::int64_t>& shape, std::string_view method) {
  // The values and the shape are written to the caller's variables because the returned view
  // points into them; both must outlive the view.
  ZEMBREL_ASSIGN(storage, output.to_floats());
  shape = output.shape();
  if (shape.size() == 3) {
    if (shape[0] <= 0) return ort_error(std::string(method) + " output has an empty batch: " + shape_text(shape));
    // `rows` counts values, not rows. An output of [2, 300, 6] holds 3600 values; 300 * 6 = 1800
    // are kept and the shape becomes [300, 6].
    const std::size_t rows = static_cast<std::size_t>(shape[1]) * static_cast<std::size_t>(shape[2]);
    // The minimum stops resize from padding with zeros when the shape promises more values than
    // there are.
    storage.resize(std::min(rows, storage.size()));
    shape.erase(shape.begin());
  } else if (shape.size() != 2) {
    return ort_error("Unexpected " + std::string(method) + " output shape: " + shape_text(shape));
  }
  return FloatTensorView{storage, shape};
}

Result<std::vector<Detection>> run_single_shot(const ModelHandle& handle, SessionSlot& session,
                                               const ImageSource& source, const DetectOptions& options,
                                               const ModelManifest& manifest, PreprocessMeta& meta_out) {
  // Done before the lock below, so preparing the image doesn't keep the session busy.
  ZEMBREL_ASSIGN(preprocess::PreprocessResult prepared,
                 tensor_of(source, preprocess_config_from_manifest(manifest)));
  const std::vector<std::int64_t> shape(prepared.shape.begin(), prepared.shape.end());
  const ort::InputTensor inputs[] = {ort::InputTensor::of(prepared.tensor, shape)};
  // Hands the original image size back to detect_from, which reads it once this call has
  // succeeded.
  meta_out = prepared.meta;
  // Held until the function returns, so decoding the outputs happens under the lock as well.
  const SessionSlot::Locked locked = session.lock();
  ZEMBREL_ASSIGN(std::vector<ort::OutputTensor> outputs, locked->run(inputs));
  return dispatch_postprocess(outputs, handle.labels(), options, prepared.meta, prepared.meta.input_width,
                              prepared.meta.input_height, manifest);
}

Result<DetectResult> detect_from(const ModelHandle& handle, const ImageSource& source, const DetectOptions& options,
                                 std::chrono::steady_clock::time_point start) {
  const ModelManifest& manifest = handle.manifest();
  ZEMBREL_TRY(validate_vision_detector(manifest));
  // The resolved value is dropped. The call is here to refuse a bad threshold before a session is
  // pinned or the image is touched; the decoders get the options and their own fallback later.
  ZEMBREL_TRY(postprocess::resolve_confidence_threshold(options.confidence_threshold,
                                                        manifest.confidence_threshold.value_or(0.0f)));
  ZEMBREL_ASSIGN(std::shared_ptr<SessionSlot> session, handle.pin_session());

  DetectResult result;
  if (manifest.strategy.get_if<InferenceStrategy::Single>()) {
    PreprocessMeta meta;
    ZEMBREL_ASSIGN(result.detections, run_single_shot(handle, *session, source, options, manifest, meta));
    result.image_width = meta.orig_width;
    result.image_height = meta.orig_height;
  } else if (manifest.strategy.get_if<InferenceStrategy::Tiled>()) {
    // The tiled path can merge only heat map results, so a manifest that pairs tiling with another
    // method is refused before any tile is run.
    if (manifest.postprocess.kind() != PostprocessKind::HeatmapPeaks)
      return invalid_manifest("Tiled inference is only supported for heatmap_peaks models, got postprocessing method: " +
                              postprocess_debug_text(manifest.postprocess));
    // The entry points set either the pixels or the input of a source and leave the other null, so
    // one test is enough to choose.
    Result<TiledDetections> tiled = source.pixels != nullptr ? detect_tiled(handle, *session, *source.pixels, options)
                                                             : detect_tiled(handle, *session, *source.input, options);
    if (!tiled) return std::move(tiled).error();
    result.detections = std::move(tiled->detections);
    result.image_width = tiled->image_width;
    result.image_height = tiled->image_height;
  } else {
    // A strategy that is neither single nor tiled is reported as an audio model.
    return Error::of(ErrorKind::IsAudioModel, manifest.id, manifest.preprocess.name());
  }
  result.processing_time_ms = elapsed_ms(start);
  return result;
}

}  // namespace

// Classification and detection both take their preprocessing settings from here, so a changed
// default reaches both kinds of model.
PreprocessConfig preprocess_config_from_manifest(const ModelManifest& manifest) {
  PreprocessConfig config;
  config.method = manifest.preprocess;
  // A manifest without a size gives 0 x 0 at this point and not an error.
  config.input_size = manifest.input_size.value_or(SizePair{0, 0});
  config.pad_value = manifest.pad_value.value_or(0.0f);
  config.resize_crop = manifest.resize_crop;
  config.interpolation = manifest.interpolation.value_or(Interpolation::Bilinear);
  config.normalization = manifest.normalization.value_or(Normalization::Unit);
  config.layout = manifest.layout.value_or(Layout::Nchw);
  config.channel_order = manifest.channel_order.value_or(ChannelOrder::Rgb);
  return config;
}

float elapsed_ms(std::chrono::steady_clock::time_point start) {
  const auto elapsed = std::chrono::steady_clock::now() - start;
  // Whole seconds and the remainder are converted separately and then added: 2.5 s splits into 2
  // and 500000000 ns, giving 2.5 and then 2500 ms.
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(elapsed);
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed - seconds);
  const float total_s = static_cast<float>(seconds.count()) + static_cast<float>(nanos.count()) / 1e9f;
  return total_s * 1000.0f;
}

std::string postprocess_debug_text(const PostprocessMethod& method) {
  using M = PostprocessMethod;
  // Methods with settings are tried one after another and print their values; those printed by
  // name alone follow at the end.
  if (const auto* m = method.get_if<M::KolvaneV5a>())
    return "KolvaneV5a { iou_threshold: " + float_debug_text(m->iou_threshold) + " }";
  if (const auto* m = method.get_if<M::HeatmapPeaks>())
    return "HeatmapPeaks { peak_threshold: " + float_debug_text(m->peak_threshold) +
           ", adaptive: " + bool_text(m->adaptive) +
           ", point_to_box_half_size: " + std::to_string(m->point_to_box_half_size) + " }";
  if (const auto* m = method.get_if<M::RtDetrTopk>()) return "RtDetrTopk { topk: " + optional_debug(m->topk) + " }";
  if (const auto* m = method.get_if<M::RetinaNetSoftNms>())
    return "RetinaNetSoftNms { candidate_threshold: " + float_debug_text(m->candidate_threshold) +
           ", sigma: " + float_debug_text(m->sigma) +
           ", soft_score_threshold: " + float_debug_text(m->soft_score_threshold) +
           ", hard_iou_threshold: " + float_debug_text(m->hard_iou_threshold) +
           ", max_detections: " + std::to_string(m->max_detections) + " }";
  if (const auto* m = method.get_if<M::Sigmoid>())
    return "Sigmoid { confidence_threshold: " + float_debug_text(m->confidence_threshold) + " }";
  if (const auto* m = method.get_if<M::MultiLabel>())
    return "MultiLabel { confidence_threshold: " + float_debug_text(m->confidence_threshold) +
           ", activation: " + (m->activation == MultiLabelActivation::Sigmoid ? "Sigmoid" : "None") +
           ", max_classes: " + std::to_string(m->max_classes) +
           ", frames_per_window: " + std::to_string(m->frames_per_window) + " }";
  // The explicit std::string is needed because both operands would otherwise be character
  // pointers, which can't be added.
  if (const auto* m = method.get_if<M::Embedding>())
    return std::string("Embedding { normalize: ") + bool_text(m->normalize) + " }";
  if (method.kind() == PostprocessKind::TfEventPeaks) return "TfEventPeaks(..)";
  if (method.kind() == PostprocessKind::Softmax) return "Softmax";
  // Reached by elimination. A new method needs its own branch above, or it would be printed under
  // this name.
  return "YoloE2e";
}

float default_confidence_threshold(const ModelManifest& manifest) {
  using M = PostprocessMethod;
  const PostprocessMethod& method = manifest.postprocess;
  // There is no default label, so a compiler with switch warnings turned on can point out a kind
  // that was added but not handled.
  switch (method.kind()) {
    case PostprocessKind::YoloE2e:
    // The built-in number applies only when the manifest is silent: a manifest value of 0.35 wins
    // over 0.2.
    case PostprocessKind::RtDetrTopk: return manifest.confidence_threshold.value_or(0.2f);
    case PostprocessKind::KolvaneV5a: return manifest.confidence_threshold.value_or(0.1f);
    case PostprocessKind::RetinaNetSoftNms:
      // The kind has just been matched, so get_if can't return null here.
      return manifest.confidence_threshold.value_or(method.get_if<M::RetinaNetSoftNms>()->soft_score_threshold);
    // Heat maps keep their peak threshold whatever the manifest's confidence_threshold says.
    case PostprocessKind::HeatmapPeaks: return method.get_if<M::HeatmapPeaks>()->peak_threshold;
    case PostprocessKind::Softmax:
    case PostprocessKind::Sigmoid:
    case PostprocessKind::MultiLabel:
    case PostprocessKind::TfEventPeaks:
    // These kinds have no built-in number and share the manifest value, or 0, returned below.
    case PostprocessKind::Embedding: break;
  }
  return manifest.confidence_threshold.value_or(0.0f);
}

Result<void> validate_vision_detector(const ModelManifest& manifest) {
  // Tested before the postprocessing kind, so an audio classifier is reported as an audio model
  // and not as a classifier.
  if (manifest.preprocess.is_audio())
    return Error::of(ErrorKind::IsAudioModel, manifest.id, manifest.preprocess.name());
  switch (manifest.postprocess.kind()) {
    case PostprocessKind::Softmax:
    case PostprocessKind::Sigmoid:
    case PostprocessKind::MultiLabel:
      return Error::of(ErrorKind::IsClassifier, manifest.id, manifest.postprocess.name());
    case PostprocessKind::YoloE2e:
    case PostprocessKind::KolvaneV5a:
    case PostprocessKind::HeatmapPeaks:
    case PostprocessKind::RtDetrTopk:
    case PostprocessKind::RetinaNetSoftNms:
    // This kind and Embedding pass the check although no decoder takes them; in a single-shot
    // request dispatch_postprocess answers them with an error after the run.
    case PostprocessKind::TfEventPeaks:
    case PostprocessKind::Embedding:
      return Ok{};
  }
  return Ok{};
}

Result<std::vector<Detection>> dispatch_postprocess(std::span<const ort::OutputTensor> outputs,
                                                    std::span<const std::string> labels,
                                                    const DetectOptions& options, const PreprocessMeta& meta,
                                                    std::uint32_t tensor_width, std::uint32_t tensor_height,
                                                    const ModelManifest& manifest) {
  using M = PostprocessMethod;
  const PostprocessMethod& method = manifest.postprocess;
  const std::string_view name = method.name();
  // Declared for the whole function because the view made by box_rows points into both while a
  // decoder reads it.
  std::vector<float> storage;
  std::vector<std::int64_t> shape;
  switch (method.kind()) {
    case PostprocessKind::YoloE2e:
    case PostprocessKind::KolvaneV5a:
    case PostprocessKind::RtDetrTopk:
    case PostprocessKind::RetinaNetSoftNms: {
      if (outputs.empty()) return ort_error(std::string(name) + " session returned no outputs");
      ZEMBREL_ASSIGN(FloatTensorView rows, box_rows(outputs[0], storage, shape, name));
      // Only a fallback: it goes to the decoder next to the options, which may carry a threshold
      // of their own.
      const float fallback = default_confidence_threshold(manifest);
      if (method.kind() == PostprocessKind::YoloE2e)
        return postprocess::try_yolo_e2e(rows, labels, options, meta, fallback);
      if (const auto* kolvane = method.get_if<M::KolvaneV5a>())
        return postprocess::try_kolvane_v5a(rows, labels, options, meta, kolvane->iou_threshold, fallback);
      // This decoder is given neither the image metadata nor the tensor size, unlike the others in
      // this group.
      if (const auto* rtdetr = method.get_if<M::RtDetrTopk>())
        return postprocess::try_rtdetr_topk_with_limit(rows, labels, options, rtdetr->topk, fallback);
      // Three of the group's four kinds have returned by now, so the method must be
      // RetinaNetSoftNms and the dereference holds.
      return postprocess::try_retinanet_soft_nms(rows, labels, options, tensor_width, tensor_height,
                                                 *method.get_if<M::RetinaNetSoftNms>(), fallback);
    }
    case PostprocessKind::HeatmapPeaks: {
      // Both maps are read by index below, location first and class second, so the count has to be
      // checked beforehand.
      if (outputs.size() < 2)
        return invalid_manifest("Single-output heatmap model requires tiled inference strategy. Model has " +
                                std::to_string(outputs.size()) +
                                " output(s); heatmap_peaks single-shot needs 2 (loc_map + cls_map).");
      std::vector<float> cls_storage;
      ZEMBREL_ASSIGN(storage, outputs[0].to_floats());
      // Needs a buffer of its own, since the decoder reads both maps in the same call.
      ZEMBREL_ASSIGN(cls_storage, outputs[1].to_floats());
      // Both ranks are checked before either map reaches the decoder, and the message shows the
      // shape of the first one that fails.
      for (const ort::OutputTensor* output : {&outputs[0], &outputs[1]})
        if (output->shape().size() != 4)
          return ort_error("ShapeError/IncompatibleShape: incompatible shapes: heat map of shape " +
                           shape_text(output->shape()) + " is not four-dimensional");
      const FloatTensorView loc{storage, outputs[0].shape()};
      const FloatTensorView cls{cls_storage, outputs[1].shape()};
      return postprocess::try_heatmap_peaks(loc, cls, labels, options, *method.get_if<M::HeatmapPeaks>(), meta);
    }
    // Refused before this point but embedding, which ends up here.
    case PostprocessKind::Softmax:
    case PostprocessKind::Sigmoid:
    case PostprocessKind::MultiLabel:
    case PostprocessKind::TfEventPeaks:
    case PostprocessKind::Embedding:
      return Error::of(ErrorKind::IsClassifier, manifest.id, name);
  }
  // Each case above returns, so this serves only a value outside the listed kinds.
  return Error::of(ErrorKind::IsClassifier, manifest.id, name);
}

Result<DetectResult> detect(const ModelHandle& handle, const ImageInput& input, const DetectOptions& options) {
  // The clock starts on entry, so reading and preprocessing the image count towards the reported
  // time.
  return detect_from(handle, ImageSource{&input, nullptr, nullptr}, options, std::chrono::steady_clock::now());
}

// The caller supplies the start time, so it can include work done before this call, such as making
// the tensor in `prepared`.
Result<DetectResult> detect_pixels(const ModelHandle& handle, const RgbView& pixels, const DetectOptions& options,
                                   std::chrono::steady_clock::time_point start, PreparedTensor* prepared) {
  return detect_from(handle, ImageSource{nullptr, &pixels, prepared}, options, start);
}

// Repeats the checks of detect_from without running anything, and must be kept in step with them.
// Were it to accept a request that detect_from refuses, tensors would be made for images that are
// never run.
bool detects_single_shot(const ModelManifest& manifest, const DetectOptions& options) {
  return validate_vision_detector(manifest) &&
         postprocess::resolve_confidence_threshold(options.confidence_threshold,
                                                   manifest.confidence_threshold.value_or(0.0f)) &&
         manifest.strategy.get_if<InferenceStrategy::Single>() != nullptr;
}

OrderedBatch<DetectResult> detect_each(const ModelHandle& handle, std::span<const ImageInput> inputs,
                                       const DetectOptions& options, std::uint32_t threads) {
  const ModelManifest& manifest = handle.manifest();
  // Only single-shot tensors are made ahead; every other request runs as detect() does.
  if (!detects_single_shot(manifest, options))
    return OrderedBatch<DetectResult>::serial(
        [handle, inputs, options](std::size_t i) { return detect(handle, inputs[i], options); });
  const PreprocessConfig config = preprocess_config_from_manifest(manifest);
  // Workers get a copy of the config and no handle, so making tensors ahead doesn't touch the
  // session. The images are reached through a span and must outlive the returned batch.
  return OrderedBatch<DetectResult>::prepared<PreparedTensor>(
      inputs.size(), threads, ahead_depth(threads),
      [inputs, config](std::size_t i) { return prepare_tensor(inputs[i], config); },
      [handle, inputs, options](std::size_t i, PreparedTensor prepared) {
        // Counts the preparation as if it had just ended: 15 ms of preparation and a 30 ms wait
        // move the start back by 15 ms.
        const auto start = std::chrono::steady_clock::now() - prepared.spent;
        return detect_from(handle, ImageSource{&inputs[i], nullptr, &prepared}, options, start);
      });
}

}  // namespace zembrel
