// Detection, classification and pipeline results drawn onto their images: boxes with
// optional fills and captions, or discs for point detectors.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "zembrel/core/image.h"
#include "zembrel/core/rgba_image.h"
#include "zembrel/core/viz_text.h"
#include "zembrel/types/model_type.h"
#include "zembrel/types/result.h"
#include "zembrel/types/types.h"

namespace zembrel::viz {

struct BboxAnnotation {
  std::string label;
  // Normalised x_min, y_min, x_max, y_max.
  BBox bbox;
  float confidence = 0.0f;
  friend bool operator==(const BboxAnnotation&, const BboxAnnotation&) = default;
};

struct RenderOpts {
  // Boxes are filled with their colour at this opacity when present.
  std::optional<float> fill_alpha;
  // Exact labels; wins over the default colours.
  std::map<std::string, Rgb> label_colors;
  // Outline rings in pixels, drawn inward.
  std::uint32_t thickness = 2;
  float min_confidence = 0.0f;
  // A second minimum for discs only.
  float point_min_confidence = 0.0f;
  std::int32_t point_radius = 4;
  bool show_labels = false;
  // Selects boxes, discs or nothing.
  ModelType model_type = ModelType::Detector;
};

// One annotation per detection: label, box, confidence.
std::vector<BboxAnnotation> detections_to_annotations(const DetectResult& result);
// The top class round the whole image, or nothing without classifications.
std::vector<BboxAnnotation> classifications_to_annotations(const ClassifyResult& result);
// The classifier's label when classified, else the detector's; always the detector's box
// and confidence.
std::vector<BboxAnnotation> pipeline_to_annotations(const PipelineResult& result);

// The colour of a label: the exact entry of `label_colors`, else red for person and human,
// blue for car and vehicle, green for animal (any letter case), yellow for the rest.
Rgb label_colour(const std::string& label, const RenderOpts& opts);

// Draws every annotation in order onto the image, later ones over earlier ones.
void draw_annotations(RgbaImage& image, const std::vector<BboxAnnotation>& annotations, const RenderOpts& opts);

// The image made opaque RGBA with the annotations drawn. Fails only when the RGBA picture
// would exceed the pixel-buffer limit (ImageDecode), before allocating it.
Result<RgbaImage> render(const RgbImage& image, const std::vector<BboxAnnotation>& annotations,
                         const RenderOpts& opts);

}  // namespace zembrel::viz
