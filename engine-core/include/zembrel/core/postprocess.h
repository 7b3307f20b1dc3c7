// Output decoders of the image detectors and the helpers they share with classification.
// Decoders read plain float data: they never see the runtime's values.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "zembrel/types/manifest_postprocess.h"
#include "zembrel/types/preprocess_meta.h"
#include "zembrel/types/result.h"
#include "zembrel/types/types.h"

namespace zembrel {

// The request's options of one detection call.
struct DetectOptions {
  // Overrides the threshold of the model's decoder.
  std::optional<float> confidence_threshold;
  // Caps the number of detections returned.
  std::optional<std::uint32_t> max_detections;

  bool operator==(const DetectOptions&) const = default;
};

// A contiguous row-major float tensor with its dimensions, as a session returned it.
struct FloatTensorView {
  std::span<const float> values;
  std::span<const std::int64_t> shape;
};

// "[1, 300, 6]".
std::string shape_text(std::span<const std::int64_t> shape);

namespace postprocess {

// The override when given, else `default_threshold`; either must be finite and in [0, 1].
Result<float> resolve_confidence_threshold(std::optional<float> override_threshold, float default_threshold);

// The label of a class id, "unknown_{id}" past the end of the list.
std::string label_for_id(std::span<const std::string> labels, std::uint32_t id);

// Stable: only a strictly higher confidence moves an entry ahead, so ties keep their order.
template <class T>
void sort_desc(std::vector<T>& items) {
  std::stable_sort(items.begin(), items.end(),
                   [](const T& a, const T& b) { return a.confidence > b.confidence; });
}

// Truncates without sorting; a cap of 0 empties the list.
template <class T>
void apply_max_detections(std::vector<T>& items, std::optional<std::uint64_t> cap) {
  if (cap && items.size() >= *cap) items.resize(static_cast<std::size_t>(*cap));
}

template <class T>
void sort_desc_and_cap(std::vector<T>& items, std::optional<std::uint64_t> cap) {
  sort_desc(items);
  apply_max_detections(items, cap);
}

// Greedy class-aware suppression on the normalised boxes; the result is sorted by confidence.
std::vector<Detection> nms(std::vector<Detection> detections, float iou_threshold);

// Checks the geometry before any box is mapped with it.
Result<void> validate_preprocess_meta(const PreprocessMeta& meta);

struct MappedBox {
  // Normalised to the whole image, clamped to [0, 1].
  BBox normalized;
  // In source-image pixels, unclamped.
  BBox pixels;
};

// A box in model-input pixels back to the image; nullopt when it lies only in letterbox padding.
Result<std::optional<MappedBox>> map_letterbox_box(const BBox& box, const PreprocessMeta& meta,
                                                   std::string_view decoder);

// Counts candidates that lay only in letterbox padding and reports them once, when it goes out
// of scope, as a debug event.
class PaddingOnlyCandidates {
 public:
  explicit PaddingOnlyCandidates(std::string_view decoder) : decoder_(decoder) {}
  PaddingOnlyCandidates(const PaddingOnlyCandidates&) = delete;
  PaddingOnlyCandidates& operator=(const PaddingOnlyCandidates&) = delete;
  ~PaddingOnlyCandidates();

  void count() noexcept { ++padding_only_count_; }
  std::uint64_t padding_only_count() const noexcept { return padding_only_count_; }

 private:
  std::string_view decoder_;
  std::uint64_t padding_only_count_ = 0;
};

// End-to-end detector rows [N, 6]: x1, y1, x2, y2 in model-input pixels, score, class id.
Result<std::vector<Detection>> try_yolo_e2e(FloatTensorView output, std::span<const std::string> labels,
                                            const DetectOptions& options, const PreprocessMeta& meta,
                                            float default_threshold);

// Anchor-style rows [N, 5 + C]: cx, cy, w, h in model-input pixels, objectness, class scores.
Result<std::vector<Detection>> try_kolvane_v5a(FloatTensorView output, std::span<const std::string> labels,
                                               const DetectOptions& options, const PreprocessMeta& meta,
                                               float iou_threshold, float default_threshold);

// Set-prediction rows [N, 6]: normalised cx, cy, w, h, score, class id.
Result<std::vector<Detection>> try_rtdetr_topk_with_limit(FloatTensorView output,
                                                          std::span<const std::string> labels,
                                                          const DetectOptions& options,
                                                          std::optional<std::uint64_t> topk,
                                                          float default_threshold);

// Heat maps: shape and value checks of the location map [1, 1, H, W] and the class map [1, C, H', W'].
Result<void> validate_heatmap_maps(FloatTensorView loc, std::optional<FloatTensorView> cls, std::string_view name);

// The 3 x 3 peak test: earlier neighbours (row-major) must not be greater, later ones must be smaller.
bool is_local_maximum(FloatTensorView loc, std::size_t r, std::size_t c, std::size_t grid_height,
                      std::size_t grid_width);

// Peaks of a single-shot heat map, boxes mapped back to the image through `meta`.
Result<std::vector<Detection>> try_heatmap_peaks(FloatTensorView loc, FloatTensorView cls,
                                                 std::span<const std::string> labels, const DetectOptions& options,
                                                 const PostprocessMethod::HeatmapPeaks& settings,
                                                 const PreprocessMeta& meta);

// Dense rows [N, 6] (corners in model-input pixels, score, class id) through Gaussian soft-NMS
// per class, a score floor, class-blind hard suppression and a cap.
Result<std::vector<Detection>> try_retinanet_soft_nms(FloatTensorView output, std::span<const std::string> labels,
                                                      const DetectOptions& options, std::uint32_t input_width,
                                                      std::uint32_t input_height,
                                                      const PostprocessMethod::RetinaNetSoftNms& settings,
                                                      float default_threshold);

}  // namespace postprocess
}  // namespace zembrel
