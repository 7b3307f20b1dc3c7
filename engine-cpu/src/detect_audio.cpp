/*
 * Classifies a recording in sliding windows and turns model scores into timed segments.
 * Preparation settles threshold, window and stride, loads the samples and picks one of three
 * modes: a single logit per mel window, a softmax over mel windows, or a classifier on raw
 * samples. The loop then computes window offsets and hands them in batches to BatchRunner, which
 * builds the input tensor, runs the session, checks the output size and appends segments in window
 * order. PreparedAudioDetection carries the shared state and is read-only once the loop starts.
 * Two helpers rank class scores and join neighbouring segments into ranges.
 */
#include "zembrel/cpu/detect_audio.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <exception>
#include <optional>
#include <string>

#include "audio_session.h"
#include "zembrel/core/audio_buffers.h"
#include "zembrel/core/audio_postprocess.h"
#include "zembrel/core/audio_window.h"
#include "zembrel/cpu/audio_probe.h"
#include "zembrel/cpu/detect.h"
#include "zembrel/cpu/preprocess.h"
#include "zembrel/types/log.h"
#include "zembrel/types/text.h"
#include "zembrel/types/interrupt.h"

namespace zembrel {
namespace {

using Clock = std::chrono::steady_clock;
using M = PostprocessMethod;

// Seconds. A requested duration this close to the model's own window counts as equal and logs
// nothing.
constexpr float kDurationTolerance = 0.001f;

// Formats a shape for error messages: {2, 5} gives "[2, 5]" and an empty shape gives "[]".
std::string dims_text(std::span<const std::int64_t> shape) {
  std::string text = "[";
  for (std::size_t i = 0; i < shape.size(); ++i) text += (i > 0 ? ", " : "") + std::to_string(shape[i]);
  return text + "]";
}

// Must pass before prepare_audio_detection picks a branch, which treats whatever is not mel as raw
// audio without a null check. A PCEN model with event-peak decoding gets its own error kind, so a
// caller can tell it from a model that takes no audio.
Result<void> check_audio_kind(const ModelManifest& manifest) {
  const PreprocessKind kind = manifest.preprocess.kind();
  if (kind == PreprocessKind::MelSpectrogram || kind == PreprocessKind::RawAudio) return Ok{};
  if (kind == PreprocessKind::PcenSpectrogram && manifest.postprocess.kind() == PostprocessKind::TfEventPeaks)
    return Error::of(ErrorKind::IsAudioEventModel, manifest.id, manifest.postprocess.name());
  return Error::of(ErrorKind::NotAudioModel, manifest.id, manifest.preprocess.name());
}

// The caller's value wins over the manifest's. Softmax has no manifest threshold and falls back to
// 0; its windows are reported whatever their score, since softmax_segment does not compare against
// it. Other postprocessing kinds are refused here, before any audio is loaded.
Result<float> resolve_threshold(const ModelManifest& manifest, std::optional<float> requested) {
  if (const auto* sigmoid = manifest.postprocess.get_if<M::Sigmoid>())
    return requested.value_or(sigmoid->confidence_threshold);
  if (const auto* multi = manifest.postprocess.get_if<M::MultiLabel>()) {
    const float threshold = requested.value_or(multi->confidence_threshold);
    // NaN fails both range comparisons, so finiteness needs its own test. Both ends of the range
    // are accepted.
    if (!std::isfinite(threshold) || threshold < 0.0f || threshold > 1.0f)
      return invalid_manifest("multi-label confidence threshold must be finite and in [0, 1], got " +
                              float_text(threshold));
    return threshold;
  }
  if (manifest.postprocess.kind() == PostprocessKind::Softmax) return requested.value_or(0.0f);
  return invalid_manifest("audio model '" + manifest.id + "' has postprocessing '" +
                          std::string(manifest.postprocess.name()) + "', which windows cannot decode");
}

// every_cpu over the CPUs the handle's engine may use.
ParallelFor every_cpu_of(const ModelHandle& handle) {
  // A handle without an engine configuration passes 0 in place of a CPU count.
  const std::optional<EngineConfig> engine = handle.engine_config();
  return every_cpu(engine ? engine->cpus : 0);
}

// Two rates are kept apart. Window offsets and segment times count in sample_rate, while
// original_sample_rate is handed to the mel computation and to raw models that ask for it.
void take_audio(PreparedAudioDetection& prepared, LoadedAudio loaded) {
  prepared.samples = std::move(loaded.samples);
  prepared.sample_rate = loaded.sample_rate;
  prepared.duration_s = loaded.duration_s;
  prepared.original_sample_rate = loaded.original_sample_rate;
}

// Fills the window, samples and mode for a spectrogram model. The window parameters are validated
// before load_audio, so a bad duration or stride fails without decoding the recording.
Result<void> prepare_mel(PreparedAudioDetection& prepared, const ModelHandle& handle, const AudioInput& input,
                         const PreprocessMethod::MelSpectrogram& mel, float window_s, float stride_s) {
  const AudioPreprocessConfig config = AudioPreprocessConfig::from_manifest(mel);
  ZEMBREL_ASSIGN(const WindowSamples window,
                 validate_audio_window_params(config.sample_rate, config.n_fft, window_s, stride_s, prepared.threshold));
  prepared.window_samples = window.window;
  prepared.stride_samples = window.stride;
  const ParallelFor parallel = every_cpu_of(handle);
  ZEMBREL_ASSIGN(LoadedAudio loaded, load_audio(input, config, &parallel));
  take_audio(prepared, std::move(loaded));
  ZEMBREL_ASSIGN(MelFilterbank filterbank, MelFilterbank::create(config));
  // Anything but softmax is decoded as one logit per window, which needs no class count or output
  // index.
  if (handle.manifest().postprocess.kind() != PostprocessKind::Softmax) {
    prepared.mode = MelDetection{config, std::move(filterbank)};
    return Ok{};
  }
  // Has to come before the filterbank is moved into the mode, because finding the output needs
  // both the filterbank and the window length.
  ZEMBREL_ASSIGN(const ClassifierOutput output,
                 resolve_mel_classifier_output(handle, config, filterbank, prepared.window_samples));
  prepared.mode = MelSoftmaxDetection{config, std::move(filterbank), output.output_index, output.class_count};
  return Ok{};
}

// Compares in seconds: 80000 samples at 16000 Hz is 5 s, so a request for 5.0005 s is silent and
// one for 3 s is logged.
void warn_ignored_duration(const ModelManifest& manifest, std::size_t window_samples, std::uint32_t rate,
                           float requested) {
  const float window_seconds = static_cast<float>(window_samples) / static_cast<float>(rate);
  // The negated comparison also returns for a NaN request, which then goes unlogged.
  if (!(std::abs(requested - window_seconds) > kDurationTolerance)) return;
  ZEMBREL_WARN(kDetectAudioTarget,
               log_message("segment_duration_s override ignored: raw_audio models have an architecturally fixed "
                           "window. Stride override still applies."),
               log_field("model_id", manifest.id), log_field("window_samples", window_samples),
               log_field("window_seconds", window_seconds), log_field("requested_s", requested));
}

// The window length comes from the manifest's sample count; a duration override changes nothing
// but the log. The stride can still be set and is converted at the model's rate, so 2.5 s at 16000
// Hz becomes 40000 samples.
Result<void> prepare_raw(PreparedAudioDetection& prepared, const ModelHandle& handle, const AudioInput& input,
                         const PreprocessMethod::RawAudio& raw, const AudioDetectOptions& options, float stride_s) {
  const ModelManifest& manifest = handle.manifest();
  prepared.window_samples = raw.window_samples;
  prepared.stride_samples =
      static_cast<std::size_t>(round_to_u64_saturating(stride_s * static_cast<float>(raw.sample_rate)));
  // With a stride of zero samples the windows would not advance. A stride of 0.00001 s at 16000 Hz
  // is 0.16 samples and ends up here.
  if (prepared.stride_samples == 0)
    return invalid_manifest("stride_samples = 0; segment_stride_s \xc3\x97 sample_rate rounded down to zero");
  // Runs just for a duration the caller gave; one from the manifest's sliding window strategy is
  // passed over silently.
  if (options.segment_duration_s)
    warn_ignored_duration(manifest, prepared.window_samples, raw.sample_rate, *options.segment_duration_s);
  const ParallelFor parallel = every_cpu_of(handle);
  ZEMBREL_ASSIGN(LoadedAudio loaded, load_audio_at_sample_rate(input, raw.sample_rate, &parallel));
  take_audio(prepared, std::move(loaded));

  // A softmax model leaves the multi-label fields at their defaults, and later stages count one
  // frame per window for it.
  RawDetection mode;
  mode.pass_orig_sample_rate = raw.pass_orig_sample_rate;
  if (const auto* multi = manifest.postprocess.get_if<M::MultiLabel>()) {
    mode.multi_label = true;
    mode.activation = multi->activation;
    mode.max_classes = static_cast<std::size_t>(multi->max_classes);
    mode.frames_per_window = static_cast<std::size_t>(multi->frames_per_window);
    // Frames of neighbouring windows must never overlap.
    if (mode.frames_per_window > 1 && prepared.stride_samples != prepared.window_samples)
      return invalid_manifest("multi-label frame outputs require non-overlapping windows; runtime stride resolves to " +
                              std::to_string(prepared.stride_samples) + " samples but window length is " +
                              std::to_string(prepared.window_samples));
  }
  // The resolved index and class count steer the whole run: infer reads this output, and check and
  // postprocess cut its values into rows of class_count.
  ZEMBREL_ASSIGN(const ClassifierOutput output,
                 resolve_classifier_output(handle, prepared.window_samples, raw.pass_orig_sample_rate, raw.sample_rate,
                                           mode.multi_label, mode.frames_per_window));
  mode.output_index = output.output_index;
  mode.class_count = output.class_count;
  // A frame row holds class_count scores, so asking for 10 classes from a model with 8 is refused
  // before the first window runs.
  if (mode.multi_label && mode.class_count < mode.max_classes)
    return invalid_manifest("multi_label max_classes (" + std::to_string(mode.max_classes) +
                            ") exceeds model class count (" + std::to_string(mode.class_count) + ")");
  prepared.mode = mode;
  return Ok{};
}

// The window at `offset`: a view into the recording, or a zero-padded copy past its end.
Result<std::span<const float>> window_at(const PreparedAudioDetection& p, std::size_t offset,
                                         LargeBuffer<float>& padded) {
  // The offset must not exceed the sample count, since the subtraction below is unsigned and would
  // wrap. With 100 samples and a window of 40, offset 60 gives a view, while offset 80 has 20
  // samples left and takes the padded path.
  const std::span<const float> all(p.samples);
  if (p.samples.size() - offset >= p.window_samples) return all.subspan(offset, p.window_samples);
  // Allocated on the first short window and reused after that. The returned span may point into
  // this buffer, so it holds until the next call with the same one.
  if (padded.empty()) {
    ZEMBREL_ASSIGN(padded, allocate_floats(p.window_samples, "an audio window"));
  }
  // The buffer may still hold an earlier window, so all of it is cleared before the remaining
  // samples are copied to its front.
  std::fill(padded.begin(), padded.end(), 0.0f);
  std::copy(all.begin() + static_cast<std::ptrdiff_t>(offset), all.end(), padded.begin());
  return std::span<const float>(padded);
}

// Elapsed time is taken at the moment of the call, so call it directly after the stage it
// measures.
void log_stage(std::string_view stage, Clock::time_point start, std::size_t batch_len) {
  ZEMBREL_INFO(kDetectAudioTarget, log_field("stage", stage),
               log_field("duration_ns", static_cast<std::uint64_t>(
                                            std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - start).count())),
               log_field("batch_len", batch_len));
}

// Subtracting the peak makes the largest term exp(0) = 1, so large logits cannot overflow and the
// sum is at least 1. For {1000, 999} the terms are 1 and 0.368, giving 0.731 and 0.269. The row
// must not be empty, because the peak is read through max_element's iterator, and its values must
// be finite, which BatchRunner::check ensures.
std::vector<float> softmax(std::span<const float> row) {
  const float peak = *std::max_element(row.begin(), row.end());
  std::vector<float> e(row.size());
  float sum = 0.0f;
  for (std::size_t j = 0; j < row.size(); ++j) {
    e[j] = std::exp(row[j] - peak);
    sum += e[j];
  }
  for (float& v : e) v /= sum;
  return e;
}

// A model may have more classes than labels; the extra ones are reported by index with no label.
std::optional<std::string> label_of(std::span<const std::string> labels, std::size_t index) {
  if (index < labels.size()) return labels[index];
  return std::nullopt;
}

// Offsets count loaded samples, so the conversion to seconds uses the loaded rate and not the
// recording's original one.
AudioSegment window_segment(const PreparedAudioDetection& p, std::size_t offset, std::vector<AudioClass> classes,
                            float confidence) {
  const auto [start, end] = segment_time_range(offset, p.window_samples, p.samples.size(), p.sample_rate);
  return AudioSegment{start, end, confidence, std::move(classes)};
}

// Yields one segment per window with its best classes, whatever their probability.
AudioSegment softmax_segment(const PreparedAudioDetection& p, std::size_t offset, std::span<const float> row) {
  const std::vector<float> probabilities = softmax(row);
  // Keeps k between 1 and the row length: with 5 classes, a top_k of 0 gives 1 and a top_k of 10
  // gives 5.
  const std::size_t k = std::max<std::size_t>(1, std::min(row.size(), p.top_k));
  std::vector<AudioClass> classes;
  for (const auto& [index, probability] : top_k_indices(probabilities, k))
    classes.push_back(AudioClass{static_cast<std::uint32_t>(index), label_of(p.labels, index), probability});
  // top_k_indices sorts in descending order, so the first class is the window's strongest.
  const float confidence = classes.empty() ? 0.0f : classes.front().probability;
  return window_segment(p, offset, std::move(classes), confidence);
}

bool all_finite(std::span<const float> values) {
  return std::all_of(values.begin(), values.end(), [](float v) { return std::isfinite(v); });
}

// Model input of one batch: the tensor's values and shape.
struct BatchInput {
  // Windows lie one after another, and the first dimension of shape is the number of windows in
  // the batch.
  LargeBuffer<float> values;
  std::vector<std::int64_t> shape;
};

// Takes one batch at a time from offsets to segments. It keeps no data between batches, so one
// runner serves the whole recording. It stores references, so the prepared detection, the session
// slot and the ParallelFor must outlive it.
class BatchRunner {
 public:
  BatchRunner(const PreparedAudioDetection& prepared, SessionSlot& slot, const ParallelFor& parallel)
      : p_(prepared), slot_(slot), parallel_(parallel) {}

