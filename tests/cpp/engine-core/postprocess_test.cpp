#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "support/log_capture.h"
#include "zembrel/core/postprocess.h"

namespace zembrel {
namespace {

namespace pp = postprocess;

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

// Owns the values and shape a decoder reads through a view.
struct Tensor {
  std::vector<float> values;
  std::vector<std::int64_t> shape;

  FloatTensorView view() const { return {values, shape}; }
};

Tensor rows(std::vector<std::vector<float>> table, std::int64_t cols) {
  Tensor t;
  for (const auto& row : table) t.values.insert(t.values.end(), row.begin(), row.end());
  t.shape = {static_cast<std::int64_t>(table.size()), cols};
  return t;
}

Tensor map4(std::int64_t c, std::int64_t h, std::int64_t w, float fill) {
  return {std::vector<float>(static_cast<std::size_t>(c * h * w), fill), {1, c, h, w}};
}

float& at(Tensor& map, std::int64_t k, std::int64_t r, std::int64_t c) {
  const std::int64_t h = map.shape[2], w = map.shape[3];
  return map.values[static_cast<std::size_t>((k * h + r) * w + c)];
}

const std::vector<std::string> kLabels = {"deer", "fox", "boar", "hare", "lynx"};

// 1280 x 720 letterboxed into 640 x 640.
PreprocessMeta letterbox_meta() {
  PreprocessMeta meta;
  meta.orig_width = 1280;
  meta.orig_height = 720;
  meta.input_width = 640;
  meta.input_height = 640;
  meta.scale = 0.5f;
  meta.pad_x = 0.0f;
  meta.pad_y = 140.0f;
  meta.tensor_view = {0.0f, -140.0f / 0.5f / 720.0f, 1.0f, 500.0f / 0.5f / 720.0f};
  return meta;
}

// A 100 x 100 image seen unscaled: boxes in pixels divide by 100.
PreprocessMeta identity_meta() {
  PreprocessMeta meta;
  meta.orig_width = meta.orig_height = meta.input_width = meta.input_height = 100;
  return meta;
}

template <class T>
void expect_ort_error(const Result<T>& result, std::string_view text) {
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind(), ErrorKind::Ort);
  EXPECT_EQ(result.error().message(), "ONNX Runtime error: " + std::string(text));
}

std::vector<float> confidences(const std::vector<Detection>& detections) {
  std::vector<float> out;
  for (const auto& d : detections) out.push_back(d.confidence);
  return out;
}

Detection det(std::uint32_t id, float confidence, BBox box = {0.0f, 0.0f, 0.1f, 0.1f}) {
  std::string label = "d";
  label += std::to_string(id);
  return Detection{label, id, confidence, box, std::nullopt};
}

// ---- Shared helpers ----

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

TEST(LabelForId, IdsPastTheListAreUnknown) {
  EXPECT_EQ(pp::label_for_id(kLabels, 0), "deer");
  EXPECT_EQ(pp::label_for_id(kLabels, 4), "lynx");
  EXPECT_EQ(pp::label_for_id(kLabels, 7), "unknown_7");
  EXPECT_EQ(pp::label_for_id({}, 0), "unknown_0");
}

TEST(SortDescAndCap, EqualConfidencesKeepTheirOrderAndCapsTruncate) {
  std::vector<Detection> list = {det(0, 0.5f), det(1, 0.9f), det(2, 0.5f), det(3, 0.9f), det(4, 0.7f)};
  auto sorted = list;
  pp::sort_desc_and_cap(sorted, std::nullopt);
  std::vector<std::uint32_t> ids;
  for (const auto& d : sorted) ids.push_back(d.label_id);
  EXPECT_EQ(ids, (std::vector<std::uint32_t>{1, 3, 4, 0, 2}));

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
  auto same_class = pp::nms({det(0, 0.8f, half), det(0, 0.9f, a)}, 0.5f);
  ASSERT_EQ(same_class.size(), 1u);
  EXPECT_EQ(same_class[0].confidence, 0.9f);
  EXPECT_EQ(pp::nms({det(0, 0.8f, half), det(0, 0.9f, a)}, 0.51f).size(), 2u);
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
    c.edit(meta);
    expect_ort_error(pp::validate_preprocess_meta(meta), c.text);
  }
  EXPECT_TRUE(pp::validate_preprocess_meta(identity_meta()));
}

