/*
 * Fits a source picture to a model's input size: an optional centred square cut, a resize, then an
 * optional centre crop. resize_crop_geometry does the arithmetic alone and touches no pixels.
 * resize_crop_rgb checks its inputs, applies that geometry through resize_interpolated, and
 * refuses a result whose dimensions differ from input_size. The square cut is a window on the
 * source, while the final crop is copied out of the resized picture.
 */
#include "zembrel/core/resize_crop.h"

#include <algorithm>
#include <string>

#include "pixel_math.h"

namespace zembrel {
namespace {

// d / 2 with halves going to the even neighbour: 1 -> 0, 3 -> 2, 5 -> 2, 7 -> 4.
std::uint32_t half_to_even(std::uint32_t d) {
  std::uint32_t half = d / 2;
  if (d % 2 == 1 && half % 2 == 1) ++half;
  return half;
}

std::string dims(std::uint32_t width, std::uint32_t height) {
  return std::to_string(width) + "x" + std::to_string(height);
}

}  // namespace

ResampleFilter filter_of(Interpolation interpolation) noexcept {
  switch (interpolation) {
    case Interpolation::Nearest: return ResampleFilter::Nearest;
    case Interpolation::Bilinear: return ResampleFilter::Triangle;
    case Interpolation::Bicubic: return ResampleFilter::CatmullRom;
    case Interpolation::Lanczos: return ResampleFilter::Lanczos3;
    case Interpolation::Cv2Bilinear: return ResampleFilter::Cv2Bilinear;
  }
  return ResampleFilter::Triangle;
}

Result<RgbImage> resize_interpolated(const RgbView& image, std::uint32_t width, std::uint32_t height,
                                     Interpolation interpolation) {
  // Nearest and Cv2Bilinear have resizers of their own here instead of going through resample, so
  // filter_of alone does not tell which routine runs.
  switch (interpolation) {
    case Interpolation::Nearest:
      return resize_torch_nearest(image, width, height);
    case Interpolation::Bilinear:
      return resample(image, width, height, ResampleFilter::Triangle);
    case Interpolation::Bicubic:
      return resample(image, width, height, ResampleFilter::CatmullRom);
    case Interpolation::Lanczos:
      return resample(image, width, height, ResampleFilter::Lanczos3);
    case Interpolation::Cv2Bilinear:
      return resize_cv2_bilinear(image, width, height);
  }
  return Error::of(ErrorKind::ImageDecode, "unknown interpolation");
}

ResizeCropGeometry resize_crop_geometry(std::uint32_t width, std::uint32_t height, ImageSize input_size,
                                        const ResizeCropConfig& config) {
  ResizeCropGeometry geometry;
  geometry.region = {width, height};
  if (config.pre_crop_square) {
    const std::uint32_t side = std::min(width, height);
    // With 640x480 the side is 480 and region_x is 80; an odd surplus rounds down, leaving the
    // extra column or row on the right or bottom.
    geometry.region_x = (width - side) / 2;
    geometry.region_y = (height - side) / 2;
    geometry.region = {side, side};
  }
  const ImageSize region = geometry.region;
  // Exact ignores the region's aspect ratio; the other mode reads only size[0], as the length of
  // the short side.
  if (config.resize_mode == ResizeMode::Exact) {
    geometry.resized = {config.size[0], config.size[1]};
  } else {
    const std::uint32_t s = config.size[0];
    const std::uint32_t short_side = std::min(region.width, region.height);
    const std::uint32_t long_side = std::max(region.width, region.height);
    // An 800x400 region with s = 200 gives 200 * 800 / 400 = 400, so 400x200. The division needs a
    // non-zero short side, which resize_crop_rgb ensures by refusing empty images first.
    const float scaled = static_cast<float>(s) * static_cast<float>(long_side) / static_cast<float>(short_side);
    const std::uint32_t new_short = std::max<std::uint32_t>(s, 1);
    const std::uint32_t new_long = std::max<std::uint32_t>(pixel_math::saturate_u32(scaled), 1);
    geometry.resized = region.width <= region.height ? ImageSize{new_short, new_long} : ImageSize{new_long, new_short};
  }
  // The offsets are unsigned differences, which would wrap if the resized picture were smaller, so
  // they are set only when both sides suffice. Resized 227 against input 224 leaves 3, and the
  // crop starts at 2.
  if (config.center_crop && geometry.resized.width >= input_size.width &&
      geometry.resized.height >= input_size.height) {
    geometry.crop_x = half_to_even(geometry.resized.width - input_size.width);
    geometry.crop_y = half_to_even(geometry.resized.height - input_size.height);
  }
  return geometry;
}

Result<RgbImage> resize_crop_rgb(const RgbView& image, ImageSize input_size, const ResizeCropConfig& config,
                                 Interpolation interpolation) {
  if (image.empty()) return Error::of(ErrorKind::ImageDecode, "resize_crop requires a non-empty source image");
  if (input_size.width == 0 || input_size.height == 0) {
    return invalid_manifest("resize_crop input_size dimensions must be > 0");
  }
  const ResizeCropGeometry geometry = resize_crop_geometry(image.width, image.height, input_size, config);
  const RgbView source =
      image.window(geometry.region_x, geometry.region_y, geometry.region.width, geometry.region.height);
  const ImageSize target = geometry.resized;
  // Only Exact can yield a zero target, as the other mode raises both sides to at least 1.
  if (config.resize_mode == ResizeMode::Exact && (target.width == 0 || target.height == 0)) {
    return invalid_manifest("resize_crop resize_size dimensions must be > 0");
  }
  ZEMBREL_ASSIGN(RgbImage resized, resize_interpolated(source, target.width, target.height, interpolation));
  // These checks come before the window is taken, which must lie inside the resized picture.
  if (config.center_crop) {
    if (resized.width < input_size.width) {
      return invalid_manifest("resize_crop: resized width " + std::to_string(resized.width) +
                              " is smaller than center-crop target " + std::to_string(input_size.width));
    }
    if (resized.height < input_size.height) {
      return invalid_manifest("resize_crop: resized height " + std::to_string(resized.height) +
                              " is smaller than center-crop target " + std::to_string(input_size.height));
    }
    resized = copy_pixels(RgbView(resized).window(geometry.crop_x, geometry.crop_y, input_size.width, input_size.height));
  }
  // Without center_crop the resize alone has to land on input_size: a 400x200 result fails here
  // for a 200x200 model.
  if (resized.width != input_size.width || resized.height != input_size.height) {
    return invalid_manifest("resize_crop produced " + dims(resized.width, resized.height) +
                            " but model input_size is " + dims(input_size.width, input_size.height) +
                            " (set center_crop=true, or resize_size to match input_size)");
  }
  return resized;
}

}  // namespace zembrel
