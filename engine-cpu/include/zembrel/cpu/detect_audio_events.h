// Time-frequency event detection over a recording: one model run per complete PCEN clip.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "zembrel/core/postprocess_events.h"
#include "zembrel/cpu/engine.h"
#include "zembrel/types/result.h"
#include "zembrel/types/types.h"

namespace zembrel {

// Positions of the three event outputs in the session's output list.
struct EventOutputIndices {
  std::size_t detection = 0;
  std::size_t size = 0;
  std::size_t classes = 0;
};

// Ort naming the first of "detection_probs", "size_preds", "class_probs" that is missing.
Result<EventOutputIndices> event_output_indices(std::span<const ort::TensorMeta> outputs, std::string_view model_id);

// The shapes [1, 1, F, T], [1, 2, F, T] and [1, K, F, T]; ClipFrameMismatch otherwise.
Result<void> validate_runtime_shapes(std::string_view model_id, std::uint64_t clip,
                                     std::span<const std::int64_t> detection, std::span<const std::int64_t> size,
                                     std::span<const std::int64_t> classes, std::uint64_t rows, std::uint64_t frames,
                                     std::uint64_t n_classes);

// The request's own argument rule: detection_threshold, then classification_threshold, when
// given, finite and in [0, 1]. The text of the first broken rule, none when both hold.
std::optional<std::string> audio_event_option_problem(const AudioEventOptions& options);

Result<AudioEventResult> detect_audio_events(const ModelHandle& handle, const AudioInput& input,
                                             const AudioEventOptions& options);

}  // namespace zembrel
