/*
 * Decides whether a detector and a classifier model may run together, either slot being optional.
 * validate_pipeline_compat() handles the empty pipeline itself and asks refusal() about the rest;
 * a non-empty reason becomes part of the error, together with both model types.
 */
#include "zembrel/core/pipeline_compat.h"

#include <string_view>

namespace zembrel::pipeline_compat {
namespace {

constexpr std::string_view kAudioClassifier = "audio classifiers are not supported by the Phase 4.2 pipeline matrix";
constexpr std::string_view kSlotKinds =
    "classifier slot must be an image classifier and detector slot must be a detector";
constexpr std::string_view kNoRegions = "classifier cannot produce regions";
constexpr std::string_view kPointDetector = "point detection produces dot, no crop";
constexpr std::string_view kModality = "modality mismatch";

// The reason a pair is refused, or empty when it is accepted.
std::string_view refusal(std::optional<ModelType> detector, std::optional<ModelType> classifier) {
  // Tested before anything else, so an audio classifier in either slot gets this reason whatever
  // the other slot holds.
  if (detector == ModelType::AudioClassifier || classifier == ModelType::AudioClassifier) return kAudioClassifier;
  // With the detector slot empty, only an image classifier can stand alone.
  if (!detector) return classifier == ModelType::Classifier ? std::string_view{} : kSlotKinds;
  // A detector alone may be of any of three kinds, including the overhead and audio ones that are
  // refused once an image classifier is added.
  if (!classifier) {
    switch (*detector) {
      case ModelType::Detector:
      case ModelType::OverheadDetector:
      case ModelType::AudioDetector: return {};
      case ModelType::Classifier: return kNoRegions;
      case ModelType::AudioEventDetector:
      case ModelType::ImageEncoder:
      case ModelType::AudioClassifier: return kSlotKinds;
    }
    // Reached only by a value outside the listed enumerators, which is refused too.
    return kSlotKinds;
  }
  // Most cases below use this to choose between the specific reason and the general one about
  // slots: AudioDetector with an image classifier is a modality mismatch, with anything else a
  // wrong slot kind.
  const bool image_classifier = *classifier == ModelType::Classifier;
  switch (*detector) {
    case ModelType::Detector: return image_classifier ? std::string_view{} : kSlotKinds;
    case ModelType::OverheadDetector: return image_classifier ? kPointDetector : kSlotKinds;
    case ModelType::Classifier: return kNoRegions;
    case ModelType::AudioDetector: return image_classifier ? kModality : kSlotKinds;
    case ModelType::AudioEventDetector:
    case ModelType::ImageEncoder:
    case ModelType::AudioClassifier: return kSlotKinds;
  }
  return kSlotKinds;
}

}  // namespace

Result<void> validate_pipeline_compat(std::optional<ModelType> detector_kind, std::optional<ModelType> classifier_kind) {
  if (!detector_kind && !classifier_kind) return Error::of(ErrorKind::EmptyPipeline);
  const std::string_view reason = refusal(detector_kind, classifier_kind);
  // Empty means accepted, so each refusal text must stay non-empty.
  if (reason.empty()) return Ok{};
  return Error::of(ErrorKind::IncompatiblePipeline, optional_model_type_debug(detector_kind),
                   optional_model_type_debug(classifier_kind), reason);
}

}  // namespace zembrel::pipeline_compat