  // The output check sits between inference and postprocessing because postprocess slices the
  // values without testing their count. Segments are appended to those of earlier batches; on an
  // error the list may hold part of this batch, and detect_audio_loop returns the error instead of
  // the list.
  Result<void> run(std::span<const std::size_t> offsets, std::vector<AudioSegment>& segments) {
    const std::size_t batch = offsets.size();
    auto start = Clock::now();
    ZEMBREL_ASSIGN(BatchInput input, preprocess(offsets));
    log_stage("audio.preprocess", start, batch);

    start = Clock::now();
    ZEMBREL_ASSIGN(const audio_session::Output output, infer(input));
    log_stage("audio.ort", start, batch);

    ZEMBREL_TRY(check(output, batch));
    start = Clock::now();
    ZEMBREL_TRY(postprocess(output.values, offsets, segments));
    log_stage("audio.postprocess", start, batch);
    return Ok{};
  }

 private:
  // Both mel modes build the same input and differ in how the output is read. Raw audio is copied
  // here straight from the recording.
  Result<BatchInput> preprocess(std::span<const std::size_t> offsets) {
    if (const auto* mel = std::get_if<MelDetection>(&p_.mode)) return mel_input(mel->config, mel->filterbank, offsets);
    if (const auto* mel = std::get_if<MelSoftmaxDetection>(&p_.mode))
      return mel_input(mel->config, mel->filterbank, offsets);
    // This product cannot overflow, because detect_audio_loop has already tested the largest batch
    // against the window length.
    ZEMBREL_ASSIGN(LargeBuffer<float> values, allocate_floats(offsets.size() * p_.window_samples, "a raw audio batch"));
    for (std::size_t i = 0; i < offsets.size(); ++i) {
      // Limits the copy of a window that runs past the end: with 100 samples, a window of 40 and
      // offset 80, 20 floats are copied. The rest of the row keeps what allocate_floats put there.
      const std::size_t available = std::min(p_.window_samples, p_.samples.size() - offsets[i]);
      std::memcpy(values.data() + i * p_.window_samples, p_.samples.data() + offsets[i], available * sizeof(float));
    }
    return BatchInput{std::move(values),
                      {static_cast<std::int64_t>(offsets.size()), static_cast<std::int64_t>(p_.window_samples)}};
  }

