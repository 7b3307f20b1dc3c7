// Sliding-window detection and classification of one recording with one audio model
// (log-mel sigmoid and softmax models, raw-audio softmax and multi-label models).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "zembrel/core/large_buffer.h"
#include "zembrel/core/mel_spectrogram.h"
#include "zembrel/cpu/engine.h"
#include "zembrel/types/manifest_postprocess.h"
#include "zembrel/types/result.h"
#include "zembrel/types/types.h"

namespace zembrel {

inline constexpr std::string_view kDetectAudioTarget = "zembrel_engine::detect_audio";
inline constexpr std::size_t kAudioBatchWindows = 16;
inline constexpr std::size_t kAudioSoftmaxTopK = 5;
// Window and stride of a model without the sliding_window strategy.
inline constexpr float kFallbackWindowS = 1.0f;
inline constexpr float kFallbackStrideS = 0.3f;

// A request's overrides; absent fields leave the manifest's values.
struct AudioDetectOptions {
  std::optional<float> threshold;
  std::optional<float> segment_duration_s;
  std::optional<float> stride_s;
};

struct MelDetection {
  AudioPreprocessConfig config;
  MelFilterbank filterbank;
};
struct MelSoftmaxDetection {
  AudioPreprocessConfig config;
  MelFilterbank filterbank;
  std::size_t output_index = 0;
  std::size_t class_count = 0;
};
struct RawDetection {
  bool multi_label = false;
  // The three multi-label settings are not read for softmax models.
  MultiLabelActivation activation = MultiLabelActivation::Sigmoid;
  std::size_t max_classes = 0;
  std::size_t frames_per_window = 1;
  std::size_t output_index = 0;
  std::size_t class_count = 0;
  bool pass_orig_sample_rate = false;
};
using AudioDetectionMode = std::variant<MelDetection, MelSoftmaxDetection, RawDetection>;

struct PreparedAudioDetection {
  std::vector<float> samples;  // mono, at sample_rate
  std::uint32_t sample_rate = 0;
  float duration_s = 0.0f;
  std::uint32_t original_sample_rate = 0;
  std::size_t window_samples = 0;
  std::size_t stride_samples = 0;  // never 0
  std::size_t top_k = kAudioSoftmaxTopK;
  float threshold = 0.0f;
  // The handle's labels, which outlive the call.
  std::span<const std::string> labels;
  AudioDetectionMode mode;
};

// Prepares, then runs every window; nothing outlives the call.
Result<AudioDetectResult> detect_audio(const ModelHandle& handle, const AudioInput& input,
                                       const AudioDetectOptions& options);
// Kind, liveness, window, threshold, decoding and the output probe.
Result<PreparedAudioDetection> prepare_audio_detection(const ModelHandle& handle, const AudioInput& input,
                                                       const AudioDetectOptions& options);
// Batches of at most 16 windows; processing time counted from `start`.
Result<AudioDetectResult> detect_audio_loop(const ModelHandle& handle, const PreparedAudioDetection& prepared,
                                            std::chrono::steady_clock::time_point start);

// [B, 1, n_mels, n_frames] from the windows at `offsets` (zero-padded past the end).
struct MelBatch {
  LargeBuffer<float> values;
  std::vector<std::int64_t> shape;
};
// With `parallel`, the windows after the first are computed side by side (each alone: the same bits).
Result<MelBatch> build_mel_batch(const PreparedAudioDetection& prepared, const AudioPreprocessConfig& config,
                                 const MelFilterbank& filterbank, std::span<const std::size_t> offsets,
                                 const ParallelFor* parallel = nullptr);

// The k best (class index, probability) pairs, ties in index order.
std::vector<std::pair<std::size_t, float>> top_k_indices(std::span<const float> probabilities, std::size_t k);

// Segments joined while the next one starts less than `gap` after the range's end.
std::vector<AudioRange> merge_segments(std::span<const AudioSegment> segments, float gap);

}  // namespace zembrel
