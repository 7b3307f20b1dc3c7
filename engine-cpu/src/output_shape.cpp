/*
 * Decides whether a model's declared inputs and outputs fit the postprocessing method in its
 * manifest, and returns the first misfit as an error. validate_output_shape picks one output and
 * tests its rank and dimensions with the rule for that method; embeddings are then compared with
 * the manifest's dimension too. A spectrogram model with event-peak postprocessing goes to
 * check_audio_events instead, which checks names, element types and shapes of one input and three
 * outputs. A negative dimension is dynamic and passes the size tests, as its value is not known
 * from the model alone.
 */
#include "zembrel/cpu/output_shape.h"

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

namespace zembrel {
namespace {

using Dims = std::span<const std::int64_t>;

bool dynamic(std::int64_t dim) { return dim < 0; }
bool equals_or_dynamic(std::int64_t dim, std::int64_t expected) { return dynamic(dim) || dim == expected; }
// Rejects a static 0 but accepts -1.
bool at_least_one_or_dynamic(std::int64_t dim) { return dynamic(dim) || dim >= 1; }

// Kind, element type and shape of a value, as diagnostics show it.
std::string type_description(const ort::TensorMeta& meta) {
  if (!meta.is_tensor) return "non-tensor value";
  return ort::type_description(meta.element_type, meta.shape);
}

// A non-tensor gives empty dims, the same as a scalar, and the shape rules below all reject that.
// The result is a view, so meta must outlive it.
Dims dims_of(const ort::TensorMeta& meta) {
  if (!meta.is_tensor) return {};
  return meta.shape;
}

// Keeps the manifest and the method name at hand for error texts. It stores a reference and a
// view, so both must outlive it.
class Check {
 public:
  Check(const ModelManifest& manifest, std::string_view method) : manifest_(manifest), method_(method) {}
  Error mismatch(std::string description) const {
    return Error::of(ErrorKind::OutputShapeMismatch, manifest_.id, description, method_);
  }

