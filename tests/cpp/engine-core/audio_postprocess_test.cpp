/*
 * Pins down how a row of per-class audio scores becomes a ranked, labelled list, and how a frame
 * inside a window becomes a time range in seconds. The multi_label_classes tests cover selection
 * and order, the ends of the threshold range, the sigmoid's extremes, and the exact error for each
 * refused input. The audio_frame_time_range test covers rounding, clipping at the recording's end
 * and the cases that give no range.
 */
#include "zembrel/core/audio_postprocess.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

namespace zembrel {
namespace {

using Activation = MultiLabelActivation;

const std::vector<std::string> kLabels = {"a", "b", "c", "d"};

// Reduces the result to index and probability pairs in their returned order, so one comparison
// checks selection, ranking and values together. Labels are left out and checked separately.
std::vector<std::pair<std::uint32_t, float>> kept(const std::vector<AudioClass>& classes) {
  std::vector<std::pair<std::uint32_t, float>> out;
  for (const AudioClass& c : classes) out.emplace_back(c.class_idx, c.probability);
  return out;
}

TEST(MultiLabelClasses, KeepsClassesAtTheThresholdBestFirstWithTiesInIndexOrder) {
  // The threshold is inclusive: class 2 at exactly 0.5 stays and class 0 at 0.2 goes. Classes 1
  // and 3 tie at 0.9, so the lower index comes first.
  auto classes = multi_label_classes(std::vector<float>{0.2f, 0.9f, 0.5f, 0.9f}, Activation::None, 3, kLabels, 0.5f);
  ASSERT_TRUE(classes.ok());
  EXPECT_EQ(kept(*classes), (std::vector<std::pair<std::uint32_t, float>>{{1, 0.9f}, {3, 0.9f}, {2, 0.5f}}));
  EXPECT_EQ((*classes)[0].label, "b");
  // With room for one class, the tie at 0.7 goes to index 0.
  auto one = multi_label_classes(std::vector<float>{0.7f, 0.7f, 0.0f, 0.0f}, Activation::None, 1, kLabels, 0.5f);
  ASSERT_TRUE(one.ok());
  EXPECT_EQ(kept(*one), (std::vector<std::pair<std::uint32_t, float>>{{0, 0.7f}}));
}

TEST(MultiLabelClasses, ThresholdsAtTheEndsOfTheRange) {
  const std::vector<float> row = {1.0f, 0.0f, -0.0f, 0.3f};
  auto all = multi_label_classes(row, Activation::None, 4, kLabels, 0.0f);
  ASSERT_TRUE(all.ok());
  ASSERT_EQ(all->size(), 4u);
  // -0.0 sorts after +0.0 under the total order.
  EXPECT_EQ((*all)[2].class_idx, 1u);
  EXPECT_EQ((*all)[3].class_idx, 2u);
  // The sign bit has to be read directly, since -0.0f == 0.0f is true and a value comparison would
  // accept either zero.
  EXPECT_TRUE(std::signbit((*all)[3].probability));
  auto exact = multi_label_classes(row, Activation::None, 4, kLabels, 1.0f);
  ASSERT_TRUE(exact.ok());
  EXPECT_EQ(kept(*exact), (std::vector<std::pair<std::uint32_t, float>>{{0, 1.0f}}));
}

TEST(MultiLabelClasses, SigmoidIsTwoSidedAndNeverNan) {
  auto classes = multi_label_classes(std::vector<float>{-100.0f, 0.0f, 100.0f, 3.0f}, Activation::Sigmoid, 4, kLabels, 0.0f);
  ASSERT_TRUE(classes.ok());
  ASSERT_EQ(classes->size(), 4u);
  // Ranked by score the classes are 2 (100), 3 (3), 1 (0) and 0 (-100). The last is about 3.8e-44,
  // which a float holds only as a subnormal; computing 1 / (1 + exp(100)) in float would overflow
  // to infinity and give 0.
  EXPECT_EQ((*classes)[0].probability, 1.0f);
  EXPECT_EQ((*classes)[2].probability, 0.5f);
  EXPECT_GT((*classes)[3].probability, 0.0f);
  EXPECT_LT((*classes)[3].probability, 1e-40f);
}

TEST(MultiLabelClasses, RefusesSettingsAndValuesInOrder) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  struct Case {
    const char* name;
    std::vector<float> row;
    Activation activation;
    std::size_t max_classes;
    std::size_t labels;
    float threshold;
    ErrorKind kind;
    const char* text;
  };
  // Several rows break more than one rule, which fixes the order of the checks: the first also has
  // max_classes 0, yet the threshold is reported. The third shows that an empty row does not
  // excuse bad settings.
  const Case cases[] = {
      {"NaN threshold first", {0.5f}, Activation::None, 0, 1, nan, ErrorKind::InvalidManifest,
       "multi-label confidence threshold must be finite and in [0, 1], got NaN"},
      {"negative threshold", {}, Activation::None, 0, 0, -0.5f, ErrorKind::InvalidManifest,
       "multi-label confidence threshold must be finite and in [0, 1], got -0.5"},
      {"max_classes 0 for an empty row", {}, Activation::None, 0, 0, 0.5f, ErrorKind::InvalidManifest,
       "multi-label max_classes must be >= 1"},
      {"labels", {0.5f, 0.5f}, Activation::None, 1, 3, 0.5f, ErrorKind::Ort,
       "multi-label output has 2 classes but labels file has 3 entries"},
      {"NaN below the threshold elsewhere", {0.0f, nan}, Activation::Sigmoid, 1, 2, 0.99f, ErrorKind::Ort,
       "multi-label model returned a non-finite class value"},
      {"probability above 1", {0.2f, 1.0000001f}, Activation::None, 1, 2, 0.5f, ErrorKind::Ort,
       "multi-label activation='none' requires probabilities in [0, 1], got 1.0000001 at class 1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Takes the first c.labels entries of kLabels, so a case may ask for at most four.
    const std::vector<std::string> labels(kLabels.begin(), kLabels.begin() + static_cast<std::ptrdiff_t>(c.labels));
    auto classes = multi_label_classes(c.row, c.activation, c.max_classes, labels, c.threshold);
    ASSERT_FALSE(classes.ok());
    EXPECT_EQ(classes.error().kind(), c.kind);
    EXPECT_EQ(classes.error().message(), std::string(c.kind == ErrorKind::Ort ? "ONNX Runtime error: " : "Invalid manifest: ") + c.text);
  }
  // An empty row with valid settings and no labels is a success with no classes, not an error.
  auto empty = multi_label_classes(std::vector<float>{}, Activation::None, 1, std::vector<std::string>{}, 0.5f);
  ASSERT_TRUE(empty.ok());
  EXPECT_TRUE(empty->empty());
}

TEST(AudioFrameTimeRange, SplitsTheWindowOnWholeSamplesAndDropsFramesPastTheEnd) {
  using Range = std::optional<std::pair<float, float>>;
  // Frame edges are whole samples rounded down: 1000 / 3 gives 333 and 2000 / 3 gives 666. Each
  // frame ends where the next begins, so no sample is lost or counted twice.
  EXPECT_EQ(audio_frame_time_range(0, 0, 3, 1000, 10000, 1000), (Range{{0.0f, 0.333f}}));
  EXPECT_EQ(audio_frame_time_range(0, 1, 3, 1000, 10000, 1000), (Range{{0.333f, 0.666f}}));
  EXPECT_EQ(audio_frame_time_range(0, 2, 3, 1000, 10000, 1000), (Range{{0.666f, 1.0f}}));
  EXPECT_EQ(audio_frame_time_range(9500, 0, 2, 1000, 10000, 1000), (Range{{9.5f, 10.0f}}));
  // Frame 1 would start at 9500 + 500 = 10000, the recording's end, so it has no range. From 9200
  // it covers 9700 to 10200 and is cut at 10000.
  EXPECT_EQ(audio_frame_time_range(9500, 1, 2, 1000, 10000, 1000), std::nullopt);
  EXPECT_EQ(audio_frame_time_range(9200, 1, 2, 1000, 10000, 1000), (Range{{9.7f, 10.0f}}));
  // No range either for a frame index equal to the frame count, for a sample rate of 0, or for a
  // window so long that doubling it would wrap in 64 bits.
  EXPECT_EQ(audio_frame_time_range(0, 3, 3, 1000, 10000, 1000), std::nullopt);
  EXPECT_EQ(audio_frame_time_range(0, 0, 3, 1000, 10000, 0), std::nullopt);
  EXPECT_EQ(audio_frame_time_range(0, 1, 2, std::numeric_limits<std::uint64_t>::max(), 10, 1000), std::nullopt);
}

}  // namespace
}  // namespace zembrel
