/*
 * Calls an image night when the mean luma of a sparse grid of its pixels is 85 or less on the 0 to
 * 255 scale.
 */
#include "zembrel/core/daynight.h"

#include "zembrel/core/image_decode.h"

namespace zembrel {
namespace {

constexpr std::uint32_t kGridStep = 8;
constexpr float kNightThreshold = 85.0f;

}  // namespace

Result<RgbImage> decode_rgb8(std::span<const std::uint8_t> bytes) { return decode_image_bytes(bytes); }

float image_brightness_rgb(const RgbImage& image) noexcept {
  if (image.empty()) return 0.0f;
  double sum = 0.0;
  std::uint64_t count = 0;
  // Both steps start at 0, so a 20 x 10 image gives 3 x 2 = 6 samples.
  for (std::uint32_t y = 0; y < image.height; y += kGridStep) {
    const std::uint8_t* row = image.row(y);
    for (std::uint32_t x = 0; x < image.width; x += kGridStep) {
      const std::uint8_t* p = row + std::size_t{x} * 3;
      // ref: ITU-R BT.709 luma weights, applied to the stored 8-bit values.
      sum += 0.2126 * p[0] + 0.7152 * p[1] + 0.0722 * p[2];
      ++count;
    }
  }
  return static_cast<float>(sum / static_cast<double>(count));
}

Result<DayNightResult> day_night(std::span<const std::uint8_t> bytes) {
  ZEMBREL_ASSIGN(RgbImage image, decode_rgb8(bytes));
  DayNightResult result;
  result.mean_brightness = image_brightness_rgb(image);
  // A mean of exactly 85 is night, and so is an empty image, whose mean is 0.
  result.is_night = !(result.mean_brightness > kNightThreshold);
  return result;
}

}  // namespace zembrel
