/*
 * Encodes PNG and JPEG images in memory with libpng and libjpeg, and builds and saves the small
 * images used with them. The spec overloads of the encoders do the work; the RgbImage overloads
 * only wrap an image's pixels in a spec with default settings. Each encoding keeps its codec state
 * in local variables, so calls share nothing. Both libraries demand a fixed order: settings first,
 * then headers and extra chunks or markers, then rows, then the finishing call.
 */
#include "support/image_fixtures.h"

// clang-format off
#include <cstdio>
#include <jpeglib.h>
// clang-format on
#include <png.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

namespace zembrel::testing {
namespace {

// Encoding fixtures are built from valid parameters; a libpng or libjpeg failure
// here is a broken test, so it stops the test binary.
[[noreturn]] void png_fatal(png_structp, png_const_charp message) {
  // libpng does not allow its error handler to return, hence the abort.
  std::fprintf(stderr, "test PNG encoder: %s\n", message);
  std::abort();
}

// libpng delivers the file in pieces, which are joined in the vector registered as the io pointer.
void png_append(png_structp png, png_bytep data, std::size_t length) {
  auto* out = static_cast<std::vector<std::uint8_t>*>(png_get_io_ptr(png));
  out->insert(out->end(), data, data + length);
}

// Must exist although it does nothing: given a null flush function, libpng falls back to one that
// treats the io pointer as a FILE.
void png_flush(png_structp) {}

int png_color_type(PngColor color) {
  switch (color) {
    case PngColor::Gray:
      return PNG_COLOR_TYPE_GRAY;
    case PngColor::GrayAlpha:
      return PNG_COLOR_TYPE_GRAY_ALPHA;
    case PngColor::Rgb:
      return PNG_COLOR_TYPE_RGB;
    case PngColor::Rgba:
      return PNG_COLOR_TYPE_RGBA;
    case PngColor::Palette:
      return PNG_COLOR_TYPE_PALETTE;
  }
  return PNG_COLOR_TYPE_RGB;
}

}  // namespace

std::vector<std::uint8_t> encode_png(const PngSpec& spec) {
  std::vector<std::uint8_t> out;
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, png_fatal, nullptr);
  png_infop info = png_create_info_struct(png);
  png_set_write_fn(png, &out, png_append, png_flush);
  png_set_IHDR(png, info, spec.width, spec.height, spec.bit_depth, png_color_type(spec.color),
               spec.interlaced ? PNG_INTERLACE_ADAM7 : PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
               PNG_FILTER_TYPE_DEFAULT);
  std::vector<png_color> palette;
  // Only whole triples are used: 7 bytes give two entries and the last byte is dropped.
  for (std::size_t i = 0; i + 2 < spec.palette.size(); i += 3) {
    palette.push_back(png_color{spec.palette[i], spec.palette[i + 1], spec.palette[i + 2]});
  }
  if (!palette.empty()) png_set_PLTE(png, info, palette.data(), static_cast<int>(palette.size()));
  // For a palette image these are alpha values by entry index, and entries past the end of the
  // list stay opaque. Otherwise only the first byte counts, and it is set in every channel, so the
  // transparent colour is always a grey of at most 255.
  if (!spec.transparency.empty() && spec.color == PngColor::Palette) {
    png_set_tRNS(png, info, spec.transparency.data(), static_cast<int>(spec.transparency.size()), nullptr);
  } else if (!spec.transparency.empty()) {
    png_color_16 colour{};
    colour.gray = colour.red = colour.green = colour.blue = spec.transparency[0];
    png_set_tRNS(png, info, nullptr, 0, &colour);
  }
  png_write_info(png, info);
  // Derived from the data, not the width, so packed samples work: 6 bytes over 3 rows give 2 bytes
  // per row, enough for 10 one-bit pixels. The height must not be 0, and the rows must be of equal
  // length.
  const std::size_t row_bytes = spec.rows.size() / spec.height;
  std::vector<png_bytep> rows(spec.height);
  for (std::uint32_t y = 0; y < spec.height; ++y) {
    rows[y] = const_cast<png_bytep>(spec.rows.data() + y * row_bytes);
  }
  // Takes all row pointers at once because Adam7 interlacing passes over the image several times.
  png_write_image(png, rows.data());
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  return out;
}

std::vector<std::uint8_t> encode_png(const RgbImage& image) {
  return encode_png(PngSpec{.width = image.width, .height = image.height, .rows = pixel_bytes(image)});
}

