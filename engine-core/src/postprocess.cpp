/*
 * Turns raw detector output tensors into labelled, scored detections. Each of the three decoders
 * settles its threshold, has output_rows check the shape, then goes through the rows and finishes
 * with sort_desc_and_cap. The two that undo letterboxing validate the metadata first, because
 * map_letterbox_box divides by its scale and picture size; the third reads boxes already
 * normalised and takes no metadata. A row with invalid values makes the whole call fail, while a
 * weak row or one lying in the padding is just skipped.
 */
#include "zembrel/core/postprocess.h"

#include <cmath>
#include <limits>

#include "postprocess_rows.h"
#include "zembrel/types/log.h"
#include "zembrel/types/text.h"

namespace zembrel {

// An empty shape gives "[]"; the shape {1, 300, 6} gives "[1, 300, 6]".
std::string shape_text(std::span<const std::int64_t> shape) {
  std::string out = "[";
  for (std::size_t i = 0; i < shape.size(); ++i) {
    if (i > 0) out += ", ";
    out += std::to_string(shape[i]);
  }
  out += "]";
  return out;
}

namespace postprocess {

Result<OutputRows> output_rows(FloatTensorView output, std::string_view decoder) {
  // Negative dimensions must be refused before the casts below, where -1 would turn into 2^64 - 1.
  // Zero rows pass: [0, 6] with no values gives a result whose row loop never runs.
  if (output.shape.size() != 2 || output.shape[0] < 0 || output.shape[1] < 0)
    return ort_error("Unexpected " + std::string(decoder) + " output shape: " + shape_text(output.shape));
  const auto rows = static_cast<std::uint64_t>(output.shape[0]);
  const auto cols = static_cast<std::uint64_t>(output.shape[1]);
  std::uint64_t count = 0;
  // Without the overflow test a shape of [2^32, 2^32] would wrap to a count of 0 and match an
  // empty buffer.
  if (__builtin_mul_overflow(rows, cols, &count) || count != output.values.size())
    return ort_error(std::string(decoder) + " output shape " + shape_text(output.shape) + " does not match its " +
                     std::to_string(output.values.size()) + " values");
  return OutputRows{output.values, static_cast<std::size_t>(rows), static_cast<std::size_t>(cols)};
}

std::uint32_t saturating_class_id(float value) {
  // NaN and negatives never reach here: the decoders refuse them first.
  if (!(value > 0.0f)) return 0;
  // 2^32 is exactly representable as a float and 2^32 - 1 is not, hence the bound. It has to come
  // before the cast, which is undefined for values out of range. In range the fraction is dropped:
  // 7.9 gives 7.
  if (value >= 4294967296.0f) return std::numeric_limits<std::uint32_t>::max();
  return static_cast<std::uint32_t>(value);
}

bool all_finite(std::span<const float> values) {
  for (float v : values)
    if (!std::isfinite(v)) return false;
  return true;
}

// Reads row[4], so callers must have checked the column count first; both of them demand exactly
// six columns.
Result<void> check_scored_row(std::span<const float> row, std::string_view decoder) {
  // The finite test has to come first, because NaN would pass both comparisons of the range test.
  if (!all_finite(row)) return ort_error(std::string(decoder) + " output contains non-finite values");
  if (row[4] < 0.0f || row[4] > 1.0f)
    return ort_error(std::string(decoder) + " output contains scores outside [0.0, 1.0]");
  return Ok{};
}

// The override replaces the default, and whichever is used must lie in 0..1, both ends allowed.
// The decoders skip scores strictly below the result, so a score equal to it is kept.
Result<float> resolve_confidence_threshold(std::optional<float> override_threshold, float default_threshold) {
  const float t = override_threshold.value_or(default_threshold);
  if (!std::isfinite(t) || t < 0.0f || t > 1.0f)
    return ort_error("confidence threshold must be finite and in [0.0, 1.0], got " + float_text(t));
  return t;
}

// A label list that is too short is no error: id 7 with three labels gives "unknown_7".
std::string label_for_id(std::span<const std::string> labels, std::uint32_t id) {
  if (id < labels.size()) return labels[id];
  return "unknown_" + std::to_string(id);
}

namespace {

// Intersection over union of two normalised boxes; 0 when the union is not positive.
float box_iou(const BBox& a, const BBox& b) {
  // Each extent is cut at 0 before multiplying. Boxes apart on both axes would otherwise have two
  // negative extents, whose product looks like a positive overlap.
  const float inter_w = std::max(std::min(a.x_max, b.x_max) - std::max(a.x_min, b.x_min), 0.0f);
  const float inter_h = std::max(std::min(a.y_max, b.y_max) - std::max(a.y_min, b.y_min), 0.0f);
  const float inter = inter_w * inter_h;
  const float area_a = std::max(a.x_max - a.x_min, 0.0f) * std::max(a.y_max - a.y_min, 0.0f);
  const float area_b = std::max(b.x_max - b.x_min, 0.0f) * std::max(b.y_max - b.y_min, 0.0f);
  // Both areas include the overlap, so it is taken off once. Two 0.2 x 0.2 boxes shifted by 0.1
  // along x share 0.02, the union is 0.06 and the result is 1/3.
  const float uni = area_a + area_b - inter;
  return uni <= 0.0f ? 0.0f : inter / uni;
}

}  // namespace

// Greedy suppression: each detection is compared only with those already kept, so the order set by
// sort_desc decides which of two overlapping boxes survives. A suppressed box suppresses nothing
// itself.
std::vector<Detection> nms(std::vector<Detection> detections, float iou_threshold) {
  sort_desc(detections);
  std::vector<Detection> kept;
  kept.reserve(detections.size());
  for (Detection& d : detections) {
    bool suppressed = false;
    for (const Detection& k : kept) {
      // Boxes of different classes never suppress each other. The comparison includes equality, so
      // a threshold of 0 leaves one detection per class, even where the boxes do not touch.
      if (k.label_id == d.label_id && box_iou(k.bbox, d.bbox) >= iou_threshold) {
        suppressed = true;
        break;
      }
    }
    // Later rounds look at kept and never again at this element, so it can be moved from.
    if (!suppressed) kept.push_back(std::move(d));
  }
  return kept;
}

// Must succeed before map_letterbox_box is called, which divides by the scale and by the original
// dimensions. Padding only has to be finite.
Result<void> validate_preprocess_meta(const PreprocessMeta& meta) {
  if (meta.orig_width == 0 || meta.orig_height == 0)
    return ort_error("preprocess metadata has zero original dimensions: " + std::to_string(meta.orig_width) + "x" +
                     std::to_string(meta.orig_height));
  if (meta.input_width == 0 || meta.input_height == 0)
    return ort_error("preprocess metadata has zero input dimensions: " + std::to_string(meta.input_width) + "x" +
                     std::to_string(meta.input_height));
  if (!std::isfinite(meta.scale) || !(meta.scale > 0.0f))
    return ort_error("preprocess metadata scale must be finite and positive, got " + float_text(meta.scale));
  if (!std::isfinite(meta.pad_x) || !std::isfinite(meta.pad_y))
    return ort_error("preprocess metadata padding must be finite, got (" + float_text(meta.pad_x) + ", " +
                     float_text(meta.pad_y) + ")");
  return Ok{};
}

// Takes a box in pixels of the model input and has three outcomes: an error for a malformed box,
// an empty optional for one that touches only the padding, and otherwise the box in original
// pixels and in normalised form.
Result<std::optional<MappedBox>> map_letterbox_box(const BBox& box, const PreprocessMeta& meta,
                                                   std::string_view decoder) {
  const auto degenerate = [&] { return ort_error(std::string(decoder) + " output contains degenerate normalized boxes"); };
  if (!std::isfinite(box.x_min) || !std::isfinite(box.y_min) || !std::isfinite(box.x_max) ||
      !std::isfinite(box.y_max))
    return ort_error(std::string(decoder) + " output contains non-finite box coordinates");
  if (box.x_min >= box.x_max || box.y_min >= box.y_max) return degenerate();

  const auto input_w = static_cast<float>(meta.input_width);
  const auto input_h = static_cast<float>(meta.input_height);
  // The clipped corners serve only the two tests below; the mapping starts from the unclipped box.
  // A box wholly outside the model input fails as degenerate.
  const float x1c = std::max(box.x_min, 0.0f);
  const float x2c = std::min(box.x_max, input_w);
  const float y1c = std::max(box.y_min, 0.0f);
  const float y2c = std::min(box.y_max, input_h);
  if (x1c >= x2c || y1c >= y2c) return degenerate();

  const auto orig_w = static_cast<float>(meta.orig_width);
  const auto orig_h = static_cast<float>(meta.orig_height);
  // The picture covers pad_x..right and pad_y..bottom of the input. For a 1280x720 picture at
  // scale 0.5 with padding (0, 140), right is 640 and bottom is 140 + 360 = 500.
  const float right = meta.pad_x + meta.scale * orig_w;
  const float bottom = meta.pad_y + meta.scale * orig_h;
  // In that example a box spanning y 20..120 gives max(20, 140) = 140 >= min(120, 500) = 120, so
  // it lies in the padding. A box that merely touches the picture's edge counts as padding too.
  if (std::max(x1c, meta.pad_x) >= std::min(x2c, right) || std::max(y1c, meta.pad_y) >= std::min(y2c, bottom))
    return std::optional<MappedBox>{};

  MappedBox mapped;
  // Undoes the padding, then the scale: y = 240 in the example becomes (240 - 140) / 0.5 = 200.
  // These values are not clamped and may reach beyond the picture; only the normalised box is held
  // to 0..1.
  mapped.pixels = {(box.x_min - meta.pad_x) / meta.scale, (box.y_min - meta.pad_y) / meta.scale,
                   (box.x_max - meta.pad_x) / meta.scale, (box.y_max - meta.pad_y) / meta.scale};
  mapped.normalized = {std::clamp(mapped.pixels.x_min / orig_w, 0.0f, 1.0f),
                       std::clamp(mapped.pixels.y_min / orig_h, 0.0f, 1.0f),
                       std::clamp(mapped.pixels.x_max / orig_w, 0.0f, 1.0f),
                       std::clamp(mapped.pixels.y_max / orig_h, 0.0f, 1.0f)};
  // Rounding can still make the edges of a very thin box equal although the overlap test passed.
  if (mapped.normalized.x_min >= mapped.normalized.x_max || mapped.normalized.y_min >= mapped.normalized.y_max)
    return degenerate();
  return std::optional<MappedBox>(mapped);
}

// Logs one total per decoder call instead of a line per row. The decoders declare this object
// first, so the message also appears when they return early with an error.
PaddingOnlyCandidates::~PaddingOnlyCandidates() {
  if (padding_only_count_ == 0) return;
  ZEMBREL_DEBUG("zembrel_engine_core::postprocess", log_message("skipped letterbox padding-only detections"),
                log_field("postprocess", decoder_), log_field("padding_only_count", padding_only_count_));
}

namespace {

// Padded end-to-end outputs fill unused rows with zeros; such a row is no candidate at any threshold.
bool is_zero_row(std::span<const float> row) {
  // Negative zero compares equal to 0 and counts as zero here.
  for (float v : row)
    if (v != 0.0f) return false;
  return true;
}

Detection make_detection(std::span<const std::string> labels, std::uint32_t class_id, float confidence,
                         const BBox& bbox, std::optional<BBox> pixels) {
  return Detection{label_for_id(labels, class_id), class_id, confidence, bbox, pixels};
}

}  // namespace

// Expects rows of x_min, y_min, x_max, y_max, score, class id, with the corners in model input
// pixels. No overlap suppression is applied.
Result<std::vector<Detection>> try_yolo_e2e(FloatTensorView output, std::span<const std::string> labels,
                                            const DetectOptions& options, const PreprocessMeta& meta,
                                            float default_threshold) {
  PaddingOnlyCandidates padding("yolo_e2e");
  ZEMBREL_ASSIGN(const float threshold, resolve_confidence_threshold(options.confidence_threshold, default_threshold));
  ZEMBREL_TRY(validate_preprocess_meta(meta));
  ZEMBREL_ASSIGN(const OutputRows rows, output_rows(output, "yolo_e2e"));
  if (rows.cols != 6) return ort_error("yolo_e2e expects exactly [N, 6], got " + std::to_string(rows.cols) + " columns");

  std::vector<Detection> detections;
  for (std::size_t i = 0; i < rows.rows; ++i) {
    const std::span<const float> row = rows.row(i);
    // Runs before the threshold test, so even a weak row with a bad value fails the call.
    ZEMBREL_TRY(check_scored_row(row, "yolo_e2e"));
    const float score = row[4];
    // The zero test matters at a threshold of 0: the row would pass the score test, and
    // map_letterbox_box would then refuse its empty box as an error.
    if (is_zero_row(row) || score < threshold) continue;
    ZEMBREL_ASSIGN(const std::optional<MappedBox> mapped,
                   map_letterbox_box({row[0], row[1], row[2], row[3]}, meta, "yolo_e2e"));
    // Checked before the padding test, so a negative id is an error even for a box that would be
    // skipped. A fractional id is truncated, unlike in try_rtdetr_topk_with_limit, which refuses
    // it.
    if (row[5] < 0.0f) return ort_error("yolo_e2e class_id must be non-negative, got " + float_text(row[5]));
    const std::uint32_t class_id = saturating_class_id(row[5]);
    if (!mapped) {
      padding.count();
      continue;
    }
    detections.push_back(make_detection(labels, class_id, score, mapped->normalized, mapped->pixels));
  }
  sort_desc_and_cap(detections, options.max_detections);
  return detections;
}

// Expects rows of centre x, centre y, width, height, a score for the box and then one score per
// class, with the box in model input pixels.
Result<std::vector<Detection>> try_kolvane_v5a(FloatTensorView output, std::span<const std::string> labels,
                                               const DetectOptions& options, const PreprocessMeta& meta,
                                               float iou_threshold, float default_threshold) {
  PaddingOnlyCandidates padding("kolvane_v5a");
  ZEMBREL_ASSIGN(const float threshold, resolve_confidence_threshold(options.confidence_threshold, default_threshold));
  ZEMBREL_TRY(validate_preprocess_meta(meta));
  if (!std::isfinite(iou_threshold) || iou_threshold < 0.0f || iou_threshold > 1.0f)
    return ort_error("kolvane_v5a iou_threshold must be finite and in [0.0, 1.0], got " + float_text(iou_threshold));
  ZEMBREL_ASSIGN(const OutputRows rows, output_rows(output, "kolvane_v5a"));
  // At least one class column is required, because the search for the best class starts at index
  // 5.
  if (rows.cols <= 5) return ort_error("kolvane_v5a expects [N, 5+C], got " + std::to_string(rows.cols) + " columns");

  std::vector<Detection> detections;
  for (std::size_t i = 0; i < rows.rows; ++i) {
    const std::span<const float> row = rows.row(i);
    if (!all_finite(row)) return ort_error("kolvane_v5a output contains non-finite values");
    std::size_t best = 5;
    bool scores_in_range = row[4] >= 0.0f && row[4] <= 1.0f;
    for (std::size_t k = 5; k < rows.cols; ++k) {
      // The strict comparison gives a tie to the lower class index.
      if (row[k] > row[best]) best = k;
      if (row[k] < 0.0f || row[k] > 1.0f) scores_in_range = false;
    }
    if (!scores_in_range) return ort_error("kolvane_v5a output contains scores outside [0.0, 1.0]");
    const float cx = row[0], cy = row[1], w = row[2], h = row[3];
    // Comes before the threshold, so a row without a positive size is an error however weak it is.
    // All-zero rows are therefore not skipped here.
    if (w <= 0.0f || h <= 0.0f) return ort_error("kolvane_v5a output contains non-positive box size");
    // Both factors lie in 0..1, and so does the product: a box score of 0.8 and a class score of
    // 0.5 give 0.4.
    const float score = row[4] * row[best];
    if (score < threshold) continue;
    const BBox box{cx - w * 0.5f, cy - h * 0.5f, cx + w * 0.5f, cy + h * 0.5f};
    ZEMBREL_ASSIGN(const std::optional<MappedBox> mapped, map_letterbox_box(box, meta, "kolvane_v5a"));
    if (!mapped) {
      padding.count();
      continue;
    }
    const auto class_id = static_cast<std::uint32_t>(std::min<std::size_t>(best - 5, UINT32_MAX));
    detections.push_back(make_detection(labels, class_id, score, mapped->normalized, mapped->pixels));
  }
  // Suppression runs before the cap, so that suppressed boxes do not use up places in
  // max_detections.
  detections = nms(std::move(detections), iou_threshold);
  sort_desc_and_cap(detections, options.max_detections);
  return detections;
}

// Expects rows of centre x, centre y, width, height, score, class id, with the box already
// normalised to 0..1. With no metadata to map back through, the detections carry no pixel box.
Result<std::vector<Detection>> try_rtdetr_topk_with_limit(FloatTensorView output,
                                                          std::span<const std::string> labels,
                                                          const DetectOptions& options,
                                                          std::optional<std::uint64_t> topk,
                                                          float default_threshold) {
  ZEMBREL_ASSIGN(const float threshold, resolve_confidence_threshold(options.confidence_threshold, default_threshold));
  ZEMBREL_ASSIGN(const OutputRows rows, output_rows(output, "rtdetr_topk"));
  if (rows.cols != 6)
    return ort_error("rtdetr_topk expects exactly [N, 6], got " + std::to_string(rows.cols) + " columns");

  std::vector<Detection> detections;
  for (std::size_t i = 0; i < rows.rows; ++i) {
    const std::span<const float> row = rows.row(i);
    ZEMBREL_TRY(check_scored_row(row, "rtdetr_topk"));
    const float score = row[4];
    if (is_zero_row(row) || score < threshold) continue;
    const float cx = row[0], cy = row[1], w = row[2], h = row[3];
    const BBox box{std::clamp(cx - w * 0.5f, 0.0f, 1.0f), std::clamp(cy - h * 0.5f, 0.0f, 1.0f),
                   std::clamp(cx + w * 0.5f, 0.0f, 1.0f), std::clamp(cy + h * 0.5f, 0.0f, 1.0f)};
    // Also catches negative sizes and boxes outside the picture: centre 1.2 with width 0.2 spans
    // 1.1..1.3, which clamps to 1..1.
    if (box.x_min >= box.x_max || box.y_min >= box.y_max)
      return ort_error("rtdetr_topk output contains degenerate normalized boxes");
    const float class_value = row[5];
    if (class_value < 0.0f)
      return ort_error("rtdetr_topk class_id must be non-negative, got " + float_text(class_value));
    if (std::trunc(class_value) != class_value)
      return ort_error("rtdetr_topk class_id must be an integer, got " + float_text(class_value));
    detections.push_back(make_detection(labels, saturating_class_id(class_value), score, box, std::nullopt));
  }

  std::optional<std::uint64_t> limit = topk;
  // The smaller limit wins when both are set: topk 300 with max_detections 100 gives 100.
  if (options.max_detections)
    limit = limit ? std::min<std::uint64_t>(*limit, *options.max_detections) : *options.max_detections;
  sort_desc_and_cap(detections, limit);
  return detections;
}

}  // namespace postprocess
}  // namespace zembrel
