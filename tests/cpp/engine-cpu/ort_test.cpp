/*
 * Tests the thin layer over ONNX Runtime: opening a session from a file, describing its inputs and
 * outputs, running it and widening half-precision results. The runtime must be loaded before
 * options are made, and options before a session, which the fixture's SetUp does in that order.
 * Failures are expected as error values, not exceptions.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>

#include "support/test_models.h"
#include "zembrel/cpu/ort.h"

namespace zembrel::ort {
namespace {

class OrtSession : public ::testing::Test {
 protected:
  void SetUp() override {
    auto loaded = ensure_runtime();
    ASSERT_TRUE(loaded) << loaded.error().message();
    auto made = SessionOptions::make_template(2, 1);
    ASSERT_TRUE(made) << made.error().message();
    options_.emplace(std::move(*made));
  }
  // Optional because the options come from a factory that can fail, so they can only be filled in
  // during SetUp.
  std::optional<SessionOptions> options_;
};

TEST_F(OrtSession, RunsAModelAndReadsItsOutput) {
  auto session = Session::from_file(*options_, testing::test_models("add_one.onnx"));
  ASSERT_TRUE(session) << session.error().message();
  ASSERT_EQ(session->inputs().size(), 1u);
  EXPECT_EQ(session->inputs()[0].name, "x");
  EXPECT_EQ(session->inputs()[0].element_type, ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT);
  EXPECT_EQ(session->inputs()[0].shape, (std::vector<std::int64_t>{1, 3}));
  ASSERT_EQ(session->outputs().size(), 1u);
  EXPECT_EQ(session->outputs()[0].name, "y");

  const float x[] = {1.0f, 2.0f, -3.5f};
  const InputTensor inputs[] = {InputTensor::of(x, {1, 3})};
  auto outputs = session->run(inputs);
  ASSERT_TRUE(outputs) << outputs.error().message();
  ASSERT_EQ(outputs->size(), 1u);
  const OutputTensor& y = (*outputs)[0];
  EXPECT_EQ(y.shape(), (std::vector<std::int64_t>{1, 3}));
  ASSERT_EQ(y.floats().size(), 3u);
  EXPECT_EQ(y.floats()[0], 2.0f);
  EXPECT_EQ(y.floats()[2], -2.5f);
}

// A dynamic dimension shows as -1 in the session's description, while the tensor from a run
// carries the real size, here 2 rows. This test also uses the form of run() that takes input names
// explicitly.
TEST_F(OrtSession, DynamicDimensionsReadAsMinusOne) {
  auto session = Session::from_file(*options_, testing::test_models("add_one_dynamic.onnx"));
  ASSERT_TRUE(session) << session.error().message();
  EXPECT_EQ(session->outputs()[0].shape, (std::vector<std::int64_t>{-1, 3}));
  const float x[] = {0, 0, 0, 1, 1, 1};
  const std::string names[] = {"x"};
  const InputTensor inputs[] = {InputTensor::of(x, {2, 3})};
  auto outputs = session->run(names, inputs);
  ASSERT_TRUE(outputs) << outputs.error().message();
  EXPECT_EQ((*outputs)[0].shape(), (std::vector<std::int64_t>{2, 3}));
}

TEST_F(OrtSession, HalfOutputsWidenExactly) {
  auto session = Session::from_file(*options_, testing::test_models("half_output.onnx"));
  ASSERT_TRUE(session) << session.error().message();
  EXPECT_EQ(session->outputs()[0].element_type, ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT16);
  const float x[] = {0, 0, 0};
  const InputTensor inputs[] = {InputTensor::of(x, {1, 3})};
  auto outputs = session->run(inputs);
  ASSERT_TRUE(outputs) << outputs.error().message();
  auto widened = (*outputs)[0].to_floats();
  ASSERT_TRUE(widened);
  // 65504 is the largest finite half and 6.103515625e-05, or 2^-14, the smallest normal one. All
  // four values are exact in a float, so they can be compared for equality.
  EXPECT_EQ(*widened, (std::vector<float>{0.5f, -2.0f, 65504.0f, 6.103515625e-05f}));
}

// Covers failures at different stages: a file that does not parse, an input of the wrong shape, a
// wrong number of names, and a file that is absent. The last is an Io error rather than an Ort
// one, so callers can tell a missing file from a bad model.
TEST_F(OrtSession, FailuresBecomeOrtErrors) {
  auto bad_model = Session::from_file(*options_, testing::test_models("not_a_model.onnx"));
  ASSERT_FALSE(bad_model);
  EXPECT_EQ(bad_model.error().kind(), ErrorKind::Ort);

  auto session = Session::from_file(*options_, testing::test_models("add_one.onnx"));
  ASSERT_TRUE(session);
  const float x[] = {1, 2};
  const InputTensor wrong_shape[] = {InputTensor::of(x, {1, 2})};
  auto outputs = session->run(wrong_shape);
  ASSERT_FALSE(outputs);
  // Only the prefix is checked, as the rest of the text comes from ONNX Runtime itself.
  EXPECT_TRUE(outputs.error().message().starts_with("ONNX Runtime error: ")) << outputs.error().message();

  const float three[] = {1, 2, 3};
  const std::string two_names[] = {"x", "y"};
  const InputTensor one_input[] = {InputTensor::of(three, {1, 3})};
  auto unmatched = session->run(two_names, one_input);
  ASSERT_FALSE(unmatched);
  EXPECT_EQ(unmatched.error().message(), "ONNX Runtime error: 2 input names given for 1 inputs");

  auto missing = Session::from_file(*options_, testing::test_models("missing.onnx"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind(), ErrorKind::Io);
}

// Covers each class of half value. 0x0001 is 2^-24 and 0x03FF is 1023 * 2^-24, the largest
// subnormal. 0x3C00 holds the exponent bias of 15 with no fraction, giving 1. With all exponent
// bits set, a zero fraction means infinity and any other means NaN.
TEST(HalfToFloat, SpecialValues) {
  EXPECT_EQ(half_to_float(0x0000), 0.0f);
  // Negative zero compares equal to zero, so the sign bit has to be tested instead.
  EXPECT_TRUE(std::signbit(half_to_float(0x8000)));
  EXPECT_EQ(half_to_float(0x0001), 5.9604644775390625e-08f);  // smallest subnormal
  EXPECT_EQ(half_to_float(0x03FF), 6.0975551605224609375e-05f);
  EXPECT_EQ(half_to_float(0x3C00), 1.0f);
  EXPECT_TRUE(std::isinf(half_to_float(0x7C00)));
  EXPECT_TRUE(std::isnan(half_to_float(0x7E00)));
}

}  // namespace
}  // namespace zembrel::ort
