/*
 * Widens packed RGB pictures to opaque RGBA, and reports in words why an RGBA picture's buffer
 * does not fit its dimensions.
 */
#include "zembrel/core/rgba_image.h"

#include <string>

namespace zembrel {

Result<RgbaImage> rgba_from_rgb(const RgbImage& image) {
  // The size is checked before anything is allocated, at four one-byte channels per pixel.
  ZEMBREL_ASSIGN(std::size_t bytes, checked_pixel_buffer_bytes(image.width, image.height, 4, 1));
  RgbaImage out;
  out.width = image.width;
  out.height = image.height;
  out.pixels.resize(bytes);
  const std::size_t count = std::size_t{image.width} * image.height;
  const std::uint8_t* src = image.pixels.data();
  std::uint8_t* dst = out.pixels.data();
  for (std::size_t i = 0; i < count; ++i, src += 3, dst += 4) {
    dst[0] = src[0];
    dst[1] = src[1];
    dst[2] = src[2];
    dst[3] = 255;
  }
  return out;
}

// Returns nullopt when the buffer fits; a 2x3 picture needs exactly 24 bytes, and a longer buffer
// is refused as well as a shorter one.
std::optional<std::string> rgba_layout_problem(const RgbaImage& image) {
  const std::string size = std::to_string(image.width) + "x" + std::to_string(image.height) + " pixels";
  const std::optional<std::size_t> bytes = pixel_buffer_bytes(image.width, image.height, 4, 1);
  if (!bytes) {
    return "picture of " + size + " exceeds the pixel buffer limit of " + std::to_string(kMaxPixelBufferBytes) +
           " bytes";
  }
  if (image.pixels.size() != *bytes) {
    return "RGBA buffer of " + std::to_string(image.pixels.size()) + " bytes does not hold " + size;
  }
  return std::nullopt;
}

}  // namespace zembrel
