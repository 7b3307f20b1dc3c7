/*
 * Checks how a detection becomes a pixel rectangle and how that rectangle is copied out of an
 * image. For the first step, table rows pass through check, which calls crop_window and compares
 * the text that describe makes of the result: the rectangle and its coordinate source, or the
 * reason for skipping. The second step uses a small image whose bytes are numbered, so a copied
 * byte reveals where it came from.
 */
#include "zembrel/core/crop.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <variant>

#include "support/image_fixtures.h"

namespace zembrel::crop {
namespace {

constexpr float kNan = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

// A box given in pixels of a 64x64 image, normalised the way the decoders report it.
Detection on_64(float x0, float y0, float x1, float y1, std::optional<BBox> pixels = std::nullopt) {
  // Dividing by 64, a power of two, only changes a float's exponent, so multiplying by the image
  // size gives the exact input back. Edges at 10.5 therefore really test a half and not a value
  // near it. The pixel box is passed on as given and need not agree with the normalised one.
  return Detection{"animal", 0, 0.9f, BBox{x0 / 64.0f, y0 / 64.0f, x1 / 64.0f, y1 / 64.0f}, pixels};
}

CropConfig round_clamp(std::uint32_t expand = 0) { return CropConfig{expand, 1, CropWindowMode::RoundClamp}; }
// This mode cuts the detector's pixel box, so a detection made without one yields "coordinates
// unavailable"; round_clamp uses the normalised box.
CropConfig truncate_extent(std::uint32_t expand = 0) { return CropConfig{expand, 1, CropWindowMode::TruncateExtent}; }

// Turning both alternatives into text lets one string comparison cover the rectangle, its source
// and the skip reason, and a failure prints all of them.
std::string describe(const CropWindow& window) {
  if (const auto* skip = std::get_if<CropSkip>(&window)) {
    switch (*skip) {
      case CropSkip::InvalidBox: return "invalid box";
      case CropSkip::CoordsUnavailable: return "coordinates unavailable";
      case CropSkip::Degenerate: return "degenerate";
    }
  }
  // A CropSkip value without a case above would arrive here, and std::get would throw.
  const CropRect& rect = std::get<CropRect>(window);
  return std::string(rect.coordinate_source == PipelineCoordinateSource::DetectorPixels ? "pixels " : "normalized ") +
         std::to_string(rect.x) + "," + std::to_string(rect.y) + " " + std::to_string(rect.width) + "x" +
         std::to_string(rect.height);
}

// The image size comes last so that rows can leave it out and get 64 x 64, the size on_64
// normalises by.
struct Case {
  const char* name;
  Detection detection;
  CropConfig settings;
  std::string expected;
  std::uint32_t width = 64;
  std::uint32_t height = 64;
};

void check(const Case& c) {
  SCOPED_TRACE(c.name);
  EXPECT_EQ(describe(crop_window(c.detection, c.width, c.height, c.settings)), c.expected);
}

// Edges are rounded first: 10.5 and 12.5 become 11 and 13, where rounding halves to even would
// give 10 and 12. Both sides then need two pixels, so 10.4 to 11.4, rounded to 10 and 11, is
// refused.
TEST(CropWindow, RoundClampRoundsHalvesAwayFromZeroAndNeedsTwoPixels) {
  // Expansion comes before the size check: 10 to 11 widened by 1 is 9 to 12, three pixels, and is
  // kept. Clamping follows, so 40 to 63 widened by 10 ends at 64, not 73. The largest 32-bit
  // expansion must not wrap around when added or subtracted.
  const Case cases[] = {
      {"edges at 10.4 and 11.4 leave one pixel", on_64(10.4f, 0, 11.4f, 20), round_clamp(), "degenerate"},
      {"edges at 10.5 and 12.5 round up to 11 and 13", on_64(10.5f, 0, 12.5f, 20), round_clamp(),
       "normalized 11,0 2x20"},
      {"edges at 10.5 and 11.5 still leave one pixel", on_64(10.5f, 0, 11.5f, 20), round_clamp(), "degenerate"},
      {"a short box is degenerate too", on_64(0, 30.2f, 40, 31.1f), round_clamp(), "degenerate"},
      {"a box past the image is clamped to it", on_64(-32, -32, 96, 96), round_clamp(), "normalized 0,0 64x64"},
      {"a box right of the image leaves nothing", on_64(70, 0, 90, 20), round_clamp(), "degenerate"},
      {"expansion adds the margin on every side", on_64(10, 20, 30, 40), round_clamp(3), "normalized 7,17 26x26"},
      {"expansion stops at the top-left corner", on_64(1, 2, 20, 20), round_clamp(5), "normalized 0,0 25x25"},
      {"expansion stops at the bottom-right corner", on_64(50, 40, 64, 63), round_clamp(10),
       "normalized 40,30 24x34"},
      {"expansion rescues a one-pixel box", on_64(10.4f, 5, 11.4f, 20), round_clamp(1), "normalized 9,4 3x17"},
      {"a huge expansion covers the image", on_64(30, 30, 34, 34), round_clamp(4294967295u), "normalized 0,0 64x64"},
  };
  for (const Case& c : cases) check(c);
}

// Width and height are computed from the fractional edges and then truncated. From 10.7 to 20.6 is
// 9.9, so 9 pixels starting at 10, while truncating both edges would give 10. The start is
// truncated towards zero: -5.5 becomes -5, and with an extent of 8 the box ends at 3. Extents
// below one count as one.
TEST(CropWindow, TruncateExtentTruncatesTheExtentsOfTheDetectorsPixelBox) {
  const Case cases[] = {
      {"a box one and a half pixels wide keeps one pixel",
       on_64(10, 10, 11.5f, 20, BBox{10.0f, 10.0f, 11.5f, 20.0f}), truncate_extent(), "pixels 10,10 1x10"},
      {"the extent is truncated, not the far edge", on_64(10, 10, 20, 20, BBox{10.7f, 3.2f, 20.6f, 9.1f}),
       truncate_extent(), "pixels 10,3 9x5"},
      {"an extent below one pixel counts as one", on_64(10, 10, 20, 20, BBox{5.2f, 5.2f, 5.4f, 5.9f}),
       truncate_extent(), "pixels 5,5 1x1"},
      {"expansion is clipped to the image", on_64(10, 10, 20, 20, BBox{2.0f, 50.0f, 10.0f, 60.0f}),
       truncate_extent(5), "pixels 0,45 15x19"},
      {"a box starting left of the image is cut at 0", on_64(0, 0, 3, 3, BBox{-5.5f, -1.0f, 3.2f, 3.0f}),
       truncate_extent(), "pixels 0,0 3x3"},
      {"a box beyond the image leaves nothing", on_64(10, 10, 20, 20, BBox{70.0f, 10.0f, 80.0f, 20.0f}),
       truncate_extent(), "degenerate"},
      {"the normalised box is not what is cut", on_64(0, 0, 64, 64, BBox{8.0f, 8.0f, 16.0f, 16.0f}),
       truncate_extent(), "pixels 8,8 8x8"},
  };
  for (const Case& c : cases) check(c);
}

// The checks run in order: image size, normalised box, then pixel box in the mode that needs it. A
// box that is empty or inverted as given is invalid, in contrast to one that rounding or clamping
// shrinks, which is degenerate.
TEST(CropWindow, RefusesBoxesThatCannotBeCut) {
  // Both boxes are valid here, so either mode could cut it and only the image size can be the
  // cause of a refusal.
  const Detection valid = on_64(10, 10, 20, 20, BBox{10, 10, 20, 20});
  const Case cases[] = {
      {"an image without width", valid, round_clamp(), "invalid box", 0, 64},
      {"an image without height", valid, truncate_extent(), "invalid box", 64, 0},
      {"a NaN edge", on_64(kNan, 10, 20, 20), round_clamp(), "invalid box"},
      {"an infinite edge", on_64(10, 10, kInf, 20), round_clamp(), "invalid box"},
      {"an inverted box", on_64(20, 10, 10, 20), round_clamp(), "invalid box"},
      {"a box of zero height", on_64(10, 20, 20, 20), round_clamp(), "invalid box"},
      {"an inverted normalised box comes before the pixel box", on_64(20, 10, 10, 20),
       truncate_extent(), "invalid box"},
      {"no source-pixel box", on_64(10, 10, 20, 20), truncate_extent(), "coordinates unavailable"},
      {"a NaN source-pixel box", on_64(10, 10, 20, 20, BBox{kNan, 10, 20, 20}), truncate_extent(), "invalid box"},
      {"an inverted source-pixel box", on_64(10, 10, 20, 20, BBox{10, 20, 20, 10}), truncate_extent(),
       "invalid box"},
  };
  for (const Case& c : cases) check(c);
}

TEST(CropWindow, ExtremePixelBoxesStayInsideTheImage) {
  // From -3e38 to 3e38 is 6e38, more than a float can hold, and none of these large edges fits an
  // integer. Limits therefore have to be applied before a conversion, which is undefined out of
  // range.
  const BBox boxes[] = {{-3e38f, -3e38f, 3e38f, 3e38f}, {-3e38f, 0, -1e38f, 10}, {1e38f, 0, 3e38f, 10},
                        {63.9f, 63.9f, 3e38f, 3e38f}};
  for (const BBox& box : boxes) {
    const CropWindow window = crop_window(on_64(10, 10, 20, 20, box), 64, 64, truncate_extent(7));
    SCOPED_TRACE(describe(window));
    // A skip is an acceptable answer for boxes that lie wholly outside. When there is a rectangle,
    // it must be non-empty and end within the image.
    if (const auto* rect = std::get_if<CropRect>(&window)) {
      EXPECT_GT(rect->width, 0u);
      EXPECT_LE(rect->x + rect->width, 64u);
      EXPECT_LE(rect->y + rect->height, 64u);
    }
  }
}

RgbImage numbered(std::uint32_t width, std::uint32_t height) {
  RgbImage image{width, height, LargeBuffer<std::uint8_t>(std::size_t{width} * height * 3)};
  // Values repeat after 256 bytes. The 4 x 3 images used here have 36, so each byte is unique and
  // equals its own offset.
  for (std::size_t i = 0; i < image.pixels.size(); ++i) image.pixels[i] = static_cast<std::uint8_t>(i);
  return image;
}

TEST(ExtractCrop, CopiesTheWindowsPixelsRowByRow) {
  const RgbImage image = numbered(4, 3);
  Result<RgbImage> crop = extract_crop(image, CropRect{1, 1, 2, 2});
  ASSERT_TRUE(crop) << crop.error().message();
  EXPECT_EQ(crop->width, 2u);
  EXPECT_EQ(crop->height, 2u);
  // Row 1 starts at byte 12, row 2 at 24; column 1 is 3 bytes in.
  const std::vector<std::uint8_t> expected = {15, 16, 17, 18, 19, 20, 27, 28, 29, 30, 31, 32};
  EXPECT_EQ(testing::pixel_bytes(*crop), expected);
}

// A window that reaches outside is cut down and not refused. With its origin past an edge, that
// dimension becomes 0 while the other is kept, so the call succeeds with an image of no bytes,
// which callers have to expect.
TEST(ExtractCrop, ClipsAWindowThatLeavesTheImage) {
  const RgbImage image = numbered(4, 3);
  struct ClipCase {
    const char* name;
    CropRect window;
    std::uint32_t width, height;
  } cases[] = {
      {"hanging over the bottom-right corner", {3, 2, 5, 5}, 1, 1},
      {"origin past the right edge", {9, 0, 2, 2}, 0, 2},
      {"origin past the bottom edge", {0, 7, 2, 2}, 2, 0},
  };
  for (const ClipCase& c : cases) {
    SCOPED_TRACE(c.name);
    Result<RgbImage> crop = extract_crop(image, c.window);
    ASSERT_TRUE(crop) << crop.error().message();
    EXPECT_EQ(crop->width, c.width);
    EXPECT_EQ(crop->height, c.height);
    EXPECT_EQ(crop->pixels.size(), std::size_t{c.width} * c.height * 3);
  }
  Result<RgbImage> corner = extract_crop(image, CropRect{3, 2, 5, 5});
  ASSERT_TRUE(corner);
  // The last pixel of the image starts at byte 2 * 12 + 3 * 3 = 33.
  EXPECT_EQ(testing::pixel_bytes(*corner), (std::vector<std::uint8_t>{33, 34, 35}));
}

TEST(ExtractCrop, RefusesAPixelBufferShorterThanTheImage) {
  RgbImage image = numbered(4, 3);
  // The image needs 36 bytes. The 2 x 2 crop reads no further than byte 17, which is still there,
  // so the refusal shows that the buffer is measured against the whole image and not against the
  // window.
  image.pixels.resize(20);
  Result<RgbImage> crop = extract_crop(image, CropRect{0, 0, 2, 2});
  ASSERT_FALSE(crop);
  EXPECT_EQ(crop.error().kind(), ErrorKind::ImageDecode);
}

}  // namespace
}  // namespace zembrel::crop