std::vector<std::uint8_t> encode_jpeg(const JpegSpec& spec) {
  jpeg_compress_struct cinfo{};
  jpeg_error_mgr err{};
  // The error manager has to be in place before the compressor is created, since creation can
  // already report errors. The standard one ends the process on a fatal error.
  cinfo.err = jpeg_std_error(&err);
  jpeg_create_compress(&cinfo);
  unsigned char* buffer = nullptr;
  unsigned long size = 0;
  // Starting from a null buffer, libjpeg allocates the memory itself and enlarges it as needed.
  jpeg_mem_dest(&cinfo, &buffer, &size);
  cinfo.image_width = spec.width;
  cinfo.image_height = spec.height;
  switch (spec.color) {
    case JpegColor::Gray:
      cinfo.input_components = 1;
      cinfo.in_color_space = JCS_GRAYSCALE;
      break;
    case JpegColor::Rgb:
      cinfo.input_components = 3;
      cinfo.in_color_space = JCS_RGB;
      break;
    case JpegColor::AdobeCmyk:
      cinfo.input_components = 4;
      cinfo.in_color_space = JCS_CMYK;
      break;
  }
  // Needs the input colour space set above, and resets the other parameters, so every adjustment
  // has to come after it. CMYK input is stored as CMYK with an Adobe marker.
  jpeg_set_defaults(&cinfo);
  jpeg_set_quality(&cinfo, spec.quality, TRUE);
  // Full-resolution chroma keeps flat colours exact.
  for (int c = 0; c < cinfo.num_components; ++c) {
    // The default for colour input halves the chroma resolution. At 1x1 an MCU row is 8 pixel
    // lines, so restart_rows = 2 puts a marker every 16 lines.
    cinfo.comp_info[c].h_samp_factor = 1;
    cinfo.comp_info[c].v_samp_factor = 1;
  }
  if (spec.progressive) jpeg_simple_progression(&cinfo);
  cinfo.restart_in_rows = spec.restart_rows;
  jpeg_start_compress(&cinfo, TRUE);
  if (!spec.exif.empty()) {
    // Markers are accepted only between the start of compression and the first scanline. The bytes
    // are written unchanged, so the caller supplies any Exif header.
    jpeg_write_marker(&cinfo, JPEG_APP0 + 1, spec.exif.data(), static_cast<unsigned>(spec.exif.size()));
  }
  const std::size_t row_bytes = std::size_t{spec.width} * static_cast<std::size_t>(cinfo.input_components);
  // jpeg_write_scanlines advances next_scanline, which ends the loop.
  while (cinfo.next_scanline < cinfo.image_height) {
    JSAMPROW row = const_cast<JSAMPROW>(spec.samples.data() + cinfo.next_scanline * row_bytes);
    jpeg_write_scanlines(&cinfo, &row, 1);
  }
  jpeg_finish_compress(&cinfo);
  jpeg_destroy_compress(&cinfo);
  // The buffer and size are final only after jpeg_finish_compress. Destroying the compressor does
  // not release this buffer, so it is copied and then freed here.
  std::vector<std::uint8_t> out(buffer, buffer + size);
  std::free(buffer);
  return out;
}

std::vector<std::uint8_t> encode_jpeg(const RgbImage& image) {
  return encode_jpeg(JpegSpec{.width = image.width, .height = image.height, .samples = pixel_bytes(image)});
}

RgbImage solid_image(std::uint32_t width, std::uint32_t height, std::uint8_t r, std::uint8_t g, std::uint8_t b) {
  RgbImage image{width, height, {}};
  image.pixels.reserve(std::size_t{width} * height * 3);
  // Widening before the multiplication avoids 32-bit overflow. A zero width or height gives no
  // pixels.
  for (std::size_t i = 0; i < std::size_t{width} * height; ++i) image.pixels.insert(image.pixels.end(), {r, g, b});
  return image;
}

// The number of bytes is not compared with width * height * 3; the caller has to match them.
RgbImage image_of(std::uint32_t width, std::uint32_t height, std::vector<std::uint8_t> pixels) {
  return RgbImage{width, height, LargeBuffer<std::uint8_t>(pixels.begin(), pixels.end())};
}

std::vector<std::uint8_t> pixel_bytes(const RgbImage& image) {
  return std::vector<std::uint8_t>(image.pixels.begin(), image.pixels.end());
}

std::filesystem::path write_file(const std::filesystem::path& path, const std::vector<std::uint8_t>& bytes) {
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                              static_cast<std::streamsize>(bytes.size()));
  return path;
}

}  // namespace zembrel::testing