  Result<BatchInput> mel_input(const AudioPreprocessConfig& config, const MelFilterbank& filterbank,
                               std::span<const std::size_t> offsets) {
    ZEMBREL_ASSIGN(MelBatch batch, build_mel_batch(p_, config, filterbank, offsets, &parallel_));
    return BatchInput{std::move(batch.values), std::move(batch.shape)};
  }

  // Takes two counts it ignores, so that it matches too_few_outputs and either one can be passed
  // to audio_session::run as its error builder.
  static Error no_outputs(std::size_t, std::size_t) { return ort_error("audio session returned no outputs"); }
  static Error too_few_outputs(std::size_t count, std::size_t needed) {
    return ort_error("audio classifier returned " + std::to_string(count) + " outputs; expected at least " +
                     std::to_string(needed));
  }

  // Picks the output to read and the extra input to send. Single-logit models use output 0;
  // classifiers use the index resolved during preparation.
  Result<audio_session::Output> infer(const BatchInput& input) {
    const ort::InputTensor tensor = ort::InputTensor::of(input.values, input.shape);
    if (std::holds_alternative<MelDetection>(p_.mode)) return audio_session::run(slot_, tensor, std::nullopt, 0, no_outputs);
    std::size_t index = 0;
    std::optional<std::int64_t> rate;
    if (const auto* mel = std::get_if<MelSoftmaxDetection>(&p_.mode)) index = mel->output_index;
    if (const auto* raw = std::get_if<RawDetection>(&p_.mode)) {
      index = raw->output_index;
      // Sends the rate the recording had before loading, for models that take it as a second
      // input. Without it the tensor goes in alone.
      if (raw->pass_orig_sample_rate) rate = p_.original_sample_rate;
    }
    return audio_session::run(slot_, tensor, rate, index, too_few_outputs);
  }

