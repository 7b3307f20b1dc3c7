/*
 * Checks the shape rules for a classifier's probe output and the match between label count and
 * class count. A single-label output must be one row of classes, while a multi-label output may
 * also carry one row per frame of the window. The functions take plain shapes and counts, so no
 * model or engine is loaded.
 */
#include "zembrel/cpu/audio_probe.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace zembrel {
namespace {

TEST(ValidateClassifierProbeOutput, AcceptsOneRowOrOneRowOfFrames) {
  struct Case {
    std::vector<std::size_t> shape;
    bool multi_label;
    std::size_t frames;
    std::optional<std::size_t> classes;
  };
  // An empty last field means the shape must be refused. [1, 10] passes as multi-label with 1
  // frame but not with 4, [1, 3, 10] fails because 3 is not 4, and zero classes fail in both
  // modes.
  const Case cases[] = {
      {{1, 7}, false, 1, 7},  {{7}, false, 1, {}},       {{1, 1, 7}, false, 1, {}}, {{1, 0}, false, 1, {}},
      {{2, 7}, false, 1, {}}, {{1, 4, 10}, true, 4, 10}, {{1, 10}, true, 4, {}},    {{1, 10}, true, 1, 10},
      {{1, 3, 10}, true, 4, {}}, {{1, 4, 0}, true, 4, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.shape) + (c.multi_label ? " multi" : ""));
    auto classes = validate_classifier_probe_output(c.shape, c.multi_label, c.frames);
    // Success must agree with the table before the class count is read.
    ASSERT_EQ(classes.ok(), c.classes.has_value());
    if (c.classes) {
      EXPECT_EQ(*classes, *c.classes);
    }
  }
  EXPECT_EQ(validate_classifier_probe_output(std::vector<std::size_t>{7}, false, 1).error().message(),
            "ONNX Runtime error: classifier output has shape [7]; expected [1, num_classes]");
  EXPECT_EQ(validate_classifier_probe_output(std::vector<std::size_t>{1, 3, 10}, true, 4).error().message(),
            "ONNX Runtime error: multi-label classifier output has shape [1, 3, 10]; expected [1, num_classes] for "
            "frames_per_window=1 or [1, 4, num_classes]");
}

TEST(ValidateClassifierLabelCount, NeedsOneLabelPerClass) {
  EXPECT_TRUE(validate_classifier_label_count(7, 7).ok());
  EXPECT_EQ(validate_classifier_label_count(6, 7).error().kind(), ErrorKind::InvalidManifest);
  // No labels at all gets its own message, apart from a mere mismatch such as 6 for 7.
  EXPECT_EQ(validate_classifier_label_count(0, 7).error().message(),
            "Invalid manifest: audio classifiers require a non-empty labels file so class probabilities can be mapped to "
            "labels");
}

}  // namespace
}  // namespace zembrel
