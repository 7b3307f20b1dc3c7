// The [postprocessing] table of "manifest.toml": the ten output decoders with their settings, and
// the rules that pair them with the preprocessing method, the strategy and the other tables.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "zembrel/types/manifest_inference.h"
#include "zembrel/types/manifest_preprocess.h"
#include "zembrel/types/result.h"

namespace zembrel {

// A declaration is enough here because the reader below takes the table by reference; code that
// looks inside it needs the full type.
class TomlTable;

enum class MultiLabelActivation : std::uint8_t { Sigmoid, None };
enum class AudioEventAnchor : std::uint8_t { BottomLeft };

// "sigmoid", "none".
std::string_view multi_label_activation_text(MultiLabelActivation value) noexcept;

// Settings carried by the TfEventPeaks alternative. Apart from anchor and batch_size the members
// start at zero, so a default-constructed value is only a blank to be filled.
struct TfEventPeaksConfig {
  std::uint64_t nms_kernel_time = 0;
  std::uint64_t nms_kernel_freq = 0;
  float detection_threshold = 0.0f;
  float classification_threshold = 0.0f;
  std::uint64_t top_k_per_second = 0;
  double size_time_scale = 0.0;
  double size_frequency_hz_per_unit = 0.0;
  AudioEventAnchor anchor = AudioEventAnchor::BottomLeft;
  std::uint64_t max_classes = 0;
  // Has no counterpart in RawPostprocessing: the [inference] batch_size reaches the method
  // validator as a separate argument.
  std::uint64_t batch_size = 1;

  // Floats compare exactly, with no tolerance, and a NaN in any of them makes a config unequal
  // even to itself.
  bool operator==(const TfEventPeaksConfig&) const = default;
};

// The numeric values matter: kind() casts the variant index to this type. A new decoder must take
// the same position here and in the variant, or later methods report the wrong kind.
enum class PostprocessKind : std::uint8_t {
  YoloE2e,
  KolvaneV5a,
  HeatmapPeaks,
  RtDetrTopk,
  RetinaNetSoftNms,
  Softmax,
  Sigmoid,
  MultiLabel,
  TfEventPeaks,
  Embedding,
};

// The method as written in the manifest ("retinanet_soft_nms").
std::string_view postprocess_kind_text(PostprocessKind kind) noexcept;

// A default-constructed method holds YoloE2e, the first alternative, so an unset value cannot be
// told from a chosen one.
struct PostprocessMethod {
  struct YoloE2e {
    bool operator==(const YoloE2e&) const = default;
  };
  struct KolvaneV5a {
    float iou_threshold = 0.45f;
    bool operator==(const KolvaneV5a&) const = default;
  };
  struct HeatmapPeaks {
    float peak_threshold = 0.0f;
    bool adaptive = false;
    std::uint32_t point_to_box_half_size = 0;
    bool operator==(const HeatmapPeaks&) const = default;
  };
  struct RtDetrTopk {
    // Stays empty when no number is set, which keeps "not given" distinct from zero.
    std::optional<std::uint64_t> topk;
    bool operator==(const RtDetrTopk&) const = default;
  };
  struct RetinaNetSoftNms {
    float candidate_threshold = 0.5f;
    float sigma = 0.5f;
    float soft_score_threshold = 0.6f;
    float hard_iou_threshold = 0.8f;
    std::uint64_t max_detections = 200;
    bool operator==(const RetinaNetSoftNms&) const = default;
  };
  struct Softmax {
    bool operator==(const Softmax&) const = default;
  };
  struct Sigmoid {
    // Held apart from the manifest's own optional confidence_threshold, which keeps the value as
    // written; a change to one does not reach the other.
    float confidence_threshold = 0.0f;
    bool operator==(const Sigmoid&) const = default;
  };
  struct MultiLabel {
    float confidence_threshold = 0.0f;
    MultiLabelActivation activation = MultiLabelActivation::Sigmoid;
    std::uint64_t max_classes = 0;
    std::uint64_t frames_per_window = 1;
    bool operator==(const MultiLabel&) const = default;
  };
  struct TfEventPeaks {
    TfEventPeaksConfig config;
    bool operator==(const TfEventPeaks&) const = default;
  };
  struct Embedding {
    bool normalize = true;
    bool operator==(const Embedding&) const = default;
  };