  // Proves the layout postprocess relies on: the value count must match exactly, not just suffice.
  // Four windows of 10 classes must give 40 values.
  Result<void> check(const audio_session::Output& output, std::size_t batch) const {
    const std::size_t count = output.values.size();
    if (std::holds_alternative<MelDetection>(p_.mode)) {
      if (count != batch)
        return ort_error("Audio model returned " + std::to_string(count) + " logits for batch of " +
                         std::to_string(batch) + " segments; expected exactly " + std::to_string(batch));
      // A NaN logit would fail the threshold comparison in postprocess and the window would vanish
      // silently, so it is reported as an error here.
      if (!all_finite(output.values)) return ort_error("Audio model returned non-finite logits");
      return Ok{};
    }
    if (const auto* mel = std::get_if<MelSoftmaxDetection>(&p_.mode)) {
      const std::size_t expected = batch * mel->class_count;
      if (count != expected)
        return ort_error("audio classifier returned " + std::to_string(count) + " elements (shape " +
                         dims_text(output.shape) + ") for batch of " + std::to_string(batch) + " segments x " +
                         std::to_string(mel->class_count) + " classes; expected exactly " + std::to_string(expected));
    } else {
      const auto& raw = std::get<RawDetection>(p_.mode);
      // A softmax model counts as one frame per window, so both raw layouts share one size
      // formula.
      const std::size_t frames = raw.multi_label ? raw.frames_per_window : 1;
      std::size_t expected = 0;
      // The inner product of batch and frames needs no guard, since detect_audio_loop tested the
      // frame count over all windows and a batch is no larger than that.
      if (__builtin_mul_overflow(batch * frames, raw.class_count, &expected))
        return invalid_manifest("audio batch \xc3\x97 frames_per_window \xc3\x97 class count overflowed usize");
      if (count != expected)
        return ort_error("audio classifier returned " + std::to_string(count) + " elements (shape " +
                         dims_text(output.shape) + ") for batch of " + std::to_string(batch) + " segments \xc3\x97 " +
                         std::to_string(frames) + " frames \xc3\x97 " + std::to_string(raw.class_count) +
                         " classes; expected exactly " + std::to_string(expected));
    }
    if (!all_finite(output.values)) return ort_error("audio classifier returned non-finite logits");
    return Ok{};
  }

