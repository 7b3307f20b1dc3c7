/*
 * Checks that day_night turns encoded image bytes into a mean brightness and a night flag, and
 * that bytes it can't decode come back as an ImageDecode error. Synthetic pictures are encoded to
 * PNG or JPEG in memory, so decoding is tested along with the threshold. The sampling pattern is
 * tested directly through image_brightness_rgb.
 */
#include <gtest/gtest.h>

#include "support/image_fixtures.h"
#include "zembrel/core/daynight.h"

namespace zembrel {
namespace {

TEST(DayNight, MeanBrightnessDecidesAndExactly85IsNight) {
  struct Case {
    const char* name;
    RgbImage image;
    float brightness;
    bool is_night;
  };
  // The 17 x 9 greys pin the threshold from both sides: a mean of 85 is still night, 86 is day.
  const Case cases[] = {
      {"black", testing::solid_image(20, 12, 0, 0, 0), 0.0f, true},
      {"white", testing::solid_image(20, 12, 255, 255, 255), 255.0f, false},
      {"grey 85", testing::solid_image(17, 9, 85, 85, 85), 85.0f, true},
      {"grey 86", testing::solid_image(17, 9, 86, 86, 86), 86.0f, false},
      // BT.709 weights on the raw values: 0.2126 x 255.
      {"pure red", testing::solid_image(1, 1, 255, 0, 0), 54.213f, true},
      {"pure green", testing::solid_image(1, 1, 0, 255, 0), 182.376f, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto result = day_night(testing::encode_png(c.image));
    ASSERT_TRUE(result) << result.error().message();
    EXPECT_FLOAT_EQ(result->mean_brightness, c.brightness);
    EXPECT_EQ(result->is_night, c.is_night);
  }
}

TEST(DayNight, SamplesEveryEighthPixelOfEveryEighthRow) {
  // In a 9 x 9 image only (0, 0), (8, 0), (0, 8) and (8, 8) are read; all others are white.
  RgbImage image = testing::solid_image(9, 9, 255, 255, 255);
  // Pixels are packed RGB, so (8, 8) starts at byte (8 * 9 + 8) * 3 = 240.
  auto set = [&](std::uint32_t x, std::uint32_t y, std::uint8_t v) {
    for (std::size_t c = 0; c < 3; ++c) image.pixels[(std::size_t{y} * 9 + x) * 3 + c] = v;
  };
  set(0, 0, 40);
  set(8, 0, 80);
  set(0, 8, 120);
  set(8, 8, 160);
  // (40 + 80 + 120 + 160) / 4 = 100; reading even one white pixel would raise the mean.
  EXPECT_FLOAT_EQ(image_brightness_rgb(image), 100.0f);
  EXPECT_FLOAT_EQ(image_brightness_rgb(testing::solid_image(1, 1, 30, 30, 30)), 30.0f);
  // With no pixels to sample the result is 0, not a division by zero.
  EXPECT_EQ(image_brightness_rgb(RgbImage{0, 4, {}}), 0.0f);
}

TEST(DayNight, JpegIsRecognisedFromTheContent) {
  auto result = day_night(testing::encode_jpeg(testing::solid_image(16, 16, 200, 200, 200)));
  ASSERT_TRUE(result) << result.error().message();
  // JPEG is lossy, so the grey may shift slightly.
  EXPECT_NEAR(result->mean_brightness, 200.0f, 1.0f);
  EXPECT_FALSE(result->is_night);
}

TEST(DayNight, BytesThatAreNotAnImageFail) {
  // The last input begins like a JPEG but stops inside its first segment header.
  for (const std::vector<std::uint8_t>& bytes :
       {std::vector<std::uint8_t>{}, std::vector<std::uint8_t>{'n', 'o', 't'},
        std::vector<std::uint8_t>{0xFF, 0xD8, 0xFF, 0xE0, 0, 0x10}}) {
    SCOPED_TRACE(bytes.size());
    auto result = day_night(bytes);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind(), ErrorKind::ImageDecode);
    EXPECT_TRUE(result.error().message().starts_with("Failed to decode image: "));
  }
}

}  // namespace
}  // namespace zembrel
