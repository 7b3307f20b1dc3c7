/*
 * Condenses a batch of detection results into image counts, overall confidence figures and the
 * same figures per label. One pass feeds each usable confidence to two accumulators, one for the
 * whole batch and one for its label, and the summary is filled from them afterwards.
 */
#include "zembrel/core/stats.h"

#include <cmath>
#include <limits>

namespace zembrel {
namespace {

// Sums run in double precision in input order, so the rounding is reproducible.
struct Accumulator {
  std::uint64_t count = 0;
  double sum = 0.0;
  // Inverted infinities let the first value replace both.
  float min = std::numeric_limits<float>::infinity();
  float max = -std::numeric_limits<float>::infinity();

  void add(float confidence) {
    ++count;
    sum += static_cast<double>(confidence);
    if (confidence < min) min = confidence;
    if (max <= confidence) max = confidence;
  }

  float mean() const { return count == 0 ? 0.0f : static_cast<float>(sum / static_cast<double>(count)); }
};

}  // namespace

DetectionSummary summarize_detections(const std::vector<DetectResult>& results) {
  DetectionSummary summary;
  Accumulator all;
  std::unordered_map<std::string, Accumulator> by_label;
  for (const DetectResult& result : results) {
    if (!result.detections.empty()) ++summary.images_with_detections;
    summary.total_detections += result.detections.size();
    for (const Detection& detection : result.detections) {
      // A NaN still counts in total_detections but reaches no accumulator, so a label with nothing
      // else gets no category entry.
      if (std::isnan(detection.confidence)) continue;
      all.add(detection.confidence);
      by_label[detection.label].add(detection.confidence);
    }
  }
  summary.total_images = results.size();
  summary.empty_images = summary.total_images - summary.images_with_detections;
  // Otherwise the starting infinities would end up in the summary.
  if (all.count > 0) {
    summary.confidence_min = all.min;
    summary.confidence_max = all.max;
    summary.confidence_mean = all.mean();
  }
  summary.per_category.reserve(by_label.size());
  for (auto& [label, accumulator] : by_label) {
    summary.per_category.emplace(label, CategoryStats{accumulator.count, accumulator.mean(), accumulator.min,
                                                      accumulator.max});
  }
  return summary;
}

}  // namespace zembrel
