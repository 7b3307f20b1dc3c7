/*
 * Converts model types to and from their names through one table, and derives a model's type from
 * how its input is prepared and its output read. The name functions index the table by enum value,
 * while the reverse lookup scans it. The derivation is a plain switch that doesn't use the table.
 */
#include "zembrel/types/model_type.h"

#include <array>

#include "zembrel/types/manifest.h"

namespace zembrel {
namespace {

struct TypeNames {
  ModelType type;
  std::string_view text;
  std::string_view debug;
};

// Row order is part of the contract: the row at index n must belong to the type whose enum value
// is n, because the name functions cast the type straight to an index.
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

// The match is exact and case-sensitive, so "detector" is found while "Detector", the debug name,
// gives nullopt.
std::optional<ModelType> model_type_from_text(std::string_view text) noexcept {
  for (const TypeNames& names : kTypes)
    if (names.text == text) return names.type;
  return std::nullopt;
}

std::string optional_model_type_debug(std::optional<ModelType> type) {
  if (!type) return "None";
  return "Some(" + std::string(model_type_debug_name(*type)) + ")";
}

ModelType derive_model_type(const PreprocessMethod& preprocess, const PostprocessMethod& postprocess,
                            ModelSubtype subtype) noexcept {
  const PostprocessKind post = postprocess.kind();
  switch (preprocess.kind()) {
    case PreprocessKind::Letterbox:
    case PreprocessKind::Resize:
    case PreprocessKind::ResizeMinMax:
    case PreprocessKind::ResizeCrop:
      if (post == PostprocessKind::Softmax || post == PostprocessKind::Sigmoid) return ModelType::Classifier;
      if (post == PostprocessKind::Embedding) return ModelType::ImageEncoder;
      // The subtype counts only here. An overhead model with sigmoid output has already returned
      // Classifier above.
      return subtype == ModelSubtype::Overhead ? ModelType::OverheadDetector : ModelType::Detector;
    case PreprocessKind::MelSpectrogram:
      return post == PostprocessKind::Sigmoid ? ModelType::AudioDetector : ModelType::AudioClassifier;
    case PreprocessKind::RawAudio: return ModelType::AudioClassifier;
    // No validated manifest pairs another method with pcen_spectrogram.
    case PreprocessKind::PcenSpectrogram: return ModelType::AudioEventDetector;
  }
  // Reached only when the kind matches no case.
  return ModelType::Detector;
}

}  // namespace zembrel
