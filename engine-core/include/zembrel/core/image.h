// Decoded 8-bit RGB pixels and the size rules every pixel buffer obeys.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "zembrel/core/large_buffer.h"
#include "zembrel/types/result.h"

namespace zembrel {

// Row-major pixels, three bytes per pixel (red, green, blue), rows packed back to back.
struct RgbImage {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  LargeBuffer<std::uint8_t> pixels;

  bool empty() const noexcept { return width == 0 || height == 0; }
  std::size_t row_bytes() const noexcept { return std::size_t{width} * 3; }
  const std::uint8_t* row(std::uint32_t y) const noexcept { return pixels.data() + std::size_t{y} * row_bytes(); }
  std::uint8_t* row(std::uint32_t y) noexcept { return pixels.data() + std::size_t{y} * row_bytes(); }
};

// Rows of packed RGB pixels `stride` bytes apart in memory someone else owns: a whole image
// or a window of one, read without copying.
struct RgbView {
  const std::uint8_t* data = nullptr;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::size_t stride = 0;

  RgbView() = default;
  RgbView(const std::uint8_t* data_in, std::uint32_t width_in, std::uint32_t height_in, std::size_t stride_in)
      : data(data_in), width(width_in), height(height_in), stride(stride_in) {}
  // Implicit: every image is a view of itself.
  RgbView(const RgbImage& image)  // NOLINT(google-explicit-constructor)
      : data(image.pixels.data()), width(image.width), height(image.height), stride(image.row_bytes()) {}

  bool empty() const noexcept { return width == 0 || height == 0; }
  std::size_t row_bytes() const noexcept { return std::size_t{width} * 3; }
  const std::uint8_t* row(std::uint32_t y) const noexcept { return data + std::size_t{y} * stride; }
  // The window at (x, y) of that size; the caller keeps it inside the view.
  RgbView window(std::uint32_t x, std::uint32_t y, std::uint32_t w, std::uint32_t h) const noexcept {
    return RgbView(data + std::size_t{y} * stride + std::size_t{x} * 3, w, h, stride);
  }
};

// A packed copy of the view's pixels.
RgbImage copy_pixels(const RgbView& view);

// Receives a decoded image row by row: its size first, then every row top to bottom,
// width x 3 bytes. An error from either stops decoding and is passed on.
class RgbRowSink {
 public:
  virtual ~RgbRowSink() = default;
  virtual Result<void> begin(std::uint32_t width, std::uint32_t height) = 0;
  virtual Result<void> row(const std::uint8_t* pixels) = 0;
};

// The largest pixel buffer we allocate for a decoded or resampled image (1 GiB):
// a small file declaring huge dimensions must not exhaust memory.
inline constexpr std::uint64_t kMaxPixelBufferBytes = std::uint64_t{1} << 30;

// width x height x channels x bytes_per_sample; nullopt when it exceeds kMaxPixelBufferBytes.
std::optional<std::size_t> pixel_buffer_bytes(std::uint32_t width, std::uint32_t height, std::uint32_t channels,
                                              std::uint32_t bytes_per_sample) noexcept;
// The same, refused with ImageDecode when it exceeds kMaxPixelBufferBytes.
Result<std::size_t> checked_pixel_buffer_bytes(std::uint32_t width, std::uint32_t height, std::uint32_t channels,
                                               std::uint32_t bytes_per_sample);

// A zero-filled image of that size, within kMaxPixelBufferBytes.
Result<RgbImage> make_rgb_image(std::uint32_t width, std::uint32_t height);

// An image whose size is declared before its rows are decoded. Rows are allocated as the
// decoder reaches them, so a small file that declares a huge image fails before memory
// is spent on rows it cannot fill.
class GrowingRgbImage {
 public:
  // Checks the size against kMaxPixelBufferBytes; allocates nothing.
  Result<void> begin(std::uint32_t width, std::uint32_t height);
  // Rows [y, y + n) writable, all rows before them kept; ImageDecode when memory runs out.
  Result<std::uint8_t*> rows(std::uint32_t y, std::uint32_t n);
  std::uint32_t height() const noexcept { return image_.height; }
  // The image; every row must have been written.
  RgbImage finish() &&;

 private:
  RgbImage image_;
};

// 3 x height x width; ImageDecode when the count overflows 64 bits.
Result<std::uint64_t> checked_tensor_len_3hw(std::uint32_t height, std::uint32_t width);

}  // namespace zembrel
