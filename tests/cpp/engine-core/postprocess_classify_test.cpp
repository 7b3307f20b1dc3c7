/*
 * Runs the softmax and sigmoid classification decoders through one function-pointer type, so that
 * a single table can check the refusals of both. Each refusal is compared by its full message,
 * which includes the offending shape where the shape is at fault. The accepted inputs go to
 * softmax alone and show that it decodes the first row, puts the strongest class first and keeps
 * extreme logits finite.
 */
#include "zembrel/core/postprocess_classify.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace zembrel {
namespace {

using Decoder = Result<std::vector<Classification>> (*)(FloatTensorView, std::span<const std::string>,
                                                        std::optional<std::uint32_t>);

TEST(ClassifierDecoders, RefuseEmptyLogitsZeroTopKAndNonFiniteRows) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  const struct {
    const char* name;
    Decoder decode;
    std::vector<float> values;
    std::vector<std::int64_t> shape;
    std::optional<std::uint32_t> top_k;
    const char* message;
  } cases[] = {
      {"softmax", postprocess::try_softmax, {}, {1, 0}, 1,
       "ONNX Runtime error: softmax expects non-empty [N, C] logits, got [1, 0]"},
      {"sigmoid", postprocess::try_sigmoid_classify, {}, {0, 3}, 1,
       "ONNX Runtime error: sigmoid expects non-empty [N, C] logits, got [0, 3]"},
      {"softmax", postprocess::try_softmax, {1, 2}, {1, 2}, 0, "ONNX Runtime error: softmax top_k must be >= 1"},
      {"sigmoid", postprocess::try_sigmoid_classify, {1, 2}, {1, 2}, 0,
       "ONNX Runtime error: sigmoid top_k must be >= 1"},
      {"softmax", postprocess::try_softmax, {1, nan}, {1, 2}, 1,
       "ONNX Runtime error: softmax logits contain non-finite values"},
      {"sigmoid", postprocess::try_sigmoid_classify, {-inf, 1}, {1, 2}, 1,
       "ONNX Runtime error: sigmoid logits contain non-finite values"},
  };
  for (const auto& c : cases) {
    // Several cases share a decoder name, so the expected message is what identifies the failing
    // one.
    SCOPED_TRACE(c.message);
    auto result = c.decode(FloatTensorView{c.values, c.shape}, {}, c.top_k);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message(), c.message);
  }
}

TEST(ClassifierDecoders, ReadOnlyTheFirstRow) {
  // Row 1 holds a NaN that must not be looked at.
  const std::vector<float> values = {0.0f, 1.0f, std::numeric_limits<float>::quiet_NaN(), 0.0f};
  const std::int64_t shape[] = {2, 2};
  const std::string labels[] = {"a", "b"};
  auto result = postprocess::try_softmax(FloatTensorView{values, shape}, labels, 2);
  ASSERT_TRUE(result) << result.error().message();
  ASSERT_EQ(result->size(), 2u);
  EXPECT_EQ((*result)[0].label, "b");
  // Softmax of (0, 1) gives e / (1 + e) for the second class, which equals 1 / (1 + e^-1), about
  // 0.731.
  EXPECT_FLOAT_EQ((*result)[0].confidence, 1.0f / (1.0f + std::exp(-1.0f)));
}

TEST(ClassifierDecoders, SoftmaxOfHugeLogitsStaysFinite) {
  // Exponentiating 3.0e38 directly would overflow to infinity and give NaN after the division.
  // Taking the maximum off first leaves 0, 0 and a hugely negative value, whose exponentials are
  // 1, 1 and 0.
  const std::vector<float> values = {3.0e38f, 3.0e38f, -3.0e38f};
  const std::int64_t shape[] = {1, 3};
  auto result = postprocess::try_softmax(FloatTensorView{values, shape}, {}, 3);
  ASSERT_TRUE(result) << result.error().message();
  // With no labels given the name is built from the class index, and of the two tied classes the
  // lower index comes first.
  EXPECT_EQ((*result)[0].label, "unknown_0");
  EXPECT_FLOAT_EQ((*result)[0].confidence, 0.5f);
  EXPECT_FLOAT_EQ((*result)[1].confidence, 0.5f);
  EXPECT_EQ((*result)[2].confidence, 0.0f);
}

}  // namespace
}  // namespace zembrel
