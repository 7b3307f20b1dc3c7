// One annotated picture of an image file: decoded by its extension, drawn on, encoded.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "zembrel/core/image_decode.h"
#include "zembrel/core/viz.h"
#include "zembrel/types/result.h"

namespace zembrel::viz {

struct EncodedPicture {
  std::vector<std::uint8_t> bytes;
  // JPEG for a .jpg or .jpeg input (any letter case), PNG otherwise.
  ImageFormat format = ImageFormat::Png;
};

// "jpg" or "png": the extension of the picture's file.
std::string_view picture_extension(ImageFormat format) noexcept;

// The file's decoder is chosen by its extension, not its content; JPEG is written at
// quality 75 without alpha, PNG as 8-bit RGBA. A path holding a NUL byte is refused.
Result<EncodedPicture> annotate_image_file(const std::string& path, const std::vector<BboxAnnotation>& annotations,
                                           const RenderOpts& opts);

}  // namespace zembrel::viz
