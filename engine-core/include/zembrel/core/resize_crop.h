// The kernel each manifest interpolation names, and the resize_crop geometry
// (square pre-crop, exact or shorter-side resize, centre crop).
#pragma once

#include "zembrel/core/image.h"
#include "zembrel/core/resize.h"
#include "zembrel/types/manifest_preprocess.h"
#include "zembrel/types/result.h"

namespace zembrel {

// The resampler each interpolation names: nearest, the triangle, Catmull-Rom and Lanczos3
// filters, cv2_bilinear.
ResampleFilter filter_of(Interpolation interpolation) noexcept;

// nearest: resize_torch_nearest; bilinear, bicubic, lanczos: the triangle,
// Catmull-Rom and Lanczos3 filters; cv2_bilinear: resize_cv2_bilinear.
Result<RgbImage> resize_interpolated(const RgbView& image, std::uint32_t width, std::uint32_t height,
                                     Interpolation interpolation);

// Where resize_crop takes its pixels from: the source region (the centred square when
// pre-cropping, else the whole image), the size that region is resized to, and the
// centre-crop offset inside the resized image (zero without a centre crop).
struct ResizeCropGeometry {
  std::uint32_t region_x = 0;
  std::uint32_t region_y = 0;
  ImageSize region;
  ImageSize resized;
  std::uint32_t crop_x = 0;
  std::uint32_t crop_y = 0;
};

// The geometry for an image of `width` x `height`; the rules that refuse a geometry
// are resize_crop_rgb's. Offsets are only meaningful when the resized image is at least
// input_size.
ResizeCropGeometry resize_crop_geometry(std::uint32_t width, std::uint32_t height, ImageSize input_size,
                                        const ResizeCropConfig& config);

// An image of exactly input_size, or the first failing rule's error.
Result<RgbImage> resize_crop_rgb(const RgbView& image, ImageSize input_size, const ResizeCropConfig& config,
                                 Interpolation interpolation);

}  // namespace zembrel