TEST(MapLetterboxBox, MapsThroughScaleAndPaddingAndMarksPaddingOnlyBoxes) {
  const PreprocessMeta meta = letterbox_meta();
  auto mapped = pp::map_letterbox_box({100, 140, 300, 500}, meta, "yolo_e2e");
  ASSERT_TRUE(mapped);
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

// ---- yolo_e2e ----

TEST(YoloE2e, DecodesTheLetterboxedExampleRow) {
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
  testing::clear_captured_events();
  auto out = rows({{10, 10, 50, 100, 0.9f, 0}, {100, 200, 300, 300, 0.5f, 1}}, 6);
  ASSERT_TRUE(pp::try_yolo_e2e(out.view(), kLabels, {}, letterbox_meta(), 0.2f));
  // A failed decoding still reports what it counted before failing.
  auto failing = rows({{10, 10, 50, 100, 0.9f, 0}, {10, 10, 50, 100, 0.9f, 0}, {0, 0, 1, 1, 2.0f, 0}}, 6);
  ASSERT_FALSE(pp::try_yolo_e2e(failing.view(), kLabels, {}, letterbox_meta(), 0.2f));
  auto events = testing::captured_events("zembrel_engine_core::postprocess");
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
  Tensor empty{{}, {0, 6}};
  auto none = pp::try_yolo_e2e(empty.view(), kLabels, {}, letterbox_meta(), 0.2f);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());

  auto out = rows({{100, 200, 300, 300, 0.5f, 0}, {100, 200, 300, 300, 0.9f, 1}, {100, 200, 300, 300, 0.5f, 2}}, 6);
  auto capped = pp::try_yolo_e2e(out.view(), kLabels, DetectOptions{std::nullopt, 2u}, letterbox_meta(), 0.2f);
  ASSERT_TRUE(capped);
  ASSERT_EQ(capped->size(), 2u);
  EXPECT_EQ((*capped)[0].label_id, 1u);
  EXPECT_EQ((*capped)[1].label_id, 0u);
}

TEST(YoloE2e, RefusesBadThresholdAndMetadataBeforeReadingRows) {
  Tensor bad_cols{std::vector<float>(5), {1, 5}};
  expect_ort_error(pp::try_yolo_e2e(bad_cols.view(), kLabels, DetectOptions{1.5f, std::nullopt}, letterbox_meta(),
                                    0.2f),
                   "confidence threshold must be finite and in [0.0, 1.0], got 1.5");
  PreprocessMeta meta = letterbox_meta();
  meta.orig_width = 0;
  expect_ort_error(pp::try_yolo_e2e(bad_cols.view(), kLabels, {}, meta, 0.2f),
                   "preprocess metadata has zero original dimensions: 0x720");
}

// ---- kolvane_v5a ----

TEST(KolvaneV5a, PicksTheFirstBestClassAndScoresByObjectness) {
  // cx, cy, w, h, objectness, three class scores.
  auto out = rows({{50, 50, 20, 20, 0.8f, 0.5f, 0.5f, 0.1f}, {20, 20, 10, 10, 1.0f, 0.1f, 0.2f, 0.3f}}, 8);
  auto dets = pp::try_kolvane_v5a(out.view(), kLabels, {}, identity_meta(), 0.45f, 0.1f);
  ASSERT_TRUE(dets);
  ASSERT_EQ(dets->size(), 2u);
  EXPECT_EQ((*dets)[0].label_id, 0u);
  EXPECT_EQ((*dets)[0].confidence, 0.8f * 0.5f);
  EXPECT_EQ((*dets)[0].bbox, (BBox{0.4f, 0.4f, 0.6f, 0.6f}));
  EXPECT_EQ((*dets)[1].label_id, 2u);
}

TEST(KolvaneV5a, SuppressesWithinAClassAtTheIouThreshold) {
  // Boxes (0, 0, 50, 50) and (0, 0, 50, 25): IoU 0.5 exactly.
  auto same = rows({{25, 25, 50, 50, 1.0f, 0.9f, 0.0f}, {25, 12.5f, 50, 25, 1.0f, 0.8f, 0.0f}}, 7);
  auto dropped = pp::try_kolvane_v5a(same.view(), kLabels, {}, identity_meta(), 0.5f, 0.1f);
  ASSERT_TRUE(dropped);
  EXPECT_EQ(confidences(*dropped), (std::vector<float>{0.9f}));

  auto other_class = rows({{25, 25, 50, 50, 1.0f, 0.9f, 0.0f}, {25, 25, 50, 50, 1.0f, 0.0f, 0.8f}}, 7);
  auto both = pp::try_kolvane_v5a(other_class.view(), kLabels, {}, identity_meta(), 0.5f, 0.1f);
  ASSERT_TRUE(both);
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
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    expect_ort_error(pp::try_kolvane_v5a(c.out.view(), kLabels, {}, identity_meta(), c.iou, 0.1f), c.text);
  }
}

// ---- rtdetr_topk ----

