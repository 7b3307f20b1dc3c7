/*
 * Runs small test models through single and batched classification and checks labels, ids,
 * confidences, image sizes, errors and log warnings. Two of the batch tests use the single call as
 * their reference: a crop must get the same classes in a batch as it gets alone. A chunk that
 * fails is retried crop by crop and can still give the right classes, so the captured log events
 * are what reveals the retry. They pile up until cleared, which is why tests that count them clear
 * them first.
 */
#include "zembrel/cpu/classify.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "support/image_fixtures.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"
#include "support/test_models.h"

namespace zembrel {
namespace {

struct Rgb {
  std::uint8_t r, g, b;
};

// Appends one RGB triple per pixel, so the buffer holds width * height * 3 bytes with no row
// padding.
RgbImage solid(std::uint32_t width, std::uint32_t height, Rgb colour) {
  RgbImage image{width, height, {}};
  for (std::uint32_t i = 0; i < width * height; ++i) image.pixels.insert(image.pixels.end(), {colour.r, colour.g, colour.b});
  return image;
}

// A crop as the pipeline hands it over: packed RGB pixels in memory.
ImageInput raw(std::uint32_t width, std::uint32_t height, Rgb colour) {
  RgbImage image = solid(width, height, colour);
  // The stride of width * 3 matches the unpadded rows that solid() builds; any other value would
  // make the rows be read from the wrong offsets.
  return ImageInput{ImageInput::Raw{testing::pixel_bytes(image), width, height, width * 3, PixelFormat::Rgb}};
}

// One channel is far above the other two, so the colour models have a clear winner. The order red,
// green, blue matches the label ids 0, 1, 2 expected below.
constexpr Rgb kRed{250, 10, 10}, kGreen{10, 250, 10}, kBlue{10, 10, 250};

// Keeps the order of the result, so comparing the list also checks the ranking.
std::vector<std::string> labels_of(const ClassifyResult& result) {
  std::vector<std::string> labels;
  for (const Classification& c : result.classifications) labels.push_back(c.label);
  return labels;
}

class Classify : public ::testing::Test {
 protected:
  void SetUp() override {
    engine_ = testing::make_test_engine(testing::test_models("classify"));
    ASSERT_NE(engine_, nullptr);
    // Cleared after the engine is built, so that events from its creation are not counted by a
    // test.
    testing::clear_captured_events();
  }
  ModelHandle load(const std::string& id) {
    auto handle = engine_->get_or_load_model(id);
    // EXPECT rather than ASSERT, because ASSERT needs a function returning void.
    EXPECT_TRUE(handle) << handle.error().message();
    return std::move(*handle);
  }
  // Returns what was logged under the classifier's target since the last clear, whatever its
  // level; the level is checked by the test that expects a warning.
  static std::vector<testing::CapturedEvent> batch_warnings() {
    return testing::captured_events(classify::kLogTarget);
  }

