// The sliding analysis windows of a recording: their lengths in samples, their offsets and
// their time ranges.
#pragma once

#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

#include "zembrel/types/result.h"

namespace zembrel {

struct WindowSamples {
  std::size_t window = 0;
  std::size_t stride = 0;
};

// Rounds half away from zero; NaN and negatives give 0, values beyond the range saturate.
std::uint64_t round_to_u64_saturating(float value) noexcept;

// Seconds to samples for a mel model; every failure is InvalidManifest.
Result<WindowSamples> validate_audio_window_params(std::uint32_t sample_rate, std::uint32_t n_fft, float window_s,
                                                   float stride_s, float confidence_threshold);

// 0, stride, 2 stride, ...: no window starts at or after the end, the last one reaches it, and
// a recording shorter than one window gets one window at 0. `stride` must not be 0.
std::vector<std::size_t> compute_segment_offsets(std::size_t total_samples, std::size_t window_samples,
                                                 std::size_t stride_samples);

// (start, end) in seconds; the end is cut at the recording's end.
std::pair<float, float> segment_time_range(std::size_t offset, std::size_t window_samples, std::size_t total_samples,
                                           std::uint32_t sample_rate) noexcept;

}  // namespace zembrel
