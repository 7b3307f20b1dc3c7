// Decoding of time-frequency event maps: peaks of the detection map become events with a size,
// classes and times on the recording's axis, then clamped to the recording.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "zembrel/types/manifest_postprocess.h"
#include "zembrel/types/manifest_preprocess.h"
#include "zembrel/types/result.h"
#include "zembrel/types/types.h"

namespace zembrel {

// The request's options of one event-detection call; absent thresholds fall back to the model's.
struct AudioEventOptions {
  std::optional<float> detection_threshold;
  std::optional<float> classification_threshold;
  // Keeps the first events in clip order.
  std::optional<std::uint32_t> max_events;

  bool operator==(const AudioEventOptions&) const = default;
};

// One clip's model outputs, row-major: detection [F, T], size [2, F, T] (duration, bandwidth),
// classes [K, F, T]; row 0 is the lowest frequency.
struct EventMaps {
  std::span<const float> detection;
  std::span<const float> size;
  std::span<const float> classes;
};

// The clip's events, strongest peaks first, with times already offset by `clip_start_s`.
Result<std::vector<AudioEvent>> decode_tf_event_clip(const EventMaps& maps, std::span<const std::string> labels,
                                                     const PcenSpectrogramConfig& pcen,
                                                     const TfEventPeaksConfig& decoder,
                                                     const AudioEventOptions& options, float clip_start_s,
                                                     float clip_duration_s);

// Clamps every event into [0, duration_s] x [0, sample_rate / 2], around its peak.
Result<void> project_events_to_recording(std::vector<AudioEvent>& events, float duration_s,
                                         std::uint32_t sample_rate);

}  // namespace zembrel
