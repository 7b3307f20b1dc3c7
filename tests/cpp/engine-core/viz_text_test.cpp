/*
 * Tests the caption renderer from the font upward: metrics, character lookup, caption wording,
 * choice of baseline and finally the painted pixels. The rendering tests draw on a uniform picture
 * and measure the rectangle of changed pixels, comparing it with bounds built from the same
 * advances and metrics that the earlier tests check. Bounds are used instead of stored pictures,
 * while movement and repeated drawing are checked by comparing two renderings.
 */
#include "zembrel/core/viz_text.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "zembrel/types/text.h"

namespace zembrel::viz::text {
namespace {

const float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr Rgb kColour{255, 0, 0};
// Red is low and blue is high against the pure red caption colour, so any partial blend raises one
// and lowers the other. Alpha 77 reveals pixels that were made opaque without changing colour.
constexpr std::uint8_t kBase[4] = {0, 40, 200, 77};

RgbaImage base_image(std::uint32_t width, std::uint32_t height) {
  RgbaImage image{width, height, {}};
  for (std::size_t i = 0; i < std::size_t{width} * height; ++i) image.pixels.insert(image.pixels.end(), kBase, kBase + 4);
  return image;
}

// The rectangle of pixels the caption changed.
struct Extent {
  // With no changed pixel, left and top stay at the maximum and right and bottom at -1, so lower
  // bounds on left would hold by accident; pair them with a check on right. top copies left and
  // must be declared after it.
  std::int64_t left = std::numeric_limits<std::int64_t>::max(), top = left;
  std::int64_t right = -1, bottom = -1;
};

Extent changed_extent(const RgbaImage& image) {
  Extent extent;
  for (std::uint32_t y = 0; y < image.height; ++y) {
    for (std::uint32_t x = 0; x < image.width; ++x) {
      const std::uint8_t* p = image.pixel(x, y);
      // Alpha is compared as well, so a pixel that merely turned opaque counts as changed.
      if (std::equal(p, p + 4, kBase)) continue;
      extent.left = std::min<std::int64_t>(extent.left, x);
      extent.right = std::max<std::int64_t>(extent.right, x);
      extent.top = std::min<std::int64_t>(extent.top, y);
      extent.bottom = std::max<std::int64_t>(extent.bottom, y);
    }
  }
  return extent;
}

float caption_advance(std::string_view caption) {
  float pen = 0.0f;
  // The pen moves by fractional advances summed per code point, without rounding in between and
  // without kerning.
  for (char32_t c : utf8_code_points(caption)) pen += glyph_advance_px(glyph_index(c));
  return pen;
}

TEST(FontMetrics, AreDejaVuSansAtFourteenPixels) {
  const FontMetrics& metrics = font_metrics();
  EXPECT_EQ(metrics.ascender, 1901);
  EXPECT_EQ(metrics.descender, -483);
  EXPECT_EQ(metrics.line_gap, 0);
  // The divisor is the font's full height in its own units, 1901 + 483 = 2384, so ascent plus
  // descent comes to 14 pixels.
  EXPECT_EQ(metrics.scale, 14.0f / 2384.0f);
  EXPECT_EQ(metrics.ascent_px, 1901.0f * metrics.scale);
  EXPECT_NEAR(metrics.ascent_px, 11.1636, 1e-4);
}

TEST(FontMetrics, TheFontIsParsedOnceEvenWhenThreadsRace) {
  std::vector<std::thread> threads;
  std::vector<const FontMetrics*> seen(8);
  // The index is captured by value because the loop changes it while threads run. The vector has
  // its full size beforehand, so each thread writes its own element and nothing is reallocated.
  for (std::size_t i = 0; i < seen.size(); ++i) threads.emplace_back([&, i] { seen[i] = &font_metrics(); });
  for (std::thread& thread : threads) thread.join();
  // Equal addresses show that all threads got one shared object, not just equal numbers.
  for (const FontMetrics* metrics : seen) EXPECT_EQ(metrics, seen.front());
}

TEST(GlyphIndex, SearchesEveryUnicodeMapInOrderAndFallsBackToTheMissingGlyph) {
  EXPECT_NE(glyph_index(U'A'), 0u);
  EXPECT_NE(glyph_index(U'\u00E9'), 0u);
  // Old Italic lies beyond the first map (16-bit) and only in the full-repertoire maps.
  EXPECT_NE(glyph_index(U'\U00010300'), 0u);
  EXPECT_EQ(glyph_index(U'\U0010FFFD'), 0u);
  // Glyph 0 stands in for missing characters and needs a width, or the following character would
  // be drawn over it.
  EXPECT_GT(glyph_advance_px(0), 0.0f);
  EXPECT_EQ(glyph_advance_px(glyph_index(U'A')), static_cast<float>(1401) * font_metrics().scale);
}

// 0.125 is exact in binary, so it is a true tie, and it goes to the even digit: 0.12 and not 0.13.
// Negative zero keeps its sign.
TEST(CaptionText, IsTheLabelAndTheConfidenceWithTwoDecimals) {
  struct Case {
    float confidence;
    const char* caption;
  } cases[] = {{0.876f, "deer 0.88"}, {1.0f, "deer 1.00"}, {0.5f, "deer 0.50"},
               {0.125f, "deer 0.12"}, {kNaN, "deer NaN"},  {-0.0f, "deer -0.00"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.caption);
    EXPECT_EQ(caption_text("deer", c.confidence), c.caption);
  }
}

// The baseline is y - 2 if that leaves room for the ascent of about 11.16 pixels. At y = 14 it is
// 12 and fits; at 13 it would be 11, so the caption moves to y + 2 + ascent inside the box.
TEST(CaptionBaseline, SitsAboveTheBoxWhenTheAscentFitsElseInsideIt) {
  const float ascent = font_metrics().ascent_px;
  struct Case {
    std::int32_t y;
    float baseline;
  } cases[] = {{14, 12.0f}, {100, 98.0f}, {13, 13.0f + 2.0f + ascent}, {0, 2.0f + ascent}, {-30, -28.0f + ascent}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.y);
    EXPECT_EQ(caption_baseline(c.y), c.baseline);
  }
  EXPECT_NEAR(caption_baseline(13) - 13.0f, 13.1636, 1e-4);
}

// The 12 in the bounds is the ascent rounded up to whole pixels.
TEST(RenderTextLabel, PlacesTheCaptionAboveOrInsideTheBoxAlongThePen) {
  struct Case {
    std::int32_t x, y;
    std::int64_t top_min, bottom_max;
  } cases[] = {
      // Above: nothing below the baseline y - 2 but anti-aliasing.
      {20, 40, 40 - 2 - 12, 40 - 2},
      // Inside: nothing above the box's top edge.
      {20, 13, 13 + 1, 13 + 2 + 12},
      {5, 0, 1, 2 + 12},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.y);
    RgbaImage image = base_image(200, 80);
    render_text_label(image, c.x, c.y, "deer", kColour, 0.8f);
    const Extent extent = changed_extent(image);
    EXPECT_GE(extent.top, c.top_min);
    EXPECT_LE(extent.bottom, c.bottom_max);
    EXPECT_GE(extent.left, c.x);
    const float advance = caption_advance("deer 0.80");
    EXPECT_LE(extent.right, c.x + static_cast<std::int64_t>(std::ceil(advance)));
    // The last character is "0", so paint must reach beyond the point where that glyph begins.
    // This catches captions cut short, which the upper bound would accept.
    EXPECT_GT(extent.right, c.x + static_cast<std::int64_t>(advance - glyph_advance_px(glyph_index(U'0'))));
  }
}

