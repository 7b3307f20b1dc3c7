// The kernel each manifest interpolation names, and the resize_crop geometry
// (square pre-crop, exact or shorter-side resize, centre crop).
#pragma once

#include "zembrel/core/image.h"
#include "zembrel/core/resize.h"
#include "zembrel/types/manifest_preprocess.h"
#include "zembrel/types/result.h"

namespace zembrel {

// nearest: resize_torch_nearest; bilinear, bicubic, lanczos: the triangle,
// Catmull-Rom and Lanczos3 filters; cv2_bilinear: resize_cv2_bilinear.
Result<RgbImage> resize_interpolated(const RgbImage& image, std::uint32_t width, std::uint32_t height,
                                     Interpolation interpolation);

// An image of exactly input_size, or the first failing rule's error.
Result<RgbImage> resize_crop_rgb(const RgbImage& image, ImageSize input_size, const ResizeCropConfig& config,
                                 Interpolation interpolation);

}  // namespace zembrel
