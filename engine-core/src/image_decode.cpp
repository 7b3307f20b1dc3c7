/*
 * Turns an image given as a path, encoded bytes or raw pixels into RGB, choosing between the JPEG
 * and PNG decoders. Bytes are recognised by their signature but files by their extension, so a
 * misnamed file goes to the decoder its name asks for. decode_to_rgb returns a whole image, while
 * decode_jpeg_rows_to streams rows to a sink and answers false for input it does not take as JPEG.
 */
#include "zembrel/core/image_decode.h"

#include <sys/stat.h>

#include <cstring>
#include <string>

#include "zembrel/core/jpeg_decode.h"
#include "zembrel/core/png_decode.h"
#include "zembrel/types/file_read.h"

namespace zembrel {
namespace {

// Changes only A to Z, so the result does not depend on the locale and UTF-8 bytes pass through
// unchanged.
std::string ascii_lower(std::string text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

Error decode_error(std::string_view text) { return Error::of(ErrorKind::ImageDecode, text); }

// Missing metadata is ImageNotFound; a file that cannot be opened, or is no regular file, ImageDecode.
Result<StdioFile> open_image_file(const std::filesystem::path& path) {
  struct stat metadata {};
  if (::stat(path.c_str(), &metadata) != 0) return Error::of(ErrorKind::ImageNotFound, path.string());
  ZEMBREL_ASSIGN(InputFile file, InputFile::open(path, ErrorKind::ImageDecode));
  return std::move(file).into_stdio();
}

}  // namespace

// Each length test comes before the bytes are read, so empty or short input gives nullopt.
std::optional<ImageFormat> sniff_image_format(std::span<const std::uint8_t> bytes) noexcept {
  static constexpr std::uint8_t kPng[] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
  if (bytes.size() >= 3 && bytes[0] == 0xFF && bytes[1] == 0xD8 && bytes[2] == 0xFF) return ImageFormat::Jpeg;
  if (bytes.size() >= sizeof kPng && std::memcmp(bytes.data(), kPng, sizeof kPng) == 0) return ImageFormat::Png;
  return std::nullopt;
}

// Only the last extension counts, in either case: "a.jpg.PNG" is Png.
std::optional<ImageFormat> image_format_from_extension(const std::filesystem::path& path) {
  std::string extension = ascii_lower(path.extension().string());
  if (extension == ".jpg" || extension == ".jpeg") return ImageFormat::Jpeg;
  if (extension == ".png") return ImageFormat::Png;
  return std::nullopt;
}

Result<RgbImage> decode_image_bytes(std::span<const std::uint8_t> bytes) {
  if (bytes.empty()) return decode_error("image data is empty");
  auto format = sniff_image_format(bytes);
  if (!format) return decode_error("unrecognised image format (expected JPEG or PNG data)");
  return *format == ImageFormat::Jpeg ? decode_jpeg(bytes) : decode_png(bytes);
}

// False means the sink was not touched and the caller may try another route. After an error the
// sink may already have received rows.
Result<bool> decode_jpeg_rows_to(const ImageInput& input, RgbRowSink& sink) {
  if (const auto* bytes = std::get_if<ImageInput::Bytes>(&input.form)) {
    // An empty optional also compares unequal to Jpeg, so unrecognised bytes return false here
    // rather than an error.
    if (sniff_image_format(bytes->data) != ImageFormat::Jpeg) return false;
    ZEMBREL_TRY(decode_jpeg_rows(bytes->data, sink));
    return true;
  }
  const auto* file_input = std::get_if<ImageInput::Path>(&input.form);
  if (file_input == nullptr || image_format_from_extension(file_input->path) != ImageFormat::Jpeg) return false;
  ZEMBREL_ASSIGN(StdioFile file, open_image_file(file_input->path));
  ZEMBREL_TRY(decode_jpeg_file_rows(file.get(), sink));
  return true;
}

Result<RgbImage> decode_image_file(const std::filesystem::path& path) {
  // Opened before the extension is looked at, so a missing file is reported as ImageNotFound even
  // when its extension is unsupported.
  ZEMBREL_ASSIGN(StdioFile file, open_image_file(path));
  auto format = image_format_from_extension(path);
  if (!format) {
    std::string extension = path.extension().string();
    if (extension.empty()) return decode_error("image file name has no extension (expected jpg, jpeg or png)");
    return decode_error("unsupported image file extension \"" + extension.substr(1) +
                        "\" (expected jpg, jpeg or png)");
  }
  return *format == ImageFormat::Jpeg ? decode_jpeg_file(file.get()) : decode_png_file(file.get());
}

// The stride is the distance in bytes between row starts and may exceed the pixels of a row. A
// Bgra image 10 wide and 5 high with stride 64 uses 40 bytes of each row and needs 5 * 64 = 320
// bytes, the last row's padding included.
Result<RgbImage> convert_raw_pixels(const ImageInput::Raw& raw) {
  const bool four = raw.format == PixelFormat::Rgba || raw.format == PixelFormat::Bgra;
  const std::uint32_t bytes_per_pixel = four ? 4 : 3;
  // Formed in 64 bits: in 32, a width of 2^30 at four bytes would wrap to 0 and pass the stride
  // test.
  const std::uint64_t pixel_row_bytes = std::uint64_t{raw.width} * bytes_per_pixel;
  if (pixel_row_bytes > UINT32_MAX || raw.stride < pixel_row_bytes) {
    return Error::invalid_stride(raw.stride, raw.width, bytes_per_pixel);
  }
  const std::uint64_t required = std::uint64_t{raw.height} * raw.stride;
  if (raw.data.size() < required) {
    return decode_error("Raw buffer too small: got " + std::to_string(raw.data.size()) + " bytes, expected at least " +
                        std::to_string(required) + " (" + std::to_string(raw.width) + "x" +
                        std::to_string(raw.height) + " stride=" + std::to_string(raw.stride) + ")");
  }
  // The output is no larger than the buffer just checked, so it needs no further bound.
  RgbImage image;
  image.width = raw.width;
  image.height = raw.height;
  image.pixels.resize(image.row_bytes() * raw.height);
  // A zero width or height ends here, with the dimensions kept and no pixels.
  if (image.pixels.empty()) return image;
  const bool swap = raw.format == PixelFormat::Bgr || raw.format == PixelFormat::Bgra;
  // Green is read from index 1 whatever the format, so only red and blue trade places: Bgra bytes
  // 10, 20, 30, 255 become 30, 20, 10. The fourth byte is stepped over, not blended.
  const std::size_t red = swap ? 2 : 0;
  const std::size_t blue = swap ? 0 : 2;
  for (std::uint32_t y = 0; y < raw.height; ++y) {
    // Recomputed from the stride for each row, which skips the padding that the pixel steps below
    // do not cross.
    const std::uint8_t* src = raw.data.data() + std::size_t{y} * raw.stride;
    std::uint8_t* dst = image.row(y);
    for (std::uint32_t x = 0; x < raw.width; ++x, src += bytes_per_pixel, dst += 3) {
      dst[0] = src[red];
      dst[1] = src[1];
      dst[2] = src[blue];
    }
  }
  return image;
}

Result<RgbImage> decode_to_rgb(const ImageInput& input) {
  struct Visitor {
    Result<RgbImage> operator()(const ImageInput::Path& path) const { return decode_image_file(path.path); }
    Result<RgbImage> operator()(const ImageInput::Bytes& bytes) const { return decode_image_bytes(bytes.data); }
    Result<RgbImage> operator()(const ImageInput::Raw& raw) const { return convert_raw_pixels(raw); }
  };
  // The visitor has no catch-all, so a new input form needs its own overload before this compiles.
  return std::visit(Visitor{}, input.form);
}

}  // namespace zembrel