  // Windows are handled in offset order, and frames in order within each window, so segments come
  // out in the order of their windows. Single-logit and multi-label results can be dropped;
  // softmax windows are all kept.
  Result<void> postprocess(std::span<const float> values, std::span<const std::size_t> offsets,
                           std::vector<AudioSegment>& segments) const {
    if (std::holds_alternative<MelDetection>(p_.mode)) {
      for (std::size_t i = 0; i < offsets.size(); ++i) {
        // Sigmoid of the logit: 0 gives 0.5. For a very negative logit the exponential becomes
        // infinity and the result is 0, not NaN.
        const float p = 1.0f / (std::exp(-values[i]) + 1.0f);
        // A probability equal to the threshold is kept.
        if (!(p >= p_.threshold)) continue;
        std::vector<AudioClass> classes = {AudioClass{0, label_of(p_.labels, 0), p}};
        segments.push_back(window_segment(p_, offsets[i], std::move(classes), p));
      }
      return Ok{};
    }
    // A null pointer here means the mel softmax mode, since the single-logit mode has already
    // returned.
    const auto* raw = std::get_if<RawDetection>(&p_.mode);
    const std::size_t classes = raw != nullptr ? raw->class_count : std::get<MelSoftmaxDetection>(p_.mode).class_count;
    if (raw == nullptr || !raw->multi_label) {
      for (std::size_t i = 0; i < offsets.size(); ++i)
        segments.push_back(softmax_segment(p_, offsets[i], values.subspan(i * classes, classes)));
      return Ok{};
    }
    const std::size_t frames = raw->frames_per_window;
    for (std::size_t i = 0; i < offsets.size(); ++i) {
      for (std::size_t j = 0; j < frames; ++j) {
        // Rows run by window, then frame, then class. With 4 frames and 3 classes, window 1 frame
        // 2 is row 6 and starts at value 18.
        ZEMBREL_ASSIGN(std::vector<AudioClass> found,
                       multi_label_classes(values.subspan((i * frames + j) * classes, classes), raw->activation,
                                           raw->max_classes, p_.labels, p_.threshold));
        // A frame with no class found adds no segment, so silence leaves gaps rather than empty
        // entries.
        if (found.empty()) continue;
        const auto range = audio_frame_time_range(offsets[i], j, frames, p_.window_samples, p_.samples.size(), p_.sample_rate);
        // A frame that has no time range in the recording is skipped, even if it had classes.
        if (!range) continue;
        // Read before found is moved into the segment, and taken from the first class in the order
        // multi_label_classes returned them.
        const float confidence = found.front().probability;
        segments.push_back(AudioSegment{range->first, range->second, confidence, std::move(found)});
      }
    }
    return Ok{};
  }

