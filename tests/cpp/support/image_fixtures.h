// Small JPEG and PNG files written by the tests with libjpeg and libpng.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string_view>
#include <vector>

#include "zembrel/core/image.h"

namespace zembrel::testing {

enum class PngColor { Gray, GrayAlpha, Rgb, Rgba, Palette };

struct PngSpec {
  std::uint32_t width = 1;
  std::uint32_t height = 1;
  PngColor color = PngColor::Rgb;
  int bit_depth = 8;
  bool interlaced = false;
  // Rows exactly as PNG stores them after filtering is undone: packed samples,
  // 16-bit samples big-endian, no filter byte.
  std::vector<std::uint8_t> rows{};
  // Palette entries as r, g, b triples; tRNS alpha values for palette images, or for
  // grey and RGB images the one sample value that marks a transparent pixel.
  std::vector<std::uint8_t> palette{};
  std::vector<std::uint8_t> transparency{};
};

std::vector<std::uint8_t> encode_png(const PngSpec& spec);
std::vector<std::uint8_t> encode_png(const RgbImage& image);

enum class JpegColor { Gray, Rgb, AdobeCmyk };

struct JpegSpec {
  std::uint32_t width = 1;
  std::uint32_t height = 1;
  JpegColor color = JpegColor::Rgb;
  // Interleaved samples: 1, 3 or 4 per pixel (CMYK given as stored, Adobe-inverted).
  std::vector<std::uint8_t> samples{};
  int quality = 100;
  bool progressive = false;
  // A restart marker every this many MCU rows when not 0.
  int restart_rows = 0;
  // Written as an APP1 marker when not empty.
  std::vector<std::uint8_t> exif{};
};

std::vector<std::uint8_t> encode_jpeg(const JpegSpec& spec);
std::vector<std::uint8_t> encode_jpeg(const RgbImage& image);

// An image of one colour, and an image whose pixels are given row by row.
RgbImage solid_image(std::uint32_t width, std::uint32_t height, std::uint8_t r, std::uint8_t g, std::uint8_t b);
RgbImage image_of(std::uint32_t width, std::uint32_t height, std::vector<std::uint8_t> pixels);
// The image's pixels as a plain vector, for comparisons and the encoders' specs.
std::vector<std::uint8_t> pixel_bytes(const RgbImage& image);

std::filesystem::path write_file(const std::filesystem::path& path, const std::vector<std::uint8_t>& bytes);

}  // namespace zembrel::testing
