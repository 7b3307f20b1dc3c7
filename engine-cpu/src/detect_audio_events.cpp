/*
 * Finds timed events in a recording with a model that takes PCEN spectrograms and returns three
 * maps per clip: detection, size and class. The recording is loaded once at its source rate, and
 * each clip is then cut out, prepared, turned into a spectrogram, run and decoded before the next
 * one starts. One PcenFrontend and one pinned session serve all clips. Events collect in clip
 * order, are projected onto the recording's time and are then cut to the caller's limit.
 */
#include "zembrel/cpu/detect_audio_events.h"

#include <chrono>
#include <cmath>
#include <string>

#include "zembrel/core/preprocess_pcen.h"
#include "zembrel/cpu/detect.h"
#include "zembrel/types/interrupt.h"

namespace zembrel {
namespace {

// The maps are found by these exact names, so the order in which a model declares its outputs does
// not matter.
constexpr std::string_view kDetectionOutput = "detection_probs";
constexpr std::string_view kSizeOutput = "size_preds";
constexpr std::string_view kClassOutput = "class_probs";

// What one recording's clips share.
struct EventModel {
  // Holds references, two of them into the manifest owned by the handle, so it must not outlive
  // the detect_audio_events call that builds it.
  const ModelHandle& handle;
  const PcenSpectrogramConfig& pcen;
  const TfEventPeaksConfig& decoder;
  const InferenceStrategy::SlidingWindow& clips;
  const AudioEventOptions& options;
};

// The three maps of one clip, copied out of the runtime's values.
struct ClipOutputs {
  // Owned copies, because the runtime's output tensors are gone once run_clip returns while
  // decoding still needs the maps.
  std::vector<float> detection;
  std::vector<float> size;
  std::vector<float> classes;
};

// Returns the first exact match; a missing name becomes an error that names both model and output.
Result<std::size_t> output_position(std::span<const ort::TensorMeta> outputs, std::string_view name,
                                    std::string_view model_id) {
  for (std::size_t i = 0; i < outputs.size(); ++i)
    if (outputs[i].name == name) return i;
  return ort_error("audio event model '" + std::string(model_id) + "' is missing output '" + std::string(name) + "'");
}

// Absent, or finite and within [0, 1].
bool valid_threshold(std::optional<float> value) {
  // NaN has to be excluded by the finiteness test, and both 0 and 1 are allowed.
  return !value || (std::isfinite(*value) && *value >= 0.0f && *value <= 1.0f);
}

// The batch dimension must be 1, as clips run one at a time. Rows of 128 and 256 frames with two
// channels must give {1, 2, 128, 256}.
bool has_shape(std::span<const std::int64_t> dims, std::uint64_t channels, std::uint64_t rows, std::uint64_t frames) {
  const std::uint64_t expected[] = {1, channels, rows, frames};
  // Comes before the loop, which reads four dimensions without a bounds check.
  if (dims.size() != 4) return false;
  // Negative dimensions are refused before the cast, which would turn -1 into a huge unsigned
  // number.
  for (std::size_t i = 0; i < 4; ++i)
    if (dims[i] < 0 || static_cast<std::uint64_t>(dims[i]) != expected[i]) return false;
  return true;
}

// The element type is tested before the data is read as floats, so a model with another output
// type gives a named error.
Result<std::vector<float>> float_values(const ort::OutputTensor& output, std::string_view name) {
  if (output.element_type() != ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT)
    return ort_error("audio event output '" + std::string(name) + "' is a " +
                     std::string(ort::element_type_name(output.element_type())) + " tensor, not Float32");
  const std::span<const float> values = output.floats();
  return std::vector<float>(values.begin(), values.end());
}

// Runs one clip's tensor under the session's lock and copies the three maps out.
Result<ClipOutputs> run_clip(const EventModel& model, SessionSlot& slot, std::span<const float> spec,
                             std::uint64_t clip) {
  // The spectrogram must hold rows x frames values, as it goes in as one clip with one channel.
  const auto rows = static_cast<std::int64_t>(model.pcen.spec_height);
  const auto frames = static_cast<std::int64_t>(model.pcen.model_time_frames);
  const ort::InputTensor inputs[] = {ort::InputTensor::of(spec, {1, 1, rows, frames})};
  const std::string& id = model.handle.manifest().id;
  // The lock lasts until the function returns, so name lookup, run and copying see the same
  // session. The outputs are declared after it and are therefore destroyed before it is released.
  const SessionSlot::Locked session = slot.lock();
  ZEMBREL_ASSIGN(const EventOutputIndices at, event_output_indices(session->outputs(), id));
  ZEMBREL_ASSIGN(const std::vector<ort::OutputTensor> outputs, session->run(inputs));
  // The positions come from the declared outputs, so the number actually returned is compared with
  // the largest of them before indexing.
  if (outputs.size() <= std::max({at.detection, at.size, at.classes}))
    return ort_error("audio event session returned " + std::to_string(outputs.size()) + " outputs");
  ClipOutputs maps;
  ZEMBREL_ASSIGN(maps.detection, float_values(outputs[at.detection], kDetectionOutput));
  ZEMBREL_ASSIGN(maps.size, float_values(outputs[at.size], kSizeOutput));
  ZEMBREL_ASSIGN(maps.classes, float_values(outputs[at.classes], kClassOutput));
  // Comes before the maps leave this function, since the decoder is given flat vectors that no
  // longer carry their shapes.
  ZEMBREL_TRY(validate_runtime_shapes(id, clip, outputs[at.detection].shape(), outputs[at.size].shape(),
                                      outputs[at.classes].shape(), model.pcen.spec_height,
                                      model.pcen.model_time_frames, model.decoder.max_classes));
  return maps;
}

// Carries clip k from source samples to events. The clip number goes into each step that depends
// on position: the source range, the clip preparation and the start time.
Result<std::vector<AudioEvent>> clip_events(const EventModel& model, PcenFrontend& frontend,
                                            const PcenSourceAudio& audio, SessionSlot& slot, std::uint64_t k) {
  // The range counts samples at the source rate, which is why it can index the loaded audio
  // directly.
  ZEMBREL_ASSIGN(const SourceRange range, frontend.source_clip_range(k, audio.source_sample_rate));
  const std::span<const float> source = std::span(audio.samples).subspan(range.start, range.end - range.start);
  ZEMBREL_ASSIGN(const std::vector<float> clip, frontend.prepare_source_clip(source, audio.source_sample_rate, k));
  ZEMBREL_ASSIGN(const std::vector<float> spec, frontend.preprocess_clip(clip));
  ZEMBREL_ASSIGN(const ClipOutputs maps, run_clip(model, slot, spec, k));
  // Multiplying by the clip number avoids the rounding error of a running sum: with a stride of
  // 0.5 s, clip 3 starts at 1.5 s.
  const float clip_start_s = model.clips.segment_stride_s * static_cast<float>(k);
  return decode_tf_event_clip(EventMaps{maps.detection, maps.size, maps.classes}, model.handle.labels(), model.pcen,
                              model.decoder, model.options, clip_start_s, model.clips.segment_duration_s);
}

}  // namespace

// Returns the first problem as text, or nothing when both thresholds are absent or valid. If both
// are bad, the detection threshold is the one reported.
std::optional<std::string> audio_event_option_problem(const AudioEventOptions& options) {
  if (!valid_threshold(options.detection_threshold)) return "detection_threshold must be finite and in [0,1]";
  if (!valid_threshold(options.classification_threshold)) return "classification_threshold must be finite and in [0,1]";
  return std::nullopt;
}

// All three outputs are required; the first one missing, in the order detection, size, class, ends
// the lookup.
Result<EventOutputIndices> event_output_indices(std::span<const ort::TensorMeta> outputs, std::string_view model_id) {
  EventOutputIndices at;
  ZEMBREL_ASSIGN(at.detection, output_position(outputs, kDetectionOutput, model_id));
  ZEMBREL_ASSIGN(at.size, output_position(outputs, kSizeOutput, model_id));
  ZEMBREL_ASSIGN(at.classes, output_position(outputs, kClassOutput, model_id));
  return at;
}

// The maps must share rows and frames, with 1 channel for detection, 2 for size and one per class
// for the classes.
Result<void> validate_runtime_shapes(std::string_view model_id, std::uint64_t clip,
                                     std::span<const std::int64_t> detection, std::span<const std::int64_t> size,
                                     std::span<const std::int64_t> classes, std::uint64_t rows, std::uint64_t frames,
                                     std::uint64_t n_classes) {
  if (has_shape(detection, 1, rows, frames) && has_shape(size, 2, rows, frames) &&
      has_shape(classes, n_classes, rows, frames))
    return Ok{};
  // Whichever map failed, the error carries the detection map's last dimension as its frame count,
  // or 0 if that map has no dimensions or a negative one.
  const std::uint64_t produced = detection.empty() || detection.back() < 0 ? 0 : detection.back();
  return Error::clip_frame_mismatch(model_id, clip, produced, frames);
}

// Checks the model and the clip setup before loading audio, and pins the session after the clip
// count is known. An error in one clip ends the call without partial results.
Result<AudioEventResult> detect_audio_events(const ModelHandle& handle, const AudioInput& input,
                                             const AudioEventOptions& options) {
  const auto start = std::chrono::steady_clock::now();
  ZEMBREL_TRY(handle.check_live());
  const ModelManifest& manifest = handle.manifest();
  const auto* pcen = manifest.preprocess.get_if<PreprocessMethod::PcenSpectrogram>();
  const auto* decoder = manifest.postprocess.get_if<PostprocessMethod::TfEventPeaks>();
  // Both halves must fit: PCEN input with another decoder, or this decoder with another input, is
  // refused.
  if (pcen == nullptr || decoder == nullptr)
    return Error::of(ErrorKind::NotAudioEventModel, manifest.id, manifest.postprocess.name());
  const auto* clips = manifest.strategy.get_if<InferenceStrategy::SlidingWindow>();
  // There is no fallback window here, because clip length and stride come solely from the
  // manifest.
  if (clips == nullptr) return invalid_manifest("audio event models require sliding_window inference");

  ZEMBREL_ASSIGN(PcenFrontend frontend,
                 PcenFrontend::create(pcen->config,
                                      pcen_clip_samples(clips->segment_duration_s, pcen->config.sample_rate)));
  // Placed before prepare_audio, so a clip size that fails this check costs no audio loading.
  ZEMBREL_TRY(frontend.check_clip_buffers());
  ZEMBREL_ASSIGN(const PcenSourceAudio audio, frontend.prepare_audio(input, manifest.id));
  ZEMBREL_ASSIGN(const std::uint64_t clip_count,
                 frontend.complete_source_clip_count(audio.samples.size(), audio.source_sample_rate));
  // The analysed length is kept apart from the full duration, and the result reports both.
  ZEMBREL_ASSIGN(const float analyzed_s,
                 frontend.analyzed_source_duration_s(clip_count, audio.source_sample_rate, audio.duration_s));
  ZEMBREL_ASSIGN(const std::shared_ptr<SessionSlot> slot, handle.pin_session());

  const EventModel model{handle, pcen->config, decoder->config, *clips, options};
  std::vector<AudioEvent> events;
  // Clips run one after another, which keeps events in clip order, and a cancelled call stops at
  // the next clip.
  for (std::uint64_t k = 0; k < clip_count; ++k) {
    ZEMBREL_TRY(interrupt::check());
    ZEMBREL_ASSIGN(std::vector<AudioEvent> found, clip_events(model, frontend, audio, *slot, k));
    events.insert(events.end(), std::make_move_iterator(found.begin()), std::make_move_iterator(found.end()));
  }
  // Runs on the full list before the limit is applied, so the limit counts events as they stand
  // after projection. A limit of 0 leaves none.
  ZEMBREL_TRY(project_events_to_recording(events, audio.duration_s, pcen->config.sample_rate));
  // In clip order, not re-ranked: the cut keeps the earliest clips' events.
  if (options.max_events && events.size() >= *options.max_events) events.resize(*options.max_events);

  AudioEventResult result;
  result.events = std::move(events);
  result.duration_s = audio.duration_s;
  result.analyzed_duration_s = analyzed_s;
  // The rate from the model's PCEN settings, not the source rate the clips were cut at.
  result.sample_rate = pcen->config.sample_rate;
  result.clip_duration_s = clips->segment_duration_s;
  result.clip_stride_s = clips->segment_stride_s;
  result.processing_time_ms = elapsed_ms(start);
  return result;
}

}  // namespace zembrel