  // Must outlive the use of the handles from load(): once it is gone, they report the model as
  // unloaded.
  std::unique_ptr<Engine> engine_;
};

TEST_F(Classify, AnImageFileGetsItsBestClassAndItsOwnSize) {
  // Written to disk first, so this test covers the path input, while most others pass pixels from
  // memory.
  const auto path = testing::write_file(testing::test_dir("classify") / "classify_green.png",
                                        testing::encode_png(solid(20, 10, kGreen)));
  auto result = classify::classify(load("colour_dynamic"), ImageInput{ImageInput::Path{path}}, std::nullopt);
  ASSERT_TRUE(result) << result.error().message();
  ASSERT_EQ(result->classifications.size(), 1u) << "top_k absent means one class";
  EXPECT_EQ(result->classifications[0].label, "green");
  EXPECT_EQ(result->classifications[0].label_id, 1u);
  // The size is that of the source image, not of the model input; 20 by 10 is not square, so
  // swapped sides would be noticed.
  EXPECT_EQ(result->image_width, 20u);
  EXPECT_EQ(result->image_height, 10u);
  EXPECT_GT(result->processing_time_ms, 0.0f);
}

TEST_F(Classify, DecodedClassesFollowTheModelsLogitsAndLabels) {
  // The crop is the same red one in every row, so the differing answers come from the models. In
  // the first row class 0 ranks after class 2, which shows that index decides only between equal
  // scores. A top_k of 100 is cut to the 4 classes there are, and a class beyond the end of the
  // labels is named after its index, as in "unknown_3".
  const struct {
    const char* model;
    std::optional<std::uint32_t> top_k;
    std::vector<std::string> labels;
    std::vector<std::uint32_t> ids;
  } cases[] = {
      // Equal logits: the lower class index first.
      {"ties", 4, {"b", "c", "a", "d"}, {1, 2, 0, 3}},
      {"ties", 100, {"b", "c", "a", "d"}, {1, 2, 0, 3}},
      {"short_labels", 2, {"unknown_3", "unknown_2"}, {3, 2}},
      {"no_labels", 3, {"unknown_2", "unknown_1", "unknown_0"}, {2, 1, 0}},
      // A gap in a CSV labels file is an empty label, not an unknown one.
      {"csv_gap", 3, {"two", "", "zero"}, {2, 1, 0}},
      {"rank_one", 1, {"green"}, {1}},
      // Only row 0 of a [2, C] output counts.
      {"two_rows", 1, {"green"}, {1}},
      {"very_negative", 3, {"green", "red", "blue"}, {1, 0, 2}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.model);
    auto result = classify::classify(load(c.model), raw(8, 8, kRed), c.top_k);
    ASSERT_TRUE(result) << result.error().message();
    EXPECT_EQ(labels_of(*result), c.labels);
    std::vector<std::uint32_t> ids;
    for (const Classification& k : result->classifications) ids.push_back(k.label_id);
    EXPECT_EQ(ids, c.ids);
  }
}

TEST_F(Classify, SoftmaxProbabilitiesSumToOneAndSigmoidOnesDoNot) {
  auto softmax = classify::classify(load("colour_dynamic"), raw(8, 8, kBlue), 3);
  ASSERT_TRUE(softmax) << softmax.error().message();
  // Asking for 3 classes covers all of them; with a smaller top_k the sum would fall short of one.
  float sum = 0.0f;
  for (const Classification& c : softmax->classifications) sum += c.confidence;
  EXPECT_NEAR(sum, 1.0f, 1e-6f);
  EXPECT_EQ(softmax->classifications[0].label, "blue");

  // Logits 10 * 250/255 and 10 * 10/255: every class is likely on its own.
  auto sigmoid = classify::classify(load("colour_sigmoid"), raw(8, 8, kBlue), 3);
  ASSERT_TRUE(sigmoid) << sigmoid.error().message();
  EXPECT_EQ(sigmoid->classifications[0].label, "blue");
  EXPECT_FLOAT_EQ(sigmoid->classifications[0].confidence, 1.0f / (1.0f + std::exp(-10.0f * 250.0f / 255.0f)));
  // 10 * 10/255 is about 0.39, whose sigmoid is about 0.60, so even the runner-up passes one half.
  // Under softmax it would be close to zero.
  EXPECT_GT(sigmoid->classifications[1].confidence, 0.5f);

  auto negative = classify::classify(load("very_negative"), raw(8, 8, kBlue), 3);
  ASSERT_TRUE(negative);
  // exp(300) overflows to infinity: that class reads 0, still listed.
  ASSERT_EQ(negative->classifications.size(), 3u);
  for (const Classification& c : negative->classifications) EXPECT_LT(c.confidence, 1e-4f);
  // One divided by infinity is exactly zero, so no tolerance is needed.
  EXPECT_EQ(negative->classifications[2].confidence, 0.0f);
}

TEST_F(Classify, FailuresNameTheirCause) {
  const auto missing = testing::test_dir("classify") / "no_such_image.png";
  // Rows with top_k 0 and a valid model show the range check, which names the postprocessing in
  // use. The rows where something else is also wrong show which error wins.
  const struct {
    const char* model;
    ImageInput image;
    std::optional<std::uint32_t> top_k;
    ErrorKind kind;
    const char* message;  // a prefix of the message
  } cases[] = {
      {"colour_dynamic", raw(8, 8, kRed), 0, ErrorKind::Ort, "ONNX Runtime error: softmax top_k must be >= 1"},
      {"colour_sigmoid", raw(8, 8, kRed), 0, ErrorKind::Ort, "ONNX Runtime error: sigmoid top_k must be >= 1"},
      // top_k is checked only after the run: a failing image or run decides first.
      {"colour_dynamic", ImageInput{ImageInput::Bytes{{1, 2, 3}}}, 0, ErrorKind::ImageDecode, "Failed to decode image"},
      {"no_inputs", raw(8, 8, kRed), 0, ErrorKind::Ort, "ONNX Runtime error: model takes 0 inputs"},
      {"non_finite", raw(8, 8, kRed), 1, ErrorKind::Ort,
       "ONNX Runtime error: softmax logits contain non-finite values"},
      {"colour_dynamic", ImageInput{ImageInput::Path{missing}}, 1, ErrorKind::ImageNotFound, "Image file not found"},
      {"detector", raw(8, 8, kRed), 1, ErrorKind::IsDetector,
       "Model 'detector' is a detector (postprocessing: yolo_e2e). Use detect() instead."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.model);
    auto result = classify::classify(load(c.model), c.image, c.top_k);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind(), c.kind);
    // Only the start is compared, since the rest may hold details such as a path; the full text is
    // printed on failure.
    EXPECT_TRUE(result.error().message().starts_with(c.message)) << result.error().message();
  }
}

// A handle does not keep its engine alive. Both calls must return an error rather than touch the
// freed model, and the batch call fails as a whole instead of returning one error per crop.
TEST_F(Classify, AHandleFailsOnceItsEngineIsGone) {
  const ModelHandle handle = load("colour_dynamic");
  engine_.reset();
  auto single = classify::classify(handle, raw(8, 8, kRed), 1);
  ASSERT_FALSE(single);
  EXPECT_EQ(single.error().message(), "Model has been unloaded");
  const ImageInput crops[] = {raw(8, 8, kRed), raw(8, 8, kBlue)};
  auto batch = classify::classify_batch(handle, crops, 1, 2);
  ASSERT_FALSE(batch);
  EXPECT_EQ(batch.error().message(), "Model has been unloaded");
}

// Five crops with a batch size of 2 form the chunks 0-1, 2-3 and 4, so the last one is a partial
// chunk. The crops differ in size, yet they have to be stacked into one input.
TEST_F(Classify, BatchedCropsMatchCropByCropAndShareTheirChunksTime) {
  const ModelHandle handle = load("colour_dynamic");
  const std::vector<ImageInput> crops = {raw(8, 8, kRed), raw(12, 9, kGreen), raw(3, 30, kBlue), raw(8, 8, kGreen),
                                         raw(5, 5, kRed)};
  auto batched = classify::classify_batch(handle, crops, 3, 2);
  ASSERT_TRUE(batched) << batched.error().message();
  ASSERT_EQ(batched->size(), crops.size());
  for (std::size_t i = 0; i < crops.size(); ++i) {
    SCOPED_TRACE(i);
    auto alone = classify::classify(handle, crops[i], 3);
    ASSERT_TRUE(alone);
    ASSERT_TRUE((*batched)[i]) << (*batched)[i].error().message();
    // Compared exactly, without a tolerance: stacking must not change the classes.
    EXPECT_EQ((*batched)[i]->classifications, alone->classifications);
    EXPECT_EQ((*batched)[i]->image_width, alone->image_width);
    EXPECT_EQ((*batched)[i]->image_height, alone->image_height);
  }
  // Crops of one chunk report the same time. Crop 4 has no partner, so it is left out.
  EXPECT_EQ((*batched)[0]->processing_time_ms, (*batched)[1]->processing_time_ms);
  EXPECT_EQ((*batched)[2]->processing_time_ms, (*batched)[3]->processing_time_ms);
  // No warning means that no chunk fell back to the crop-by-crop retry, which could have produced
  // the same classes.
  EXPECT_TRUE(batch_warnings().empty());
}

TEST_F(Classify, ModelsThatCannotTakeAStackedBatchAreRunCropByCrop) {
  // "one_row" answers a stacked run with one row: any stacked run would log a warning.
  const struct {
    const char* model;
    // Sizes 0 and 1 both mean no stacking. For "colour_fixed" the size of 8 would allow it, but
    // the model does not.
    std::uint32_t batch_size;
  } cases[] = {{"colour_fixed", 8}, {"one_row", 0}, {"one_row", 1}};
  const std::vector<ImageInput> crops = {raw(8, 8, kRed), raw(8, 8, kGreen), raw(8, 8, kBlue)};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.model) + " batch " + std::to_string(c.batch_size));
    // SetUp clears only once per test, so without this a warning from one row would be blamed on
    // the next.
    testing::clear_captured_events();
    auto outcomes = classify::classify_batch(load(c.model), crops, 1, c.batch_size);
    ASSERT_TRUE(outcomes) << outcomes.error().message();
    ASSERT_EQ(outcomes->size(), 3u);
    for (const auto& outcome : *outcomes) EXPECT_TRUE(outcome) << outcome.error().message();
    EXPECT_TRUE(batch_warnings().empty());
  }
  auto fixed = classify::classify_batch(load("colour_fixed"), crops, 1, 8);
  ASSERT_TRUE(fixed);
  // The third crop is the blue one, so this shows that outcomes keep the order of the crops.
  EXPECT_EQ(labels_of(*(*fixed)[2]), std::vector<std::string>{"blue"});
}

