/*
 * Tests the PNG and JPEG encoders by decoding their output again, and tests the conversion from
 * RGB to RGBA. PNG must return each sample exactly, while JPEG only has to stay close and loses
 * its alpha channel. Bad sizes and oversized pictures must come back as errors.
 */
#include "zembrel/core/image_encode.h"

#include <gtest/gtest.h>
#include <png.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "zembrel/core/jpeg_decode.h"
#include "zembrel/core/png_decode.h"

namespace zembrel {
namespace {

RgbaImage gradient(std::uint32_t width, std::uint32_t height) {
  RgbaImage image{width, height, {}};
  for (std::uint32_t y = 0; y < height; ++y) {
    for (std::uint32_t x = 0; x < width; ++x) {
      // Each channel except blue varies with position, so swapped channels or rows would be
      // noticed. The casts wrap modulo 256: at x = 63, 441 becomes 185.
      const std::uint8_t p[4] = {static_cast<std::uint8_t>(x * 7), static_cast<std::uint8_t>(y * 11), 128,
                                 static_cast<std::uint8_t>(x + y)};
      image.pixels.insert(image.pixels.end(), p, p + 4);
    }
  }
  return image;
}

// The PNG read back with its alpha channel, through libpng's simplified reader.
std::vector<std::uint8_t> read_png_rgba(const std::vector<std::uint8_t>& bytes, png_uint_32& width,
                                        png_uint_32& height) {
  png_image image{};
  // libpng requires the version to be set before reading begins.
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&image, bytes.data(), bytes.size())) return {};
  // Setting the format between begin and finish makes libpng deliver four bytes per pixel. On
  // failure the function returns an empty vector, which the caller's pixel comparison then
  // reports.
  image.format = PNG_FORMAT_RGBA;
  std::vector<std::uint8_t> pixels(PNG_IMAGE_SIZE(image));
  if (!png_image_finish_read(&image, nullptr, pixels.data(), 0, nullptr)) return {};
  width = image.width;
  height = image.height;
  return pixels;
}

TEST(EncodePng, KeepsEveryRgbaSampleExactly) {
  const RgbaImage image = gradient(33, 17);
  auto encoded = encode_png(image);
  ASSERT_TRUE(encoded.ok()) << encoded.error().message();
  png_uint_32 width = 0, height = 0;
  EXPECT_EQ(read_png_rgba(*encoded, width, height), image.pixels);
  EXPECT_EQ(width, 33u);
  EXPECT_EQ(height, 17u);
}

TEST(EncodeJpeg, DropsAlphaAndKeepsTheColoursCloseAtQualitySeventyFive) {
  RgbaImage image{16, 16, {}};
  // Alpha is 0 throughout, so an encoder that blended with alpha instead of dropping it would miss
  // the expected colours by far.
  for (int i = 0; i < 256; ++i) image.pixels.insert(image.pixels.end(), {200, 60, 30, 0});
  auto encoded = encode_jpeg(image);
  ASSERT_TRUE(encoded.ok()) << encoded.error().message();
  auto decoded = decode_jpeg(*encoded);
  ASSERT_TRUE(decoded.ok()) << decoded.error().message();
  EXPECT_EQ(decoded->width, 16u);
  EXPECT_EQ(decoded->height, 16u);
  for (std::size_t i = 0; i < decoded->pixels.size(); i += 3) {
    EXPECT_NEAR(decoded->pixels[i], 200, 4);
    EXPECT_NEAR(decoded->pixels[i + 1], 60, 4);
    EXPECT_NEAR(decoded->pixels[i + 2], 30, 4);
  }
  // Lower quality, fewer bytes: the setting reaches the encoder.
  auto coarse = encode_jpeg(gradient(64, 64), 10);
  auto fine = encode_jpeg(gradient(64, 64), 95);
  ASSERT_TRUE(coarse.ok() && fine.ok());
  EXPECT_LT(coarse->size(), fine->size());
}

TEST(ImageEncoders, ReturnCodecFailuresAsErrors) {
  struct Case {
    // A null png_text skips the PNG check: a width of 70000 exceeds JPEG's 65535 limit but is no
    // error for PNG. The 20000 x 20000 case needs 1,600,000,000 bytes at four per pixel, and its
    // empty buffer shows that the limit is tested before the buffer length.
    const char* name;
    RgbaImage image;
    const char* jpeg_text;
    const char* png_text;
  } cases[] = {
      {"empty", RgbaImage{0, 0, {}}, "JPEG encoding: ", "PNG encoding: "},
      {"wider than JPEG allows", RgbaImage{70000, 1, std::vector<std::uint8_t>(70000 * 4)}, "JPEG encoding: ", nullptr},
      {"buffer too small", RgbaImage{4, 4, std::vector<std::uint8_t>(10)},
       "JPEG encoding: RGBA buffer of 10 bytes does not hold 4x4 pixels",
       "PNG encoding: RGBA buffer of 10 bytes does not hold 4x4 pixels"},
      // Refused from the size alone, before any allocation, as an encoding failure.
      {"beyond the pixel limit", RgbaImage{20000, 20000, {}},
       "JPEG encoding: picture of 20000x20000 pixels exceeds the pixel buffer limit of 1073741824 bytes",
       "PNG encoding: picture of 20000x20000 pixels exceeds the pixel buffer limit of 1073741824 bytes"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto jpeg = encode_jpeg(c.image);
    ASSERT_FALSE(jpeg.ok());
    EXPECT_EQ(jpeg.error().kind(), ErrorKind::Other);
    // rfind with position 0 can match only at the start, so this is a prefix test.
    EXPECT_EQ(jpeg.error().message().rfind(c.jpeg_text, 0), 0u) << jpeg.error().message();
    if (c.png_text == nullptr) continue;
    auto png = encode_png(c.image);
    ASSERT_FALSE(png.ok());
    EXPECT_EQ(png.error().kind(), ErrorKind::Other);
    EXPECT_EQ(png.error().message().rfind(c.png_text, 0), 0u) << png.error().message();
  }
}

TEST(RgbaFromRgb, IsOpaqueAndRefusesOversizedPicturesBeforeAllocating) {
  auto rgba = rgba_from_rgb(RgbImage{1, 2, {1, 2, 3, 4, 5, 6}});
  ASSERT_TRUE(rgba.ok());
  EXPECT_EQ(rgba->pixels, (std::vector<std::uint8_t>{1, 2, 3, 255, 4, 5, 6, 255}));
  // 18000 x 18000 takes 972,000,000 bytes as RGB but 1,296,000,000 as RGBA, so the limit has to be
  // applied to the output size. The error kind here is ImageDecode, whereas the encoders report
  // Other.
  auto refused = rgba_from_rgb(RgbImage{18000, 18000, {}});
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().kind(), ErrorKind::ImageDecode);
}

}  // namespace
}  // namespace zembrel