 private:
  const ModelManifest& manifest_;
  std::string_view method_;
};

// Whether a row must have 6 values or may have any number above 5.
enum class RowWidth { ExactlySix, AboveFive };

// [N, W] or [B, N, W].
bool box_rows_shape(Dims d, RowWidth width) {
  // With ExactlySix, [300, 6] and [1, 300, 6] pass, while [2, 300, 6] fails because the batch must
  // be 1 or dynamic. With AboveFive, [300, 85] passes and [300, 5] does not.
  if (d.size() != 2 && d.size() != 3) return false;
  const std::int64_t last = d.back();
  const bool last_ok = width == RowWidth::ExactlySix ? equals_or_dynamic(last, 6) : (dynamic(last) || last > 5);
  const bool batch_ok = d.size() == 2 || equals_or_dynamic(d[0], 1);
  return last_ok && batch_ok && at_least_one_or_dynamic(d[d.size() - 2]);
}

bool multi_label_shape(Dims d, const PostprocessMethod::MultiLabel& settings) {
  // Clamped before the cast, since a larger unsigned value would turn negative and then look like
  // a dynamic dimension.
  const auto frames = static_cast<std::int64_t>(std::min<std::uint64_t>(settings.frames_per_window, INT64_MAX));
  const auto classes = static_cast<std::int64_t>(std::min<std::uint64_t>(settings.max_classes, INT64_MAX));
  // The emptiness test comes first because back() on an empty span is undefined. The model may
  // have more classes than max_classes, not fewer.
  const bool classes_ok = !d.empty() && (dynamic(d.back()) || d.back() >= classes);
  // Rank 2 has no frame axis, so it fits only a window of one frame. With 10 frames per window the
  // shape must be [1, 10, classes].
  if (d.size() == 2) return settings.frames_per_window == 1 && equals_or_dynamic(d[0], 1) && classes_ok;
  if (d.size() == 3) return equals_or_dynamic(d[0], 1) && equals_or_dynamic(d[1], frames) && classes_ok;
  return false;
}

bool rank4_positive(Dims d) {
  if (d.size() != 4) return false;
  for (std::int64_t dim : d)
    if (!at_least_one_or_dynamic(dim)) return false;
  return true;
}

// Accepts [D] or [N, D]; the first dimension of the second form is not limited to 1.
bool embedding_shape(Dims d) {
  if (d.size() == 1) return at_least_one_or_dynamic(d[0]);
  if (d.size() == 2) return at_least_one_or_dynamic(d[0]) && at_least_one_or_dynamic(d[1]);
  return false;
}

// Needs dims that embedding_shape has accepted: they are then not empty, and a static last
// dimension is at least 1, so the cast to unsigned keeps its value.
Result<void> check_embedding_dim(const Check& check, Dims d, const ModelManifest& manifest) {
  const std::int64_t dim = d.back();
  // The model does not tell the length here, so the manifest has to. With a static dimension the
  // manifest's value is optional but must agree when given.
  if (dynamic(dim)) {
    if (!manifest.embedding_dim) return invalid_manifest("dynamic embedding dim; set [embedding] dim = <N>");
    return Ok{};
  }
  if (manifest.embedding_dim && static_cast<std::uint64_t>(dim) != *manifest.embedding_dim)
    return check.mismatch(dimension_text(d) + " (static embedding dim " + std::to_string(dim) + " != manifest dim " +
                          std::to_string(*manifest.embedding_dim) + ")");
  return Ok{};
}

// A tensor named `name` must be float32 of shape [1|?, a|?, b|?, c|?].
Result<void> check_event_tensor(const Check& check, const ort::TensorMeta& meta, std::int64_t a, std::int64_t b,
                                std::int64_t c) {
  // The type is tested before the shape, so a non-tensor is reported as such and not as having a
  // wrong shape.
  if (!meta.is_tensor || meta.element_type != ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT)
    return check.mismatch(meta.name + " has dtype " + type_description(meta));
  Dims d = meta.shape;
  if (d.size() != 4 || !equals_or_dynamic(d[0], 1) || !equals_or_dynamic(d[1], a) || !equals_or_dynamic(d[2], b) ||
      !equals_or_dynamic(d[3], c))
    return check.mismatch(meta.name + " " + signed_dims_text(d));
  return Ok{};
}

std::string joined_names(std::span<const ort::TensorMeta> metas) {
  std::string text;
  for (std::size_t i = 0; i < metas.size(); ++i) {
    if (i > 0) text += ", ";
    text += metas[i].name;
  }
  return text;
}

// Same clamp as in multi_label_shape: an oversized setting must not turn into a negative,
// dynamic-looking dimension.
std::int64_t as_dim(std::uint64_t value) { return static_cast<std::int64_t>(std::min<std::uint64_t>(value, INT64_MAX)); }

Result<void> check_audio_events(std::span<const ort::TensorMeta> inputs, std::span<const ort::TensorMeta> outputs,
                                const ModelManifest& manifest, const PcenSpectrogramConfig& pcen,
                                const TfEventPeaksConfig& events, std::size_t label_count) {
  // A wrong label count is reported as a manifest error, before the model's tensors are looked at.
  if (events.max_classes != label_count)
    return invalid_manifest("audio event model '" + manifest.id + "' expects " + std::to_string(events.max_classes) +
                            " labels, found " + std::to_string(label_count));
  Check check(manifest, "tf_event_peaks");
  if (inputs.size() != 1 || inputs[0].name != "spec") return check.mismatch("inputs [" + joined_names(inputs) + "]");
  const std::int64_t height = as_dim(pcen.spec_height), frames = as_dim(pcen.model_time_frames);
  ZEMBREL_TRY(check_event_tensor(check, inputs[0], 1, height, frames));
  if (outputs.size() != 3) return check.mismatch(std::to_string(outputs.size()) + " outputs");
  // Channels expected for each output name. With a height of 128 and 256 frames, size_preds must
  // be [1, 2, 128, 256], where a dynamic dimension also fits.
  const struct {
    const char* name;
    std::int64_t channels;
  } expected[] = {{"detection_probs", 1}, {"size_preds", 2}, {"class_probs", static_cast<std::int64_t>(label_count)}};
  for (const auto& e : expected) {
    const ort::TensorMeta* found = nullptr;
    // Outputs are found by name, so their order is free. As there are exactly three outputs and
    // three different names to find, a duplicate or extra name shows up as a missing output.
    for (const ort::TensorMeta& meta : outputs)
      if (meta.name == e.name) found = &meta;
    if (found == nullptr) return check.mismatch(std::string("missing output '") + e.name + "'");
    ZEMBREL_TRY(check_event_tensor(check, *found, e.channels, height, frames));
  }
  return Ok{};
}

}  // namespace

// Shows dynamic dimensions as the raw number, as in "[1, -1, 6]"; no dims give "[]".
std::string signed_dims_text(std::span<const std::int64_t> dims) {
  std::string text = "[";
  for (std::size_t i = 0; i < dims.size(); ++i) {
    if (i > 0) text += ", ";
    text += std::to_string(dims[i]);
  }
  return text + "]";
}

// Shows negative dimensions as a question mark: 1, -1, 6 becomes "[1, ?, 6]".
std::string dimension_text(std::span<const std::int64_t> dims) {
  std::string text = "[";
  for (std::size_t i = 0; i < dims.size(); ++i) {
    if (i > 0) text += ", ";
    text += dims[i] < 0 ? "?" : std::to_string(dims[i]);
  }
  return text + "]";
}

Result<void> validate_output_shape(std::span<const ort::TensorMeta> inputs, std::span<const ort::TensorMeta> outputs,
                                   const ModelManifest& manifest, std::size_t label_count) {
  const PostprocessKind method = manifest.postprocess.kind();
  Check check(manifest, manifest.postprocess.name());
  // Must come before outputs[0] is taken below.
  if (outputs.empty()) return check.mismatch("no outputs");

  const auto* pcen = manifest.preprocess.get_if<PreprocessMethod::PcenSpectrogram>();
  const auto* events = manifest.postprocess.get_if<PostprocessMethod::TfEventPeaks>();
  // Both methods are needed for the detailed check. Event peaks with another preprocessing go on
  // to the switch, where four dimensions that are positive or dynamic are enough.
  if (pcen != nullptr && events != nullptr)
    return check_audio_events(inputs, outputs, manifest, pcen->config, events->config, label_count);

  if (method == PostprocessKind::Embedding && outputs.size() > 1)
    return check.mismatch(std::to_string(outputs.size()) + " outputs");

  // The first output is judged by default, and further ones are ignored for methods without a rule
  // of their own.
  const ort::TensorMeta* chosen = &outputs[0];
  const bool raw_audio_classifier = manifest.preprocess.kind() == PreprocessKind::RawAudio &&
                                    (method == PostprocessKind::Softmax || method == PostprocessKind::MultiLabel);
  // With several outputs the position says nothing reliable, so the one named 'label' is required;
  // a single output is accepted under whatever name it has.
  if (raw_audio_classifier && outputs.size() > 1) {
    chosen = nullptr;
    for (const ort::TensorMeta& meta : outputs)
      if (meta.name == "label" && chosen == nullptr) chosen = &meta;
    if (chosen == nullptr)
      return check.mismatch("multi-output RawAudio classifier missing required output named 'label'; outputs [" +
                            joined_names(outputs) + "]");
  }

  // Only embeddings have their element type checked on this path. It comes before the shape test,
  // so a non-tensor output is described by its kind.
  if (method == PostprocessKind::Embedding &&
      !(chosen->is_tensor && (chosen->element_type == ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT ||
                              chosen->element_type == ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT16)))
    return check.mismatch("non-float embedding output dtype " + type_description(*chosen));

  Dims d = dims_of(*chosen);
  // Starts as false, so a method without a case below is rejected.
  bool accepted = false;
  switch (method) {
    case PostprocessKind::YoloE2e:
    case PostprocessKind::RtDetrTopk:
    case PostprocessKind::RetinaNetSoftNms: accepted = box_rows_shape(d, RowWidth::ExactlySix); break;
    case PostprocessKind::KolvaneV5a: accepted = box_rows_shape(d, RowWidth::AboveFive); break;
    case PostprocessKind::HeatmapPeaks: accepted = d.size() >= 3; break;
    case PostprocessKind::Softmax:
    case PostprocessKind::Sigmoid: accepted = d.size() == 1 || d.size() == 2; break;
    case PostprocessKind::MultiLabel:
      // Dereferenced without a test: this case is entered only when the kind is MultiLabel, so its
      // settings are expected to be present.
      accepted = multi_label_shape(d, *manifest.postprocess.get_if<PostprocessMethod::MultiLabel>());
      break;
    case PostprocessKind::TfEventPeaks: accepted = rank4_positive(d); break;
    case PostprocessKind::Embedding: accepted = embedding_shape(d); break;
  }
  if (!accepted) return check.mismatch(dimension_text(d));
  // Has to follow the accepted test, which guarantees that there is a last dimension to compare.
  if (method == PostprocessKind::Embedding) return check_embedding_dim(check, d, manifest);
  return Ok{};
}

}  // namespace zembrel
