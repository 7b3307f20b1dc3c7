// PNG decoding through libpng into 8-bit RGB.
#pragma once

#include <cstdint>
#include <cstdio>
#include <span>

#include "zembrel/core/image.h"
#include "zembrel/types/result.h"

namespace zembrel {

// Grey is replicated, palettes expanded, 16-bit samples scaled to 8 bits and alpha
// (or tRNS transparency) dropped without compositing; no gamma is applied.
// Every failure is ImageDecode with libpng's text.
Result<RgbImage> decode_png(std::span<const std::uint8_t> bytes);
// Streams from an open file, which stays open.
Result<RgbImage> decode_png_file(std::FILE* file);

}  // namespace zembrel
