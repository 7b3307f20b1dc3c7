// JPEG and PNG encoding into memory, through libjpeg-turbo and libpng. Codec failures are
// returned as errors; the process is never ended and no jump crosses a C++ frame.
#pragma once

#include <cstdint>
#include <vector>

#include "zembrel/core/rgba_image.h"
#include "zembrel/types/result.h"

namespace zembrel {

inline constexpr int kJpegQuality = 75;

// The alpha channel is dropped. A picture the encoders cannot take (rgba_layout_problem)
// or a codec failure is Other with "JPEG encoding: " and the reason.
Result<std::vector<std::uint8_t>> encode_jpeg(const RgbaImage& image, int quality = kJpegQuality);
// Default leaves zlib and the row filters to libpng; Fast takes zlib level 1 and the Up
// filter on every row, several times quicker on large pictures for a slightly larger file.
enum class PngCompression : std::uint8_t { Default, Fast };

// 8-bit RGBA; failures as for JPEG, with "PNG encoding: ".
Result<std::vector<std::uint8_t>> encode_png(const RgbaImage& image,
                                             PngCompression compression = PngCompression::Default);

}  // namespace zembrel
