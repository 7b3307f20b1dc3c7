// Saturating float-to-integer conversions of the resampling kernels and the audio front ends.
#pragma once

#include <concepts>
#include <cstdint>
#include <limits>

namespace zembrel::pixel_math {

// Truncation toward zero; NaN is 0 and values beyond the range clamp to its ends (both
// exactly representable as float and as double).
template <std::floating_point F>
inline std::int64_t saturate_i64(F value) noexcept {
  if (value != value) return 0;
  if (value <= F(-9223372036854775808.0)) return std::numeric_limits<std::int64_t>::min();
  if (value >= F(9223372036854775808.0)) return std::numeric_limits<std::int64_t>::max();
  return static_cast<std::int64_t>(value);
}

// Truncation toward zero; NaN and negatives are 0, values beyond the range 2^32 - 1.
inline std::uint32_t saturate_u32(float value) noexcept {
  if (!(value > 0.0f)) return 0;
  if (value >= 4294967296.0f) return std::numeric_limits<std::uint32_t>::max();
  return static_cast<std::uint32_t>(value);
}

// Clamped to 0..255 and rounded half away from zero; NaN is 0. Written without
// std::round so that row loops vectorise.
inline std::uint8_t round_to_u8(float value) noexcept {
  if (!(value > 0.0f)) return 0;
  if (value >= 255.0f) return 255;
  auto whole = static_cast<std::uint32_t>(value);
  // Exact: below 2^23 a float minus its integer part loses nothing.
  float fraction = value - static_cast<float>(whole);
  return static_cast<std::uint8_t>(whole + (fraction >= 0.5f ? 1u : 0u));
}

// Truncation toward zero; NaN and negatives are 0, values beyond the range 2^64 - 1.
inline std::uint64_t saturate_u64(double value) noexcept {
  if (!(value > 0.0)) return 0;
  if (value >= 18446744073709551616.0) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(value);
}

}  // namespace zembrel::pixel_math