  const PreparedAudioDetection& p_;
  SessionSlot& slot_;
  const ParallelFor& parallel_;
};

}  // namespace

// Does all the work that does not depend on single windows. The cheap refusals, for a wrong model
// kind or a handle that is no longer live, come before the audio is loaded.
Result<PreparedAudioDetection> prepare_audio_detection(const ModelHandle& handle, const AudioInput& input,
                                                       const AudioDetectOptions& options) {
  const ModelManifest& manifest = handle.manifest();
  ZEMBREL_TRY(check_audio_kind(manifest));
  ZEMBREL_TRY(handle.check_live());
  // Three layers, weakest first: these fallbacks, then the manifest's sliding window, then the
  // caller's options. Duration and stride are overridden independently of each other.
  float window_s = kFallbackWindowS, stride_s = kFallbackStrideS;
  if (const auto* sliding = manifest.strategy.get_if<InferenceStrategy::SlidingWindow>()) {
    window_s = sliding->segment_duration_s;
    stride_s = sliding->segment_stride_s;
  }
  window_s = options.segment_duration_s.value_or(window_s);
  stride_s = options.stride_s.value_or(stride_s);

  PreparedAudioDetection prepared;
  // Set before the branch below, because prepare_mel passes it on with the window parameters for
  // validation.
  ZEMBREL_ASSIGN(prepared.threshold, resolve_threshold(manifest, options.threshold));
  prepared.labels = handle.labels();
  if (const auto* mel = manifest.preprocess.get_if<PreprocessMethod::MelSpectrogram>()) {
    ZEMBREL_TRY(prepare_mel(prepared, handle, input, *mel, window_s, stride_s));
  } else {
    const auto& raw = *manifest.preprocess.get_if<PreprocessMethod::RawAudio>();
    ZEMBREL_TRY(prepare_raw(prepared, handle, input, raw, options, stride_s));
  }
  return prepared;
}

