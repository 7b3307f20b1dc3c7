/*
 * Drives the yolo_e2e decoder over small hand-written tensors whose rows hold four box corners, a
 * score and a class id. Together the tests pin the order of its work: threshold and metadata
 * first, then the shape, then the rows, with survivors sorted by confidence and capped. They also
 * separate rows that are quietly skipped from rows that fail the whole decoding. The log test
 * reads a shared event capture, which has to be cleared before each measured stretch.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "support/decoder_fixtures.h"
#include "support/log_capture.h"
#include "zembrel/core/postprocess.h"

namespace zembrel {
namespace {

namespace pp = postprocess;
using namespace testing;

// ---- yolo_e2e ----

TEST(YoloE2e, DecodesTheLetterboxedExampleRow) {
  // The row is the letterbox example in tensor pixels. The normalised box goes to bbox and the box
  // in source pixels to pixel_bbox, so both forms have to agree: 200 / 1280 = 0.15625.
  auto out = rows({{100, 140, 300, 500, 0.9f, 0}}, 6);
  auto dets = pp::try_yolo_e2e(out.view(), kLabels, {}, letterbox_meta(), 0.2f);
  ASSERT_TRUE(dets);
  ASSERT_EQ(dets->size(), 1u);
  const Detection& d = dets->front();
  EXPECT_EQ(d.label, "deer");
  EXPECT_EQ(d.confidence, 0.9f);
  EXPECT_EQ(d.bbox, (BBox{0.15625f, 0.0f, 0.46875f, 1.0f}));
  ASSERT_TRUE(d.pixel_bbox);
  EXPECT_EQ(*d.pixel_bbox, (BBox{200, 0, 600, 720}));
}

TEST(YoloE2e, SkipsPaddingOnlyRowsAndRowsBelowTheThreshold) {
  // Three rows leave one detection. The second has no width, but its score of 0.1 is under 0.2, so
  // it is dropped before its box is judged; above the threshold the same box would fail the
  // decoding.
  auto out = rows({{10, 10, 50, 100, 0.9f, 0},      // top padding
                   {100, 200, 100, 300, 0.1f, 0},   // degenerate but below the threshold
                   {100, 200, 300, 300, 0.5f, 1}},
                  6);
  auto dets = pp::try_yolo_e2e(out.view(), kLabels, {}, letterbox_meta(), 0.2f);
  ASSERT_TRUE(dets);
  ASSERT_EQ(dets->size(), 1u);
  EXPECT_EQ(dets->front().label, "fox");
}

TEST(YoloE2e, PaddingOnlyRowsAreReportedOnceAsADebugEvent) {
  // Events from earlier tests would otherwise be counted here as well.
  testing::clear_captured_events();
  auto out = rows({{10, 10, 50, 100, 0.9f, 0}, {100, 200, 300, 300, 0.5f, 1}}, 6);
  ASSERT_TRUE(pp::try_yolo_e2e(out.view(), kLabels, {}, letterbox_meta(), 0.2f));
  // A failed decoding still reports what it counted before failing.
  auto failing = rows({{10, 10, 50, 100, 0.9f, 0}, {10, 10, 50, 100, 0.9f, 0}, {0, 0, 1, 1, 2.0f, 0}}, 6);
  ASSERT_FALSE(pp::try_yolo_e2e(failing.view(), kLabels, {}, letterbox_meta(), 0.2f));
  auto events = testing::captured_events("zembrel_engine_core::postprocess");
  // Two decodings give two events: the count is summed over the rows of one call and reported
  // once, not once for each row.
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].level, LogLevel::Debug);
  EXPECT_EQ(events[0].text, "skipped letterbox padding-only detections postprocess=\"yolo_e2e\" padding_only_count=1");
  EXPECT_EQ(events[1].text, "skipped letterbox padding-only detections postprocess=\"yolo_e2e\" padding_only_count=2");
  // Nothing counted, nothing reported.
  testing::clear_captured_events();
  auto clean = rows({{100, 200, 300, 300, 0.5f, 1}}, 6);
  ASSERT_TRUE(pp::try_yolo_e2e(clean.view(), kLabels, {}, letterbox_meta(), 0.2f));
  EXPECT_TRUE(testing::captured_events("zembrel_engine_core::postprocess").empty());
}

TEST(YoloE2e, ZeroPaddingRowsAreNotCandidatesEvenAtThresholdZero) {
  // With a threshold of 0 a score of 0 would pass, and the empty box would then fail the decoding.
  // Rows with six zeros are therefore treated as filler, and -0.0 counts as zero too.
  auto out = rows({{100, 200, 300, 300, 0.5f, 1}, {0, 0, 0, 0, 0, 0}, {-0.0f, 0, 0, 0, 0, 0}}, 6);
  auto dets = pp::try_yolo_e2e(out.view(), kLabels, DetectOptions{0.0f, std::nullopt}, letterbox_meta(), 0.2f);
  ASSERT_TRUE(dets);
  EXPECT_EQ(dets->size(), 1u);
  // A zero-area box that is not all zeros still fails.
  auto degenerate = rows({{0, 0, 0, 0, 0.0f, 3}}, 6);
  expect_ort_error(pp::try_yolo_e2e(degenerate.view(), kLabels, DetectOptions{0.0f, std::nullopt}, letterbox_meta(),
                                    0.2f),
                   "yolo_e2e output contains degenerate normalized boxes");
}

TEST(YoloE2e, ClassIdsTruncateTowardZeroAndUnknownIdsAreLabelled) {
  // The scores already fall from row to row, so sorting keeps the rows at their input positions
  // and the index checks below hold. 2.7 becomes 2, and 1e20, too large for 32 bits, saturates at
  // 4294967295.
  auto out = rows({{100, 200, 300, 300, 0.9f, 2.7f}, {100, 200, 300, 300, 0.8f, -0.0f},
                   {100, 200, 300, 300, 0.7f, 7}, {100, 200, 300, 300, 0.6f, 1e20f}},
                  6);
  auto dets = pp::try_yolo_e2e(out.view(), kLabels, {}, letterbox_meta(), 0.2f);
  ASSERT_TRUE(dets);
  ASSERT_EQ(dets->size(), 4u);
  EXPECT_EQ((*dets)[0].label_id, 2u);
  EXPECT_EQ((*dets)[1].label_id, 0u);
  EXPECT_EQ((*dets)[2].label, "unknown_7");
  EXPECT_EQ((*dets)[3].label_id, 4294967295u);
}

// Finite values and the score range are checked on rows that the threshold would drop: -0.1 fails
// although it is below 0.2, and so does a NaN class beside a score of 0. One bad row discards the
// good rows with it.
TEST(YoloE2e, MalformedOutputsFailTheWholeDecoding) {
  struct Case {
    const char* name;
    Tensor out;
    float threshold;
    const char* text;
  } cases[] = {
      {"score above one below threshold", rows({{100, 200, 300, 300, 1.01f, 0}}, 6), 0.99f,
       "yolo_e2e output contains scores outside [0.0, 1.0]"},
      {"negative score", rows({{100, 200, 300, 300, -0.1f, 0}}, 6), 0.2f,
       "yolo_e2e output contains scores outside [0.0, 1.0]"},
      {"NaN in a class column of a skipped row", rows({{100, 200, 300, 300, 0.9f, 0}, {0, 0, 1, 1, 0.0f, kNaN}}, 6),
       0.2f, "yolo_e2e output contains non-finite values"},
      {"degenerate above threshold", rows({{100, 200, 100, 300, 0.9f, 0}}, 6), 0.2f,
       "yolo_e2e output contains degenerate normalized boxes"},
      {"negative class id", rows({{100, 200, 300, 300, 0.9f, -1}}, 6), 0.2f,
       "yolo_e2e class_id must be non-negative, got -1"},
      {"seven columns", rows({{1, 2, 3, 4, 5, 6, 7}}, 7), 0.2f, "yolo_e2e expects exactly [N, 6], got 7 columns"},
      {"rank three", {std::vector<float>(6), {1, 1, 6}}, 0.2f, "Unexpected yolo_e2e output shape: [1, 1, 6]"},
      {"shape larger than its values", {std::vector<float>(6), {2, 6}}, 0.2f,
       "yolo_e2e output shape [2, 6] does not match its 6 values"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    expect_ort_error(pp::try_yolo_e2e(c.out.view(), kLabels, {}, letterbox_meta(), c.threshold), c.text);
  }
}

TEST(YoloE2e, EmptyOutputGivesNoDetectionsAndTheCapApplies) {
  // A tensor with zero rows but six columns is valid and differs from one of the wrong shape.
  Tensor empty{{}, {0, 6}};
  auto none = pp::try_yolo_e2e(empty.view(), kLabels, {}, letterbox_meta(), 0.2f);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());

  auto out = rows({{100, 200, 300, 300, 0.5f, 0}, {100, 200, 300, 300, 0.9f, 1}, {100, 200, 300, 300, 0.5f, 2}}, 6);
  // The cap applies after sorting: id 1 with 0.9 leads, and of the two rows at 0.5 the earlier
  // one, id 0, takes the second place.
  auto capped = pp::try_yolo_e2e(out.view(), kLabels, DetectOptions{std::nullopt, 2u}, letterbox_meta(), 0.2f);
  ASSERT_TRUE(capped);
  ASSERT_EQ(capped->size(), 2u);
  EXPECT_EQ((*capped)[0].label_id, 1u);
  EXPECT_EQ((*capped)[1].label_id, 0u);
}

TEST(YoloE2e, RefusesBadThresholdAndMetadataBeforeReadingRows) {
  // Five columns would be refused as well, so getting the threshold or metadata message instead
  // proves that those checks run before the shape is looked at.
  Tensor bad_cols{std::vector<float>(5), {1, 5}};
  expect_ort_error(pp::try_yolo_e2e(bad_cols.view(), kLabels, DetectOptions{1.5f, std::nullopt}, letterbox_meta(),
                                    0.2f),
                   "confidence threshold must be finite and in [0.0, 1.0], got 1.5");
  PreprocessMeta meta = letterbox_meta();
  meta.orig_width = 0;
  expect_ort_error(pp::try_yolo_e2e(bad_cols.view(), kLabels, {}, meta, 0.2f),
                   "preprocess metadata has zero original dimensions: 0x720");
}

}  // namespace
}  // namespace zembrel
