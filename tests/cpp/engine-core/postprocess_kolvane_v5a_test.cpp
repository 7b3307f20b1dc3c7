/*
 * Checks the decoder for rows of box centre, size, objectness and class scores. A row's confidence
 * is its objectness times its best class score, and overlapping boxes of one class are then
 * suppressed. Malformed rows are refused whether or not they could have become detections.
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

// ---- kolvane_v5a ----

TEST(KolvaneV5a, PicksTheFirstBestClassAndScoresByObjectness) {
  // cx, cy, w, h, objectness, three class scores.
  auto out = rows({{50, 50, 20, 20, 0.8f, 0.5f, 0.5f, 0.1f}, {20, 20, 10, 10, 1.0f, 0.1f, 0.2f, 0.3f}}, 8);
  // The last two arguments are the IoU threshold and the default confidence threshold.
  auto dets = pp::try_kolvane_v5a(out.view(), kLabels, {}, identity_meta(), 0.45f, 0.1f);
  ASSERT_TRUE(dets);
  ASSERT_EQ(dets->size(), 2u);
  // Classes 0 and 1 tie at 0.5, and the lower index wins.
  EXPECT_EQ((*dets)[0].label_id, 0u);
  EXPECT_EQ((*dets)[0].confidence, 0.8f * 0.5f);
  // Centre 50 and size 20 span 40 to 60, which is divided by the tensor size of 100.
  EXPECT_EQ((*dets)[0].bbox, (BBox{0.4f, 0.4f, 0.6f, 0.6f}));
  EXPECT_EQ((*dets)[1].label_id, 2u);
}

TEST(KolvaneV5a, SuppressesWithinAClassAtTheIouThreshold) {
  // Boxes (0, 0, 50, 50) and (0, 0, 50, 25): IoU 0.5 exactly.
  auto same = rows({{25, 25, 50, 50, 1.0f, 0.9f, 0.0f}, {25, 12.5f, 50, 25, 1.0f, 0.8f, 0.0f}}, 7);
  auto dropped = pp::try_kolvane_v5a(same.view(), kLabels, {}, identity_meta(), 0.5f, 0.1f);
  ASSERT_TRUE(dropped);
  // The smaller box lies inside the larger one, so the IoU is 1250 / 2500. Reaching the threshold
  // is enough to be suppressed.
  EXPECT_EQ(confidences(*dropped), (std::vector<float>{0.9f}));

  auto other_class = rows({{25, 25, 50, 50, 1.0f, 0.9f, 0.0f}, {25, 25, 50, 50, 1.0f, 0.0f, 0.8f}}, 7);
  auto both = pp::try_kolvane_v5a(other_class.view(), kLabels, {}, identity_meta(), 0.5f, 0.1f);
  ASSERT_TRUE(both);
  // The boxes are identical, yet both stay because suppression compares only boxes of the same
  // class.
  EXPECT_EQ(both->size(), 2u);
}

TEST(KolvaneV5a, ChecksEveryRowEvenBelowTheThreshold) {
  struct Case {
    const char* name;
    Tensor out;
    float iou;
    const char* text;
  } cases[] = {
      {"zero width below threshold", rows({{5, 5, 0, 4, 0.0f, 0.0f}}, 6), 0.45f,
       "kolvane_v5a output contains non-positive box size"},
      {"class score above one", rows({{5, 5, 4, 4, 0.0f, 1.5f}}, 6), 0.45f,
       "kolvane_v5a output contains scores outside [0.0, 1.0]"},
      {"objectness below zero", rows({{5, 5, 4, 4, -0.5f, 0.5f}}, 6), 0.45f,
       "kolvane_v5a output contains scores outside [0.0, 1.0]"},
      {"infinite centre", rows({{kInf, 5, 4, 4, 0.5f, 0.5f}}, 6), 0.45f,
       "kolvane_v5a output contains non-finite values"},
      {"five columns", rows({{5, 5, 4, 4, 0.5f}}, 5), 0.45f, "kolvane_v5a expects [N, 5+C], got 5 columns"},
      {"iou threshold above one", rows({}, 6), 1.5f,
       "kolvane_v5a iou_threshold must be finite and in [0.0, 1.0], got 1.5"},
  };
  // The zero-score rows could not pass the 0.1 threshold but are refused all the same, and a bad
  // IoU threshold is refused even with no rows to decode.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    expect_ort_error(pp::try_kolvane_v5a(c.out.view(), kLabels, {}, identity_meta(), c.iou, 0.1f), c.text);
  }
}

}  // namespace
}  // namespace zembrel
