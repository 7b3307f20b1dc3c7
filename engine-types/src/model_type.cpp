#include "zembrel/types/model_type.h"

#include <array>

namespace zembrel {
namespace {

struct TypeNames {
  ModelType type;
  std::string_view text;
  std::string_view debug;
};

constexpr std::array kTypes = {
    TypeNames{ModelType::Detector, "detector", "Detector"},
    TypeNames{ModelType::OverheadDetector, "overhead_detector", "OverheadDetector"},
    TypeNames{ModelType::Classifier, "classifier", "Classifier"},
    TypeNames{ModelType::AudioDetector, "audio_detector", "AudioDetector"},
    TypeNames{ModelType::AudioEventDetector, "audio_event_detector", "AudioEventDetector"},
    TypeNames{ModelType::AudioClassifier, "audio_classifier", "AudioClassifier"},
    TypeNames{ModelType::ImageEncoder, "image_encoder", "ImageEncoder"},
};

}  // namespace

std::string_view model_type_text(ModelType type) noexcept { return kTypes[static_cast<std::size_t>(type)].text; }

std::string_view model_type_debug_name(ModelType type) noexcept {
  return kTypes[static_cast<std::size_t>(type)].debug;
}

std::optional<ModelType> model_type_from_text(std::string_view text) noexcept {
  for (const TypeNames& names : kTypes)
    if (names.text == text) return names.type;
  return std::nullopt;
}

std::string optional_model_type_debug(std::optional<ModelType> type) {
  if (!type) return "None";
  return "Some(" + std::string(model_type_debug_name(*type)) + ")";
}

}  // namespace zembrel
