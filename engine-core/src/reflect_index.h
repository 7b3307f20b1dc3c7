// Reflection padding of the centred short-time transforms.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace zembrel {

// Mirrors an index into [0, len) without repeating the edge sample; len >= 2.
inline std::size_t reflect_index(std::int64_t index, std::int64_t len) noexcept {
  const std::int64_t period = 2 * (len - 1);
  std::int64_t folded = index % period;
  if (folded < 0) folded += period;
  return static_cast<std::size_t>(folded < len ? folded : period - folded);
}

// The frame of frame.size() samples from `origin` of x[0, len) times the window, reflected
// past either edge; len >= 2.
inline void centred_frame(const float* x, std::int64_t len, std::int64_t origin, std::span<const float> window,
                          std::span<float> frame) noexcept {
  const std::size_t n = frame.size();
  if (origin >= 0 && origin + static_cast<std::int64_t>(n) <= len) {
    const float* from = x + origin;
    for (std::size_t j = 0; j < n; ++j) frame[j] = from[j] * window[j];
  } else {
    for (std::size_t j = 0; j < n; ++j) frame[j] = x[reflect_index(origin + static_cast<std::int64_t>(j), len)] * window[j];
  }
}

}  // namespace zembrel
