// JPEG decoding through libjpeg-turbo into 8-bit RGB.
#pragma once

#include <cstdint>
#include <cstdio>
#include <span>

#include "zembrel/core/image.h"
#include "zembrel/types/result.h"

namespace zembrel {

// Grey, YCbCr, RGB and CMYK/YCCK data become RGB; no EXIF orientation is applied.
// Every failure is ImageDecode with libjpeg's text; so are truncated or corrupt entropy
// data and more scans than any encoder writes. Rows are allocated as they are decoded.
Result<RgbImage> decode_jpeg(std::span<const std::uint8_t> bytes);
// Streams from an open file, which stays open.
Result<RgbImage> decode_jpeg_file(std::FILE* file);

// The same decoding, each row handed to the sink instead of kept: the whole image is
// never held. The size limit of a decoded image still applies.
Result<void> decode_jpeg_rows(std::span<const std::uint8_t> bytes, RgbRowSink& sink);
Result<void> decode_jpeg_file_rows(std::FILE* file, RgbRowSink& sink);

}  // namespace zembrel
