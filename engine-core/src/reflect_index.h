// Reflection padding of the centred short-time transforms.
#pragma once

#include <cstddef>
#include <cstdint>

namespace zembrel {

// Mirrors an index into [0, len) without repeating the edge sample; len >= 2.
inline std::size_t reflect_index(std::int64_t index, std::int64_t len) noexcept {
  const std::int64_t period = 2 * (len - 1);
  std::int64_t folded = index % period;
  if (folded < 0) folded += period;
  return static_cast<std::size_t>(folded < len ? folded : period - folded);
}

}  // namespace zembrel