// Stacks one spectrogram per window into a tensor of windows x 1 x mels x frames. Window 0 is
// computed alone, as its size fixes the allocation and the shape; the rest can then run in
// parallel.
Result<MelBatch> build_mel_batch(const PreparedAudioDetection& prepared, const AudioPreprocessConfig& config,
                                 const MelFilterbank& filterbank, std::span<const std::size_t> offsets,
                                 const ParallelFor* parallel) {
  MelBatch batch;
  // Window 0 is read unconditionally further down, so an empty list returns an empty batch here.
  if (offsets.empty()) return batch;
  std::size_t per_window = 0;
  // Window i's log-mel (its own decibel floor) into its place in the batch.
  const auto window_mel = [&](std::size_t i, LargeBuffer<float>& padded) -> Result<void> {
    ZEMBREL_TRY(interrupt::check());
    ZEMBREL_ASSIGN(const std::span<const float> window, window_at(prepared, offsets[i], padded));
    ZEMBREL_ASSIGN(const MelTensor mel, mel_spectrogram(window, prepared.original_sample_rate, config, filterbank));
    // This branch writes the shared size, buffer and shape without a lock, so it has to finish
    // before other windows start.
    if (i == 0) {
      per_window = mel.values.size();
      std::size_t total = 0;
      if (__builtin_mul_overflow(per_window, offsets.size(), &total))
        return ort_error("batch concatenation failed: " + std::to_string(offsets.size()) + " spectrograms of " +
                         std::to_string(per_window) + " values overflow");
      ZEMBREL_ASSIGN(batch.values, allocate_floats(total, "a log-mel batch"));
      batch.shape = {static_cast<std::int64_t>(offsets.size()), 1, static_cast<std::int64_t>(mel.n_mels),
                     static_cast<std::int64_t>(mel.n_frames)};
    } else if (mel.values.size() != per_window) {
      return ort_error("batch concatenation failed: a spectrogram of " + std::to_string(mel.values.size()) +
                       " values does not stack with spectrograms of " + std::to_string(per_window));
    }
    // Each window writes its own slice, so parallel calls need no lock. With 64000 values per
    // window, window 3 starts at 192000.
    std::copy(mel.values.begin(), mel.values.end(), batch.values.begin() + static_cast<std::ptrdiff_t>(i * per_window));
    return Ok{};
  };
  LargeBuffer<float> padded;
  ZEMBREL_TRY(window_mel(0, padded));
  // The other windows side by side; the first failure in window order is the batch's, and an
  // exception (an allocation that failed) reaches the caller as on one thread.
  const std::size_t rest = offsets.size() - 1;
  // One slot per remaining window, shifted by one: slot j belongs to window j + 1. Threads write
  // separate slots and share none.
  std::vector<std::optional<Result<void>>> done(rest);
  std::vector<std::exception_ptr> thrown(rest);
  const auto work = [&](std::size_t j) {
    try {
      // A padding buffer for this window alone; a shared one would be overwritten by another
      // thread while still being read.
      LargeBuffer<float> own;
      done[j].emplace(window_mel(j + 1, own));
    } catch (...) {
      // An exception must not leave the worker, so it is stored and thrown again on the calling
      // thread.
      thrown[j] = std::current_exception();
    }
  };
  run_spread(parallel, rest, work);
  // Looks at results after all the work is done. A slot without an exception holds a result, so it
  // can be dereferenced.
  for (std::size_t j = 0; j < rest; ++j) {
    if (thrown[j]) std::rethrow_exception(thrown[j]);
    if (!*done[j]) return std::move(*done[j]).error();
  }
  return batch;
}

