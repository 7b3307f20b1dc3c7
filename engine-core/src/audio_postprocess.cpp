/*
 * Turns the raw scores of a multi-label model into a ranked list of detected classes, and places a
 * frame of a window on the recording's time axis in seconds. The settings are checked before any
 * score is read; each score then becomes a probability, and those that reach the threshold are
 * kept with their index and label, sorted and cut to the maximum. Bad settings and malformed model
 * output come back as different kinds of error, while a frame without a valid time gives an empty
 * optional.
 */
#include "zembrel/core/audio_postprocess.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <string>

#include "zembrel/types/text.h"

namespace zembrel {
namespace {

// Two-sided logistic: neither branch can overflow.
float logistic(float x) {
  if (x >= 0.0f) return 1.0f / (std::exp(-x) + 1.0f);
  const float e = std::exp(x);
  return e / (e + 1.0f);
}

// IEEE-754 total order of a float as a signed integer key.
std::int32_t total_order_key(float value) {
  auto bits = std::bit_cast<std::int32_t>(value);
  // Negative floats grow in magnitude as their bits grow, so flipping all but the sign bit
  // reverses their order: -0.0 (0x80000000) becomes -1, just below +0.0 at 0.
  if (bits < 0) bits ^= 0x7FFFFFFF;
  return bits;
}

Result<float> probability_of(float value, MultiLabelActivation activation, std::size_t index) {
  // This has to come first, since a NaN would pass both range comparisons below.
  if (!std::isfinite(value)) return ort_error("multi-label model returned a non-finite class value");
  if (activation == MultiLabelActivation::Sigmoid) return logistic(value);
  if (value < 0.0f || value > 1.0f)
    return ort_error("multi-label activation='none' requires probabilities in [0, 1], got " + float_text(value) +
                     " at class " + std::to_string(index));
  return value;
}

}  // namespace

Result<std::vector<AudioClass>> multi_label_classes(std::span<const float> values, MultiLabelActivation activation,
                                                    std::size_t max_classes, std::span<const std::string> labels,
                                                    float threshold) {
  if (!std::isfinite(threshold) || threshold < 0.0f || threshold > 1.0f)
    return invalid_manifest("multi-label confidence threshold must be finite and in [0, 1], got " + float_text(threshold));
  if (max_classes == 0) return invalid_manifest("multi-label max_classes must be >= 1");
  if (values.size() != labels.size())
    return ort_error("multi-label output has " + std::to_string(values.size()) + " classes but labels file has " +
                     std::to_string(labels.size()) + " entries");
  std::vector<AudioClass> kept;
  for (std::size_t i = 0; i < values.size(); ++i) {
    ZEMBREL_ASSIGN(const float p, probability_of(values[i], activation, i));
    if (!(p >= threshold)) continue;
    if (i > std::numeric_limits<std::uint32_t>::max()) return ort_error("multi-label class index exceeds the public u32 range");
    kept.push_back(AudioClass{static_cast<std::uint32_t>(i), labels[i], p});
  }
  // The stable sort leaves classes of equal probability in index order, and it runs before the cut
  // so that the lowest ones are dropped.
  std::stable_sort(kept.begin(), kept.end(), [](const AudioClass& a, const AudioClass& b) {
    return total_order_key(a.probability) > total_order_key(b.probability);
  });
  if (kept.size() > max_classes) kept.resize(max_classes);
  return kept;
}

std::optional<std::pair<float, float>> audio_frame_time_range(std::uint64_t window_offset, std::uint64_t frame,
                                                              std::uint64_t frames, std::uint64_t window_samples,
                                                              std::uint64_t total_samples, std::uint32_t sample_rate) {
  // Passing this test also means that frames is not zero and that frame + 1 cannot wrap.
  if (frame >= frames || sample_rate == 0) return std::nullopt;
  std::uint64_t begin_product = 0, end_product = 0;
  if (__builtin_mul_overflow(frame, window_samples, &begin_product) ||
      __builtin_mul_overflow(frame + 1, window_samples, &end_product))
    return std::nullopt;
  std::uint64_t start = 0, end = 0;
  // Multiplying before dividing makes neighbouring frames meet exactly: with 3 frames over 1000
  // samples, frame 0 ends and frame 1 starts at sample 333.
  if (__builtin_add_overflow(window_offset, begin_product / frames, &start) || start >= total_samples) return std::nullopt;
  if (__builtin_add_overflow(window_offset, end_product / frames, &end)) return std::nullopt;
  end = std::min(end, total_samples);
  const auto rate = static_cast<float>(sample_rate);
  return std::pair{static_cast<float>(start) / rate, static_cast<float>(end) / rate};
}

}  // namespace zembrel
