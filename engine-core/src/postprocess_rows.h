// Pieces shared by the decoder sources, not part of the library's interface.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "zembrel/core/postprocess.h"

namespace zembrel::postprocess {

// A checked [rows, cols] view of a decoder's output.
struct OutputRows {
  std::span<const float> values;
  std::size_t rows = 0;
  std::size_t cols = 0;

  std::span<const float> row(std::size_t i) const { return values.subspan(i * cols, cols); }
};

// Refuses anything but rank 2 and a shape whose element count differs from the values held.
Result<OutputRows> output_rows(FloatTensorView output, std::string_view decoder);

// A non-negative class id value truncated toward zero, saturating at the u32 range.
std::uint32_t saturating_class_id(float value);

bool all_finite(std::span<const float> values);

// A row of [x, y, x, y, score, class] form: every value finite and the score within [0, 1], else
// the decoder's "non-finite values" or "scores outside [0.0, 1.0]" error.
Result<void> check_scored_row(std::span<const float> row, std::string_view decoder);

}  // namespace zembrel::postprocess
