/*
 * Decides which postprocessing method a manifest asks for, checks its settings, and checks that it
 * fits the preprocessing, the strategy and the runtime settings. read_raw_postprocessing collects
 * the keys of the different methods into one flat struct. validate_postprocess_method finds the
 * method by name and builds a typed value from just the fields that method uses. The remaining
 * public validate functions compare that value with other parts of the manifest and return Ok when
 * their rule does not apply. Range checks sit with each method's builder, except for
 * tf_event_peaks, where they wait for validate_tf_event_peaks.
 */
#include "zembrel/types/manifest_postprocess.h"

#include <array>
#include <cmath>

#include "zembrel/types/text.h"
#include "zembrel/types/toml_read.h"

namespace zembrel {
namespace {

// The position of each text is the numeric value of its PostprocessKind. postprocess_kind_text
// indexes by kind, and validate_postprocess_method casts an index back to a kind, so the order
// here must follow the enum. A swapped pair would silently exchange two methods in both
// directions.
constexpr std::array kPostprocessTexts = {
    std::string_view("yolo_e2e"), std::string_view("kolvane_v5a"),        std::string_view("heatmap_peaks"),
    std::string_view("rtdetr_topk"), std::string_view("retinanet_soft_nms"), std::string_view("softmax"),
    std::string_view("sigmoid"),  std::string_view("multi_label"),        std::string_view("tf_event_peaks"),
    std::string_view("embedding"),
};

// The tolerance of the clip and window rules: the f32 nearest to one millionth.
constexpr float kStrideTolerance = 1e-6f;

bool unit_interval(float value) { return std::isfinite(value) && value >= 0.0f && value <= 1.0f; }

std::string quoted(std::string_view templ, std::string_view value) { return Error::render(templ, {value}); }

// iou_threshold is optional and becomes 0.45. The check runs on the value after the default is
// applied, so the message shows the one in effect.
Result<PostprocessMethod> validate_kolvane(const RawPostprocessing& raw) {
  PostprocessMethod::KolvaneV5a method;
  method.iou_threshold = raw.iou_threshold.value_or(0.45f);
  if (!unit_interval(method.iou_threshold))
    return invalid_manifest("kolvane_v5a iou_threshold must be finite and in [0.0, 1.0], got " +
                            float_text(method.iou_threshold));
  return PostprocessMethod{method};
}

// None of the three fields has a default. The range of peak_threshold is tested before the other
// two are looked for, so a bad threshold is reported ahead of a missing 'adaptive'.
Result<PostprocessMethod> validate_heatmap_peaks(const RawPostprocessing& raw) {
  if (!raw.peak_threshold) return invalid_manifest("heatmap_peaks requires 'peak_threshold' field");
  if (!unit_interval(*raw.peak_threshold))
    return invalid_manifest("heatmap_peaks peak_threshold must be finite and in [0.0, 1.0], got " +
                            float_text(*raw.peak_threshold));
  if (!raw.adaptive) return invalid_manifest("heatmap_peaks requires 'adaptive' field");
  if (!raw.point_to_box_half_size) return invalid_manifest("heatmap_peaks requires 'point_to_box_half_size' field");
  return PostprocessMethod{
      PostprocessMethod::HeatmapPeaks{*raw.peak_threshold, *raw.adaptive, *raw.point_to_box_half_size}};
}

// Every setting has a default, so a manifest that gives just the method name is valid: the
// thresholds 0.5, 0.6 and 0.8 lie in [0, 1], sigma is 0.5 and max_detections is 200.
Result<PostprocessMethod> validate_retinanet(const RawPostprocessing& raw) {
  PostprocessMethod::RetinaNetSoftNms method;
  method.candidate_threshold = raw.candidate_threshold.value_or(0.5f);
  method.sigma = raw.sigma.value_or(0.5f);
  method.soft_score_threshold = raw.soft_score_threshold.value_or(0.6f);
  method.hard_iou_threshold = raw.hard_iou_threshold.value_or(0.8f);
  method.max_detections = raw.max_detections.value_or(200);
  const std::pair<std::string_view, float> thresholds[] = {
      {"candidate_threshold", method.candidate_threshold},
      {"soft_score_threshold", method.soft_score_threshold},
      {"hard_iou_threshold", method.hard_iou_threshold},
  };
  for (const auto& [key, value] : thresholds)
    if (!unit_interval(value))
      return invalid_manifest(Error::render("retinanet_soft_nms {} must be finite and in [0.0, 1.0], got {}",
                                            {key, float_text(value)}));
  // sigma has no upper limit besides being finite, so 2.0 passes where a threshold of 2.0 would
  // not. Zero is refused.
  if (!(std::isfinite(method.sigma) && method.sigma > 0.0f))
    return invalid_manifest("retinanet_soft_nms sigma must be finite and > 0, got " + float_text(method.sigma));
  if (method.max_detections == 0) return invalid_manifest("retinanet_soft_nms max_detections must be >= 1");
  return PostprocessMethod{method};
}

Result<PostprocessMethod> validate_sigmoid(const RawPostprocessing& raw) {
  if (!raw.confidence_threshold) return invalid_manifest("sigmoid requires 'confidence_threshold' field");
  if (!unit_interval(*raw.confidence_threshold))
    return invalid_manifest("sigmoid confidence_threshold must be finite and in [0.0, 1.0], got " +
                            float_text(*raw.confidence_threshold));
  return PostprocessMethod{PostprocessMethod::Sigmoid{*raw.confidence_threshold}};
}

// This overload checks the settings alone; the public one with three parameters checks how they
// fit the preprocessing and the strategy. confidence_threshold, activation and max_classes must be
// written, while frames_per_window falls back to 1.
Result<PostprocessMethod> validate_multi_label(const RawPostprocessing& raw) {
  PostprocessMethod::MultiLabel method;
  if (!raw.confidence_threshold) return invalid_manifest("multi_label requires 'confidence_threshold' field");
  if (!unit_interval(*raw.confidence_threshold))
    return invalid_manifest("multi_label confidence_threshold must be finite and in [0.0, 1.0], got " +
                            float_text(*raw.confidence_threshold));
  method.confidence_threshold = *raw.confidence_threshold;
  if (!raw.activation) return invalid_manifest("multi_label requires 'activation' field ('sigmoid' or 'none')");
  if (*raw.activation == "sigmoid") method.activation = MultiLabelActivation::Sigmoid;
  else if (*raw.activation == "none") method.activation = MultiLabelActivation::None;
  else return invalid_manifest(quoted("multi_label activation must be 'sigmoid' or 'none', got '{}'", *raw.activation));
  if (!raw.max_classes) return invalid_manifest("multi_label requires 'max_classes' field");
  if (*raw.max_classes == 0) return invalid_manifest("multi_label max_classes must be >= 1");
  method.max_classes = *raw.max_classes;
  method.frames_per_window = raw.frames_per_window.value_or(1);
  // Just an explicit 0 fails here, because an absent key has become 1.
  if (method.frames_per_window == 0) return invalid_manifest("multi_label frames_per_window must be >= 1");
  return PostprocessMethod{method};
}

Result<PostprocessMethod> validate_tf_event_peaks_settings(const RawPostprocessing& raw,
                                                           std::optional<std::uint64_t> inference_batch_size) {
  const auto missing = [](std::string_view key) {
    return invalid_manifest(quoted("tf_event_peaks requires '{}' field", key));
  };
  if (!raw.anchor) return missing("anchor");
  if (*raw.anchor != "bottom_left")
    return invalid_manifest(
        quoted("unsupported tf_event_peaks anchor '{}'; only 'bottom_left' is implemented", *raw.anchor));
  // The order of this table decides which key is named when several are missing. Each optional
  // dereferenced into config below is listed here, so a new required field has to be added in both
  // places.
  const std::pair<std::string_view, bool> presence[] = {
      {"nms_kernel_time", raw.nms_kernel_time.has_value()},
      {"nms_kernel_freq", raw.nms_kernel_freq.has_value()},
      {"detection_threshold", raw.detection_threshold.has_value()},
      {"classification_threshold", raw.classification_threshold.has_value()},
      {"top_k_per_second", raw.top_k_per_second.has_value()},
      {"size_time_scale", raw.size_time_scale.has_value()},
      {"size_frequency_hz_per_unit", raw.size_frequency_hz_per_unit.has_value()},
      {"max_classes", raw.max_classes.has_value()},
  };
  for (const auto& [key, present] : presence)
    if (!present) return missing(key);
  TfEventPeaksConfig config;
  config.nms_kernel_time = *raw.nms_kernel_time;
  config.nms_kernel_freq = *raw.nms_kernel_freq;
  config.detection_threshold = *raw.detection_threshold;
  config.classification_threshold = *raw.classification_threshold;
  config.top_k_per_second = *raw.top_k_per_second;
  config.size_time_scale = *raw.size_time_scale;
  config.size_frequency_hz_per_unit = *raw.size_frequency_hz_per_unit;
  config.anchor = AudioEventAnchor::BottomLeft;
  config.max_classes = *raw.max_classes;
  // batch_size comes from the caller and not from the postprocessing table. An absent value
  // becomes 1; an explicit 0 is carried through and refused by validate_tf_event_peaks.
  config.batch_size = inference_batch_size.value_or(1);
  return PostprocessMethod{PostprocessMethod::TfEventPeaks{config}};
}

bool positive_finite(double value) { return std::isfinite(value) && value > 0.0; }

}  // namespace

std::string_view multi_label_activation_text(MultiLabelActivation value) noexcept {
  return value == MultiLabelActivation::Sigmoid ? "sigmoid" : "none";
}

std::string_view postprocess_kind_text(PostprocessKind kind) noexcept {
  // The index is used without a bounds check, so kind must be an enumerator that has a text in the
  // table.
  return kPostprocessTexts[static_cast<std::size_t>(kind)];
}

// Keys that belong to other methods are read as well and later ignored, so a sigma beside
// 'softmax' is accepted. Just method is required at this stage; what else must exist depends on
// its value.
Result<RawPostprocessing> read_raw_postprocessing(const TomlTable& table) {
  RawPostprocessing raw;
  ZEMBREL_ASSIGN(raw.method, req_string(table, "method"));
  ZEMBREL_ASSIGN(raw.confidence_threshold, opt_f32(table, "confidence_threshold"));
  ZEMBREL_ASSIGN(raw.activation, opt_string(table, "activation"));
  ZEMBREL_ASSIGN(raw.max_classes, opt_u64(table, "max_classes"));
  ZEMBREL_ASSIGN(raw.frames_per_window, opt_u64(table, "frames_per_window"));
  ZEMBREL_ASSIGN(raw.iou_threshold, opt_f32(table, "iou_threshold"));
  ZEMBREL_ASSIGN(raw.candidate_threshold, opt_f32(table, "candidate_threshold"));
  ZEMBREL_ASSIGN(raw.sigma, opt_f32(table, "sigma"));
  ZEMBREL_ASSIGN(raw.soft_score_threshold, opt_f32(table, "soft_score_threshold"));
  ZEMBREL_ASSIGN(raw.hard_iou_threshold, opt_f32(table, "hard_iou_threshold"));
  ZEMBREL_ASSIGN(raw.max_detections, opt_u64(table, "max_detections"));
  ZEMBREL_ASSIGN(raw.peak_threshold, opt_f32(table, "peak_threshold"));
  ZEMBREL_ASSIGN(raw.adaptive, opt_bool(table, "adaptive"));
  ZEMBREL_ASSIGN(raw.point_to_box_half_size, opt_u32(table, "point_to_box_half_size"));
  ZEMBREL_ASSIGN(raw.topk, opt_u64(table, "topk"));
  ZEMBREL_ASSIGN(raw.nms_kernel_time, opt_u64(table, "nms_kernel_time"));
  ZEMBREL_ASSIGN(raw.nms_kernel_freq, opt_u64(table, "nms_kernel_freq"));
  ZEMBREL_ASSIGN(raw.detection_threshold, opt_f32(table, "detection_threshold"));
  ZEMBREL_ASSIGN(raw.classification_threshold, opt_f32(table, "classification_threshold"));
  ZEMBREL_ASSIGN(raw.top_k_per_second, opt_u64(table, "top_k_per_second"));
  ZEMBREL_ASSIGN(raw.size_time_scale, opt_f64(table, "size_time_scale"));
  ZEMBREL_ASSIGN(raw.size_frequency_hz_per_unit, opt_f64(table, "size_frequency_hz_per_unit"));
  ZEMBREL_ASSIGN(raw.anchor, opt_string(table, "anchor"));
  ZEMBREL_ASSIGN(raw.normalize, opt_bool(table, "normalize"));
  return raw;
}

Result<PostprocessMethod> validate_postprocess_method(const RawPostprocessing& raw,
                                                      std::optional<std::uint64_t> inference_batch_size) {
  std::optional<PostprocessKind> kind;
  // Matching is exact and case-sensitive. The texts are distinct, so at most one index matches.
  for (std::size_t i = 0; i < kPostprocessTexts.size(); ++i)
    if (kPostprocessTexts[i] == raw.method) kind = static_cast<PostprocessKind>(i);
  if (!kind) return invalid_manifest(quoted("Unknown postprocessing method: '{}'", raw.method));
  switch (*kind) {
    case PostprocessKind::YoloE2e: return PostprocessMethod{PostprocessMethod::YoloE2e{}};
    case PostprocessKind::KolvaneV5a: return validate_kolvane(raw);
    case PostprocessKind::HeatmapPeaks: return validate_heatmap_peaks(raw);
    case PostprocessKind::RtDetrTopk:
      // An empty optional never equals 0, so an absent topk passes and stays empty in the result,
      // while an explicit 0 is refused.
      if (raw.topk == 0u) return invalid_manifest("rtdetr_topk topk must be >= 1 when set");
      return PostprocessMethod{PostprocessMethod::RtDetrTopk{raw.topk}};
    case PostprocessKind::RetinaNetSoftNms: return validate_retinanet(raw);
    case PostprocessKind::Softmax: return PostprocessMethod{PostprocessMethod::Softmax{}};
    case PostprocessKind::Sigmoid: return validate_sigmoid(raw);
    case PostprocessKind::MultiLabel: return validate_multi_label(raw);
    case PostprocessKind::TfEventPeaks: return validate_tf_event_peaks_settings(raw, inference_batch_size);
    case PostprocessKind::Embedding:
      return PostprocessMethod{PostprocessMethod::Embedding{raw.normalize.value_or(true)}};
  }
  // Reached only when a text in the table maps to a kind that has no case above.
  return invalid_manifest(quoted("Unknown postprocessing method: '{}'", raw.method));
}

// Image methods return at once and are left to validate_image_pairing. Each audio method has its
// own list of accepted partners, so sigmoid is accepted after a mel spectrogram but not after raw
// audio.
Result<void> validate_audio_pairing(const PreprocessMethod& preprocess, const PostprocessMethod& postprocess) {
  const PostprocessKind post = postprocess.kind();
  bool accepted = true;
  switch (preprocess.kind()) {
    case PreprocessKind::Letterbox:
    case PreprocessKind::Resize:
    case PreprocessKind::ResizeMinMax:
    case PreprocessKind::ResizeCrop: return Ok{};
    case PreprocessKind::MelSpectrogram:
      accepted = post == PostprocessKind::Softmax || post == PostprocessKind::Sigmoid;
      break;
    case PreprocessKind::RawAudio:
      accepted = post == PostprocessKind::Softmax || post == PostprocessKind::MultiLabel;
      break;
    case PreprocessKind::PcenSpectrogram: accepted = post == PostprocessKind::TfEventPeaks; break;
  }
  if (accepted) return Ok{};
  // Embedding is in none of the lists above, so an audio method paired with it arrives here and
  // gets this message in place of the general one.
  if (post == PostprocessKind::Embedding) return invalid_manifest("audio encoders are not yet supported");
  return invalid_manifest(Error::render(
      "unsupported audio preprocess/postprocess combination: preprocessing method '{}' with postprocessing method '{}'",
      {preprocess.name(), postprocess.name()}));
}

// Applies to PCEN input paired with tf_event_peaks and returns Ok for other pairs. It first makes
// the range checks that validate_tf_event_peaks_settings leaves out, then applies the rules on
// clips, precision, TensorRT and labels.
Result<void> validate_tf_event_peaks(const PreprocessMethod& preprocess, const PostprocessMethod& postprocess,
                                     const TfEventPeaksContext& context) {
  const auto* pcen = preprocess.get_if<PreprocessMethod::PcenSpectrogram>();
  const auto* peaks = postprocess.get_if<PostprocessMethod::TfEventPeaks>();
  if (!pcen || !peaks) return Ok{};
  const TfEventPeaksConfig& config = peaks->config;
  if (!unit_interval(config.detection_threshold))
    return invalid_manifest("tf_event_peaks detection_threshold must be finite and in [0,1]");
  if (!unit_interval(config.classification_threshold))
    return invalid_manifest("tf_event_peaks classification_threshold must be finite and in [0,1]");
  // The parity test also excludes zero, as 0 % 2 is 0, so kernels need no separate check for being
  // positive. Kernels of 1, 3 and 5 pass; 0 and 4 fail. An odd width has a middle cell to centre
  // on.
  if (config.nms_kernel_time % 2 == 0 || config.nms_kernel_freq % 2 == 0 || config.top_k_per_second == 0 ||
      config.max_classes == 0 || config.batch_size == 0)
    return invalid_manifest(
        "tf_event_peaks kernels must be positive odd values and top_k_per_second, max_classes, and batch_size must "
        "be positive");
  if (!positive_finite(config.size_time_scale) || !positive_finite(config.size_frequency_hz_per_unit))
    return invalid_manifest("tf_event_peaks size scales must be finite and > 0");
  // Audio methods always come with the sliding_window strategy by this point.
  const auto* window = context.strategy.get_if<InferenceStrategy::SlidingWindow>();
  if (!window) return invalid_manifest("audio preprocessing requires inference strategy 'sliding_window'");
  // The tolerance is absolute. Near 5 s adjacent f32 values are about 4.8e-7 apart, so a one-step
  // rounding difference passes. Near 20 s they are about 1.9e-6 apart, so the two must be the same
  // float.
  if (std::fabs(window->segment_duration_s - window->segment_stride_s) > kStrideTolerance)
    return invalid_manifest(
        "tf_event_peaks requires non-overlapping clips: segment_stride_s must equal segment_duration_s");
  ZEMBREL_TRY(validate_pcen_clip_geometry(pcen->config, window->segment_duration_s));
  if (context.precision != Precision::Fp32) return invalid_manifest("tf_event_peaks supports precision = 'fp32' only");
  if (!context.trt)
    return invalid_manifest("tf_event_peaks requires [inference.trt] with mode = 'off' and cuda_tf32 = false");
  // read_trt sets cuda_tf32 to true when the key is absent, so the manifest has to write cuda_tf32
  // = false. A [inference.trt] table that holds nothing but mode = 'off' fails here.
  if (!context.trt->effective_mode_is_off() || context.trt->cuda_tf32)
    return invalid_manifest("tf_event_peaks requires TensorRT mode = 'off' and cuda_tf32 = false");
  if (!context.has_labels) return invalid_manifest("tf_event_peaks requires a labels section");
  return Ok{};
}

Result<void> validate_multi_label(const PreprocessMethod& preprocess, const PostprocessMethod& postprocess,
                                  const InferenceStrategy& strategy) {
  const auto* multi = postprocess.get_if<PostprocessMethod::MultiLabel>();
  if (!multi) return Ok{};
  const auto* audio = preprocess.get_if<PreprocessMethod::RawAudio>();
  if (!audio) return invalid_manifest("multi_label postprocessing currently requires raw_audio preprocessing");
  // With more frames than samples, a frame would cover less than one sample. A window of 144000
  // samples therefore allows at most 144000 frames.
  if (multi->frames_per_window > audio->window_samples)
    return invalid_manifest("multi_label frames_per_window (" + std::to_string(multi->frames_per_window) +
                            ") must not exceed raw_audio window_samples (" + std::to_string(audio->window_samples) +
                            ")");
  const auto* window = strategy.get_if<InferenceStrategy::SlidingWindow>();
  // Windows with a single frame may overlap. With several frames, neighbouring windows must meet
  // end to end: a duration of 3 s with a stride of 3 s passes, and a stride of 1.5 s fails. A
  // strategy other than sliding_window skips the test.
  if (multi->frames_per_window > 1 && window &&
      std::fabs(window->segment_duration_s - window->segment_stride_s) > kStrideTolerance)
    return invalid_manifest("multi_label frames_per_window > 1 requires non-overlapping windows: segment_stride_s (" +
                            float_text(window->segment_stride_s) + ") must equal segment_duration_s (" +
                            float_text(window->segment_duration_s) + ")");
  return Ok{};
}

// The resize_min_max rule works in both directions: that method and retinanet_soft_nms are
// accepted only together. The letterbox and resize rules run one way, so letterbox may also feed
// softmax, for example.
Result<void> validate_image_pairing(const PreprocessMethod& preprocess, const PostprocessMethod& postprocess) {
  const PreprocessKind pre = preprocess.kind();
  const PostprocessKind post = postprocess.kind();
  if ((post == PostprocessKind::YoloE2e || post == PostprocessKind::KolvaneV5a) && pre != PreprocessKind::Letterbox)
    return invalid_manifest(
        quoted("postprocessing method '{}' requires preprocessing method 'letterbox'", postprocess.name()));
  if (post == PostprocessKind::RetinaNetSoftNms && pre != PreprocessKind::ResizeMinMax)
    return invalid_manifest(
        "postprocessing method 'retinanet_soft_nms' requires preprocessing method 'resize_min_max'");
  if (post != PostprocessKind::RetinaNetSoftNms && pre == PreprocessKind::ResizeMinMax)
    return invalid_manifest(
        "preprocessing method 'resize_min_max' is currently supported only with postprocessing method "
        "'retinanet_soft_nms'");
  if (post == PostprocessKind::RtDetrTopk && pre != PreprocessKind::Resize)
    return invalid_manifest(
        quoted("postprocessing method '{}' requires preprocessing method 'resize'", postprocess.name()));
  return Ok{};
}

}  // namespace zembrel