TEST(RtDetrTopk, LimitIsTheSmallerOfTopkAndTheRequestCap) {
  std::vector<std::vector<float>> table;
  for (int i = 0; i < 150; ++i) table.push_back({0.5f, 0.5f, 0.2f, 0.2f, 0.5f + static_cast<float>(i) / 1000.0f, 1});
  auto out = rows(table, 6);
  struct Case {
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
  EXPECT_EQ((*dets)[0].bbox.x_min, 0.0f);
  EXPECT_EQ((*dets)[1].label_id, 0u);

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
  auto out = rows({{0.5f, 0.5f, 0.2f, 0.2f, 0.3f, 1}, {0, 0, 0, 0, 0, 0}}, 6);
  auto dets = pp::try_rtdetr_topk_with_limit(out.view(), kLabels, DetectOptions{0.0f, std::nullopt}, std::nullopt, 0.2f);
  ASSERT_TRUE(dets);
  EXPECT_EQ(dets->size(), 1u);
}

// ---- heatmap_peaks ----

const PostprocessMethod::HeatmapPeaks kPeaks{0.5f, false, 1};

TEST(HeatmapPeaks, EqualNeighboursGiveOnePeakAtTheLaterCell) {
  auto loc = map4(1, 8, 8, 0.0f);
  at(loc, 0, 2, 3) = 0.9f;
  at(loc, 0, 2, 4) = 0.9f;
  // A flat 2 x 2 block peaks only at its bottom-right cell.
  for (int r : {5, 6})
    for (int c : {5, 6}) at(loc, 0, r, c) = 0.8f;
  auto cls = map4(1, 8, 8, 1.0f);
  auto dets = pp::try_heatmap_peaks(loc.view(), cls.view(), kLabels, {}, kPeaks, PreprocessMeta{});
  ASSERT_TRUE(dets);
  ASSERT_EQ(dets->size(), 2u);
  EXPECT_EQ((*dets)[0].bbox, (BBox{3.0f / 8, 1.0f / 8, 5.0f / 8, 3.0f / 8}));
  EXPECT_EQ((*dets)[1].bbox, (BBox{5.0f / 8, 5.0f / 8, 7.0f / 8, 7.0f / 8}));
  EXPECT_FALSE((*dets)[0].pixel_bbox);
}

TEST(HeatmapPeaks, CornerPeakAndZeroHalfSizeGiveADegenerateClampedBox) {
  auto loc = map4(1, 4, 4, 0.0f);
  at(loc, 0, 0, 0) = 0.7f;
  auto cls = map4(2, 4, 4, 0.5f);
  at(cls, 1, 0, 0) = 1.0f;
  auto zero_half = kPeaks;
  zero_half.point_to_box_half_size = 0;
  auto dets = pp::try_heatmap_peaks(loc.view(), cls.view(), kLabels, {}, zero_half, PreprocessMeta{});
  ASSERT_TRUE(dets);
  ASSERT_EQ(dets->size(), 1u);
  EXPECT_EQ(dets->front().label, "fox");
  EXPECT_EQ(dets->front().confidence, 0.7f);
  EXPECT_EQ(dets->front().bbox, (BBox{0.0f, 0.0f, 0.0f, 0.0f}));
}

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
  at(loc, 0, 2, 2) = 0.65f;
  auto cls = map4(1, 5, 5, 1.0f);
  auto adaptive = pp::try_heatmap_peaks(loc.view(), cls.view(), kLabels, {}, settings, PreprocessMeta{});
  ASSERT_TRUE(adaptive);
  EXPECT_FALSE(has_box_at(*adaptive, 0.4f, 0.4f));
  settings.adaptive = false;
  auto fixed = pp::try_heatmap_peaks(loc.view(), cls.view(), kLabels, {}, settings, PreprocessMeta{});
  ASSERT_TRUE(fixed);
  EXPECT_TRUE(has_box_at(*fixed, 0.4f, 0.4f));

  // At a corner only the 9 cells inside the grid count: (0.5 + 3 x 0.4 + 5 x 0.6) / 9 > 0.5.
  auto corner = map4(1, 5, 5, 0.0f);
  at(corner, 0, 0, 0) = 0.5f;
  at(corner, 0, 0, 1) = at(corner, 0, 1, 0) = at(corner, 0, 1, 1) = 0.4f;
  at(corner, 0, 0, 2) = at(corner, 0, 1, 2) = at(corner, 0, 2, 0) = at(corner, 0, 2, 1) = at(corner, 0, 2, 2) = 0.6f;
  settings.adaptive = true;
  auto at_corner = pp::try_heatmap_peaks(corner.view(), cls.view(), kLabels, {}, settings, PreprocessMeta{});
  ASSERT_TRUE(at_corner);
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
  auto dets = pp::try_heatmap_peaks(loc.view(), cls.view(), kLabels, DetectOptions{0.0f, std::nullopt}, kPeaks,
                                    PreprocessMeta{});
  ASSERT_TRUE(dets);
  ASSERT_EQ(dets->size(), 1u);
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
  Tensor short_loc{std::vector<float>(15), {1, 1, 4, 4}};
  struct Case {
    const char* name;
    const Tensor& loc;
    const Tensor& cls;
    PostprocessMethod::HeatmapPeaks settings;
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
  settings.point_to_box_half_size = 0;
  auto dets = pp::try_heatmap_peaks(loc.view(), cls.view(), kLabels, {}, settings, letterbox_meta());
  ASSERT_TRUE(dets);
  ASSERT_EQ(dets->size(), 1u);
  EXPECT_FLOAT_EQ(dets->front().bbox.x_min, 0.5f);
  EXPECT_FLOAT_EQ(dets->front().bbox.y_min, 0.5f);
}

TEST(HeatmapPeaks, CentreCroppedPeaksMapIntoTheCroppedWindow) {
  // The tensor shows the middle half of the image's width.
  PreprocessMeta meta;
  meta.tensor_view = {0.25f, 0.0f, 0.75f, 1.0f};
  auto loc = map4(1, 10, 10, 0.0f);
  at(loc, 0, 5, 0) = 0.9f;
  auto cls = map4(1, 10, 10, 1.0f);
  auto dets = pp::try_heatmap_peaks(loc.view(), cls.view(), kLabels, {}, kPeaks, meta);
  ASSERT_TRUE(dets);
  ASSERT_EQ(dets->size(), 1u);
  const BBox& b = dets->front().bbox;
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
  EXPECT_FALSE(pp::is_local_maximum(loc.view(), 1, 1, 4, 3));
  // A grid smaller than the map ignores the cells outside it.
  at(loc, 0, 2, 2) = 2.0f;
  EXPECT_FALSE(pp::is_local_maximum(loc.view(), 1, 1, 3, 3));
  EXPECT_TRUE(pp::is_local_maximum(loc.view(), 1, 1, 2, 2));
  Tensor no_channels{{}, {1, 0, 3, 3}};
  EXPECT_FALSE(pp::is_local_maximum(no_channels.view(), 0, 0, 3, 3));
}

// ---- retinanet_soft_nms ----

const PostprocessMethod::RetinaNetSoftNms kSoft{};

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
  EXPECT_EQ(confidences(*one), (std::vector<float>{0.9f}));

  auto cross = rows({{0, 0, 10, 10, 0.9f, 0}, {0, 0, 10, 10, 0.8f, 1}}, 6);
  auto hard = soft_nms(cross);
  ASSERT_TRUE(hard);
  EXPECT_EQ(confidences(*hard), (std::vector<float>{0.9f}));
  auto lenient = kSoft;
  lenient.hard_iou_threshold = 1.0f;
  auto both = soft_nms(cross, {}, lenient);
  ASSERT_TRUE(both);
  EXPECT_EQ(confidences(*both), (std::vector<float>{0.9f, 0.8f}));
}

