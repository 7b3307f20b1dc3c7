// 8-bit RGBA pixels: what annotated pictures are drawn into and encoded from.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "zembrel/core/image.h"
#include "zembrel/types/result.h"

namespace zembrel {

// Row-major, four bytes per pixel (red, green, blue, alpha), rows packed back to back.
struct RgbaImage {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint8_t> pixels;

  bool empty() const noexcept { return width == 0 || height == 0; }
  std::size_t row_bytes() const noexcept { return std::size_t{width} * 4; }
  std::uint8_t* pixel(std::uint32_t x, std::uint32_t y) noexcept {
    return pixels.data() + std::size_t{y} * row_bytes() + std::size_t{x} * 4;
  }
  const std::uint8_t* pixel(std::uint32_t x, std::uint32_t y) const noexcept {
    return pixels.data() + std::size_t{y} * row_bytes() + std::size_t{x} * 4;
  }
};

// The same pixels, opaque. Refused with ImageDecode before allocating when the picture
// would exceed kMaxPixelBufferBytes.
Result<RgbaImage> rgba_from_rgb(const RgbImage& image);

// Why the encoders cannot take the picture: larger than kMaxPixelBufferBytes, or a buffer
// that does not hold width x height pixels; nullopt when they can.
std::optional<std::string> rgba_layout_problem(const RgbaImage& image);

}  // namespace zembrel
