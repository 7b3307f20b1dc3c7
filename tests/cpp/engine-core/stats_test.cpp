/*
 * Checks how summarize_detections reduces a batch of per-image results to image counts and to the
 * smallest, largest and mean confidence, overall and per label. The tests build their images
 * through result_of and compare floats for exact equality, so the precision in which the mean is
 * summed is part of what they hold fixed. Empty batches, NaN and infinity each have their own
 * expected outcome.
 */
#include "zembrel/core/stats.h"

#include <gtest/gtest.h>

#include <limits>
#include <vector>

namespace zembrel {
namespace {

const float kNaN = std::numeric_limits<float>::quiet_NaN();
const float kInf = std::numeric_limits<float>::infinity();

DetectResult result_of(std::vector<std::pair<const char*, float>> detections) {
  DetectResult result{{}, 64, 64, 0.0f};
  // Fields other than label and confidence are the same for each detection, so any grouping in the
  // summary can only come from the label.
  for (const auto& [label, confidence] : detections) result.detections.push_back(Detection{label, 0, confidence, {}, {}});
  return result;
}

TEST(SummarizeDetections, AnEmptyBatchGivesZeros) {
  const DetectionSummary summary = summarize_detections({});
  EXPECT_EQ(summary.total_images, 0u);
  EXPECT_EQ(summary.images_with_detections, 0u);
  EXPECT_EQ(summary.empty_images, 0u);
  EXPECT_EQ(summary.total_detections, 0u);
  EXPECT_EQ(summary.confidence_min, 0.0f);
  EXPECT_EQ(summary.confidence_max, 0.0f);
  EXPECT_EQ(summary.confidence_mean, 0.0f);
  EXPECT_TRUE(summary.per_category.empty());
}

TEST(SummarizeDetections, AveragesInDoublePrecisionPerLabelAndOverall) {
  // The image without detections still counts as an image. Labels are case-sensitive: "deer"
  // averages (0.5 + 0.25) / 2 = 0.375 and "Deer" stays apart with one entry.
  const DetectionSummary summary =
      summarize_detections({result_of({{"deer", 0.5f}}), result_of({}), result_of({{"deer", 0.25f}, {"Deer", 1.0f}})});
  EXPECT_EQ(summary.total_images, 3u);
  EXPECT_EQ(summary.images_with_detections, 2u);
  EXPECT_EQ(summary.empty_images, 1u);
  EXPECT_EQ(summary.total_detections, 3u);
  EXPECT_EQ(summary.confidence_min, 0.25f);
  EXPECT_EQ(summary.confidence_max, 1.0f);
  EXPECT_EQ(summary.confidence_mean, static_cast<float>((0.5 + 0.25 + 1.0) / 3.0));
  ASSERT_EQ(summary.per_category.size(), 2u);
  const CategoryStats& deer = summary.per_category.at("deer");
  EXPECT_EQ(deer.count, 2u);
  EXPECT_EQ(deer.confidence_mean, 0.375f);
  EXPECT_EQ(deer.confidence_min, 0.25f);
  EXPECT_EQ(deer.confidence_max, 0.5f);
  EXPECT_EQ(summary.per_category.at("Deer").count, 1u);
}

TEST(SummarizeDetections, NaNConfidencesCountInTotalsButInNoStatistic) {
  const DetectionSummary only_nan = summarize_detections({result_of({{"deer", kNaN}})});
  EXPECT_EQ(only_nan.total_detections, 1u);
  EXPECT_EQ(only_nan.images_with_detections, 1u);
  EXPECT_EQ(only_nan.confidence_min, 0.0f);
  EXPECT_EQ(only_nan.confidence_max, 0.0f);
  EXPECT_EQ(only_nan.confidence_mean, 0.0f);
  // A label seen only with NaN gets no entry at all, rather than one with a count of zero.
  EXPECT_TRUE(only_nan.per_category.empty());

  const DetectionSummary mixed = summarize_detections({result_of({{"fox", 0.2f}, {"fox", kNaN}, {"fox", 0.6f}})});
  EXPECT_EQ(mixed.total_detections, 3u);
  const CategoryStats& fox = mixed.per_category.at("fox");
  EXPECT_EQ(fox.count, 2u);
  // The floats are widened before the sum because 0.2f is not the double 0.2; double literals here
  // could round to another float.
  EXPECT_EQ(fox.confidence_mean,
            static_cast<float>((static_cast<double>(0.2f) + static_cast<double>(0.6f)) / 2.0));
  EXPECT_EQ(fox.confidence_min, 0.2f);
  EXPECT_EQ(fox.confidence_max, 0.6f);
}

TEST(SummarizeDetections, InfiniteConfidencesAreCounted) {
  const DetectionSummary summary = summarize_detections({result_of({{"x", 0.5f}, {"x", kInf}})});
  EXPECT_EQ(summary.confidence_max, kInf);
  EXPECT_EQ(summary.confidence_mean, kInf);
  EXPECT_EQ(summary.confidence_min, 0.5f);
}

}  // namespace
}  // namespace zembrel