TEST(RetinaNetSoftNms, FinalOrderIsByTheModelScoreNotTheDecayedOne) {
  // b overlaps a with IoU 1/3, decaying to about 0.68: below c but above the floor.
  auto out = rows({{60, 60, 70, 70, 0.8f, 1}, {5, 0, 15, 10, 0.85f, 0}, {0, 0, 10, 10, 0.9f, 0}}, 6);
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
  auto dets = soft_nms(out, DetectOptions{0.7f, std::nullopt});
  ASSERT_TRUE(dets);
  EXPECT_EQ(confidences(*dets), (std::vector<float>{0.7f}));
}

TEST(RetinaNetSoftNms, CapIsTheSmallerOfRequestAndManifest) {
  std::vector<std::vector<float>> table;
  for (int i = 0; i < 300; ++i) table.push_back({10.0f * static_cast<float>(i), 0, 10.0f * static_cast<float>(i) + 5, 5, 0.9f, 0});
  auto out = rows(table, 6);
  struct Case {
    std::optional<std::uint32_t> cap;
    std::size_t size;
  } cases[] = {{500u, 200}, {5u, 5}, {std::nullopt, 200}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.size);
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
  EXPECT_EQ(clamped->front().bbox, (BBox{0.9f, 0.0f, 1.0f, 0.5f}));
  auto beyond = rows({{110, 0, 120, 50, 0.9f, 0}}, 6);
  expect_ort_error(soft_nms(beyond), "retinanet_soft_nms output contains degenerate normalized boxes");
  auto weak = rows({{0, 0, 10, 10, 0.4f, 0}}, 6);
  auto none = soft_nms(weak);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
}

TEST(RetinaNetSoftNms, RefusesBadSettingsAndMalformedRows) {
  auto good = rows({{0, 0, 10, 10, 0.9f, 0}}, 6);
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
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    expect_ort_error(pp::try_retinanet_soft_nms(c.out.view(), kLabels, {}, c.width, 100, c.settings, 0.6f), c.text);
  }
}

}  // namespace
}  // namespace zembrel
