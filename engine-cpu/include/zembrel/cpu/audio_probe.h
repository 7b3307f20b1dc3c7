// Which output of an audio classifier to read and how many classes it has, found by running
// the model once on silence and checked against the labels file.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "zembrel/core/mel_spectrogram.h"
#include "zembrel/cpu/engine.h"
#include "zembrel/types/result.h"

namespace zembrel {

struct ClassifierOutput {
  std::size_t output_index = 0;
  std::size_t class_count = 0;
};

// Raw-audio softmax and multi-label classifiers: a [1, window_samples] window of zeros.
Result<ClassifierOutput> resolve_classifier_output(const ModelHandle& handle, std::size_t window_samples,
                                                   bool pass_orig_sample_rate, std::uint32_t sample_rate,
                                                   bool multi_label, std::size_t frames_per_window);
// Mel softmax classifiers: the log-mel spectrogram of window_samples zeros, without fill.
Result<ClassifierOutput> resolve_mel_classifier_output(const ModelHandle& handle, const AudioPreprocessConfig& config,
                                                       const MelFilterbank& filterbank, std::size_t window_samples);

// [1, C] (multi-label also [1, frames_per_window, C]) with C > 0 gives C; Ort otherwise.
Result<std::size_t> validate_classifier_probe_output(std::span<const std::size_t> shape, bool multi_label,
                                                     std::size_t frames_per_window);
// InvalidManifest unless there is one label per class.
Result<void> validate_classifier_label_count(std::size_t label_count, std::size_t class_count);

}  // namespace zembrel
