/*
 * Checks how PNG, JPEG and raw pixel input becomes 8-bit RGB, and which error kind and message
 * come back when it cannot. Support encoders build files from literal samples or from gradient(),
 * and the decoders read them back from memory or from a test directory. Lossless results are
 * compared byte for byte, JPEG colours within a tolerance or by size alone. Tables of cases name
 * the current one through a scoped trace, and expect_decode_error ties a failure's kind to a
 * fragment of its message. The last test feeds damaged files and accepts either a consistent image
 * or a decode error.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "support/image_fixtures.h"
#include "support/temp_dir.h"
#include "zembrel/core/image_decode.h"
#include "zembrel/core/jpeg_decode.h"
#include "zembrel/core/png_decode.h"

namespace zembrel {
namespace {

using testing::encode_jpeg;
using testing::encode_png;
using testing::JpegColor;
using testing::JpegSpec;
using testing::PngColor;
using testing::PngSpec;

// The first assertion returns from this helper before error() is touched on a successful result,
// but the calling test carries on. The fragment may stand anywhere in the message, so callers can
// match the part that names the cause.
void expect_decode_error(const Result<RgbImage>& result, std::string_view fragment) {
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind(), ErrorKind::ImageDecode);
  EXPECT_TRUE(result.error().message().starts_with("Failed to decode image: ")) << result.error().message();
  EXPECT_NE(result.error().message().find(fragment), std::string::npos) << result.error().message();
}

// Compares each pixel with one flat colour and stops at the first that is off. An empty buffer
// passes without a comparison, so callers check the dimensions themselves. The buffer length must
// be a multiple of 3.
void expect_near_pixels(const RgbImage& image, std::uint8_t r, std::uint8_t g, std::uint8_t b, int tolerance) {
  for (std::size_t i = 0; i < image.pixels.size(); i += 3) {
    ASSERT_NEAR(image.pixels[i], r, tolerance) << "pixel " << i / 3;
    ASSERT_NEAR(image.pixels[i + 1], g, tolerance) << "pixel " << i / 3;
    ASSERT_NEAR(image.pixels[i + 2], b, tolerance) << "pixel " << i / 3;
  }
}

// Gives neighbouring pixels different values, so swapped rows, columns or channels show up. Pixel
// (3, 2) becomes 48, 32, 40. Up to 16 x 16 nothing wraps, as the largest values are 15 * 16 = 240
// and 30 * 8 = 240; larger sizes would repeat.
RgbImage gradient(std::uint32_t width, std::uint32_t height) {
  RgbImage image{width, height, {}};
  for (std::uint32_t y = 0; y < height; ++y) {
    for (std::uint32_t x = 0; x < width; ++x) {
      image.pixels.push_back(static_cast<std::uint8_t>(x * 16));
      image.pixels.push_back(static_cast<std::uint8_t>(y * 16));
      image.pixels.push_back(static_cast<std::uint8_t>((x + y) * 8));
    }
  }
  return image;
}

TEST(PngDecode, EveryColourTypeAndDepthBecomesEightBitRgb) {
  struct Case {
    const char* name;
    PngSpec spec;
    std::vector<std::uint8_t> expected;
  };
  // Samples narrower than a byte are packed from the high bits and stretched to the full range:
  // 0b1101'0000 at depth 2 holds 3 and 1, which become 255 and 85. Palette samples are indices and
  // are not stretched, so 0x10 at depth 4 picks entry 1, then entry 0. In the 16-bit RGB row,
  // 0x0080 and 0x0081 lie on either side of the rounding point and give 0 and 1.
  const Case cases[] = {
      {"grey 8", {.width = 2, .color = PngColor::Gray, .rows = {0, 200}}, {0, 0, 0, 200, 200, 200}},
      {"grey 1", {.width = 2, .color = PngColor::Gray, .bit_depth = 1, .rows = {0b1000'0000}}, {255, 255, 255, 0, 0, 0}},
      {"grey 2", {.width = 2, .color = PngColor::Gray, .bit_depth = 2, .rows = {0b1101'0000}}, {255, 255, 255, 85, 85, 85}},
      // 16-bit samples are scaled with rounding (0x12FF / 257 = 18.9), not truncated to the high byte.
      {"grey 16", {.width = 2, .color = PngColor::Gray, .bit_depth = 16, .rows = {0x12, 0xFF, 0xFF, 0xFF}},
       {19, 19, 19, 255, 255, 255}},
      {"grey alpha", {.width = 2, .color = PngColor::GrayAlpha, .rows = {50, 0, 60, 255}}, {50, 50, 50, 60, 60, 60}},
      {"rgb 8", {.width = 2, .rows = {1, 2, 3, 4, 5, 6}}, {1, 2, 3, 4, 5, 6}},
      {"rgb 16",
       {.width = 2, .bit_depth = 16, .rows = {0x12, 0xFF, 0x00, 0x80, 0xFF, 0x00, 0x00, 0x81, 0xFF, 0xFF, 0x00, 0x00}},
       {19, 0, 254, 1, 255, 0}},
      // Alpha is dropped, not composited: a fully transparent pixel keeps its colour.
      {"rgba 8", {.width = 2, .color = PngColor::Rgba, .rows = {10, 20, 30, 0, 40, 50, 60, 128}},
       {10, 20, 30, 40, 50, 60}},
      {"rgba 16",
       {.width = 1, .color = PngColor::Rgba, .bit_depth = 16, .rows = {0xFF, 0xFF, 0x80, 0x80, 0x00, 0x00, 0x00, 0x00}},
       {255, 128, 0}},
      {"palette 8", {.width = 2, .color = PngColor::Palette, .rows = {1, 0}, .palette = {255, 0, 0, 0, 0, 255}},
       {0, 0, 255, 255, 0, 0}},
      {"palette 4",
       {.width = 2, .color = PngColor::Palette, .bit_depth = 4, .rows = {0x10}, .palette = {255, 0, 0, 0, 0, 255}},
       {0, 0, 255, 255, 0, 0}},
      {"palette with transparency",
       {.width = 2, .color = PngColor::Palette, .rows = {0, 1}, .palette = {9, 8, 7, 6, 5, 4}, .transparency = {0, 0}},
       {9, 8, 7, 6, 5, 4}},
      {"grey 2 with transparent value",
       {.width = 2, .color = PngColor::Gray, .bit_depth = 2, .rows = {0b0111'0000}, .transparency = {1}},
       {85, 85, 85, 255, 255, 255}},
      {"rgb with transparent colour", {.width = 1, .rows = {7, 7, 7}, .transparency = {7}}, {7, 7, 7}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto image = decode_png(encode_png(c.spec));
    // Must stop here on failure, since the lines below dereference the result.
    ASSERT_TRUE(image) << image.error().message();
    EXPECT_EQ(image->width, c.spec.width);
    // The specs leave the height out and supply a single row each.
    EXPECT_EQ(image->height, 1u);
    EXPECT_EQ(testing::pixel_bytes(*image), c.expected);
  }
}

TEST(PngDecode, InterlacedImagesAreReassembledExactly) {
  // Neither 13 nor 11 is a multiple of 8, so the interlace passes end in partial 8 x 8 blocks,
  // where a wrong pass width or offset would misplace pixels.
  RgbImage source = gradient(13, 11);
  auto image = decode_png(encode_png(PngSpec{.width = 13, .height = 11, .interlaced = true, .rows = testing::pixel_bytes(source)}));
  ASSERT_TRUE(image) << image.error().message();
  EXPECT_EQ(image->pixels, source.pixels);
}

TEST(JpegDecode, GreyRgbProgressiveAndCmykDecodeToRgb) {
  struct Case {
    const char* name;
    JpegSpec spec;
    std::uint8_t r, g, b;
  };
  // Repeats one pixel to fill a flat image. The count is width times height, so 128 for 16 x 8 and
  // 64 for 8 x 8; the pixel's length follows the colour type, from 1 byte for grey to 4 for CMYK.
  auto samples = [](std::vector<std::uint8_t> pixel, std::size_t count) {
    std::vector<std::uint8_t> out;
    for (std::size_t i = 0; i < count; ++i) out.insert(out.end(), pixel.begin(), pixel.end());
    return out;
  };
  const Case cases[] = {
      {"grey", {.width = 16, .height = 8, .color = JpegColor::Gray, .samples = samples({77}, 128)}, 77, 77, 77},
      {"rgb", {.width = 16, .height = 8, .samples = samples({200, 30, 90}, 128)}, 200, 30, 90},
      {"progressive", {.width = 16, .height = 8, .samples = samples({20, 140, 250}, 128), .progressive = true}, 20,
       140, 250},
      // Adobe stores CMYK inverted: 255 is no ink. No cyan, full magenta, no yellow, no black.
      {"adobe cmyk", {.width = 8, .height = 8, .color = JpegColor::AdobeCmyk, .samples = samples({255, 0, 255, 255}, 64)},
       255, 0, 255},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto image = decode_jpeg(encode_jpeg(c.spec));
    ASSERT_TRUE(image) << image.error().message();
    EXPECT_EQ(image->width, c.spec.width);
    EXPECT_EQ(image->height, c.spec.height);
    // JPEG is lossy even for a flat colour, because of colour conversion and quantisation, hence a
    // tolerance of 3 instead of equality.
    expect_near_pixels(*image, c.r, c.g, c.b, 3);
  }
}

TEST(JpegDecode, ExifOrientationIsNotApplied) {
  // "Exif\0\0", big-endian TIFF header, one IFD entry: Orientation (0x0112) = 6 (rotate 90).
  std::vector<std::uint8_t> exif = {'E', 'x', 'i', 'f', 0, 0, 'M', 'M', 0, 0x2A, 0, 0, 0, 8, 0, 1, 0x01, 0x12,
                                    0,   3,   0,   0,   0, 1, 0,   6,   0, 0,    0, 0, 0, 0, 0, 0};
  // The image must not be square: a rotation by 90 degrees would turn 32 x 8 into 8 x 32, which
  // the size checks below would catch.
  RgbImage source = testing::solid_image(32, 8, 100, 100, 100);
  auto image = decode_jpeg(encode_jpeg(JpegSpec{.width = 32, .height = 8, .samples = testing::pixel_bytes(source), .exif = exif}));
  ASSERT_TRUE(image) << image.error().message();
  EXPECT_EQ(image->width, 32u);
  EXPECT_EQ(image->height, 8u);
}

TEST(DecodeBytes, FormatIsRecognisedFromTheContent) {
  RgbImage source = gradient(5, 3);
  // Only the dimensions are compared, because the same loop covers lossy JPEG.
  for (const auto& bytes : {encode_png(source), encode_jpeg(source)}) {
    auto image = decode_image_bytes(bytes);
    ASSERT_TRUE(image) << image.error().message();
    EXPECT_EQ(image->width, 5u);
    EXPECT_EQ(image->height, 3u);
  }
  struct Case {
    const char* name;
    std::vector<std::uint8_t> bytes;
    const char* fragment;
  };
  // A bare signature is enough to select a decoder, so those two rows expect that decoder's own
  // prefix in the message, while unknown content is refused before any decoder is chosen.
  const Case failures[] = {
      {"empty", {}, "empty"},
      {"text", {'h', 'e', 'l', 'l', 'o'}, "unrecognised image format"},
      {"gif", {'G', 'I', 'F', '8', '9', 'a', 1, 0, 1, 0}, "unrecognised image format"},
      {"jpeg signature only", {0xFF, 0xD8, 0xFF}, "JPEG: "},
      {"png signature only", {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'}, "PNG: "},
  };
  for (const Case& c : failures) {
    SCOPED_TRACE(c.name);
    expect_decode_error(decode_image_bytes(c.bytes), c.fragment);
  }
}

TEST(DecodeFile, TheExtensionChoosesTheDecoderIgnoringCase) {
  auto dir = testing::test_dir("decode_file");
  RgbImage source = gradient(4, 4);
  auto png = encode_png(source);
  auto jpeg = encode_jpeg(source);
  for (const char* name : {"a.png", "b.PNG", "c.Png"}) {
    SCOPED_TRACE(name);
    auto image = decode_image_file(testing::write_file(dir / name, png));
    ASSERT_TRUE(image) << image.error().message();
    // PNG is lossless, so the pixels must match exactly; the JPEG loop below can only compare a
    // dimension.
    EXPECT_EQ(image->pixels, source.pixels);
  }
  for (const char* name : {"d.jpg", "e.JPEG", "f.JpG"}) {
    SCOPED_TRACE(name);
    auto image = decode_image_file(testing::write_file(dir / name, jpeg));
    ASSERT_TRUE(image) << image.error().message();
    EXPECT_EQ(image->width, 4u);
  }
  // The content is not sniffed: PNG bytes under a JPEG name fail, though the same
  // bytes in memory decode.
  expect_decode_error(decode_image_file(testing::write_file(dir / "png.jpg", png)), "Not a JPEG file");
  // The opposite mismatch is refused as well, with the PNG decoder's prefix showing that the name
  // decided.
  expect_decode_error(decode_image_file(testing::write_file(dir / "jpeg.png", jpeg)), "PNG: ");
  EXPECT_TRUE(decode_to_rgb(ImageInput{ImageInput::Bytes{png}}));
}

TEST(DecodeFile, MissingUnreadableAndUnsupportedFilesFailClearly) {
  auto dir = testing::test_dir("decode_file_errors");
  auto png = encode_png(gradient(2, 2));

  // A missing file has its own error kind and message prefix, so expect_decode_error cannot be
  // used for it.
  auto missing = decode_to_rgb(ImageInput{ImageInput::Path{dir / "missing.png"}});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind(), ErrorKind::ImageNotFound);
  EXPECT_EQ(missing.error().message(), "Image file not found: " + (dir / "missing.png").string());

  // Directories with image extensions get past the extension check, so the failure has to come
  // from reading them.
  std::filesystem::create_directories(dir / "folder.png");
  std::filesystem::create_directories(dir / "folder.jpg");
  struct Case {
    const char* name;
    std::filesystem::path path;
    const char* fragment;
  };
  // The first two files hold valid PNG bytes, so nothing but their names can make them fail. The
  // files are written while this table is initialised, before the loop reads any of them.
  const Case cases[] = {
      {"gif extension", testing::write_file(dir / "x.gif", png), "unsupported image file extension \"gif\""},
      {"no extension", testing::write_file(dir / "x", png), "has no extension"},
      {"empty png", testing::write_file(dir / "empty.png", {}), "PNG: "},
      {"empty jpeg", testing::write_file(dir / "empty.jpg", {}), "Empty input file"},
      {"text as png", testing::write_file(dir / "text.png", {'n', 'o', 'p', 'e', '\n'}), "PNG: "},
      {"directory as png", dir / "folder.png", "Is a directory"},
      {"directory as jpeg", dir / "folder.jpg", "Is a directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    expect_decode_error(decode_to_rgb(ImageInput{ImageInput::Path{c.path}}), c.fragment);
  }
}

TEST(DecodeTruncated, TruncatedImagesFailInMemoryAndOnDisk) {
  auto dir = testing::test_dir("decode_truncated");
  RgbImage source = gradient(16, 16);
  struct Case {
    const char* name;
    std::vector<std::uint8_t> bytes;
    const char* file_name;
    const char* fragment;
  };
  // Keeps the first bytes of a copy. The count must not exceed the size, or resize would pad with
  // zeros instead of cutting.
  auto cut = [](std::vector<std::uint8_t> bytes, std::size_t keep) {
    bytes.resize(keep);
    return bytes;
  };
  auto jpeg = encode_jpeg(source);
  auto progressive = encode_jpeg(JpegSpec{.width = 16, .height = 16, .samples = testing::pixel_bytes(source), .progressive = true});
  auto png = encode_png(source);
  // Dropping 2 bytes removes just the JPEG end marker, and the file must still be refused although
  // its scan data is whole. Keeping 20 bytes of the PNG ends inside the header chunk, right after
  // the width. The closing IEND chunk takes 12 bytes, so dropping 30 also cuts into the chunk
  // before it.
  const Case cases[] = {
      {"jpeg header", cut(jpeg, 100), "a.jpg", "Premature end of JPEG file"},
      {"jpeg scan", cut(jpeg, jpeg.size() - 40), "b.jpg", "Premature end of JPEG file"},
      {"jpeg end marker", cut(jpeg, jpeg.size() - 2), "f.jpg", "Premature end of JPEG file"},
      {"progressive jpeg", cut(progressive, progressive.size() - 40), "c.jpg", "Premature end of JPEG file"},
      {"png header", cut(png, 20), "d.png", "PNG: "},
      {"png pixels", cut(png, png.size() - 30), "e.png", "PNG: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    expect_decode_error(decode_image_bytes(c.bytes), c.fragment);
    // The file route must report the same cause as the memory route. Each case has its own file
    // name, whose extension has to match the format because it selects the decoder.
    expect_decode_error(decode_image_file(testing::write_file(dir / c.file_name, c.bytes)), c.fragment);
  }
}

TEST(DecodeLimits, ImagesBeyondTheBufferLimitAreRefusedBeforeDecoding) {
  // A PNG whose header alone claims 20000 x 20000 RGB pixels (1.2 GB decoded).
  RgbImage small = gradient(8, 8);
  auto png = encode_png(small);
  // Writes the value with its high byte first, as PNG stores integers: 20000 is 0x4E20 and becomes
  // 00 00 4E 20. The caller must leave four bytes of room at the offset.
  auto set_be32 = [](std::vector<std::uint8_t>& bytes, std::size_t at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) bytes[at + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(v >> (24 - 8 * i));
  };
  // IHDR data starts at byte 16; recompute its CRC so that only the size is unusual.
  set_be32(png, 16, 20000);
  // The height follows the four bytes of the width.
  set_be32(png, 20, 20000);
  // PNG's CRC-32 covers the chunk type and data but not the length: 4 + 13 bytes, at offsets 12 to
  // 28. With a stale checksum the decoder could reject the header for that reason and never reach
  // the size limit.
  std::uint32_t crc = 0xFFFFFFFFu;
  for (std::size_t i = 12; i < 29; ++i) {
    crc ^= png[i];
    // The subtraction gives a mask of all ones when the low bit is set and zero otherwise, so the
    // polynomial is applied without a branch.
    for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
  }
  // The checksum is stored complemented, directly after the header data.
  set_be32(png, 29, ~crc);
  expect_decode_error(decode_png(png), "20000x20000 pixels exceeds the pixel buffer limit of 1073741824 bytes");

  // A JPEG whose frame header claims 30000 x 30000.
  auto jpeg = encode_jpeg(small);
  const std::uint8_t sof_marker[] = {0xFF, 0xC0};
  auto sof = std::search(jpeg.begin(), jpeg.end(), std::begin(sof_marker), std::end(sof_marker));
  ASSERT_NE(sof, jpeg.end());
  // Skips the marker (2 bytes), the segment length (2) and the sample precision (1) to reach the
  // height, which is followed by the width, two bytes each. JPEG headers carry no checksum, so
  // nothing else needs adjusting.
  auto at = static_cast<std::size_t>(sof - jpeg.begin()) + 5;
  jpeg[at] = 30000 >> 8;
  jpeg[at + 1] = 30000 & 0xFF;
  jpeg[at + 2] = 30000 >> 8;
  jpeg[at + 3] = 30000 & 0xFF;
  // 30000 x 30000 x 3 is 2.7 billion bytes, well over the limit of 1073741824.
  expect_decode_error(decode_jpeg(jpeg), "30000x30000 pixels exceeds the pixel buffer limit");
}

TEST(RawPixels, FormatsStridesAndBufferSizes) {
  using Raw = ImageInput::Raw;
  // Two pixels of 4 bytes make the stride 8. Blue and red change places and alpha is dropped, even
  // where it is 0.
  auto ok = decode_to_rgb(ImageInput{Raw{{10, 20, 30, 255, 40, 50, 60, 0}, 2, 1, 8, PixelFormat::Bgra}});
  ASSERT_TRUE(ok);
  EXPECT_EQ(testing::pixel_bytes(*ok), (std::vector<std::uint8_t>{30, 20, 10, 60, 50, 40}));

  struct Case {
    const char* name;
    std::vector<std::uint8_t> data;
    std::uint32_t width, height, stride;
    PixelFormat format;
    std::vector<std::uint8_t> expected;
  };
  // In the padding row each line holds 3 pixel bytes and one filler byte, 77, which must not reach
  // the output. An image with no area is valid: it keeps its stated width and height and has no
  // pixels.
  const Case cases[] = {
      {"rgb", {1, 2, 3, 4, 5, 6}, 2, 1, 6, PixelFormat::Rgb, {1, 2, 3, 4, 5, 6}},
      {"rgba drops alpha", {1, 2, 3, 9, 4, 5, 6, 9}, 2, 1, 8, PixelFormat::Rgba, {1, 2, 3, 4, 5, 6}},
      {"bgr swaps", {1, 2, 3, 4, 5, 6}, 2, 1, 6, PixelFormat::Bgr, {3, 2, 1, 6, 5, 4}},
      {"row padding is ignored", {1, 2, 3, 77, 4, 5, 6, 77}, 1, 2, 4, PixelFormat::Rgb, {1, 2, 3, 4, 5, 6}},
      {"zero width", {}, 0, 5, 0, PixelFormat::Rgb, {}},
      {"zero height", {}, 3, 0, 9, PixelFormat::Rgb, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto image = convert_raw_pixels(Raw{c.data, c.width, c.height, c.stride, c.format});
    ASSERT_TRUE(image) << image.error().message();
    EXPECT_EQ(image->width, c.width);
    EXPECT_EQ(image->height, c.height);
    EXPECT_EQ(testing::pixel_bytes(*image), c.expected);
  }

  // The whole of height x stride is required, also for the last row.
  auto short_buffer = convert_raw_pixels(Raw{std::vector<std::uint8_t>(14), 2, 2, 8, PixelFormat::Rgb});
  // 14 bytes would cover a full row of 8 and the 6 pixel bytes of the last row, yet 2 x 8 = 16 are
  // demanded.
  ASSERT_FALSE(short_buffer);
  EXPECT_EQ(short_buffer.error().kind(), ErrorKind::ImageDecode);
  EXPECT_EQ(short_buffer.error().message(),
            "Failed to decode image: Raw buffer too small: got 14 bytes, expected at least 16 (2x2 stride=8)");

  // The 10 bytes do match 2 rows of 5, so the stride alone is at fault: a row of two RGB pixels
  // needs 6.
  auto narrow = convert_raw_pixels(Raw{std::vector<std::uint8_t>(10), 2, 2, 5, PixelFormat::Rgb});
  ASSERT_FALSE(narrow);
  EXPECT_EQ(narrow.error().kind(), ErrorKind::InvalidStride);
  EXPECT_EQ(narrow.error().message(), "Invalid stride: stride (5) must be >= width (2) * bytes_per_pixel (3)");

  // width x 4 beyond 32 bits is refused even though the stride wraps to look valid.
  auto wide = convert_raw_pixels(Raw{{}, 0x4000'0001u, 1, 4, PixelFormat::Rgba});
  // 0x40000001 * 4 is 0x100000004, which cut to 32 bits equals the given stride of 4. The data is
  // empty too, so the kind expected below also shows that the stride is judged before the buffer
  // size.
  ASSERT_FALSE(wide);
  EXPECT_EQ(wide.error().kind(), ErrorKind::InvalidStride);
}

TEST(TensorLength, ThreeTimesHeightTimesWidthIsCheckedForOverflow) {
  EXPECT_EQ(*checked_tensor_len_3hw(480, 640), 921600u);
  EXPECT_EQ(*checked_tensor_len_3hw(0, 640), 0u);
  // The product of the two sides still fits in 64 bits; it is the factor 3 that overflows.
  auto overflow = checked_tensor_len_3hw(0xFFFF'FFFFu, 0xFFFF'FFFFu);
  ASSERT_FALSE(overflow);
  EXPECT_EQ(overflow.error().kind(), ErrorKind::ImageDecode);
  EXPECT_EQ(overflow.error().message(),
            "Failed to decode image: image tensor size overflows usize: 3x4294967295x4294967295");
}

// Deterministic so a failure reproduces.
struct XorShift {
  // Must start non-zero, because zero maps to itself and next() would then return nothing else.
  std::uint64_t state;
  std::uint64_t next() {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    return state;
  }
};

TEST(DecodeRobustness, TruncatedAndBitFlippedFilesNeverCrash) {
  RgbImage source = gradient(16, 16);
  const std::vector<std::uint8_t> seeds[] = {
      encode_png(source),
      encode_png(PngSpec{.width = 16, .height = 16, .interlaced = true, .rows = testing::pixel_bytes(source)}),
      encode_jpeg(source),
      encode_jpeg(JpegSpec{.width = 16, .height = 16, .samples = testing::pixel_bytes(source), .progressive = true}),
  };
  // Damage may go unnoticed or be refused, and both are accepted. A decoded image must have a
  // buffer that fits its own dimensions, and a refusal must be a decode error.
  auto check = [](const std::vector<std::uint8_t>& bytes) {
    auto image = decode_image_bytes(bytes);
    if (image) {
      // Widening the width first keeps the product from wrapping at 32 bits.
      ASSERT_EQ(image->pixels.size(), std::size_t{image->width} * image->height * 3);
    } else {
      ASSERT_EQ(image.error().kind(), ErrorKind::ImageDecode);
    }
  };
  // One generator runs through all the seeds, so an extra draw or a seed added in front changes
  // every later mutation.
  XorShift random{0x9E3779B97F4A7C15ull};
  for (const auto& seed : seeds) {
    // Starts with the empty file and stays below the full length.
    for (std::size_t keep = 0; keep < seed.size(); keep += 3) {
      check(std::vector<std::uint8_t>(seed.begin(), seed.begin() + static_cast<std::ptrdiff_t>(keep)));
    }
    for (int round = 0; round < 400; ++round) {
      std::vector<std::uint8_t> mutated = seed;
      // One to four flips. Two may hit the same bit and cancel out, so a mutated file can equal
      // its seed.
      const auto flips = 1 + random.next() % 4;
      for (std::uint64_t f = 0; f < flips; ++f) {
        // Leave the signature alone half the time so the decoders see more than the sniffing.
        std::size_t from = round % 2 == 0 ? 8 : 0;
        // The remainder keeps the position inside the file: with 108 bytes and a start of 8 it
        // falls in 8 to 107. The seed must be longer than 8 bytes.
        std::size_t at = from + random.next() % (mutated.size() - from);
        mutated[at] ^= static_cast<std::uint8_t>(1u << (random.next() % 8));
      }
      check(mutated);
    }
  }
}

}  // namespace
}  // namespace zembrel
