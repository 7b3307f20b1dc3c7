// Every form of image input turned into one 8-bit RGB image.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>

#include "zembrel/core/image.h"
#include "zembrel/types/result.h"
#include "zembrel/types/types.h"

namespace zembrel {

enum class ImageFormat : std::uint8_t { Jpeg, Png };

// The format named by the leading bytes, or none.
std::optional<ImageFormat> sniff_image_format(std::span<const std::uint8_t> bytes) noexcept;
// "jpg" and "jpeg" are JPEG, "png" is PNG, letter case ignored; anything else is none.
std::optional<ImageFormat> image_format_from_extension(const std::filesystem::path& path);

// Encoded bytes; the format is recognised from the content.
Result<RgbImage> decode_image_bytes(std::span<const std::uint8_t> bytes);
// A file; the decoder is chosen by the extension and the content is not sniffed.
// Unreadable metadata is ImageNotFound, everything else ImageDecode.
Result<RgbImage> decode_image_file(const std::filesystem::path& path);
// Raw pixels with a row stride; alpha is dropped, bytes past a row's pixels ignored.
Result<RgbImage> convert_raw_pixels(const ImageInput::Raw& raw);

Result<RgbImage> decode_to_rgb(const ImageInput& input);

// A JPEG file or JPEG bytes decoded row by row into the sink, with decode_to_rgb's
// checks and errors; false, with nothing read, for every other input.
Result<bool> decode_jpeg_rows_to(const ImageInput& input, RgbRowSink& sink);

}  // namespace zembrel
