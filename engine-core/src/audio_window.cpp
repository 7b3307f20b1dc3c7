/*
 * Converts window settings given in seconds into checked sample counts, and lays the resulting
 * segments over a recording. The validated window and stride are meant for the offset computation,
 * whose offsets can in turn be converted back into seconds. Settings that cannot work are rejected
 * with a message that quotes the value, while the later steps clip to the recording's length.
 */
#include "zembrel/core/audio_window.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>

#include "zembrel/types/text.h"

namespace zembrel {
namespace {

constexpr float kTwoTo64 = 18446744073709551616.0f;

Result<std::uint64_t> samples_of(float seconds, std::uint32_t rate, const char* what) {
  const float product = seconds * static_cast<float>(rate);
  // A product of exactly 2^64 still passes here and is saturated to the largest u64 by the
  // rounding.
  if (!std::isfinite(product) || product > kTwoTo64)
    return invalid_manifest(std::string(what) + " * sample_rate must produce a finite sample count, got " +
                            float_text(product));
  return round_to_u64_saturating(product);
}

}  // namespace

std::uint64_t round_to_u64_saturating(float value) noexcept {
  // Written as a negated comparison so that NaN gives 0 along with zero and negative values.
  if (!(value > 0.0f)) return 0;
  const float rounded = std::round(value);
  // 2^64 itself does not fit in a u64, and casting it would be undefined behaviour.
  if (rounded >= kTwoTo64) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(rounded);
}

Result<WindowSamples> validate_audio_window_params(std::uint32_t sample_rate, std::uint32_t n_fft, float window_s,
                                                   float stride_s, float confidence_threshold) {
  if (sample_rate == 0) return invalid_manifest("audio sample_rate must be greater than 0");
  if (n_fft < 2) return invalid_manifest("audio n_fft must be at least 2, got " + std::to_string(n_fft));
  if (!std::isfinite(window_s) || !(window_s > 0.0f))
    return invalid_manifest("segment_duration_s must be finite and > 0, got " + float_text(window_s));
  if (!std::isfinite(stride_s) || !(stride_s > 0.0f))
    return invalid_manifest("stride_s must be finite and > 0, got " + float_text(stride_s));
  if (!std::isfinite(confidence_threshold) || confidence_threshold < 0.0f || confidence_threshold > 1.0f)
    return invalid_manifest("confidence_threshold must be finite and in [0,1], got " + float_text(confidence_threshold));
  ZEMBREL_ASSIGN(const std::uint64_t window, samples_of(window_s, sample_rate, "segment_duration_s"));
  ZEMBREL_ASSIGN(const std::uint64_t stride, samples_of(stride_s, sample_rate, "stride_s"));
  // A positive duration can still round to nothing: 0.00001 s at 16000 Hz is 0.16 samples.
  if (window == 0) return invalid_manifest("segment duration results in 0 samples");
  if (stride == 0) return invalid_manifest("segment stride results in 0 samples");
  if (window < n_fft)
    return invalid_manifest("segment_samples (" + std::to_string(window) + ") must be >= n_fft (" + std::to_string(n_fft) +
                            ") \xe2\x80\x94 adjust segment_duration_s or n_fft in the audio manifest");
  return WindowSamples{static_cast<std::size_t>(window), static_cast<std::size_t>(stride)};
}

std::vector<std::size_t> compute_segment_offsets(std::size_t total_samples, std::size_t window_samples,
                                                 std::size_t stride_samples) {
  std::vector<std::size_t> offsets;
  if (total_samples == 0 || stride_samples == 0) return offsets;
  offsets.reserve(total_samples / stride_samples + 1);
  for (std::size_t offset = 0;;) {
    offsets.push_back(offset);
    // The first segment that reaches the end is the last one: 10 samples with window 4 and stride
    // 3 give offsets 0, 3 and 6.
    if (total_samples - offset <= window_samples) break;
    // With a stride longer than the window the next offset could land at or past the end;
    // comparing with what is left also keeps the addition below from wrapping.
    if (stride_samples >= total_samples - offset) break;
    offset += stride_samples;
  }
  return offsets;
}

std::pair<float, float> segment_time_range(std::size_t offset, std::size_t window_samples, std::size_t total_samples,
                                           std::uint32_t sample_rate) noexcept {
  // The window is compared with the samples left, not added first, so a huge window cannot
  // overflow; a segment running past the end is clipped to it.
  const std::size_t end = window_samples > total_samples - std::min(offset, total_samples)
                              ? total_samples
                              : offset + window_samples;
  const auto rate = static_cast<float>(sample_rate);
  return {static_cast<float>(offset) / rate, static_cast<float>(end) / rate};
}

}  // namespace zembrel