// Covers both ways a chunk can fail: the model returns too few rows, or one crop cannot be
// prepared. In either case the good crops must still get the classes they get alone.
TEST_F(Classify, AFailedChunkIsRetriedCropByCropWithOneWarning) {
  const struct {
    const char* model;
    std::vector<ImageInput> crops;
    // Equal to the number of crops, so there is one chunk and hence exactly one warning.
    std::uint32_t batch_size;
    std::size_t warnings;
    const char* error;  // within the warning's error field
    std::vector<bool> ok;
  } cases[] = {
      {"one_row", {raw(8, 8, kRed), raw(8, 8, kGreen), raw(8, 8, kBlue)}, 3, 1,
       "classifier batch output [1, 3] for 3 inputs", {true, true, true}},
      // One undecodable crop: only it carries an error.
      {"colour_dynamic", {raw(8, 8, kRed), ImageInput{ImageInput::Bytes{{0xff, 0xd8, 0x00}}}, raw(8, 8, kBlue)}, 3, 1,
       "Failed to decode image", {true, false, true}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.model);
    testing::clear_captured_events();
    const ModelHandle handle = load(c.model);
    auto outcomes = classify::classify_batch(handle, c.crops, 2, c.batch_size);
    ASSERT_TRUE(outcomes) << outcomes.error().message();
    ASSERT_EQ(outcomes->size(), c.crops.size());
    for (std::size_t i = 0; i < c.crops.size(); ++i) {
      SCOPED_TRACE(i);
      auto alone = classify::classify(handle, c.crops[i], 2);
      // Checked before the outcomes are read, because a failed one holds no classifications and a
      // good one no error.
      ASSERT_EQ(static_cast<bool>((*outcomes)[i]), c.ok[i]);
      ASSERT_EQ(static_cast<bool>(alone), c.ok[i]);
      if (c.ok[i]) EXPECT_EQ((*outcomes)[i]->classifications, alone->classifications);
      else EXPECT_EQ((*outcomes)[i].error().kind(), ErrorKind::ImageDecode);
    }
    // Read after the single calls as well, so the count also shows that those add no warning of
    // their own.
    const auto warnings = batch_warnings();
    ASSERT_EQ(warnings.size(), c.warnings);
    const auto& w = warnings[0];
    EXPECT_EQ(w.level, LogLevel::Warn);
    // The fields are then read by position: message, model id, chunk length, error. Adding or
    // reordering a field breaks the checks below.
    ASSERT_EQ(w.fields.size(), 4u);
    EXPECT_EQ(w.fields[0].second, "classifier batch failed; retrying per crop");
    // The model id is logged in quoted form, so the expected value is quoted the same way.
    EXPECT_EQ(w.fields[1], (std::pair<std::string, std::string>{"model_id", debug_quote(c.model)}));
    EXPECT_EQ(w.fields[2].first, "batch_len");
    EXPECT_EQ(w.fields[3].first, "error");
    EXPECT_NE(w.fields[3].second.find(c.error), std::string::npos) << w.fields[3].second;
  }
}

// These errors concern the model and not a crop, so there is no list of outcomes. For "no_inputs"
// the batch call reports InvalidManifest, whereas the single call reports an Ort error for the
// same model.
TEST_F(Classify, BatchCallsThatCannotClassifyFailAsAWhole) {
  const std::vector<ImageInput> crops = {raw(8, 8, kRed), raw(8, 8, kGreen)};
  const struct {
    const char* model;
    ErrorKind kind;
    const char* message;
  } cases[] = {
      {"detector", ErrorKind::IsDetector, "Model 'detector' is a detector (postprocessing: yolo_e2e). Use detect() instead."},
      {"no_inputs", ErrorKind::InvalidManifest, "Invalid manifest: image classifier 'no_inputs' has no ONNX inputs"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.model);
    auto outcomes = classify::classify_batch(load(c.model), crops, 1, 2);
    ASSERT_FALSE(outcomes);
    EXPECT_EQ(outcomes.error().kind(), c.kind);
    EXPECT_EQ(outcomes.error().message(), c.message);
  }
  // No crops is not an error: the call succeeds with an empty list.
  auto empty = classify::classify_batch(load("colour_dynamic"), std::span<const ImageInput>{}, 1, 4);
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
}

}  // namespace
}  // namespace zembrel
