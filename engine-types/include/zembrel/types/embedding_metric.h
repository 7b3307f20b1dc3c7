// The similarity metric of an embedding.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace zembrel {

// Turns a similarity metric into its text and back. Parsing runs the forward mapping over a list
// of metrics and compares, so each spelling is written once; the match is exact, and "Cosine"
// gives nullopt.
enum class EmbeddingMetric : std::uint8_t { Cosine, L2, Dot };

// "cosine", "l2", "dot".
constexpr std::string_view embedding_metric_text(EmbeddingMetric metric) noexcept {
  switch (metric) {
    case EmbeddingMetric::Cosine: return "cosine";
    case EmbeddingMetric::L2: return "l2";
    case EmbeddingMetric::Dot: return "dot";
  }
  // Reached only for a value outside the enumerators, such as one made by a cast.
  return "cosine";
}

constexpr std::optional<EmbeddingMetric> embedding_metric_from_text(std::string_view text) noexcept {
  // This list is kept by hand: a metric left out of it would still have a text but would not
  // parse.
  for (EmbeddingMetric metric : {EmbeddingMetric::Cosine, EmbeddingMetric::L2, EmbeddingMetric::Dot})
    if (embedding_metric_text(metric) == text) return metric;
  return std::nullopt;
}

}  // namespace zembrel
