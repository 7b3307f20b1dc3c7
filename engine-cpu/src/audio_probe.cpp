/*
 * Learns which output of an audio classifier holds the class scores, and how many classes it has,
 * by running the model once on a window-sized buffer. One entry point feeds that buffer in as a
 * waveform, the other turns it into a mel tensor first; both then share the same probe. The probe
 * picks an output, runs the session, reads a class count from the output's shape and compares it
 * with the number of labels. A failure at any step is returned as an error in place of a result.
 */
#include "zembrel/cpu/audio_probe.h"

#include <string>
#include <vector>

#include "audio_session.h"
#include "zembrel/core/audio_buffers.h"

namespace zembrel {
namespace {

// Used in error messages: {1, 10} reads "[1, 10]" and an empty shape reads "[]".
std::string shape_text(std::span<const std::size_t> shape) {
  std::string text = "[";
  for (std::size_t i = 0; i < shape.size(); ++i) text += (i > 0 ? ", " : "") + std::to_string(shape[i]);
  return text + "]";
}

Error too_few_outputs(std::size_t count, std::size_t needed) {
  return ort_error("classifier session probe returned " + std::to_string(count) + " outputs; expected at least " +
                   std::to_string(needed));
}

// The first output named exactly "label", else the first output.
std::size_t label_output_index(const ort::Session& session) {
  const auto& outputs = session.outputs();
  for (std::size_t i = 0; i < outputs.size(); ++i)
    if (outputs[i].name == "label") return i;
  // A session with no outputs also gives 0; the run's count check then refuses it with "0 outputs;
  // expected at least 1".
  return 0;
}

Result<ClassifierOutput> probe(const ModelHandle& handle, std::span<const float> silence,
                               std::vector<std::int64_t> input_shape, std::optional<std::int64_t> orig_sample_rate,
                               bool multi_label, std::size_t frames_per_window) {
  ZEMBREL_ASSIGN(const std::shared_ptr<SessionSlot> slot, handle.pin_session());
  // The temporary lock ends with this statement. audio_session::run below locks the slot's mutex
  // itself, so a lock kept in a variable would still be held at that point.
  const std::size_t output_index = label_output_index(*slot->lock());
  const ort::InputTensor input = ort::InputTensor::of(silence, std::move(input_shape));
  ZEMBREL_ASSIGN(const audio_session::Output output,
                 audio_session::run(*slot, input, orig_sample_rate, output_index, too_few_outputs));
  std::vector<std::size_t> shape;
  // A dimension of -1 would wrap to a huge size_t. As 0 it can't pass for a class count, since the
  // validator wants that above zero.
  for (const std::int64_t dim : output.shape) shape.push_back(dim < 0 ? 0 : static_cast<std::size_t>(dim));
  ZEMBREL_ASSIGN(const std::size_t classes, validate_classifier_probe_output(shape, multi_label, frames_per_window));
  ZEMBREL_TRY(validate_classifier_label_count(handle.labels().size(), classes));
  return ClassifierOutput{output_index, classes};
}

}  // namespace

Result<ClassifierOutput> resolve_classifier_output(const ModelHandle& handle, std::size_t window_samples,
                                                   bool pass_orig_sample_rate, std::uint32_t sample_rate,
                                                   bool multi_label, std::size_t frames_per_window) {
  ZEMBREL_TRY(handle.check_live());
  ZEMBREL_ASSIGN(const LargeBuffer<float> silence, allocate_floats(window_samples, "an audio window"));
  // The probe hands the model its own rate, whatever the recording's.
  const std::optional<std::int64_t> rate =
      pass_orig_sample_rate ? std::optional<std::int64_t>(sample_rate) : std::nullopt;
  return probe(handle, silence, {1, static_cast<std::int64_t>(window_samples)}, rate, multi_label, frames_per_window);
}

Result<ClassifierOutput> resolve_mel_classifier_output(const ModelHandle& handle, const AudioPreprocessConfig& config,
                                                       const MelFilterbank& filterbank, std::size_t window_samples) {
  ZEMBREL_TRY(handle.check_live());
  ZEMBREL_ASSIGN(const LargeBuffer<float> silence, allocate_floats(window_samples, "an audio window"));
  // The frame count in the probe's input shape comes from the mel of a whole window, so it follows
  // the filterbank and config instead of being worked out separately here.
  ZEMBREL_ASSIGN(const MelTensor mel, mel_spectrogram(silence, config.sample_rate, config, filterbank));
  return probe(handle, mel.values,
               {1, 1, static_cast<std::int64_t>(mel.n_mels), static_cast<std::int64_t>(mel.n_frames)}, std::nullopt,
               false, 1);
}

Result<std::size_t> validate_classifier_probe_output(std::span<const std::size_t> shape, bool multi_label,
                                                     std::size_t frames_per_window) {
  const bool row = shape.size() == 2 && shape[0] == 1 && shape[1] > 0;
  if (!multi_label) {
    if (row) return shape[1];
    return ort_error("classifier output has shape " + shape_text(shape) + "; expected [1, num_classes]");
  }
  // With one frame per window both [1, 5] and [1, 1, 5] give 5 classes. With 10 frames, [1, 10, 5]
  // gives 5, while [1, 9, 5] and [1, 5] are refused.
  if (row && frames_per_window == 1) return shape[1];
  if (shape.size() == 3 && shape[0] == 1 && shape[1] == frames_per_window && shape[2] > 0) return shape[2];
  return ort_error("multi-label classifier output has shape " + shape_text(shape) +
                   "; expected [1, num_classes] for frames_per_window=1 or [1, " + std::to_string(frames_per_window) +
                   ", num_classes]");
}

Result<void> validate_classifier_label_count(std::size_t label_count, std::size_t class_count) {
  // Tested before the comparison so that an empty labels list gets its own message and not a count
  // mismatch.
  if (label_count == 0)
    return invalid_manifest(
        "audio classifiers require a non-empty labels file so class probabilities can be mapped to labels");
  if (label_count != class_count)
    return invalid_manifest("labels count (" + std::to_string(label_count) + ") does not match classifier output dim (" +
                            std::to_string(class_count) +
                            ") \xe2\x80\x94 manifest labels file is out of sync with the ONNX model");
  return Ok{};
}

}  // namespace zembrel
