/*
 * Checks the decoder for rows of normalized centre box, score and class id. Rows are validated,
 * sorted by score and cut to the smaller of two optional limits, with no suppression of
 * overlapping boxes. The error cases each spoil one property of a row or of the table's width.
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


TEST(RtDetrTopk, LimitIsTheSmallerOfTopkAndTheRequestCap) {
  std::vector<std::vector<float>> table;
  // The boxes are all identical, so the 150 results of the unlimited case also show that overlap
  // removes nothing. Scores rise with the row index, which puts the strongest row last and makes
  // the decoder sort before it cuts.
  for (int i = 0; i < 150; ++i) table.push_back({0.5f, 0.5f, 0.2f, 0.2f, 0.5f + static_cast<float>(i) / 1000.0f, 1});
  auto out = rows(table, 6);
  struct Case {
    // An absent value means no limit from that side; with both absent, every row is returned.
    std::optional<std::uint64_t> topk;
    std::optional<std::uint32_t> cap;
    std::size_t size;
  } cases[] = {{100, 10u, 10}, {100, std::nullopt, 100}, {std::nullopt, 20u, 20}, {std::nullopt, std::nullopt, 150},
               {5, 50u, 5}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.size);
    auto dets = pp::try_rtdetr_topk_with_limit(out.view(), kLabels, DetectOptions{std::nullopt, c.cap}, c.topk, 0.2f);
    ASSERT_TRUE(dets);
    EXPECT_EQ(dets->size(), c.size);
    EXPECT_EQ(dets->front().confidence, 0.5f + 149.0f / 1000.0f);
    EXPECT_FALSE(dets->front().pixel_bbox);
  }
}

TEST(RtDetrTopk, ClampsBoxesAndAcceptsOnlyWholeNonNegativeClassIds) {
  auto out = rows({{0.05f, 0.5f, 0.2f, 0.2f, 0.9f, 3.0f}, {0.5f, 0.5f, 0.2f, 0.2f, 0.8f, -0.0f}}, 6);
  auto dets = pp::try_rtdetr_topk_with_limit(out.view(), kLabels, {}, std::nullopt, 0.2f);
  ASSERT_TRUE(dets);
  ASSERT_EQ(dets->size(), 2u);
  EXPECT_EQ((*dets)[0].label, "hare");
  // Centre 0.05 minus half of the width 0.2 is -0.05, which is clamped to the image's edge.
  EXPECT_EQ((*dets)[0].bbox.x_min, 0.0f);
  // Negative zero compares equal to zero, so it passes the check for non-negative ids and names
  // class 0.
  EXPECT_EQ((*dets)[1].label_id, 0u);

  // Clamping is not enough for a box wholly outside: centre 1.5 with width 0.2 spans 1.4 to 1.6,
  // both edges clamp to 1, and the box without width is refused.
  struct Case {
    const char* name;
    Tensor out;
    const char* text;
  } cases[] = {
      {"fractional class", rows({{0.5f, 0.5f, 0.2f, 0.2f, 0.9f, 3.5f}}, 6), "rtdetr_topk class_id must be an integer, got 3.5"},
      {"negative class", rows({{0.5f, 0.5f, 0.2f, 0.2f, 0.9f, -2}}, 6), "rtdetr_topk class_id must be non-negative, got -2"},
      {"box beyond the right edge", rows({{1.5f, 0.5f, 0.2f, 0.2f, 0.9f, 0}}, 6),
       "rtdetr_topk output contains degenerate normalized boxes"},
      {"score above one", rows({{0.5f, 0.5f, 0.2f, 0.2f, 2.0f, 0}}, 6), "rtdetr_topk output contains scores outside [0.0, 1.0]"},
      {"NaN", rows({{0.5f, kNaN, 0.2f, 0.2f, 0.9f, 0}}, 6), "rtdetr_topk output contains non-finite values"},
      {"five columns", rows({{0.5f, 0.5f, 0.2f, 0.2f, 0.9f}}, 5), "rtdetr_topk expects exactly [N, 6], got 5 columns"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    expect_ort_error(pp::try_rtdetr_topk_with_limit(c.out.view(), kLabels, {}, std::nullopt, 0.2f), c.text);
  }
}

TEST(RtDetrTopk, ZeroPaddingRowsAreNotCandidatesEvenAtThresholdZero) {
  // The second row's score of 0 would meet the inclusive threshold of 0. It has to be skipped
  // before the box checks, since its empty box would otherwise make the decode fail.
  auto out = rows({{0.5f, 0.5f, 0.2f, 0.2f, 0.3f, 1}, {0, 0, 0, 0, 0, 0}}, 6);
  auto dets = pp::try_rtdetr_topk_with_limit(out.view(), kLabels, DetectOptions{0.0f, std::nullopt}, std::nullopt, 0.2f);
  ASSERT_TRUE(dets);
  EXPECT_EQ(dets->size(), 1u);
}

}  // namespace
}  // namespace zembrel