TEST(RenderTextLabel, AWholePixelMoveOfTheBoxMovesTheSameCaption) {
  RgbaImage first = base_image(120, 60);
  RgbaImage moved = base_image(120, 60);
  render_text_label(first, 10, 30, "fox", kColour, 0.25f);
  render_text_label(moved, 17, 35, "fox", kColour, 0.25f);
  // The loops stop short by the offset so that the shifted pixel stays inside the picture. Both
  // boxes have room above them, so the baselines differ by exactly 5.
  for (std::uint32_t y = 0; y + 5 < 60; ++y) {
    for (std::uint32_t x = 0; x + 7 < 120; ++x) {
      const std::uint8_t* a = first.pixel(x, y);
      const std::uint8_t* b = moved.pixel(x + 7, y + 5);
      ASSERT_TRUE(std::equal(a, a + 4, b)) << x << ", " << y;
    }
  }
}

TEST(RenderTextLabel, BlanksAdvanceWithoutDrawingAndMissingCharactersDrawTheBox) {
  RgbaImage blanks = base_image(200, 40);
  render_text_label(blanks, 10, 30, "  ", kColour, 0.5f);
  const float blank = glyph_advance_px(glyph_index(U' '));
  // Two blanks in the label and the one before the number make three advances without paint. One
  // pixel is allowed for the edge of the first digit.
  EXPECT_GE(changed_extent(blanks).left, 10 + static_cast<std::int64_t>(3 * blank) - 1);

  RgbaImage missing = base_image(200, 40);
  render_text_label(missing, 10, 30, "\xF4\x8F\xBF\xBD", kColour, 0.5f);
  const Extent extent = changed_extent(missing);
  // Paint within the first advance shows the missing-glyph box itself, and the next check shows
  // that the number still follows it.
  EXPECT_LT(extent.left, 10 + static_cast<std::int64_t>(glyph_advance_px(0)));
  EXPECT_GT(extent.right, 10 + static_cast<std::int64_t>(glyph_advance_px(0) + 2 * blank));
}

