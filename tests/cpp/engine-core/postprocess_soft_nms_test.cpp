/*
 * Checks a decoder that lowers the scores of overlapping boxes instead of removing them at once.
 * Rows hold a corner box in tensor pixels, a score and a class id. Rows above a candidate
 * threshold compete: overlap within a class decays the score, heavy overlap across classes removes
 * the box, and survivors must stay above a score floor. What is left is filtered by the request's
 * threshold, capped and reported with the model's original scores.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "support/decoder_fixtures.h"
#include "zembrel/core/postprocess.h"

namespace zembrel {
namespace {

namespace pp = postprocess;
using namespace testing;


// Uses the type's default settings, so the expected results depend on them; among these are the
// floor of 0.6 and the cap of 200.
const PostprocessMethod::RetinaNetSoftNms kSoft{};

// Supplies a 100 x 100 input and takes the score floor from the settings given, so that a case
// names only what it changes.
Result<std::vector<Detection>> soft_nms(const Tensor& out, DetectOptions options = {},
                                        PostprocessMethod::RetinaNetSoftNms settings = kSoft,
                                        std::uint32_t width = 100, std::uint32_t height = 100) {
  return pp::try_retinanet_soft_nms(out.view(), kLabels, options, width, height, settings,
                                    settings.soft_score_threshold);
}

TEST(RetinaNetSoftNms, SameClassOverlapDecaysAwayAndCrossClassOverlapFallsToHardSuppression) {
  auto same = rows({{0, 0, 10, 10, 0.9f, 0}, {0, 0, 10, 10, 0.8f, 0}}, 6);
  auto one = soft_nms(same);
  ASSERT_TRUE(one);
  // The boxes coincide, so the decay is at its strongest and takes the second score from 0.8 to
  // below the floor.
  EXPECT_EQ(confidences(*one), (std::vector<float>{0.9f}));

  auto cross = rows({{0, 0, 10, 10, 0.9f, 0}, {0, 0, 10, 10, 0.8f, 1}}, 6);
  auto hard = soft_nms(cross);
  ASSERT_TRUE(hard);
  EXPECT_EQ(confidences(*hard), (std::vector<float>{0.9f}));
  auto lenient = kSoft;
  // Identical boxes have an IoU of exactly 1, which does not exceed a limit of 1, so this setting
  // turns the removal across classes off.
  lenient.hard_iou_threshold = 1.0f;
  auto both = soft_nms(cross, {}, lenient);
  ASSERT_TRUE(both);
  EXPECT_EQ(confidences(*both), (std::vector<float>{0.9f, 0.8f}));
}

TEST(RetinaNetSoftNms, FinalOrderIsByTheModelScoreNotTheDecayedOne) {
  // b overlaps a with IoU 1/3, decaying to about 0.68: below c but above the floor.
  auto out = rows({{60, 60, 70, 70, 0.8f, 1}, {5, 0, 15, 10, 0.85f, 0}, {0, 0, 10, 10, 0.9f, 0}}, 6);
  // Boxes a and b share 5 x 10 = 50 of a union of 150. Sorting by the decayed score would put c,
  // at 0.8, ahead of b.
  auto dets = soft_nms(out);
  ASSERT_TRUE(dets);
  EXPECT_EQ(confidences(*dets), (std::vector<float>{0.9f, 0.85f, 0.8f}));
  EXPECT_EQ((*dets)[2].label, "fox");
  EXPECT_EQ((*dets)[0].bbox, (BBox{0.0f, 0.0f, 0.1f, 0.1f}));
}

TEST(RetinaNetSoftNms, ScoreFloorsAreStrictAndTheRequestThresholdInclusive) {
  auto out = rows({{0, 0, 10, 10, 0.6f, 0},      // decayed score equals the floor: dropped
                   {20, 20, 30, 30, 0.7f, 0},    // equals the request threshold: kept
                   {40, 40, 50, 50, 0.65f, 0},   // below the request threshold
                   {60, 60, 70, 70, 0.5f, 2.5f}}, // equals candidate_threshold: class id never examined
                  6);
  // The class id 2.5 would make the whole decode fail if it were checked, so the candidate filter
  // has to run first.
  auto dets = soft_nms(out, DetectOptions{0.7f, std::nullopt});
  ASSERT_TRUE(dets);
  EXPECT_EQ(confidences(*dets), (std::vector<float>{0.7f}));
}

TEST(RetinaNetSoftNms, CapIsTheSmallerOfRequestAndManifest) {
  std::vector<std::vector<float>> table;
  // Boxes 5 wide at a spacing of 10 do not overlap, so the count is reduced by the cap alone.
  for (int i = 0; i < 300; ++i) table.push_back({10.0f * static_cast<float>(i), 0, 10.0f * static_cast<float>(i) + 5, 5, 0.9f, 0});
  auto out = rows(table, 6);
  struct Case {
    std::optional<std::uint32_t> cap;
    std::size_t size;
  } cases[] = {{500u, 200}, {5u, 5}, {std::nullopt, 200}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.size);
    // The last box ends at 2995. In the default width of 100 most of the boxes would lie outside
    // the tensor and be refused.
    auto dets = soft_nms(out, DetectOptions{std::nullopt, c.cap}, kSoft, 4000, 100);
    ASSERT_TRUE(dets);
    EXPECT_EQ(dets->size(), c.size);
  }
}

TEST(RetinaNetSoftNms, BoxesAreClampedToTheTensorAndEmptyOutputsGiveNothing) {
  auto overhang = rows({{90, 0, 120, 50, 0.9f, 0}}, 6);
  auto clamped = soft_nms(overhang);
  ASSERT_TRUE(clamped);
  ASSERT_EQ(clamped->size(), 1u);
  // The right edge is cut from 120 to 100 before the division by the tensor size.
  EXPECT_EQ(clamped->front().bbox, (BBox{0.9f, 0.0f, 1.0f, 0.5f}));
  auto beyond = rows({{110, 0, 120, 50, 0.9f, 0}}, 6);
  // Both edges clamp to 100, and the resulting box without width fails the whole decode rather
  // than being dropped.
  expect_ort_error(soft_nms(beyond), "retinanet_soft_nms output contains degenerate normalized boxes");
  auto weak = rows({{0, 0, 10, 10, 0.4f, 0}}, 6);
  // A score of 0.4 is no candidate, and having no candidates is a success with an empty list.
  auto none = soft_nms(weak);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
}

TEST(RetinaNetSoftNms, RefusesBadSettingsAndMalformedRows) {
  auto good = rows({{0, 0, 10, 10, 0.9f, 0}}, 6);
  // Applies one edit to a copy of the defaults, so a case can change a single setting inside the
  // table.
  auto with = [](auto edit) {
    auto s = kSoft;
    edit(s);
    return s;
  };
  using S = PostprocessMethod::RetinaNetSoftNms;
  struct Case {
    const char* name;
    Tensor out;
    S settings;
    std::uint32_t width;
    const char* text;
  } cases[] = {
      {"zero width", good, kSoft, 0, "retinanet_soft_nms requires non-zero input dimensions, got 0x100"},
      {"candidate threshold", good, with([](S& s) { s.candidate_threshold = kNaN; }), 100,
       "retinanet_soft_nms candidate_threshold must be finite and in [0.0, 1.0], got NaN"},
      {"hard iou", good, with([](S& s) { s.hard_iou_threshold = 1.5f; }), 100,
       "retinanet_soft_nms hard_iou_threshold must be finite and in [0.0, 1.0], got 1.5"},
      {"sigma", good, with([](S& s) { s.sigma = 0.0f; }), 100, "retinanet_soft_nms sigma must be finite and > 0, got 0"},
      {"max detections", good, with([](S& s) { s.max_detections = 0; }), 100,
       "retinanet_soft_nms manifest max_detections must be >= 1"},
      {"columns", rows({{0, 0, 10, 10, 0.9f}}, 5), kSoft, 100, "retinanet_soft_nms expects exactly [N, 6], got 5 columns"},
      {"NaN", rows({{0, 0, kNaN, 10, 0.1f, 0}}, 6), kSoft, 100, "retinanet_soft_nms output contains non-finite values"},
      {"score", rows({{0, 0, 10, 10, 1.5f, 0}}, 6), kSoft, 100,
       "retinanet_soft_nms output contains scores outside [0.0, 1.0]"},
      {"fractional class", rows({{0, 0, 10, 10, 0.9f, 1.5f}}, 6), kSoft, 100,
       "retinanet_soft_nms class_id must be a non-negative integer, got 1.5"},
      {"degenerate", rows({{10, 0, 10, 10, 0.9f, 0}}, 6), kSoft, 100,
       "retinanet_soft_nms output contains degenerate boxes"},
  };
  // The NaN row scores only 0.1, below the candidate threshold, and is still refused: finiteness
  // is checked on every row, unlike the class id. The row with equal left and right edges is
  // refused for its raw box, with a different message from a box that becomes empty through
  // clamping.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Calls the decoder directly with a fixed floor of 0.6 and a height of 100, which is why the
    // zero-width message reads 0x100.
    expect_ort_error(pp::try_retinanet_soft_nms(c.out.view(), kLabels, {}, c.width, 100, c.settings, 0.6f), c.text);
  }
}

}  // namespace
}  // namespace zembrel
