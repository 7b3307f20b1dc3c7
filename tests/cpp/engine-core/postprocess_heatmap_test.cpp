/*
 * Checks how a location map and a class map are turned into detections. A local maximum in the
 * location map that passes the threshold gives the position and confidence, the class map gives
 * the label at the matching cell, and a box around that cell is mapped from the tensor back to the
 * image. Each case builds small maps with the fixture helpers and varies the settings or the
 * preprocessing metadata. The last test calls the local-maximum rule directly.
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


// Peak threshold, adaptive flag and box half size in cells, in that order.
const PostprocessMethod::HeatmapPeaks kPeaks{0.5f, false, 1};

TEST(HeatmapPeaks, EqualNeighboursGiveOnePeakAtTheLaterCell) {
  auto loc = map4(1, 8, 8, 0.0f);
  // Between equal neighbours the later cell in row-major order wins, so that a plateau gives one
  // detection rather than several. Here that is column 4.
  at(loc, 0, 2, 3) = 0.9f;
  at(loc, 0, 2, 4) = 0.9f;
  // A flat 2 x 2 block peaks only at its bottom-right cell.
  for (int r : {5, 6})
    for (int c : {5, 6}) at(loc, 0, r, c) = 0.8f;
  auto cls = map4(1, 8, 8, 1.0f);
  auto dets = pp::try_heatmap_peaks(loc.view(), cls.view(), kLabels, {}, kPeaks, PreprocessMeta{});
  ASSERT_TRUE(dets);
  ASSERT_EQ(dets->size(), 2u);
  // A half size of 1 reaches one cell to each side of row 2, column 4: columns 3 to 5 and rows 1
  // to 3, divided by the grid size of 8.
  EXPECT_EQ((*dets)[0].bbox, (BBox{3.0f / 8, 1.0f / 8, 5.0f / 8, 3.0f / 8}));
  EXPECT_EQ((*dets)[1].bbox, (BBox{5.0f / 8, 5.0f / 8, 7.0f / 8, 7.0f / 8}));
  EXPECT_FALSE((*dets)[0].pixel_bbox);
}

TEST(HeatmapPeaks, CornerPeakAndZeroHalfSizeGiveADegenerateClampedBox) {
  auto loc = map4(1, 4, 4, 0.0f);
  at(loc, 0, 0, 0) = 0.7f;
  auto cls = map4(2, 4, 4, 0.5f);
  // Raises class 1 above the 0.5 of class 0 at this cell alone, which makes the label fox.
  at(cls, 1, 0, 0) = 1.0f;
  auto zero_half = kPeaks;
  zero_half.point_to_box_half_size = 0;
  auto dets = pp::try_heatmap_peaks(loc.view(), cls.view(), kLabels, {}, zero_half, PreprocessMeta{});
  ASSERT_TRUE(dets);
  ASSERT_EQ(dets->size(), 1u);
  EXPECT_EQ(dets->front().label, "fox");
  // The confidence is the location map's value, not the class score of 1.0.
  EXPECT_EQ(dets->front().confidence, 0.7f);
  EXPECT_EQ(dets->front().bbox, (BBox{0.0f, 0.0f, 0.0f, 0.0f}));
}

// Meant for settings with half size 0, where the box's minimum corner is the cell's own position,
// column / width and row / height. The comparison is exact, and x comes first.
bool has_box_at(const std::vector<Detection>& dets, float x, float y) {
  for (const auto& d : dets)
    if (d.bbox.x_min == x && d.bbox.y_min == y) return true;
  return false;
}

TEST(HeatmapPeaks, AdaptiveThresholdIsTheWindowMeanInsideTheGrid) {
  auto settings = PostprocessMethod::HeatmapPeaks{0.3f, true, 0};
  // Centre 0.65 over a low 3 x 3 ring and a high outer ring: mean (0.65 + 0.8 + 16) / 25 = 0.698.
  auto loc = map4(1, 5, 5, 1.0f);
  for (int r = 1; r <= 3; ++r)
    for (int c = 1; c <= 3; ++c) at(loc, 0, r, c) = 0.1f;
  // Well above its direct neighbours at 0.1, so the centre is a local maximum and the threshold
  // alone decides its fate.
  at(loc, 0, 2, 2) = 0.65f;
  auto cls = map4(1, 5, 5, 1.0f);
  auto adaptive = pp::try_heatmap_peaks(loc.view(), cls.view(), kLabels, {}, settings, PreprocessMeta{});
  ASSERT_TRUE(adaptive);
  // Cell (2, 2) of a grid of 5 lies at 2 / 5 = 0.4. Its 0.65 is below the window mean of 0.698.
  EXPECT_FALSE(has_box_at(*adaptive, 0.4f, 0.4f));
  settings.adaptive = false;
  auto fixed = pp::try_heatmap_peaks(loc.view(), cls.view(), kLabels, {}, settings, PreprocessMeta{});
  ASSERT_TRUE(fixed);
  // With the adaptive mean off, the fixed threshold of 0.3 applies and 0.65 passes.
  EXPECT_TRUE(has_box_at(*fixed, 0.4f, 0.4f));

  // At a corner only the 9 cells inside the grid count: (0.5 + 3 x 0.4 + 5 x 0.6) / 9 > 0.5.
  auto corner = map4(1, 5, 5, 0.0f);
  at(corner, 0, 0, 0) = 0.5f;
  at(corner, 0, 0, 1) = at(corner, 0, 1, 0) = at(corner, 0, 1, 1) = 0.4f;
  // These cells are two steps from the corner: inside the 5 x 5 averaging window, but outside the
  // direct neighbourhood, so the corner remains a local maximum.
  at(corner, 0, 0, 2) = at(corner, 0, 1, 2) = at(corner, 0, 2, 0) = at(corner, 0, 2, 1) = at(corner, 0, 2, 2) = 0.6f;
  settings.adaptive = true;
  auto at_corner = pp::try_heatmap_peaks(corner.view(), cls.view(), kLabels, {}, settings, PreprocessMeta{});
  ASSERT_TRUE(at_corner);
  // The mean is 4.7 / 9, about 0.522. Dividing by the full 25 cells would give 0.188 and wrongly
  // keep the corner.
  EXPECT_FALSE(has_box_at(*at_corner, 0.0f, 0.0f));
}

TEST(HeatmapPeaks, LargerClassGridsAreSampledByFloorDivision) {
  auto loc = map4(1, 64, 64, 0.0f);
  at(loc, 0, 10, 20) = 0.9f;
  auto small = map4(3, 32, 32, 1.0f);
  expect_ort_error(pp::try_heatmap_peaks(loc.view(), small.view(), kLabels, {}, kPeaks, PreprocessMeta{}),
                   "heatmap_peaks expects cls_map spatial dims >= loc_map dims, got loc_map [1, 1, 64, 64], "
                   "cls_map [1, 3, 32, 32]");
  auto large = map4(3, 128, 128, 0.5f);
  // The class grid is twice as fine, so location cell (10, 20) reads class cell (10 * 128 / 64, 20
  // * 128 / 64) = (20, 40). The equally strong class 1 one cell further on catches an index that
  // is off by one.
  at(large, 2, 20, 40) = 1.0f;
  at(large, 1, 21, 41) = 1.0f;
  auto dets = pp::try_heatmap_peaks(loc.view(), large.view(), kLabels, {}, kPeaks, PreprocessMeta{});
  ASSERT_TRUE(dets);
  ASSERT_EQ(dets->size(), 1u);
  EXPECT_EQ(dets->front().label_id, 2u);
  EXPECT_EQ(dets->front().confidence, 0.9f);
}

TEST(HeatmapPeaks, ThresholdZeroKeepsTheOnePeakOfAFlatMap) {
  auto loc = map4(1, 4, 6, 0.0f);
  auto cls = map4(1, 4, 6, 0.0f);
  // The request's threshold of 0 replaces the 0.5 in kPeaks and is inclusive, so cells of value 0
  // can pass.
  auto dets = pp::try_heatmap_peaks(loc.view(), cls.view(), kLabels, DetectOptions{0.0f, std::nullopt}, kPeaks,
                                    PreprocessMeta{});
  ASSERT_TRUE(dets);
  ASSERT_EQ(dets->size(), 1u);
  // Only the last cell, row 3 column 5, wins every tie. Its box covers columns 4 to 6 of 6 and
  // rows 2 to 4 of 4.
  EXPECT_EQ(dets->front().bbox, (BBox{4.0f / 6, 2.0f / 4, 1.0f, 1.0f}));
}

TEST(HeatmapPeaks, MalformedMapsAndSettingsAreRefused) {
  auto good_loc = map4(1, 4, 4, 0.0f);
  auto good_cls = map4(2, 4, 4, 0.0f);
  auto nan_loc = good_loc;
  nan_loc.values[15] = kNaN;
  auto nan_cls = good_cls;
  nan_cls.values[0] = kInf;
  Tensor two_channel_loc = map4(2, 4, 4, 0.0f);
  Tensor empty_cls{{}, {1, 0, 4, 4}};
  // One value fewer than the shape promises; the refusal quotes a shape that looks valid by
  // itself.
  Tensor short_loc{std::vector<float>(15), {1, 1, 4, 4}};
  struct Case {
    const char* name;
    // The cases hold references, so the tensors above have to outlive the table.
    const Tensor& loc;
    const Tensor& cls;
    PostprocessMethod::HeatmapPeaks settings;
    // A request threshold decides which check catches a peak threshold of 1.5. With an override of
    // 0.3 the setting is reported under its own name; without one it serves as the confidence
    // threshold and is refused as that.
    DetectOptions options;
    const char* text;
  } cases[] = {
      {"NaN in loc", nan_loc, good_cls, kPeaks, {}, "heatmap_peaks loc_map contains non-finite values"},
      {"inf in cls", good_loc, nan_cls, kPeaks, {}, "heatmap_peaks cls_map contains non-finite values"},
      {"two loc channels", two_channel_loc, good_cls, kPeaks, {},
       "heatmap_peaks expects loc_map shape [1, 1, H, W] with non-empty H/W, got [1, 2, 4, 4]"},
      {"loc shorter than its shape", short_loc, good_cls, kPeaks, {},
       "heatmap_peaks expects loc_map shape [1, 1, H, W] with non-empty H/W, got [1, 1, 4, 4]"},
      {"no classes", good_loc, empty_cls, kPeaks, {},
       "heatmap_peaks expects cls_map shape [1, C, H, W] with non-empty C/H/W, got [1, 0, 4, 4]"},
      {"peak threshold above one with an override", good_loc, good_cls, {1.5f, false, 1}, {0.3f, std::nullopt},
       "heatmap_peaks peak_threshold must be finite and in [0.0, 1.0], got 1.5"},
      {"peak threshold above one without one", good_loc, good_cls, {1.5f, false, 1}, {},
       "confidence threshold must be finite and in [0.0, 1.0], got 1.5"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    expect_ort_error(pp::try_heatmap_peaks(c.loc.view(), c.cls.view(), kLabels, c.options, c.settings, PreprocessMeta{}),
                     c.text);
  }
}

TEST(HeatmapPeaks, LetterboxedPeaksMapToTheImageAndPaddingPeaksAreDropped) {
  // 80 x 80 grid over the 640 x 640 letterbox of a 1280 x 720 image: 8 tensor pixels per cell.
  auto loc = map4(1, 80, 80, 0.0f);
  at(loc, 0, 40, 40) = 0.9f;  // tensor (320, 320): the image centre
  at(loc, 0, 5, 10) = 0.8f;   // tensor y 40: top padding
  auto cls = map4(1, 80, 80, 1.0f);
  auto settings = kPeaks;
  // With no extent, the box's minimum corner is the mapped peak itself.
  settings.point_to_box_half_size = 0;
  auto dets = pp::try_heatmap_peaks(loc.view(), cls.view(), kLabels, {}, settings, letterbox_meta());
  ASSERT_TRUE(dets);
  // At scale 0.5 the image fills 640 x 360 of the tensor, leaving (640 - 360) / 2 = 140 pixels of
  // padding above it. The peak at y 40 is in that band and has no place in the image.
  ASSERT_EQ(dets->size(), 1u);
  EXPECT_FLOAT_EQ(dets->front().bbox.x_min, 0.5f);
  EXPECT_FLOAT_EQ(dets->front().bbox.y_min, 0.5f);
}

TEST(HeatmapPeaks, CentreCroppedPeaksMapIntoTheCroppedWindow) {
  // The tensor shows the middle half of the image's width.
  PreprocessMeta meta;
  // The view's edges are fractions of the image, so tensor x maps to 0.25 + 0.5 * x while y is
  // unchanged.
  meta.tensor_view = {0.25f, 0.0f, 0.75f, 1.0f};
  auto loc = map4(1, 10, 10, 0.0f);
  at(loc, 0, 5, 0) = 0.9f;
  auto cls = map4(1, 10, 10, 1.0f);
  auto dets = pp::try_heatmap_peaks(loc.view(), cls.view(), kLabels, {}, kPeaks, meta);
  ASSERT_TRUE(dets);
  ASSERT_EQ(dets->size(), 1u);
  const BBox& b = dets->front().bbox;
  // The peak in column 0 has a box from -0.1 to 0.1 in the tensor, which maps to 0.2 to 0.3.
  // Clamping to the tensor before the mapping would cut the left edge to 0.25, although the image
  // continues there.
  EXPECT_FLOAT_EQ(b.x_min, 0.2f);
  EXPECT_FLOAT_EQ(b.x_max, 0.3f);
  EXPECT_FLOAT_EQ(b.y_min, 0.4f);
  EXPECT_FLOAT_EQ(b.y_max, 0.6f);
}

TEST(IsLocalMaximum, OutOfRangeCellsAndShortMapsAreNoPeaks) {
  auto loc = map4(1, 3, 3, 0.0f);
  at(loc, 0, 1, 1) = 1.0f;
  EXPECT_TRUE(pp::is_local_maximum(loc.view(), 1, 1, 3, 3));
  EXPECT_FALSE(pp::is_local_maximum(loc.view(), 3, 0, 3, 3));
  // A 4 x 3 grid needs 12 values and the map holds 9, so the answer is false instead of a read
  // past the end.
  EXPECT_FALSE(pp::is_local_maximum(loc.view(), 1, 1, 4, 3));
  // A grid smaller than the map ignores the cells outside it.
  at(loc, 0, 2, 2) = 2.0f;
  // The diagonal neighbour at (2, 2) is now higher, so the centre loses its place as maximum.
  EXPECT_FALSE(pp::is_local_maximum(loc.view(), 1, 1, 3, 3));
  EXPECT_TRUE(pp::is_local_maximum(loc.view(), 1, 1, 2, 2));
  Tensor no_channels{{}, {1, 0, 3, 3}};
  EXPECT_FALSE(pp::is_local_maximum(no_channels.view(), 0, 0, 3, 3));
}

}  // namespace
}  // namespace zembrel
