// Classifier logits into the best classes with their probabilities.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "zembrel/core/postprocess.h"
#include "zembrel/types/result.h"
#include "zembrel/types/types.h"

namespace zembrel::postprocess {

// `logits` is [N, C]; only row 0 is read. Probabilities normalised over the row, best first,
// equal probabilities in ascending class order, at most top_k (1 when absent) entries.
Result<std::vector<Classification>> try_softmax(FloatTensorView logits, std::span<const std::string> labels,
                                                std::optional<std::uint32_t> top_k);

// As try_softmax, with an independent logistic per class and no threshold.
Result<std::vector<Classification>> try_sigmoid_classify(FloatTensorView logits, std::span<const std::string> labels,
                                                         std::optional<std::uint32_t> top_k);

}  // namespace zembrel::postprocess
