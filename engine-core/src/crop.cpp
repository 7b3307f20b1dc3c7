/*
 * Turns a detection's box into a pixel rectangle inside the image, and copies or views that
 * region. crop_window rejects unusable input, then hands over to one of two modes: one scales and
 * rounds the normalized box, the other truncates the detector's own pixel box. The outcome is a
 * CropRect or a CropSkip reason. extract_crop and window_view take such a rectangle and limit it
 * again to the image they are given.
 */
#include "zembrel/core/crop.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#include "pixel_math.h"

namespace zembrel::crop {
namespace {

// The callers' ordering tests fail on NaN by themselves, but an infinite edge could pass them, so
// finiteness is tested separately.
bool is_finite_box(const BBox& box) noexcept {
  return std::isfinite(box.x_min) && std::isfinite(box.y_min) && std::isfinite(box.x_max) && std::isfinite(box.y_max);
}

// Rounded half away from zero, negatives to 0, limited to the extent.
std::uint32_t round_clamp_edge(float normalized, std::uint32_t extent) noexcept {
  const float scaled = normalized * static_cast<float>(extent);
  return std::min(pixel_math::saturate_u32(std::round(scaled)), extent);
}

// Both operands come from saturated floats, so the sum may leave the range; it clamps instead.
std::int64_t saturating_add(std::int64_t a, std::int64_t b) noexcept {
  std::int64_t sum = 0;
  if (!__builtin_add_overflow(a, b, &sum)) return sum;
  // Addition overflows only when both operands have the same sign, so the sign of a tells which
  // limit was crossed.
  return a > 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
}

CropWindow round_clamp(const BBox& box, std::uint32_t width, std::uint32_t height, std::uint32_t expand) {
  std::uint32_t left = round_clamp_edge(box.x_min, width);
  std::uint32_t top = round_clamp_edge(box.y_min, height);
  std::uint32_t right = round_clamp_edge(box.x_max, width);
  std::uint32_t bottom = round_clamp_edge(box.y_max, height);
  if (expand > 0) {
    // Compared before subtracting, as an unsigned difference would wrap round instead of going
    // below 0.
    left = left > expand ? left - expand : 0;
    top = top > expand ? top - expand : 0;
    // Added in 64 bits so that a large expand cannot wrap before the limit is applied.
    right = static_cast<std::uint32_t>(std::min<std::uint64_t>(std::uint64_t{right} + expand, width));
    bottom = static_cast<std::uint32_t>(std::min<std::uint64_t>(std::uint64_t{bottom} + expand, height));
  }
  // Guards the unsigned subtractions below. The minimum extent is tested after widening, so expand
  // can lift a small box over it.
  if (right < left || bottom < top) return CropSkip::Degenerate;
  const std::uint32_t crop_width = right - left;
  const std::uint32_t crop_height = bottom - top;
  if (crop_width < kMinRoundClampExtent || crop_height < kMinRoundClampExtent) return CropSkip::Degenerate;
  return CropRect{left, top, crop_width, crop_height, PipelineCoordinateSource::NormalizedBbox};
}

// The extents are truncated, not the far edges, so a box 1.5 pixels wide keeps one pixel.
CropWindow truncate_extent(const std::optional<BBox>& pixel_box, std::uint32_t width, std::uint32_t height,
                           std::uint32_t expand) {
  if (!pixel_box) return CropSkip::CoordsUnavailable;
  float x0 = pixel_box->x_min, y0 = pixel_box->y_min, x1 = pixel_box->x_max, y1 = pixel_box->y_max;
  // crop_window has checked only detection.bbox, so the pixel box needs its own tests.
  if (!is_finite_box(*pixel_box) || !(x0 < x1) || !(y0 < y1)) return CropSkip::InvalidBox;
  if (expand > 0) {
    const float e = static_cast<float>(expand);
    x0 = std::max(x0 - e, 0.0f);
    y0 = std::max(y0 - e, 0.0f);
    x1 = std::min(x1 + e, static_cast<float>(width));
    y1 = std::min(y1 + e, static_cast<float>(height));
  }
  std::int64_t left = pixel_math::saturate_i64(x0);
  std::int64_t top = pixel_math::saturate_i64(y0);
  // A box from 2.75 to 4.25 has extent 1.5, cut to 1, and covers pixel 2 alone; truncating both
  // edges would give 2 to 4. The floor of 1.0 keeps a pixel for narrower boxes.
  const std::int64_t extent_x = pixel_math::saturate_i64(std::max(x1 - x0, 1.0f));
  const std::int64_t extent_y = pixel_math::saturate_i64(std::max(y1 - y0, 1.0f));
  // Uses left before it is raised to 0. With left -3 and extent 5 the crop ends at 2; clamping
  // left first would stretch it to 5.
  const std::int64_t right = std::min<std::int64_t>(width, std::max<std::int64_t>(saturating_add(left, extent_x), 0));
  const std::int64_t bottom =
      std::min<std::int64_t>(height, std::max<std::int64_t>(saturating_add(top, extent_y), 0));
  left = std::max<std::int64_t>(left, 0);
  top = std::max<std::int64_t>(top, 0);
  // Catches boxes wholly outside the image: at width 10, left 12 gives right 10.
  if (right <= left || bottom <= top) return CropSkip::Degenerate;
  // All four lie in [0, width] and [0, height] now.
  return CropRect{static_cast<std::uint32_t>(left), static_cast<std::uint32_t>(top),
                  static_cast<std::uint32_t>(right - left), static_cast<std::uint32_t>(bottom - top),
                  PipelineCoordinateSource::DetectorPixels};
}

}  // namespace

CropWindow crop_window(const Detection& detection, std::uint32_t image_width, std::uint32_t image_height,
                       const CropConfig& settings) {
  if (image_width == 0 || image_height == 0) return CropSkip::InvalidBox;
  const BBox& box = detection.bbox;
  // Applies in both modes, so a bad normalized box is skipped even when the pixel box would be
  // used. The negated comparisons also reject equal edges.
  if (!is_finite_box(box) || !(box.x_max > box.x_min) || !(box.y_max > box.y_min)) return CropSkip::InvalidBox;
  switch (settings.window) {
    case CropWindowMode::RoundClamp: return round_clamp(box, image_width, image_height, settings.expand_pixels);
    case CropWindowMode::TruncateExtent:
      return truncate_extent(detection.pixel_bbox, image_width, image_height, settings.expand_pixels);
  }
  // Reached only when settings.window holds a value that neither case names.
  return CropSkip::InvalidBox;
}

Result<RgbImage> extract_crop(const RgbImage& image, const CropRect& window) {
  std::size_t needed = 0;
  if (__builtin_mul_overflow(image.row_bytes(), std::size_t{image.height}, &needed) || image.pixels.size() < needed)
    return Error::of(ErrorKind::ImageDecode, "pixel buffer of " + std::to_string(image.pixels.size()) +
                                                 " bytes is too short for a " + std::to_string(image.width) + "x" +
                                                 std::to_string(image.height) + " RGB image");
  const RgbView view = window_view(image, window);
  ZEMBREL_ASSIGN(RgbImage crop, make_rgb_image(view.width, view.height));
  if (crop.empty()) return crop;
  // Copied row by row, since neighbouring rows of the view lie a full source row apart while the
  // crop's rows are shorter.
  for (std::uint32_t row = 0; row < view.height; ++row) std::memcpy(crop.row(row), view.row(row), crop.row_bytes());
  return crop;
}

RgbView window_view(const RgbView& image, const CropRect& window) noexcept {
  // Limiting x and y first keeps the subtractions below from wrapping. At width 10, a window at x
  // 8 and 5 wide becomes 2 wide; one starting at 12 becomes 0 wide.
  const std::uint32_t x = std::min(window.x, image.width);
  const std::uint32_t y = std::min(window.y, image.height);
  return image.window(x, y, std::min(window.width, image.width - x), std::min(window.height, image.height - y));
}

}  // namespace zembrel::crop
