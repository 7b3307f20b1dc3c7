// Totals, confidence statistics and per-label statistics of a batch of detection results.
#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include "zembrel/types/types.h"

namespace zembrel {

struct CategoryStats {
  std::uint64_t count = 0;
  float confidence_mean = 0.0f;
  float confidence_min = 0.0f;
  float confidence_max = 0.0f;
};

// Confidences that are NaN count in the totals but in no statistic and no category.
struct DetectionSummary {
  // No defined order.
  std::unordered_map<std::string, CategoryStats> per_category;
  std::uint64_t total_images = 0;
  std::uint64_t images_with_detections = 0;
  std::uint64_t empty_images = 0;
  std::uint64_t total_detections = 0;
  // 0.0 when no confidence was counted.
  float confidence_min = 0.0f;
  float confidence_max = 0.0f;
  float confidence_mean = 0.0f;
};

DetectionSummary summarize_detections(const std::vector<DetectResult>& results);

}  // namespace zembrel
