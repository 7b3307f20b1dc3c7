/*
 * Checks which pairs of detector and classifier models may form a pipeline, and which reason is
 * given when several apply. Each table row runs through outcome, which turns the result into "ok"
 * or the error's message, and is compared with a text put together by refused. The rows together
 * pin the precedence of the rules: audio classifiers are refused first, and an empty slot is
 * judged by the other one alone.
 */
#include "zembrel/core/pipeline_compat.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace zembrel::pipeline_compat {
namespace {

using MT = ModelType;
constexpr std::optional<ModelType> kNone = std::nullopt;

// This text also covers a single filled slot of the wrong kind, not just a bad pair.
constexpr const char* kSlots = "classifier slot must be an image classifier and detector slot must be a detector";
constexpr const char* kAudio = "audio classifiers are not supported by the Phase 4.2 pipeline matrix";
constexpr const char* kRegions = "classifier cannot produce regions";

// "ok", or the error's message.
std::string outcome(std::optional<ModelType> detector, std::optional<ModelType> classifier) {
  // An empty optional stands for a slot without a model.
  Result<void> checked = validate_pipeline_compat(detector, classifier);
  return checked ? "ok" : checked.error().message();
}

std::string refused(const char* detector, const char* classifier, const char* reason) {
  // The callers spell the slots as Some(...) or None because that wording is part of the message,
  // empty slots included.
  return std::string("Incompatible pipeline: detector=") + detector + ", classifier=" + classifier + ": " + reason;
}

TEST(ValidatePipelineCompat, AcceptsOnlyImageDetectorsFollowedByImageClassifiers) {
  struct Case {
    std::optional<ModelType> detector;
    std::optional<ModelType> classifier;
    std::string expected;
  } cases[] = {
      {MT::Detector, MT::Classifier, "ok"},
      {MT::Detector, MT::ImageEncoder, refused("Some(Detector)", "Some(ImageEncoder)", kSlots)},
      {MT::Detector, MT::Detector, refused("Some(Detector)", "Some(Detector)", kSlots)},
      {MT::OverheadDetector, MT::Classifier,
       refused("Some(OverheadDetector)", "Some(Classifier)", "point detection produces dot, no crop")},
      {MT::OverheadDetector, MT::AudioDetector, refused("Some(OverheadDetector)", "Some(AudioDetector)", kSlots)},
      {MT::Classifier, MT::Classifier, refused("Some(Classifier)", "Some(Classifier)", kRegions)},
      {MT::Classifier, MT::ImageEncoder, refused("Some(Classifier)", "Some(ImageEncoder)", kRegions)},
      {MT::AudioDetector, MT::Classifier, refused("Some(AudioDetector)", "Some(Classifier)", "modality mismatch")},
      {MT::AudioDetector, MT::Detector, refused("Some(AudioDetector)", "Some(Detector)", kSlots)},
      {MT::AudioEventDetector, MT::Classifier, refused("Some(AudioEventDetector)", "Some(Classifier)", kSlots)},
      {MT::ImageEncoder, MT::Classifier, refused("Some(ImageEncoder)", "Some(Classifier)", kSlots)},
  };
  // Several rows break two rules and so fix their order. An overhead detector with an audio
  // detector behind it gets the slot reason, not the one about dots. A classifier in the detector
  // slot is told about regions even when an image encoder follows. The modality reason appears
  // only when the second slot holds a proper image classifier.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expected);
    EXPECT_EQ(outcome(c.detector, c.classifier), c.expected);
  }
}

TEST(ValidatePipelineCompat, RefusesAudioClassifiersInEitherSlotFirst) {
  EXPECT_EQ(outcome(MT::AudioClassifier, MT::Classifier), refused("Some(AudioClassifier)", "Some(Classifier)", kAudio));
  // The detector is acceptable here, and the slot rule would also refuse the classifier, yet the
  // audio reason wins. It wins against an empty slot too.
  EXPECT_EQ(outcome(MT::Detector, MT::AudioClassifier), refused("Some(Detector)", "Some(AudioClassifier)", kAudio));
  EXPECT_EQ(outcome(kNone, MT::AudioClassifier), refused("None", "Some(AudioClassifier)", kAudio));
  EXPECT_EQ(outcome(MT::AudioClassifier, kNone), refused("Some(AudioClassifier)", "None", kAudio));
}

TEST(ValidatePipelineCompat, JudgesASingleFilledSlotByItsKind) {
  struct Case {
    std::optional<ModelType> detector;
    std::optional<ModelType> classifier;
    std::string expected;
  } cases[] = {
      {MT::Detector, kNone, "ok"},
      {MT::OverheadDetector, kNone, "ok"},
      {MT::AudioDetector, kNone, "ok"},
      {MT::Classifier, kNone, refused("Some(Classifier)", "None", kRegions)},
      {MT::AudioEventDetector, kNone, refused("Some(AudioEventDetector)", "None", kSlots)},
      {MT::ImageEncoder, kNone, refused("Some(ImageEncoder)", "None", kSlots)},
      {kNone, MT::Classifier, "ok"},
      {kNone, MT::Detector, refused("None", "Some(Detector)", kSlots)},
      {kNone, MT::ImageEncoder, refused("None", "Some(ImageEncoder)", kSlots)},
      {kNone, kNone, "Pipeline must contain at least one model"},
  };
  // Alone, an audio detector is accepted, although it cannot be paired with an image classifier.
  // An audio event detector is refused either way.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expected);
    EXPECT_EQ(outcome(c.detector, c.classifier), c.expected);
  }
  Result<void> empty = validate_pipeline_compat(kNone, kNone);
  ASSERT_FALSE(empty);
  // The empty pipeline has an error kind of its own, which the comparison of messages above cannot
  // show.
  EXPECT_EQ(empty.error().kind(), ErrorKind::EmptyPipeline);
}

}  // namespace
}  // namespace zembrel::pipeline_compat
