// Day or night by the mean brightness of a sparse pixel grid; no model involved.
#pragma once

#include <cstdint>
#include <span>

#include "zembrel/core/image.h"
#include "zembrel/types/result.h"

namespace zembrel {

struct DayNightResult {
  // Mean BT.709 luma of the sampled pixels on the 0-255 scale.
  float mean_brightness = 0.0f;
  // True unless mean_brightness is greater than 85.
  bool is_night = true;
};

// JPEG or PNG recognised from the content, converted to 8-bit RGB.
Result<RgbImage> decode_rgb8(std::span<const std::uint8_t> bytes);

// Mean luma of every 8th column of every 8th row; 0 for an empty image.
float image_brightness_rgb(const RgbImage& image) noexcept;

Result<DayNightResult> day_night(std::span<const std::uint8_t> bytes);

}  // namespace zembrel
