// Decoder inputs and checks shared by the output-decoder tests.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

#include "zembrel/core/postprocess.h"

namespace zembrel::testing {

inline constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
inline constexpr float kInf = std::numeric_limits<float>::infinity();

// Owns the values and shape a decoder reads through a view.
struct Tensor {
  std::vector<float> values;
  std::vector<std::int64_t> shape;

  // The Tensor has to outlive the view, and its vectors must not be resized while a decoder reads
  // them.
  FloatTensorView view() const { return {values, shape}; }
};

// Joins the rows end to end. `cols` goes into the shape without being compared to the row lengths,
// so an empty table still gives the shape {0, cols}.
inline Tensor rows(std::vector<std::vector<float>> table, std::int64_t cols) {
  Tensor t;
  for (const auto& row : table) t.values.insert(t.values.end(), row.begin(), row.end());
  t.shape = {static_cast<std::int64_t>(table.size()), cols};
  return t;
}

inline Tensor map4(std::int64_t c, std::int64_t h, std::int64_t w, float fill) {
  return {std::vector<float>(static_cast<std::size_t>(c * h * w), fill), {1, c, h, w}};
}

// Row-major lookup in a map4 tensor, with no range check. With h = 2 and w = 3, k = 1, r = 1, c =
// 2 gives (1 * 2 + 1) * 3 + 2 = 11.
inline float& at(Tensor& map, std::int64_t k, std::int64_t r, std::int64_t c) {
  const std::int64_t h = map.shape[2], w = map.shape[3];
  return map.values[static_cast<std::size_t>((k * h + r) * w + c)];
}

inline const std::vector<std::string> kLabels = {"deer", "fox", "boar", "hare", "lynx"};

// 1280 x 720 letterboxed into 640 x 640.
inline PreprocessMeta letterbox_meta() {
  PreprocessMeta meta;
  meta.orig_width = 1280;
  meta.orig_height = 720;
  meta.input_width = 640;
  meta.input_height = 640;
  // 640 / 1280 = 0.5, so the picture is 360 high and (640 - 360) / 2 = 140 rows pad each side. The
  // view then runs from -280 / 720 to 1000 / 720 of the image height.
  meta.scale = 0.5f;
  meta.pad_x = 0.0f;
  meta.pad_y = 140.0f;
  meta.tensor_view = {0.0f, -140.0f / 0.5f / 720.0f, 1.0f, 500.0f / 0.5f / 720.0f};
  return meta;
}

// A 100 x 100 image seen unscaled: boxes in pixels divide by 100.
inline PreprocessMeta identity_meta() {
  PreprocessMeta meta;
  meta.orig_width = meta.orig_height = meta.input_width = meta.input_height = 100;
  return meta;
}

template <class T>
void expect_ort_error(const Result<T>& result, std::string_view text) {
  // A fatal assertion returns from this helper only, so the error is not read on a success, but
  // the calling test carries on.
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind(), ErrorKind::Ort);
  EXPECT_EQ(result.error().message(), "ONNX Runtime error: " + std::string(text));
}

inline std::vector<float> confidences(const std::vector<Detection>& detections) {
  std::vector<float> out;
  for (const auto& d : detections) out.push_back(d.confidence);
  return out;
}

// Detections left with the default box coincide exactly; pass boxes where overlap matters. An id
// of 3 gives the label "d3".
inline Detection det(std::uint32_t id, float confidence, BBox box = {0.0f, 0.0f, 0.1f, 0.1f}) {
  std::string label = "d";
  label += std::to_string(id);
  return Detection{label, id, confidence, box, std::nullopt};
}

}  // namespace zembrel::testing
