// Multi-label frame outputs of audio classifiers turned into labelled classes and time ranges.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "zembrel/types/manifest_postprocess.h"
#include "zembrel/types/result.h"
#include "zembrel/types/types.h"

namespace zembrel {

// The classes of one frame row at or above `threshold`, best first (IEEE total order,
// ties by class index), at most `max_classes`, each labelled. Configuration faults are
// InvalidManifest, faults of the model's numbers Ort.
Result<std::vector<AudioClass>> multi_label_classes(std::span<const float> values, MultiLabelActivation activation,
                                                    std::size_t max_classes, std::span<const std::string> labels,
                                                    float threshold);

// Frame `frame` of `frames` equal frames of the window at `window_offset`, in seconds; absent
// when it starts at or after the end of the recording (or cannot be placed).
std::optional<std::pair<float, float>> audio_frame_time_range(std::uint64_t window_offset, std::uint64_t frame,
                                                              std::uint64_t frames, std::uint64_t window_samples,
                                                              std::uint64_t total_samples, std::uint32_t sample_rate);

}  // namespace zembrel
