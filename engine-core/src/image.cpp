/*
 * Sizes and allocates the buffers that hold 8-bit RGB images, and computes the length of a 3xHxW
 * tensor. An image can be allocated whole, or grown while its rows arrive: begin checks and
 * records the dimensions, rows makes room for a run of rows, and finish sets the final length and
 * gives the image away.
 */
#include "zembrel/core/image.h"

#include <algorithm>
#include <limits>
#include <new>
#include <string>

namespace zembrel {

std::optional<std::size_t> pixel_buffer_bytes(std::uint32_t width, std::uint32_t height, std::uint32_t channels,
                                              std::uint32_t bytes_per_sample) noexcept {
  // Each factor is below 2^32, so two products fit in 64 bits; check before the third.
  std::uint64_t pixels = std::uint64_t{width} * height;
  std::uint64_t per_pixel = std::uint64_t{channels} * bytes_per_sample;
  // Dividing the limit means the product is formed only once it is known to fit. Rounding down
  // loses nothing, since pixels is a whole number. A zero channel count or sample size skips the
  // division and yields 0 bytes.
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

namespace {

// The first allocation of a growing image; later ones double, up to the whole image.
constexpr std::size_t kFirstGrowthBytes = std::size_t{8} << 20;

Error out_of_memory(std::uint32_t width, std::uint32_t height) {
  return Error::of(ErrorKind::ImageDecode,
                   "out of memory for an image of " + std::to_string(width) + "x" + std::to_string(height) + " pixels");
}

}  // namespace

Result<RgbImage> make_rgb_image(std::uint32_t width, std::uint32_t height) {
  ZEMBREL_ASSIGN(std::size_t bytes, checked_pixel_buffer_bytes(width, height, 3, 1));
  RgbImage image;
  image.width = width;
  image.height = height;
  try {
    image.pixels.resize(bytes);
  } catch (const std::bad_alloc&) {
    return out_of_memory(width, height);
  }
  return image;
}

RgbImage copy_pixels(const RgbView& view) {
  RgbImage image{view.width, view.height, LargeBuffer<std::uint8_t>(view.row_bytes() * view.height)};
  for (std::uint32_t y = 0; y < view.height; ++y) std::copy_n(view.row(y), view.row_bytes(), image.row(y));
  return image;
}

// Allocates no pixels, so a header that claims a large size costs no memory until rows are asked
// for. It must come before rows, which takes the row length and height from image_.
Result<void> GrowingRgbImage::begin(std::uint32_t width, std::uint32_t height) {
  ZEMBREL_TRY(checked_pixel_buffer_bytes(width, height, 3, 1));
  image_ = RgbImage{width, height, {}};
  return Ok{};
}

// The returned pointer holds only until a later call grows the buffer, which may move it. Callers
// keep y + n within the height.
Result<std::uint8_t*> GrowingRgbImage::rows(std::uint32_t y, std::uint32_t n) {
  const std::size_t row_bytes = image_.row_bytes();
  const std::size_t needed = (std::size_t{y} + n) * row_bytes;
  LargeBuffer<std::uint8_t>& pixels = image_.pixels;
  try {
    if (needed > pixels.capacity()) {
      // Geometric growth keeps the copying linear; it never reserves past the whole image.
      const std::size_t whole = std::size_t{image_.height} * row_bytes;
      // With 3000 rows of 12000 bytes, asked for a few at a time, the reservations run 8 MiB, 16
      // MiB, 32 MiB and then 36000000 bytes, the whole image, instead of 64 MiB.
      pixels.reserve(std::min(whole, std::max({needed, pixels.capacity() * 2, kFirstGrowthBytes})));
    }
    if (needed > pixels.size()) pixels.resize(needed);
  } catch (const std::bad_alloc&) {
    return out_of_memory(image_.width, image_.height);
  }
  return image_.row(y);
}

RgbImage GrowingRgbImage::finish() && {
  // Rows that were not asked for are added here, so the buffer length matches the dimensions.
  image_.pixels.resize(image_.row_bytes() * image_.height);
  return std::move(image_);
}

Result<std::uint64_t> checked_tensor_len_3hw(std::uint32_t height, std::uint32_t width) {
  std::uint64_t plane = std::uint64_t{height} * width;
  // Both factors are below 2^32, so plane itself cannot overflow; only the factor 3 can.
  if (plane > std::numeric_limits<std::uint64_t>::max() / 3) {
    return Error::of(ErrorKind::ImageDecode,
                     "image tensor size overflows usize: 3x" + std::to_string(height) + "x" + std::to_string(width));
  }
  return plane * 3;
}

}  // namespace zembrel
