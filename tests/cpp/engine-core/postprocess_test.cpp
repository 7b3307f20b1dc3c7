/*
 * Checks the helpers that turn raw detector output into detections: picking the confidence
 * threshold, naming a class id, sorting and capping, suppressing overlaps, validating preprocess
 * metadata and mapping a letterboxed box back to the source image. Several tests run tables of
 * cases, with SCOPED_TRACE naming the row that failed. Refusals are compared by their full
 * message, so rewording an error breaks these tests. Shared constants, sample metadata and the
 * error check come from the decoder fixtures.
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


// An override is judged alone: 0.3 is accepted beside a default of 7.5, which is refused when it
// has to be used itself. Both ends of [0.0, 1.0] are allowed, and -0.0 compares equal to zero, so
// it lies inside the range.
TEST(ResolveConfidenceThreshold, OverrideWinsAndEitherValueMustBeAUnitFraction) {
  struct Case {
    std::optional<float> override_threshold;
    float default_threshold;
    std::optional<float> expected;
    const char* shown;
  } cases[] = {
      {0.3f, 0.2f, 0.3f, ""},
      {std::nullopt, 0.2f, 0.2f, ""},
      {-0.0f, 0.2f, -0.0f, ""},
      {1.0f, 0.2f, 1.0f, ""},
      {1.5f, 0.2f, std::nullopt, "1.5"},
      {std::nullopt, 7.5f, std::nullopt, "7.5"},
      {0.3f, 7.5f, 0.3f, ""},
      {-0.25f, 0.2f, std::nullopt, "-0.25"},
      {kNaN, 0.2f, std::nullopt, "NaN"},
      {kInf, 0.2f, std::nullopt, "inf"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.shown);
    auto t = pp::resolve_confidence_threshold(c.override_threshold, c.default_threshold);
    if (c.expected) {
      ASSERT_TRUE(t);
      EXPECT_EQ(*t, *c.expected);
    } else {
      expect_ort_error(t, std::string("confidence threshold must be finite and in [0.0, 1.0], got ") + c.shown);
    }
  }
}

// An id past the list gets a name built from its number instead of an error, even when the list is
// empty.
TEST(LabelForId, IdsPastTheListAreUnknown) {
  EXPECT_EQ(pp::label_for_id(kLabels, 0), "deer");
  EXPECT_EQ(pp::label_for_id(kLabels, 4), "lynx");
  EXPECT_EQ(pp::label_for_id(kLabels, 7), "unknown_7");
  EXPECT_EQ(pp::label_for_id({}, 0), "unknown_0");
}

TEST(SortDescAndCap, EqualConfidencesKeepTheirOrderAndCapsTruncate) {
  // The sort has to be stable: ids 1 and 3 share 0.9 and ids 0 and 2 share 0.5, so the only
  // accepted order is 1, 3, 4, 0, 2.
  std::vector<Detection> list = {det(0, 0.5f), det(1, 0.9f), det(2, 0.5f), det(3, 0.9f), det(4, 0.7f)};
  auto sorted = list;
  pp::sort_desc_and_cap(sorted, std::nullopt);
  std::vector<std::uint32_t> ids;
  for (const auto& d : sorted) ids.push_back(d.label_id);
  EXPECT_EQ(ids, (std::vector<std::uint32_t>{1, 3, 4, 0, 2}));

  // A cap of 0 empties the list, a cap above the length leaves it whole, and no cap means no
  // limit.
  struct Case {
    std::optional<std::uint64_t> cap;
    std::size_t size;
  } cases[] = {{0, 0}, {2, 2}, {5, 5}, {9, 5}, {std::nullopt, 5}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cap ? std::to_string(*c.cap) : "none");
    auto capped = list;
    pp::sort_desc_and_cap(capped, c.cap);
    EXPECT_EQ(capped.size(), c.size);
    auto unsorted = list;
    // This helper truncates without sorting, so the survivors are the first entries in input
    // order.
    pp::apply_max_detections(unsorted, c.cap);
    ASSERT_EQ(unsorted.size(), c.size);
    for (std::size_t i = 0; i < c.size; ++i) EXPECT_EQ(unsorted[i].label_id, list[i].label_id);
  }
}

TEST(Nms, SuppressesOnlyWithinAClassAtOrAboveTheThreshold) {
  const BBox a{0.0f, 0.0f, 0.5f, 0.5f};
  // IoU with a: 0.125 / 0.25 = 0.5 exactly.
  const BBox half{0.0f, 0.0f, 0.5f, 0.25f};
  const BBox apart{0.6f, 0.6f, 0.9f, 0.9f};
  // The weaker box comes first, which shows that confidence and not input order picks the
  // survivor. An IoU equal to the threshold already suppresses; at 0.51 both boxes stay.
  auto same_class = pp::nms({det(0, 0.8f, half), det(0, 0.9f, a)}, 0.5f);
  ASSERT_EQ(same_class.size(), 1u);
  EXPECT_EQ(same_class[0].confidence, 0.9f);
  EXPECT_EQ(pp::nms({det(0, 0.8f, half), det(0, 0.9f, a)}, 0.51f).size(), 2u);
  // Identical boxes have an IoU of 1, yet both stay because their classes differ.
  EXPECT_EQ(pp::nms({det(0, 0.8f, a), det(1, 0.9f, a)}, 0.1f).size(), 2u);
  auto kept = pp::nms({det(0, 0.7f, apart), det(0, 0.8f, a), det(0, 0.9f, a)}, 0.5f);
  EXPECT_EQ(confidences(kept), (std::vector<float>{0.9f, 0.7f}));
}

TEST(ValidatePreprocessMeta, RefusesEmptySizesBadScaleAndPadding) {
  struct Case {
    void (*edit)(PreprocessMeta&);
    const char* text;
  } cases[] = {
      {[](PreprocessMeta& m) { m.orig_height = 0; }, "preprocess metadata has zero original dimensions: 100x0"},
      {[](PreprocessMeta& m) { m.input_width = 0; }, "preprocess metadata has zero input dimensions: 0x100"},
      {[](PreprocessMeta& m) { m.scale = 0.0f; }, "preprocess metadata scale must be finite and positive, got 0"},
      {[](PreprocessMeta& m) { m.scale = kNaN; }, "preprocess metadata scale must be finite and positive, got NaN"},
      {[](PreprocessMeta& m) { m.pad_y = kInf; }, "preprocess metadata padding must be finite, got (0, inf)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    PreprocessMeta meta = identity_meta();
    // Each case spoils one field of fresh valid metadata, so the message can only come from that
    // field.
    c.edit(meta);
    expect_ort_error(pp::validate_preprocess_meta(meta), c.text);
  }
  EXPECT_TRUE(pp::validate_preprocess_meta(identity_meta()));
}

TEST(MapLetterboxBox, MapsThroughScaleAndPaddingAndMarksPaddingOnlyBoxes) {
  // The expected numbers follow from a scale of 0.5 and 140 rows of top padding over a 1280x720
  // source: 100 / 0.5 = 200, (500 - 140) / 0.5 = 720 and 200 / 1280 = 0.15625.
  const PreprocessMeta meta = letterbox_meta();
  auto mapped = pp::map_letterbox_box({100, 140, 300, 500}, meta, "yolo_e2e");
  ASSERT_TRUE(mapped);
  // The outer result carries an error; the inner optional is empty for a box that lies only in
  // padding, which callers skip without failing.
  ASSERT_TRUE(mapped->has_value());
  EXPECT_EQ((*mapped)->pixels, (BBox{200, 0, 600, 720}));
  EXPECT_EQ((*mapped)->normalized, (BBox{0.15625f, 0.0f, 0.46875f, 1.0f}));

  // Wholly in the top padding.
  auto padding = pp::map_letterbox_box({10, 10, 50, 100}, meta, "yolo_e2e");
  ASSERT_TRUE(padding);
  EXPECT_FALSE(padding->has_value());

  // Partly outside the tensor: the source box stays unclamped, the normalised one is clamped.
  auto overhang = pp::map_letterbox_box({-20, 100, 40, 200}, meta, "yolo_e2e");
  ASSERT_TRUE(overhang && overhang->has_value());
  EXPECT_EQ((*overhang)->pixels.x_min, -40.0f);
  EXPECT_EQ((*overhang)->normalized.x_min, 0.0f);

  // Zero-width and inverted boxes are errors, unlike padding-only ones. The last box starts at
  // 650, right of the image area that ends at 1280 x 0.5 = 640, so nothing of it is left after
  // clamping.
  struct Case {
    BBox box;
    const char* text;
  } failures[] = {
      {{kNaN, 0, 10, 10}, "kolvane_v5a output contains non-finite box coordinates"},
      {{0, 0, 10, kInf}, "kolvane_v5a output contains non-finite box coordinates"},
      {{10, 0, 10, 10}, "kolvane_v5a output contains degenerate normalized boxes"},
      {{0, 20, 10, 10}, "kolvane_v5a output contains degenerate normalized boxes"},
      {{650, 200, 700, 300}, "kolvane_v5a output contains degenerate normalized boxes"},
  };
  for (const auto& c : failures) {
    SCOPED_TRACE(c.text);
    expect_ort_error(pp::map_letterbox_box(c.box, meta, "kolvane_v5a"), c.text);
  }
}

}  // namespace
}  // namespace zembrel
