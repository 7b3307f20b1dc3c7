// The kind of a model, derived from its manifest.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace zembrel {

struct PreprocessMethod;
struct PostprocessMethod;
enum class ModelSubtype : std::uint8_t;

enum class ModelType : std::uint8_t {
  Detector,
  OverheadDetector,
  Classifier,
  AudioDetector,
  AudioEventDetector,
  AudioClassifier,
  ImageEncoder,
};

// "detector", "overhead_detector", ...
std::string_view model_type_text(ModelType type) noexcept;
std::optional<ModelType> model_type_from_text(std::string_view text) noexcept;
// The variant name ("OverheadDetector").
std::string_view model_type_debug_name(ModelType type) noexcept;
// "None" or "Some(Detector)", as messages show an optional kind.
std::string optional_model_type_debug(std::optional<ModelType> type);

// The one rule that gives a validated manifest its kind; only the two methods and, for image
// detectors, the subtype matter.
ModelType derive_model_type(const PreprocessMethod& preprocess, const PostprocessMethod& postprocess,
                            ModelSubtype subtype) noexcept;

}  // namespace zembrel
