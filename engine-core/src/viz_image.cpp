/*
 * Draws annotations onto a decoded image file and returns the encoded bytes, stopping at the first
 * step that fails.
 */
#include "zembrel/core/viz_image.h"

#include "zembrel/core/image_encode.h"
#include "zembrel/core/output_files.h"

namespace zembrel::viz {

std::string_view picture_extension(ImageFormat format) noexcept { return format == ImageFormat::Jpeg ? "jpg" : "png"; }

Result<EncodedPicture> annotate_image_file(const std::string& path, const std::vector<BboxAnnotation>& annotations,
                                           const RenderOpts& opts) {
  ZEMBREL_TRY(check_no_nul(path));
  ZEMBREL_ASSIGN(RgbImage decoded, decode_image_file(path));
  ZEMBREL_ASSIGN(RgbaImage picture, render(decoded, annotations, opts));
  // Releases the decoded pixels so they do not sit in memory beside the rendered picture during
  // encoding.
  decoded = RgbImage{};
  EncodedPicture encoded;
  // Any input that is not JPEG by extension is encoded as PNG.
  encoded.format = image_format_from_extension(path) == ImageFormat::Jpeg ? ImageFormat::Jpeg : ImageFormat::Png;
  if (encoded.format == ImageFormat::Jpeg) {
    ZEMBREL_ASSIGN(encoded.bytes, encode_jpeg(picture));
  } else {
    ZEMBREL_ASSIGN(encoded.bytes, encode_png(picture));
  }
  return encoded;
}

}  // namespace zembrel::viz
