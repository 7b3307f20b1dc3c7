/*
 * Draws detection and classification results onto a picture. The converters first bring each
 * result type to a common list of annotations: a label, a normalised box and a confidence.
 * draw_annotations walks the list in order, so later entries paint over earlier ones, and draw_one
 * filters them, picks a colour and scales the box to pixels. The model type decides the form: a
 * box with optional fill, outline and label, a disc at the box's centre, or nothing. render does
 * the same on an RGBA copy and leaves the source untouched.
 */
#include "zembrel/core/viz.h"

#include <algorithm>
#include <cmath>

#include "pixel_math.h"
#include "zembrel/types/text.h"

namespace zembrel::viz {
namespace {

constexpr Rgb kRed{255, 0, 0};
constexpr Rgb kGreen{0, 255, 0};
constexpr Rgb kBlue{0, 0, 255};
constexpr Rgb kYellow{255, 255, 0};

enum class Shape : std::uint8_t { Box, Disc, Nothing };

Shape shape_of(ModelType type) {
  switch (type) {
    case ModelType::Detector:
    case ModelType::Classifier:
    case ModelType::AudioDetector:
    case ModelType::AudioClassifier: return Shape::Box;
    case ModelType::OverheadDetector: return Shape::Disc;
    case ModelType::AudioEventDetector:
    case ModelType::ImageEncoder: return Shape::Nothing;
  }
  return Shape::Nothing;
}

// The opacity quantised to 8 bits; NaN gives 0.
float quantised_alpha(float alpha) {
  const float scaled = std::clamp(alpha * 255.0f, 0.0f, 255.0f);
  return static_cast<float>(pixel_math::saturate_u32(scaled)) / 255.0f;
}

// The box scaled to pixels, each corner rounded half away from zero, in [0, W] x [0, H].
struct PixelCorners {
  std::uint32_t x1, y1, x2, y2;
};

PixelCorners pixel_corners(const BBox& box, std::uint32_t width, std::uint32_t height) {
  const auto w = static_cast<float>(width);
  const auto h = static_cast<float>(height);
  auto corner = [](float normalised, float extent, std::uint32_t limit) {
    const float clamped = std::clamp(normalised, 0.0f, 1.0f);
    // A corner may equal the extent, one past the last pixel: at width 5, 1.0 gives 5, and 0.5
    // gives 2.5 and so 3. The min covers sizes so large that their float form rounds above the
    // integer.
    return std::min(pixel_math::saturate_u32(std::round(clamped * extent)), limit);
  };
  return PixelCorners{corner(box.x_min, w, width), corner(box.y_min, h, height), corner(box.x_max, w, width),
                      corner(box.y_max, h, height)};
}

bool finite_box(const BBox& box) {
  return std::isfinite(box.x_min) && std::isfinite(box.y_min) && std::isfinite(box.x_max) && std::isfinite(box.y_max);
}

void paint(RgbaImage& image, std::uint32_t x, std::uint32_t y, Rgb colour) {
  std::uint8_t* p = image.pixel(x, y);
  p[0] = colour.r;
  p[1] = colour.g;
  p[2] = colour.b;
  p[3] = 255;
}

// Weights the new colour by alpha and the old one by the rest: alpha 0.2 with colour 255 over 0
// gives 51.
std::uint8_t blend(float alpha, std::uint8_t colour, std::uint8_t old) {
  return pixel_math::round_to_u8(alpha * static_cast<float>(colour) + (1.0f - alpha) * static_cast<float>(old));
}

// Corners clamped into the image: the box's last row and column are inclusive.
struct InnerBox {
  std::uint32_t x1c, y1c, x2c, y2c;
};

void fill_box(RgbaImage& image, const PixelCorners& c, const InnerBox& in, float alpha, Rgb colour) {
  if (c.y1 > in.y2c || c.x1 > in.x2c) return;
  // Filling starts at the unclamped corner, so a box that begins at the far right or bottom edge
  // gets no fill, while an outline, drawn from clamped corners, can still show on the last column
  // or row.
  for (std::uint32_t y = c.y1; y <= in.y2c; ++y) {
    for (std::uint32_t x = c.x1; x <= in.x2c; ++x) {
      std::uint8_t* p = image.pixel(x, y);
      p[0] = blend(alpha, colour.r, p[0]);
      p[1] = blend(alpha, colour.g, p[1]);
      p[2] = blend(alpha, colour.b, p[2]);
      p[3] = 255;
    }
  }
}

// y is 64 bits wide so that the caller's corner plus ring number cannot wrap; rows below the image
// are skipped. x_to must lie inside the image, as the clamped InnerBox ensures.
void paint_row(RgbaImage& image, std::uint64_t y, std::uint32_t x_from, std::uint32_t x_to, Rgb colour) {
  if (y >= image.height) return;
  for (std::uint32_t x = x_from; x <= x_to; ++x) paint(image, x, static_cast<std::uint32_t>(y), colour);
}

void paint_column(RgbaImage& image, std::uint64_t x, std::uint32_t y_from, std::uint32_t y_to, Rgb colour) {
  if (x >= image.width) return;
  for (std::uint32_t y = y_from; y <= y_to; ++y) paint(image, static_cast<std::uint32_t>(x), y, colour);
}

// Rings grow inward from the clamped corners, without limit to the box.
void outline_box(RgbaImage& image, const InnerBox& in, std::uint32_t thickness, Rgb colour) {
  // Past the larger side every ring lies outside the image.
  const std::uint32_t rings = std::min(thickness, std::max(image.width, image.height));
  for (std::uint32_t t = 0; t < rings; ++t) {
    if (in.x1c <= in.x2c) {
      // Each ring paints the full span instead of a shorter one. With thickness 2 and rows 10 to
      // 20, rows 10 and 11 are painted from the top, then 20 and 19 from the bottom.
      paint_row(image, std::uint64_t{in.y1c} + t, in.x1c, in.x2c, colour);
      // The test keeps the unsigned subtraction from wrapping when a thick outline passes row 0.
      if (in.y2c >= t) paint_row(image, in.y2c - t, in.x1c, in.x2c, colour);
    }
    if (in.y1c <= in.y2c) {
      paint_column(image, std::uint64_t{in.x1c} + t, in.y1c, in.y2c, colour);
      if (in.x2c >= t) paint_column(image, in.x2c - t, in.y1c, in.y2c, colour);
    }
  }
}

void draw_box(RgbaImage& image, const BboxAnnotation& annotation, const PixelCorners& c, Rgb colour,
              const RenderOpts& opts, std::optional<float> alpha) {
  // Subtracting 1 needs a non-empty image, which draw_annotations checks.
  const InnerBox in{std::min(c.x1, image.width - 1), std::min(c.y1, image.height - 1),
                    std::min(c.x2, image.width - 1), std::min(c.y2, image.height - 1)};
  // Fill, outline, label: each goes over the one before, so the fill does not tint the outline.
  if (alpha) fill_box(image, c, in, *alpha, colour);
  if (opts.thickness > 0) outline_box(image, in, opts.thickness, colour);
  if (opts.show_labels) {
    auto signed_corner = [](std::uint32_t v) { return static_cast<std::int32_t>(std::min<std::uint32_t>(v, INT32_MAX)); };
    text::render_text_label(image, signed_corner(c.x1), signed_corner(c.y1), annotation.label, colour,
                            annotation.confidence);
  }
}

// The clipped range of offsets d with centre + d inside [0, extent).
struct Span {
  std::int64_t from, to;
};

Span clipped(std::int64_t centre, std::int64_t radius, std::uint32_t extent) {
  // Centre 2, radius 5 and extent 10 give -2 to 5. A centre equal to the extent can occur and
  // gives an upper end of at most -1; when from exceeds to, the caller's loop draws nothing.
  return Span{std::max(-radius, -centre), std::min(radius, std::int64_t{extent} - 1 - centre)};
}

void draw_disc(RgbaImage& image, const PixelCorners& c, std::int32_t radius, Rgb colour) {
  const auto cx = static_cast<std::int64_t>((std::uint64_t{c.x1} + c.x2) / 2);
  const auto cy = static_cast<std::int64_t>((std::uint64_t{c.y1} + c.y2) / 2);
  const std::int64_t r = radius;
  const auto r_squared = static_cast<std::uint64_t>(r * r);
  const Span xs = clipped(cx, r, image.width);
  const Span ys = clipped(cy, r, image.height);
  for (std::int64_t dy = ys.from; dy <= ys.to; ++dy) {
    for (std::int64_t dx = xs.from; dx <= xs.to; ++dx) {
      // Offsets are no larger than a 32-bit radius, so both squares and their sum fit in 64 bits.
      // Radius 0 paints the centre pixel alone.
      if (static_cast<std::uint64_t>(dx * dx) + static_cast<std::uint64_t>(dy * dy) > r_squared) continue;
      paint(image, static_cast<std::uint32_t>(cx + dx), static_cast<std::uint32_t>(cy + dy), colour);
    }
  }
}

void draw_one(RgbaImage& image, const BboxAnnotation& annotation, const RenderOpts& opts, std::optional<float> alpha) {
  // Ordered comparison: a NaN confidence is still drawn as a box.
  if (annotation.confidence < opts.min_confidence) return;
  if (!finite_box(annotation.bbox)) return;
  const Shape shape = shape_of(opts.model_type);
  if (shape == Shape::Nothing) return;
  const Rgb colour = label_colour(annotation.label, opts);
  const PixelCorners corners = pixel_corners(annotation.bbox, image.width, image.height);
  // A disc has to pass a second threshold, written so that a NaN confidence fails it, unlike the
  // box.
  if (shape == Shape::Box) {
    draw_box(image, annotation, corners, colour, opts, alpha);
  } else if (annotation.confidence >= opts.point_min_confidence && opts.point_radius >= 0) {
    draw_disc(image, corners, opts.point_radius, colour);
  }
}

}  // namespace

std::vector<BboxAnnotation> detections_to_annotations(const DetectResult& result) {
  std::vector<BboxAnnotation> annotations;
  annotations.reserve(result.detections.size());
  for (const Detection& d : result.detections) annotations.push_back(BboxAnnotation{d.label, d.bbox, d.confidence});
  return annotations;
}

std::vector<BboxAnnotation> classifications_to_annotations(const ClassifyResult& result) {
  if (result.classifications.empty()) return {};
  // The first entry is taken as the top one, so the order of the list decides; its box spans the
  // whole picture.
  const Classification& top = result.classifications.front();
  return {BboxAnnotation{top.label, BBox{0.0f, 0.0f, 1.0f, 1.0f}, top.confidence}};
}

std::vector<BboxAnnotation> pipeline_to_annotations(const PipelineResult& result) {
  std::vector<BboxAnnotation> annotations;
  annotations.reserve(result.detections.size());
  for (const PipelineDetection& d : result.detections) {
    // The classifier's label replaces the detector's when there is one, but box and confidence
    // stay the detector's.
    const std::string& label = d.classification ? d.classification->label : d.detection.label;
    annotations.push_back(BboxAnnotation{label, d.detection.bbox, d.detection.confidence});
  }
  return annotations;
}

Rgb label_colour(const std::string& label, const RenderOpts& opts) {
  // Caller-supplied colours come first, so they can override the built-in ones below; a label that
  // matches neither ends up yellow.
  if (!opts.label_colors.empty()) {
    auto found = opts.label_colors.find(label);
    if (found != opts.label_colors.end()) return found->second;
  }
  if (lowercase_equals(label, "car") || lowercase_equals(label, "vehicle")) return kBlue;
  if (lowercase_equals(label, "human") || lowercase_equals(label, "person")) return kRed;
  if (lowercase_equals(label, "animal")) return kGreen;
  return kYellow;
}

void draw_annotations(RgbaImage& image, const std::vector<BboxAnnotation>& annotations, const RenderOpts& opts) {
  // An empty picture has no pixel to draw on, not even a clamped corner.
  if (image.empty()) return;
  std::optional<float> alpha;
  // Quantised once for all annotations; when fill_alpha is unset, alpha stays empty and draw_box
  // skips the fill.
  if (opts.fill_alpha) alpha = quantised_alpha(*opts.fill_alpha);
  for (const BboxAnnotation& annotation : annotations) draw_one(image, annotation, opts, alpha);
}

Result<RgbaImage> render(const RgbImage& image, const std::vector<BboxAnnotation>& annotations,
                         const RenderOpts& opts) {
  ZEMBREL_ASSIGN(RgbaImage picture, rgba_from_rgb(image));
  draw_annotations(picture, annotations, opts);
  return picture;
}

}  // namespace zembrel::viz