Result<AudioDetectResult> detect_audio_loop(const ModelHandle& handle, const PreparedAudioDetection& prepared,
                                            Clock::time_point start) {
  // The shared pointer keeps the session slot alive until the last batch is done, since the runner
  // holds just a reference to it.
  ZEMBREL_ASSIGN(const std::shared_ptr<SessionSlot> slot, handle.pin_session());
  const std::vector<std::size_t> offsets =
      compute_segment_offsets(prepared.samples.size(), prepared.window_samples, prepared.stride_samples);
  if (const auto* raw = std::get_if<RawDetection>(&prepared.mode)) {
    std::size_t frames = 0;
    // Tested once over all windows, so the per-batch product in BatchRunner::check cannot
    // overflow.
    if (__builtin_mul_overflow(offsets.size(), raw->multi_label ? raw->frames_per_window : 1, &frames))
      return invalid_manifest("audio window count \xc3\x97 frames_per_window overflowed usize");
  }
  // The caller's window length sizes every batch: refuse one that cannot exist.
  std::size_t batch_values = 0;
  // Covers both the number of values and their size in bytes. The fullest batch is tested, so
  // shorter ones fit as well.
  if (__builtin_mul_overflow(std::min(offsets.size(), kAudioBatchWindows), prepared.window_samples, &batch_values) ||
      batch_values > SIZE_MAX / sizeof(float))
    return invalid_manifest("a batch of " + std::to_string(std::min(offsets.size(), kAudioBatchWindows)) +
                            " windows of " + std::to_string(prepared.window_samples) + " samples cannot be allocated");

  AudioDetectResult result;
  // The log-mel frames run before each model run, on every CPU the process may use.
  const ParallelFor parallel = every_cpu_of(handle);
  BatchRunner runner(prepared, *slot, parallel);
  // The last batch takes what remains: if the batch size were 8, 20 windows would run as 8, 8 and
  // 4. No windows means no runs and an empty segment list.
  for (std::size_t begin = 0; begin < offsets.size(); begin += kAudioBatchWindows) {
    const std::span<const std::size_t> batch =
        std::span(offsets).subspan(begin, std::min(kAudioBatchWindows, offsets.size() - begin));
    // Lets a cancelled call stop between model runs; mel windows check again one by one.
    ZEMBREL_TRY(interrupt::check());
    ZEMBREL_TRY(runner.run(batch, result.segments));
  }
  result.duration_s = prepared.duration_s;
  result.sample_rate = prepared.sample_rate;
  // Measured from the caller's start point, so with detect_audio it includes loading the
  // recording.
  result.processing_time_ms = elapsed_ms(start);
  return result;
}

Result<AudioDetectResult> detect_audio(const ModelHandle& handle, const AudioInput& input,
                                       const AudioDetectOptions& options) {
  const auto start = Clock::now();
  ZEMBREL_ASSIGN(const PreparedAudioDetection prepared, prepare_audio_detection(handle, input, options));
  return detect_audio_loop(handle, prepared, start);
}

// Pairs each score with its index before sorting, so the class number survives the reordering.
// Equal scores keep the lower index first: {0.2, 0.5, 0.5} with k = 2 gives indices 1 and 2.
std::vector<std::pair<std::size_t, float>> top_k_indices(std::span<const float> probabilities, std::size_t k) {
  std::vector<std::pair<std::size_t, float>> pairs;
  pairs.reserve(probabilities.size());
  for (std::size_t i = 0; i < probabilities.size(); ++i) pairs.emplace_back(i, probabilities[i]);
  // A NaN compares false both ways, so it ties with everything and keeps its place.
  std::stable_sort(pairs.begin(), pairs.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
  // A k beyond the number of classes returns them all.
  pairs.resize(std::min(k, pairs.size()));
  return pairs;
}

// Compares each segment with the last range alone, so the input must be ordered by start time.
// Classes are not compared: segments merge on time only.
std::vector<AudioRange> merge_segments(std::span<const AudioSegment> segments, float gap) {
  std::vector<AudioRange> ranges;
  for (const AudioSegment& segment : segments) {
    // The distance is negative for overlapping segments. With a gap of 0, 0-5 s and 4-9 s join
    // into 0-9 s, while 0-5 s and 5-10 s stay apart because the comparison is strict.
    if (!ranges.empty() && segment.start_time_s - ranges.back().end_time_s < gap) {
      AudioRange& last = ranges.back();
      // The maximum matters when a segment ends inside the range, which must not shrink.
      last.end_time_s = std::max(last.end_time_s, segment.end_time_s);
      last.confidence = std::max(last.confidence, segment.confidence);
      continue;
    }
    ranges.push_back(AudioRange{std::nullopt, segment.start_time_s, segment.end_time_s, segment.confidence});
  }
  return ranges;
}

}  // namespace zembrel
