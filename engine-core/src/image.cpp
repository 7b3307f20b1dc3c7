#include "zembrel/core/image.h"

#include <algorithm>
#include <limits>
#include <string>

namespace zembrel {

std::optional<std::size_t> pixel_buffer_bytes(std::uint32_t width, std::uint32_t height, std::uint32_t channels,
                                              std::uint32_t bytes_per_sample) noexcept {
  // Each factor is below 2^32, so two products fit in 64 bits; check before the third.
  std::uint64_t pixels = std::uint64_t{width} * height;
  std::uint64_t per_pixel = std::uint64_t{channels} * bytes_per_sample;
  if (per_pixel != 0 && pixels > kMaxPixelBufferBytes / per_pixel) return std::nullopt;
  return static_cast<std::size_t>(pixels * per_pixel);
}

Result<std::size_t> checked_pixel_buffer_bytes(std::uint32_t width, std::uint32_t height, std::uint32_t channels,
                                               std::uint32_t bytes_per_sample) {
  const std::optional<std::size_t> bytes = pixel_buffer_bytes(width, height, channels, bytes_per_sample);
  if (!bytes) {
    return Error::of(ErrorKind::ImageDecode, "image of " + std::to_string(width) + "x" + std::to_string(height) +
                                                 " pixels exceeds the pixel buffer limit of " +
                                                 std::to_string(kMaxPixelBufferBytes) + " bytes");
  }
  return *bytes;
}

Result<RgbImage> make_rgb_image(std::uint32_t width, std::uint32_t height) {
  ZEMBREL_ASSIGN(std::size_t bytes, checked_pixel_buffer_bytes(width, height, 3, 1));
  RgbImage image;
  image.width = width;
  image.height = height;
  image.pixels.resize(bytes);
  return image;
}

RgbImage copy_pixels(const RgbView& view) {
  RgbImage image{view.width, view.height, std::vector<std::uint8_t>(view.row_bytes() * view.height)};
  for (std::uint32_t y = 0; y < view.height; ++y) std::copy_n(view.row(y), view.row_bytes(), image.row(y));
  return image;
}

Result<std::uint64_t> checked_tensor_len_3hw(std::uint32_t height, std::uint32_t width) {
  std::uint64_t plane = std::uint64_t{height} * width;
  if (plane > std::numeric_limits<std::uint64_t>::max() / 3) {
    return Error::of(ErrorKind::ImageDecode,
                     "image tensor size overflows usize: 3x" + std::to_string(height) + "x" + std::to_string(width));
  }
  return plane * 3;
}

}  // namespace zembrel