  // Alternatives in the order of PostprocessKind.
  std::variant<YoloE2e, KolvaneV5a, HeatmapPeaks, RtDetrTopk, RetinaNetSoftNms, Softmax, Sigmoid, MultiLabel,
               TfEventPeaks, Embedding>
      value;

  // For example, a held Softmax has index 5, and Softmax is also enumerator 5 when counting from
  // zero.
  PostprocessKind kind() const noexcept { return static_cast<PostprocessKind>(value.index()); }
  std::string_view name() const noexcept { return postprocess_kind_text(kind()); }
  // Returns nullptr when another alternative is held. The pointer refers into this object, so it
  // must not outlive it or a switch to another alternative.
  template <class T>
  const T* get_if() const noexcept {
    return std::get_if<T>(&value);
  }
  // Two methods are equal only if they hold the same alternative with equal settings; Softmax and
  // Sigmoid always differ.
  bool operator==(const PostprocessMethod&) const = default;
};

// [postprocessing] as read: only `method` is required.
struct RawPostprocessing {
  std::string method;
  std::optional<float> confidence_threshold;
  std::optional<std::string> activation;
  std::optional<std::uint64_t> max_classes;
  std::optional<std::uint64_t> frames_per_window;
  std::optional<float> iou_threshold;
  std::optional<float> candidate_threshold;
  std::optional<float> sigma;
  std::optional<float> soft_score_threshold;
  std::optional<float> hard_iou_threshold;
  std::optional<std::uint64_t> max_detections;
  std::optional<float> peak_threshold;
  // Testing the optional itself asks whether the key was given, not whether it is true; a written
  // false still counts as present.
  std::optional<bool> adaptive;
  std::optional<std::uint32_t> point_to_box_half_size;
  std::optional<std::uint64_t> topk;
  std::optional<std::uint64_t> nms_kernel_time;
  std::optional<std::uint64_t> nms_kernel_freq;
  std::optional<float> detection_threshold;
  std::optional<float> classification_threshold;
  std::optional<std::uint64_t> top_k_per_second;
  std::optional<double> size_time_scale;
  std::optional<double> size_frequency_hz_per_unit;
  std::optional<std::string> anchor;
  std::optional<bool> normalize;
};

// Leaves method, activation and anchor as text; validate_postprocess_method then builds the typed
// method from the result.
Result<RawPostprocessing> read_raw_postprocessing(const TomlTable& table);

// The method name and its settings; `inference_batch_size` is [inference] batch_size.
Result<PostprocessMethod> validate_postprocess_method(const RawPostprocessing& raw,
                                                      std::optional<std::uint64_t> inference_batch_size);
// Which postprocessing methods an audio preprocessing method accepts; image methods pass.
Result<void> validate_audio_pairing(const PreprocessMethod& preprocess, const PostprocessMethod& postprocess);

// What the tf_event_peaks rules read of the other tables.
struct TfEventPeaksContext {
  // This and trt are references, so the context must not outlive the objects it was built from;
  // precision and has_labels are copies.
  const InferenceStrategy& strategy;
  Precision precision;
  const std::optional<TrtConfig>& trt;
  bool has_labels;
};
// pcen_spectrogram with tf_event_peaks: thresholds, kernels, clips, precision, TensorRT, labels.
Result<void> validate_tf_event_peaks(const PreprocessMethod& preprocess, const PostprocessMethod& postprocess,
                                     const TfEventPeaksContext& context);
// Takes typed values, so the strategy and both methods must have been built first.
Result<void> validate_multi_label(const PreprocessMethod& preprocess, const PostprocessMethod& postprocess,
                                  const InferenceStrategy& strategy);
// Which image preprocessing methods the detection decoders need.
Result<void> validate_image_pairing(const PreprocessMethod& preprocess, const PostprocessMethod& postprocess);

}  // namespace zembrel
