// Dense single-stage detectors: Gaussian soft-NMS per class, then class-blind hard suppression.
#include <algorithm>
#include <cmath>
#include <utility>

#include "postprocess_rows.h"
#include "zembrel/core/postprocess.h"
#include "zembrel/types/text.h"

namespace zembrel::postprocess {
namespace {

// One accepted row, with its box still in input pixels. score stays as the model gave it and is
// what gets reported; decayed starts equal to it and only steers the soft pass and its cut.
struct Candidate {
  float x1, y1, x2, y2;
  float score;
  float decayed;
  std::uint32_t class_id;
};

// The clamps at 0 give disjoint boxes no overlap. Boxes (0, 0, 10, 10) and (5, 0, 15, 10) share 50
// of 150, an IoU of 1/3. A union not above 0 returns 0 instead of dividing.
float pixel_iou(const Candidate& a, const Candidate& b) {
  const float inter_w = std::max(std::min(a.x2, b.x2) - std::max(a.x1, b.x1), 0.0f);
  const float inter_h = std::max(std::min(a.y2, b.y2) - std::max(a.y1, b.y1), 0.0f);
  const float inter = inter_w * inter_h;
  const float uni = (a.x2 - a.x1) * (a.y2 - a.y1) + (b.x2 - b.x1) * (b.y2 - b.y1) - inter;
  return uni <= 0.0f ? 0.0f : inter / uni;
}

bool in_unit_range(float v) { return std::isfinite(v) && v >= 0.0f && v <= 1.0f; }

}  // namespace

// Checks the settings, collects candidates, decays them per class, filters and sorts, suppresses
// across classes, and only then normalises the boxes that remain.
Result<std::vector<Detection>> try_retinanet_soft_nms(FloatTensorView output, std::span<const std::string> labels,
                                                      const DetectOptions& options, std::uint32_t input_width,
                                                      std::uint32_t input_height,
                                                      const PostprocessMethod::RetinaNetSoftNms& settings,
                                                      float default_threshold) {
  ZEMBREL_ASSIGN(const float threshold, resolve_confidence_threshold(options.confidence_threshold, default_threshold));
  if (input_width == 0 || input_height == 0)
    return ort_error("retinanet_soft_nms requires non-zero input dimensions, got " + std::to_string(input_width) + "x" +
                     std::to_string(input_height));
  const std::pair<std::string_view, float> unit_settings[] = {
      {"candidate_threshold", settings.candidate_threshold},
      {"soft_score_threshold", settings.soft_score_threshold},
      {"hard_iou_threshold", settings.hard_iou_threshold},
  };
  for (const auto& [name, value] : unit_settings)
    if (!in_unit_range(value))
      return ort_error("retinanet_soft_nms " + std::string(name) + " must be finite and in [0.0, 1.0], got " +
                       float_text(value));
  // sigma divides the exponent of the decay, so 0 cannot be allowed.
  if (!std::isfinite(settings.sigma) || !(settings.sigma > 0.0f))
    return ort_error("retinanet_soft_nms sigma must be finite and > 0, got " + float_text(settings.sigma));
  if (settings.max_detections == 0) return ort_error("retinanet_soft_nms manifest max_detections must be >= 1");
  ZEMBREL_ASSIGN(const OutputRows rows, output_rows(output, "retinanet_soft_nms"));
  if (rows.cols != 6)
    return ort_error("retinanet_soft_nms expects exactly [N, 6], got " + std::to_string(rows.cols) + " columns");

  std::vector<Candidate> candidates;
  for (std::size_t i = 0; i < rows.rows; ++i) {
    const std::span<const float> row = rows.row(i);
    // Runs ahead of the score filter, so one malformed row fails the whole call even if its score
    // is low. The class and box checks below apply only to rows above candidate_threshold.
    ZEMBREL_TRY(check_scored_row(row, "retinanet_soft_nms"));
    const float score = row[4];
    if (!(score > settings.candidate_threshold)) continue;
    const float class_value = row[5];
    if (class_value < 0.0f || std::trunc(class_value) != class_value)
      return ort_error("retinanet_soft_nms class_id must be a non-negative integer, got " + float_text(class_value));
    if (row[2] <= row[0] || row[3] <= row[1]) return ort_error("retinanet_soft_nms output contains degenerate boxes");
    candidates.push_back({row[0], row[1], row[2], row[3], score, score, saturating_class_id(class_value)});
  }

  // Selection-style pass: each step brings the highest decayed score forward and decays its class.
  const std::size_t n = candidates.size();
  // After step i the entries 0 .. i are final, since later steps change only what follows them.
  // Writing i + 1 < n avoids n - 1, which would wrap for an empty list.
  for (std::size_t i = 0; i + 1 < n; ++i) {
    std::size_t best = i + 1;
    for (std::size_t j = i + 2; j < n; ++j)
      if (candidates[j].decayed > candidates[best].decayed) best = j;
    if (candidates[best].decayed > candidates[i].decayed) std::swap(candidates[i], candidates[best]);
    for (std::size_t j = i + 1; j < n; ++j) {
      if (candidates[j].class_id != candidates[i].class_id) continue;
      const float iou = pixel_iou(candidates[i], candidates[j]);
      // With sigma 0.5 and an IoU of 0.6 the factor is exp(-0.72), about 0.49, so 0.8 drops to
      // about 0.39. Without overlap the factor is 1. Nothing is removed in this pass.
      candidates[j].decayed = candidates[j].decayed * std::exp(-(iou * iou) / settings.sigma);
    }
  }

  // Two separate cuts: the decayed score must exceed the soft threshold, while the original score
  // may equal the confidence threshold.
  std::vector<Candidate> surviving;
  for (const Candidate& c : candidates)
    if (c.decayed > settings.soft_score_threshold && c.score >= threshold) surviving.push_back(c);
  // Ordered by the original score, not the decayed one. Being stable, the sort leaves equal scores
  // in the order of the soft pass.
  std::stable_sort(surviving.begin(), surviving.end(),
                   [](const Candidate& a, const Candidate& b) { return a.score > b.score; });

  // The smaller limit wins. A requested maximum of 0 ends the loop at once and gives an empty
  // result.
  std::uint64_t cap = settings.max_detections;
  if (options.max_detections) cap = std::min<std::uint64_t>(cap, *options.max_detections);
  std::vector<Candidate> kept;
  // Greedy pass from the best score down. A box is compared only with boxes already kept, so a
  // suppressed box suppresses nothing itself.
  for (const Candidate& c : surviving) {
    if (kept.size() >= cap) break;
    bool suppressed = false;
    for (const Candidate& k : kept) {
      // Classes are not compared here, and an IoU equal to the threshold does not suppress.
      if (pixel_iou(k, c) > settings.hard_iou_threshold) {
        suppressed = true;
        break;
      }
    }
    if (!suppressed) kept.push_back(c);
  }

  const auto w = static_cast<float>(input_width);
  const auto h = static_cast<float>(input_height);
  std::vector<Detection> detections;
  detections.reserve(kept.size());
  for (const Candidate& c : kept) {
    const BBox box{std::clamp(c.x1 / w, 0.0f, 1.0f), std::clamp(c.y1 / h, 0.0f, 1.0f),
                   std::clamp(c.x2 / w, 0.0f, 1.0f), std::clamp(c.y2 / h, 0.0f, 1.0f)};
    // Clamping can flatten a box that lies wholly outside the input: x from 650 to 700 at width
    // 640 becomes 1.0 to 1.0, which fails the call. Only kept boxes are tested.
    if (box.x_min >= box.x_max || box.y_min >= box.y_max)
      return ort_error("retinanet_soft_nms output contains degenerate normalized boxes");
    detections.push_back(Detection{label_for_id(labels, c.class_id), c.class_id, c.score, box, std::nullopt});
  }
  return detections;
}

}  // namespace zembrel::postprocess