TEST(RenderTextLabel, BlendsCoverageAndMakesEveryGridCellOpaque) {
  RgbaImage once = base_image(120, 40);
  render_text_label(once, 4, 30, "deer", kColour, 0.8f);
  // Drawing the caption a second time separates the pixels by coverage. Fully covered ones already
  // have the caption colour and stay; partly covered ones move closer to it; uncovered ones inside
  // a glyph's cell keep their colour but have become opaque.
  RgbaImage twice = once;
  render_text_label(twice, 4, 30, "deer", kColour, 0.8f);
  std::size_t full = 0, moved = 0, opaque_unchanged = 0;
  for (std::uint32_t y = 0; y < once.height; ++y) {
    for (std::uint32_t x = 0; x < once.width; ++x) {
      const std::uint8_t* a = once.pixel(x, y);
      const std::uint8_t* b = twice.pixel(x, y);
      if (a[3] == 255 && a[0] == kBase[0] && a[1] == kBase[1] && a[2] == kBase[2]) ++opaque_unchanged;
      if (a[0] == kColour.r && a[1] == kColour.g && a[2] == kColour.b) {
        ++full;
        EXPECT_TRUE(std::equal(a, a + 4, b));
      } else if (!std::equal(a, a + 4, b)) {
        ++moved;
        // Toward the colour: more red, less blue.
        EXPECT_GE(b[0], a[0]);
        EXPECT_LE(b[2], a[2]);
      }
    }
  }
  // Without these counts the checks in the loop could pass with no pixel of a kind present.
  EXPECT_GT(full, 0u);
  EXPECT_GT(moved, 0u);
  EXPECT_GT(opaque_unchanged, 0u);
}

// The extreme coordinates would overflow if the offset to the baseline were computed in 32-bit
// integers. These cases mainly require that drawing returns and leaves the buffer size alone.
TEST(RenderTextLabel, CaptionsAreCutAtTheImageBorder) {
  struct Case {
    std::int32_t x, y;
  } cases[] = {{95, 30}, {-20, 30}, {10, -40}, {std::numeric_limits<std::int32_t>::max(), 30},
               {std::numeric_limits<std::int32_t>::min(), std::numeric_limits<std::int32_t>::min()}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.x);
    RgbaImage image = base_image(100, 40);
    render_text_label(image, c.x, c.y, "animal", kColour, 0.9f);
    EXPECT_EQ(image.pixels.size(), std::size_t{100} * 40 * 4);
  }
  RgbaImage near_edge = base_image(100, 40);
  render_text_label(near_edge, 95, 30, "animal", kColour, 0.9f);
  EXPECT_GE(changed_extent(near_edge).left, 95);
  // Column 99 is the last one, so the caption must be clipped at the edge and not dropped as a
  // whole.
  EXPECT_EQ(changed_extent(near_edge).right, 99);
}

}  // namespace
}  // namespace zembrel::viz::text
