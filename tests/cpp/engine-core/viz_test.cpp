/*
 * Tests the drawing of annotations onto an image down to single pixels, and the steps before it:
 * building annotations from model results, choosing a colour per label and turning RGB into opaque
 * RGBA. Most drawing tests paint on a uniform base picture and compare the result with a predicate
 * saying which pixels should hold the annotation's colour. One test compares against a slower
 * second implementation of the same rules instead. Normalised box corners are turned into pixels
 * by rounding, and both corner pixels belong to the box.
 */
#include "zembrel/core/viz.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <vector>

namespace zembrel::viz {
namespace {

const float kNaN = std::numeric_limits<float>::quiet_NaN();
const float kInf = std::numeric_limits<float>::infinity();
constexpr std::uint8_t kBase[4] = {10, 20, 30, 77};

// Every pixel (10, 20, 30) with alpha 77, so that any write shows.
RgbaImage base_image(std::uint32_t width, std::uint32_t height) {
  RgbaImage image{width, height, {}};
  // Widening before the multiplication keeps the count from wrapping in 32 bits. With a zero width
  // or height the loop adds nothing and the buffer stays empty.
  for (std::size_t i = 0; i < std::size_t{width} * height; ++i) image.pixels.insert(image.pixels.end(), kBase, kBase + 4);
  return image;
}

using PixelTest = std::function<bool(std::uint32_t x, std::uint32_t y)>;

// Fails at the first pixel whose paint (colour, alpha 255) or absence differs from `expected`.
void expect_painted(const RgbaImage& image, const PixelTest& expected, Rgb colour) {
  for (std::uint32_t y = 0; y < image.height; ++y) {
    for (std::uint32_t x = 0; x < image.width; ++x) {
      const std::uint8_t* p = image.pixel(x, y);
      const bool painted = expected(x, y);
      const std::uint8_t want[4] = {painted ? colour.r : kBase[0], painted ? colour.g : kBase[1],
                                    painted ? colour.b : kBase[2], painted ? std::uint8_t{255} : kBase[3]};
      // A fatal assertion in a helper leaves the helper alone, so the calling loop goes on with
      // its next case. The pixel stops at the first mismatch to avoid thousands of reports.
      ASSERT_TRUE(std::equal(p, p + 4, want)) << "pixel (" << x << ", " << y << ") painted=" << painted;
    }
  }
}

// Both ends are inclusive, matching boxes whose far corner pixel is painted too.
bool in(std::uint32_t v, std::uint32_t lo, std::uint32_t hi) { return v >= lo && v <= hi; }
bool one_of(std::uint32_t v, std::initializer_list<std::uint32_t> values) {
  return std::find(values.begin(), values.end(), v) != values.end();
}

// The colour of a label outside the default table, such as the "deer" used in the tests below.
constexpr Rgb kYellow{255, 255, 0};

// Each edge grows from its corner toward the opposite side by the thickness, clipped by the image
// and not by the other edge. With corners 10 and 30 and a thickness of 60, the left edge covers x
// from 10 to 69 and the right one from 30 down to 0. With swapped corners 60 and 40, the vertical
// edges become 60, 61 and 40, 39, while the horizontal ones span an empty range and vanish.
TEST(DrawAnnotations, PaintsTheBoxOutlineInwardAsTheRulesSay) {
  struct Case {
    const char* name;
    std::uint32_t width, height;
    BBox box;
    std::uint32_t thickness;
    PixelTest painted;
  } cases[] = {
      {"corners (100, 100) and (110, 110)", 200, 200, {0.5f, 0.5f, 0.55f, 0.55f}, 2,
       [](auto x, auto y) {
         return in(x, 100, 110) && in(y, 100, 110) &&
                (one_of(x, {100, 101, 109, 110}) || one_of(y, {100, 101, 109, 110}));
       }},
      {"clamped onto the right border", 200, 100, {1.2f, 0.5f, 1.5f, 0.9f}, 2,
       [](auto x, auto y) { return in(y, 50, 90) && one_of(x, {198, 199}); }},
      {"x_min above x_max keeps the vertical edges", 100, 100, {0.6f, 0.2f, 0.4f, 0.5f}, 2,
       [](auto x, auto y) { return in(y, 20, 50) && one_of(x, {39, 40, 60, 61}); }},
      {"y_min above y_max keeps the horizontal edges", 100, 100, {0.2f, 0.6f, 0.5f, 0.4f}, 2,
       [](auto x, auto y) { return in(x, 20, 50) && one_of(y, {39, 40, 60, 61}); }},
      {"the whole image", 50, 40, {0.0f, 0.0f, 1.0f, 1.0f}, 2,
       [](auto x, auto y) { return one_of(x, {0, 1, 48, 49}) || one_of(y, {0, 1, 38, 39}); }},
      {"rings wider than the box paint past it", 100, 100, {0.1f, 0.1f, 0.3f, 0.3f}, 60,
       [](auto x, auto y) { return (in(x, 10, 30) && y <= 69) || (in(y, 10, 30) && x <= 69); }},
      {"no thickness", 100, 100, {0.1f, 0.1f, 0.3f, 0.3f}, 0, [](auto, auto) { return false; }},
      {"a NaN corner", 100, 100, {0.1f, kNaN, 0.3f, 0.3f}, 2, [](auto, auto) { return false; }},
      {"an infinite corner", 100, 100, {0.1f, 0.1f, kInf, 0.3f}, 2, [](auto, auto) { return false; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RgbaImage image = base_image(c.width, c.height);
    // Options left at their defaults must add neither a fill nor a caption, since the predicates
    // expect the inside of the box to keep its base colour and alpha.
    RenderOpts opts;
    opts.thickness = c.thickness;
    draw_annotations(image, {BboxAnnotation{"deer", c.box, 0.9f}}, opts);
    expect_painted(image, c.painted, kYellow);
  }
}

TEST(DrawAnnotations, ConfidenceAndModelKindDecideWhetherAndWhatIsDrawn) {
  const BBox box{0.1f, 0.1f, 0.3f, 0.3f};
  // The box spans pixels 10 to 30. Two pixels of outline are expected although no thickness is
  // set, so this also depends on the default thickness.
  auto outline = [](auto x, auto y) {
    return in(x, 10, 30) && in(y, 10, 30) && (one_of(x, {10, 11, 29, 30}) || one_of(y, {10, 11, 29, 30}));
  };
  auto nothing = [](auto, auto) { return false; };
  struct Case {
    const char* name;
    float confidence;
    ModelType type;
    PixelTest painted;
  } cases[] = {
      {"below the minimum", 0.25f, ModelType::Detector, nothing},
      {"a NaN confidence is still a box", kNaN, ModelType::Detector, outline},
      {"classifier", 0.9f, ModelType::Classifier, outline},
      {"audio detector", 0.9f, ModelType::AudioDetector, outline},
      {"audio classifier", 0.9f, ModelType::AudioClassifier, outline},
      {"audio event detector", 0.9f, ModelType::AudioEventDetector, nothing},
      {"image encoder", 0.9f, ModelType::ImageEncoder, nothing},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RgbaImage image = base_image(100, 100);
    RenderOpts opts;
    opts.min_confidence = 0.5f;
    opts.model_type = c.type;
    // Labels are on for the audio event detector to show that it gets no caption either. For the
    // other kinds a caption would disturb the exact outline comparison.
    opts.show_labels = c.type == ModelType::AudioEventDetector;
    draw_annotations(image, {BboxAnnotation{"deer", box, c.confidence}}, opts);
    expect_painted(image, c.painted, kYellow);
  }
}

// The centre is the midpoint of the rounded corners, rounded down: 10 and 13 give 11, and 0 and 3
// give 1. A NaN confidence suppresses the disc, whereas a box with NaN is still drawn, so the two
// threshold checks must treat NaN differently.
TEST(DrawAnnotations, PointDetectorsDrawClippedDiscsInstead) {
  auto disc = [](std::int64_t cx, std::int64_t cy, std::int64_t r) {
    return [=](std::uint32_t x, std::uint32_t y) {
      // Signed 64-bit arithmetic is needed because x may lie left of the centre, where an unsigned
      // difference would wrap. A negative radius can't use this predicate: -1 squared is 1 and
      // would select five pixels, so that case expects nothing.
      const std::int64_t dx = std::int64_t{x} - cx, dy = std::int64_t{y} - cy;
      return dx * dx + dy * dy <= r * r;
    };
  };
  auto nothing = [](auto, auto) { return false; };
  struct Case {
    const char* name;
    BBox box;
    float confidence;
    std::int32_t radius;
    PixelTest painted;
  } cases[] = {
      // Corners (10, 10) and (13, 13) of a 20 x 20 image: centre (11, 11).
      {"inside the image", {0.5f, 0.5f, 0.65f, 0.65f}, 0.9f, 4, disc(11, 11, 4)},
      {"clipped at the border", {0.0f, 0.0f, 0.15f, 0.15f}, 0.9f, 4, disc(1, 1, 4)},
      {"radius zero", {0.5f, 0.5f, 0.65f, 0.65f}, 0.9f, 0, disc(11, 11, 0)},
      {"negative radius", {0.5f, 0.5f, 0.65f, 0.65f}, 0.9f, -1, nothing},
      {"a NaN confidence", {0.5f, 0.5f, 0.65f, 0.65f}, kNaN, 4, nothing},
      {"below the point minimum", {0.5f, 0.5f, 0.65f, 0.65f}, 0.4f, 4, nothing},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RgbaImage image = base_image(20, 20);
    RenderOpts opts;
    opts.model_type = ModelType::OverheadDetector;
    opts.point_radius = c.radius;
    opts.point_min_confidence = 0.5f;
    // Labels are requested, yet the predicates allow the disc alone, so point detectors must draw
    // no caption.
    opts.show_labels = true;
    draw_annotations(image, {BboxAnnotation{"deer", c.box, c.confidence}}, opts);
    expect_painted(image, c.painted, kYellow);
  }
}

// The rules restated per pixel: which ring, which fill, later annotations over earlier ones.
RgbaImage reference_picture(const RgbaImage& source, const std::vector<BboxAnnotation>& annotations, float opacity,
                            std::uint32_t thickness) {
  // Works on a copy, because the caller hands the same source to the code under test afterwards.
  RgbaImage out = source;
  // The opacity is cut down to a step of 1/255 before blending: 0.3 gives 76.5, hence 76/255.
  // Rounding instead would shift some blended channels by one.
  const float a = std::floor(opacity * 255.0f) / 255.0f;
  for (const BboxAnnotation& annotation : annotations) {
    const Rgb c = label_colour(annotation.label, RenderOpts{});
    // There is no clamping here, so this reference suits only boxes whose corners lie between 0
    // and 1.
    auto px = [&](float v, std::uint32_t extent) {
      return static_cast<std::uint32_t>(std::round(v * static_cast<float>(extent)));
    };
    const std::uint32_t x1 = px(annotation.bbox.x_min, out.width), x2 = px(annotation.bbox.x_max, out.width);
    const std::uint32_t y1 = px(annotation.bbox.y_min, out.height), y2 = px(annotation.bbox.y_max, out.height);
    for (std::uint32_t y = 0; y < out.height; ++y) {
      for (std::uint32_t x = 0; x < out.width; ++x) {
        std::uint8_t* p = out.pixel(x, y);
        const bool inside = in(x, x1, x2) && in(y, y1, y2);
        // Testing inside first keeps the unsigned differences from wrapping. The ring is confined
        // to the box here, while the real outline can paint past a box narrower than its
        // thickness, so boxes compared with this reference must be at least as wide and high as
        // the ring is thick.
        const bool ring = inside && (x - x1 < thickness || x2 - x < thickness || y - y1 < thickness ||
                                     y2 - y < thickness);
        if (ring) {
          p[0] = c.r, p[1] = c.g, p[2] = c.b;
        } else if (inside) {
          const std::uint8_t channel[3] = {c.r, c.g, c.b};
          for (int i = 0; i < 3; ++i) {
            // The blend starts from what the pixel holds now, which may be an earlier annotation's
            // paint, so the order of annotations affects the picture where boxes overlap.
            const float blended = a * static_cast<float>(channel[i]) + (1.0f - a) * static_cast<float>(p[i]);
            p[i] = static_cast<std::uint8_t>(std::min(255.0f, std::round(blended)));
          }
        }
        // Alpha becomes 255 for ring and fill alike, whatever the opacity.
        if (inside) p[3] = 255;
      }
    }
  }
  return out;
}

TEST(DrawAnnotations, MatchesAPictureDrawnFromTheRulesPixelForPixel) {
  // A gradient makes a blend that reads the wrong pixel visible. The factors keep each channel
  // within a byte: 63 * 4 is 252, 47 * 5 is 235 and (63 + 47) * 2 is 220.
  RgbaImage image{64, 48, {}};
  for (std::uint32_t y = 0; y < image.height; ++y) {
    for (std::uint32_t x = 0; x < image.width; ++x) {
      const std::uint8_t p[4] = {static_cast<std::uint8_t>(x * 4), static_cast<std::uint8_t>(y * 5),
                                 static_cast<std::uint8_t>((x + y) * 2), 255};
      image.pixels.insert(image.pixels.end(), p, p + 4);
    }
  }
  // The first two boxes overlap in x from 26 to 38 and y from 14 to 34, which exercises painting
  // over earlier paint. The third is four pixels wide, x from 48 to 51, so a ring of three leaves
  // it no fill.
  const std::vector<BboxAnnotation> annotations = {
      BboxAnnotation{"animal", {0.1f, 0.1f, 0.6f, 0.7f}, 0.9f},
      BboxAnnotation{"Person", {0.4f, 0.3f, 0.9f, 0.95f}, 0.8f},
      BboxAnnotation{"vehicle", {0.75f, 0.05f, 0.8f, 0.2f}, 0.7f},
  };
  // The reference must be made before the drawing call, which changes the image in place.
  const RgbaImage expected = reference_picture(image, annotations, 0.3f, 3);
  RenderOpts opts;
  opts.fill_alpha = 0.3f;
  opts.thickness = 3;
  draw_annotations(image, annotations, opts);
  for (std::uint32_t y = 0; y < image.height; ++y) {
    for (std::uint32_t x = 0; x < image.width; ++x) {
      const std::uint8_t* got = image.pixel(x, y);
      const std::uint8_t* want = expected.pixel(x, y);
      ASSERT_TRUE(std::equal(got, got + 4, want)) << "pixel (" << x << ", " << y << ")";
    }
  }
}

// For 0.5 the red channel is 127/255 * 255 + 128/255 * 10, about 132.02, so 132. Opacities above
// one count as one; NaN and negative ones add no colour.
TEST(DrawAnnotations, QuantisesTheFillOpacityToEightBits) {
  struct Case {
    float opacity;
    std::uint8_t red, green, blue;
  } cases[] = {
      // 0.5 becomes 127/255: (255, 255, 0) over (10, 20, 30).
      {0.5f, 132, 137, 15},
      {2.0f, 255, 255, 0},
      {kNaN, 10, 20, 30},
      {-1.0f, 10, 20, 30},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.opacity);
    RgbaImage image = base_image(20, 20);
    RenderOpts opts;
    opts.fill_alpha = c.opacity;
    draw_annotations(image, {BboxAnnotation{"deer", {0.0f, 0.0f, 1.0f, 1.0f}, 0.9f}}, opts);
    // This pixel lies well inside the outline, so it shows the fill alone.
    const std::uint8_t* p = image.pixel(10, 10);
    EXPECT_EQ(p[0], c.red);
    EXPECT_EQ(p[1], c.green);
    EXPECT_EQ(p[2], c.blue);
    // A fill opacity that was set makes the pixel opaque even when it adds no colour, unlike the
    // untouched options of the outline tests, which leave alpha at 77.
    EXPECT_EQ(p[3], 255);
  }
}

TEST(DrawAnnotations, CaptionsStartAtTheRoundedCornerEvenWithoutAnOutline) {
  RgbaImage drawn = base_image(120, 80);
  RenderOpts opts;
  opts.thickness = 0;
  opts.show_labels = true;
  draw_annotations(drawn, {BboxAnnotation{"person", {0.25f, 0.5f, 0.9f, 0.9f}, kNaN}}, opts);
  RgbaImage expected = base_image(120, 80);
  // The corner is 0.25 * 120 = 30 and 0.5 * 80 = 40. The text renderer is called directly as the
  // reference, so this test checks where and with what the caption is drawn and leaves glyph
  // shapes to the text tests.
  text::render_text_label(expected, 30, 40, "person", Rgb{255, 0, 0}, kNaN);
  EXPECT_EQ(drawn.pixels, expected.pixels);
  // Guards against both pictures matching merely because no caption was drawn.
  EXPECT_NE(drawn.pixels, base_image(120, 80).pixels);
}

TEST(DrawAnnotations, AnEmptyPictureIsLeftAlone) {
  // A zero extent has no last pixel to clamp a corner to, so the drawing has to stop before it
  // computes one.
  for (auto [width, height] : {std::pair{0u, 5u}, std::pair{5u, 0u}}) {
    RgbaImage image = base_image(width, height);
    RenderOpts opts;
    opts.fill_alpha = 1.0f;
    opts.show_labels = true;
    draw_annotations(image, {BboxAnnotation{"deer", {0.0f, 0.0f, 1.0f, 1.0f}, 0.9f}}, opts);
    EXPECT_TRUE(image.pixels.empty());
  }
}

TEST(LabelColour, ExactMapEntriesWinOverTheDefaultTableByLowerCase) {
  RenderOpts opts;
  struct Case {
    const char* label;
    Rgb colour;
  } defaults[] = {{"person", {255, 0, 0}}, {"HUMAN", {255, 0, 0}}, {"Car", {0, 0, 255}},  {"vehicle", {0, 0, 255}},
                  {"Animal", {0, 255, 0}}, {"bird", {255, 255, 0}}, {"", {255, 255, 0}}, {"persons", {255, 255, 0}}};
  for (const Case& c : defaults) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(label_colour(c.label, opts), c.colour);
  }
  // The custom map is matched exactly as written, so "person" gets the new colour while "Person"
  // still falls through to the lower-cased default table.
  opts.label_colors["person"] = Rgb{1, 2, 3};
  EXPECT_EQ(label_colour("person", opts), (Rgb{1, 2, 3}));
  EXPECT_EQ(label_colour("Person", opts), (Rgb{255, 0, 0}));
}

TEST(Annotations, AreBuiltFromEachKindOfResult) {
  // The first box, in normalised coordinates, is the one that must reach the annotation; the
  // second stays empty here.
  const DetectResult detect{{Detection{"deer", 3, 0.8f, {0.1f, 0.2f, 0.3f, 0.4f}, BBox{}}}, 64, 64, 1.0f};
  EXPECT_EQ(detections_to_annotations(detect),
            (std::vector<BboxAnnotation>{{"deer", {0.1f, 0.2f, 0.3f, 0.4f}, 0.8f}}));

  // A classification has no position, so its box is the whole picture. Just one annotation
  // results, and "fox" is both first in the list and highest in confidence.
  ClassifyResult classify{{Classification{"fox", 1, 0.7f}, Classification{"cat", 0, 0.2f}}, 64, 64, 1.0f};
  EXPECT_EQ(classifications_to_annotations(classify),
            (std::vector<BboxAnnotation>{{"fox", {0.0f, 0.0f, 1.0f, 1.0f}, 0.7f}}));
  classify.classifications.clear();
  EXPECT_TRUE(classifications_to_annotations(classify).empty());

  PipelineResult pipeline;
  // The label comes from the classification, but the box and the confidence stay those of the
  // detection: 0.9 and not 0.4. Without a classification, as in the next entry, the detection's
  // own label is used.
  pipeline.detections.push_back(PipelineDetection{Detection{"animal", 0, 0.9f, {0.1f, 0.1f, 0.2f, 0.2f}, {}},
                                                  Classification{"red_deer", 7, 0.4f}, std::nullopt, std::nullopt});
  pipeline.detections.push_back(
      PipelineDetection{Detection{"animal", 0, 0.6f, {0.5f, 0.5f, 0.7f, 0.7f}, {}}, std::nullopt, std::nullopt,
                        std::nullopt});
  EXPECT_EQ(pipeline_to_annotations(pipeline), (std::vector<BboxAnnotation>{
                                                   {"red_deer", {0.1f, 0.1f, 0.2f, 0.2f}, 0.9f},
                                                   {"animal", {0.5f, 0.5f, 0.7f, 0.7f}, 0.6f},
                                               }));
}

TEST(Render, MakesTheImageOpaqueRgbaAndRefusesPicturesBeyondThePixelLimit) {
  RgbImage rgb{2, 1, {1, 2, 3, 4, 5, 6}};
  auto picture = render(rgb, {}, RenderOpts{});
  ASSERT_TRUE(picture.ok());
  EXPECT_EQ(picture->pixels, (std::vector<std::uint8_t>{1, 2, 3, 255, 4, 5, 6, 255}));

  // Refused from the size alone: the pixels are never read or allocated.
  RgbImage huge{20000, 20000, {}};
  auto refused = render(huge, {}, RenderOpts{});
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().kind(), ErrorKind::ImageDecode);
  // At four bytes per pixel this picture would need 1.6 billion bytes. The text is matched in
  // part, so the rest of the message may vary.
  EXPECT_NE(refused.error().message().find("exceeds the pixel buffer limit"), std::string::npos);
}

}  // namespace
}  // namespace zembrel::viz
