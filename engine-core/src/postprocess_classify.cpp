/*
 * Turns a classifier's raw scores into a ranked list of labelled probabilities. Both entry points
 * share decode and differ only in the activation: softmax weighs the classes against each other so
 * that they sum to about 1, sigmoid rates each class alone. Only the first row of a batch is
 * decoded. Labels are looked up after the cut to top_k, so none are built for classes that are
 * dropped.
 */
#include "zembrel/core/postprocess_classify.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <string_view>

namespace zembrel::postprocess {
namespace {

enum class Activation { Softmax, Sigmoid };

std::string_view name_of(Activation activation) { return activation == Activation::Softmax ? "softmax" : "sigmoid"; }

// Row 0 of a [N, C] view, after the shape and value checks both activations share.
Result<std::span<const float>> first_row(FloatTensorView logits, Activation activation) {
  const std::string name(name_of(activation));
  if (logits.shape.size() != 2)
    return ort_error(name + " expects non-empty [N, C] logits, got " + shape_text(logits.shape));
  if (logits.shape[0] <= 0 || logits.shape[1] <= 0)
    return ort_error(name + " expects non-empty [N, C] logits, got " + shape_text(logits.shape));
  const auto rows = static_cast<std::uint64_t>(logits.shape[0]);
  const auto cols = static_cast<std::uint64_t>(logits.shape[1]);
  std::uint64_t count = 0;
  if (__builtin_mul_overflow(rows, cols, &count) || count != logits.values.size())
    return ort_error(name + " logits shape " + shape_text(logits.shape) + " does not match its " +
                     std::to_string(logits.values.size()) + " values");
  // Class ids are u32.
  if (cols > UINT32_MAX) return ort_error(name + " logits have more classes than class ids: " + shape_text(logits.shape));
  // At least one column is guaranteed here, which the maximum search in decode relies on. Later
  // rows are counted in the size check, but their values are never looked at.
  return logits.values.first(static_cast<std::size_t>(cols));
}

Result<std::vector<Classification>> decode(FloatTensorView logits, std::span<const std::string> labels,
                                           std::optional<std::uint32_t> top_k, Activation activation) {
  ZEMBREL_ASSIGN(const std::span<const float> row, first_row(logits, activation));
  // A missing top_k means just the best class; a value above the class count returns every class.
  const std::uint32_t k = top_k.value_or(1);
  if (k == 0) return ort_error(std::string(name_of(activation)) + " top_k must be >= 1");
  for (float x : row)
    if (!std::isfinite(x)) return ort_error(std::string(name_of(activation)) + " logits contain non-finite values");

  std::vector<float> probabilities(row.size());
  if (activation == Activation::Softmax) {
    // Subtracting the maximum leaves the ratios unchanged and keeps each exponential at 1 or
    // below, where exp(100) would overflow a float. The largest term is 1, so the sum cannot be 0.
    // Logits 2, 1, 0 become 1, 0.368, 0.135 and then 0.665, 0.245, 0.090.
    const float m = *std::max_element(row.begin(), row.end());
    float sum = 0.0f;
    for (std::size_t i = 0; i < row.size(); ++i) {
      probabilities[i] = std::exp(row[i] - m);
      sum += probabilities[i];
    }
    for (float& p : probabilities) p /= sum;
  } else {
    // For a very negative logit the exponential becomes infinite and the quotient 0, not NaN. A
    // logit of 0 gives 0.5.
    for (std::size_t i = 0; i < row.size(); ++i) probabilities[i] = 1.0f / (1.0f + std::exp(-row[i]));
  }

  std::vector<Classification> classes;
  classes.reserve(row.size());
  // The column index is stored as the class id before sorting, which would otherwise lose it.
  for (std::size_t i = 0; i < row.size(); ++i)
    classes.push_back(Classification{{}, static_cast<std::uint32_t>(i), probabilities[i]});
  sort_desc(classes);
  if (classes.size() > k) classes.resize(k);
  for (Classification& c : classes) c.label = label_for_id(labels, c.label_id);
  return classes;
}

}  // namespace

Result<std::vector<Classification>> try_softmax(FloatTensorView logits, std::span<const std::string> labels,
                                                std::optional<std::uint32_t> top_k) {
  return decode(logits, labels, top_k, Activation::Softmax);
}

Result<std::vector<Classification>> try_sigmoid_classify(FloatTensorView logits, std::span<const std::string> labels,
                                                         std::optional<std::uint32_t> top_k) {
  return decode(logits, labels, top_k, Activation::Sigmoid);
}

}  // namespace zembrel::postprocess
