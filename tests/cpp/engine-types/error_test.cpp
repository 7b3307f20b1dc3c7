/*
 * Checks the text that errors produce, comparing whole messages so that a changed word, quote or
 * number format shows up. The first test walks a table with one error per declared kind, built
 * through Error::of or, where numbers or a warm-up rejection are passed, through a named factory.
 * The second renders TensorRT warm-up rejections on their own and then wrapped in an Error,
 * expecting the same text both times. The last one fills placeholders with an argument that itself
 * looks like a placeholder and with durations that test the rounding. The tests share no state.
 */
#include <gtest/gtest.h>

#include "zembrel/types/error.h"

namespace zembrel {
namespace {

// Rows are filled by position, the built error first and its complete text second. The place of a
// row in the table matters too, because the loop takes the row index as the expected numeric value
// of the kind.
struct MessageCase {
  Error error;
  const char* expected;
};

// A new kind needs a row at the place where the enum declares it. Once kErrorKindCount has grown,
// a missing row fails the size check, and a row in the wrong place fails the index check.
TEST(ErrorMessages, EveryKindRendersItsTemplate) {
  // Arguments fill the placeholders from left to right: HashMismatch with m, aa, bb reads as model
  // m, expected aa, actual bb. The texts are alike in type, so only the rendered message reveals a
  // swap. Rows with numbers use extremes, 18446744073709551615 being the largest unsigned 64-bit
  // value and 4294967295 the largest 32-bit one, to show that nothing is narrowed or printed as
  // negative. The duration 12.34567 becomes 12.346, rounded to three decimals.
  const MessageCase cases[] = {
      {Error::of(ErrorKind::EngineAlreadyCreated),
       "Engine already created. ORT Environment is process-global; only one Engine allowed."},
      {Error::of(ErrorKind::EngineFreed), "Engine has been freed"},
      {Error::of(ErrorKind::ManifestNotFound, "/m/x/manifest.toml"), "Model manifest not found: /m/x/manifest.toml"},
      {Error::of(ErrorKind::InvalidManifest, "bad"), "Invalid manifest: bad"},
      {Error::of(ErrorKind::UnsupportedModelFormat, "tflite"), "Unsupported model format 'tflite' for this engine flavor."},
      {Error::of(ErrorKind::OutputShapeMismatch, "m", "[1, 2]", "yolo_e2e"),
       "Model 'm' output shape [1, 2] does not match expected postprocessing method 'yolo_e2e'."},
      {Error::of(ErrorKind::HashMismatch, "m", "aa", "bb"), "Model hash mismatch for 'm': expected aa, actual bb"},
      {Error::of(ErrorKind::PathTraversal, "../x"), "Path traversal or absolute path rejected: ../x"},
      {Error::of(ErrorKind::LabelFileNotFound, "l.txt"), "Label file not found: l.txt"},
      {Error::of(ErrorKind::InvalidLabelFile, "t"), "Invalid label file format: t"},
      {Error::of(ErrorKind::ModelUnloaded), "Model has been unloaded"},
      {Error::of(ErrorKind::IsClassifier, "m", "softmax"),
       "Model 'm' is a classifier (postprocessing: softmax). Use classify() instead."},
      {Error::of(ErrorKind::IsDetector, "m", "yolo_e2e"),
       "Model 'm' is a detector (postprocessing: yolo_e2e). Use detect() instead."},
      {Error::of(ErrorKind::NotImageEncoder, "m", "softmax"),
       "Model 'm' is not an image encoder (postprocessing: softmax). Use embed() only with encoder models."},
      {Error::of(ErrorKind::EmbeddingNonFinite, "m"), "Embedding output for model 'm' contains a non-finite value"},
      {Error::of(ErrorKind::EmbeddingZeroNorm, "m"),
       "Embedding output for model 'm' has zero L2 norm and cannot be normalized"},
      {Error::of(ErrorKind::PipelineNotFound, "p"), "Pipeline 'p' not found"},
      {Error::of(ErrorKind::PipelineModelsNotLoaded, "p", "a, b"), "Pipeline 'p' references unloaded models: a, b"},
      {Error::of(ErrorKind::InvalidPipelineManifest, "t"), "Invalid pipeline manifest: t"},
      {Error::of(ErrorKind::IncompatiblePipeline, "Some(Detector)", "None", "why"),
       "Incompatible pipeline: detector=Some(Detector), classifier=None: why"},
      {Error::of(ErrorKind::EmptyPipeline), "Pipeline must contain at least one model"},
      {Error::of(ErrorKind::AudioEnsembleNotFound, "e"), "Audio frame ensemble 'e' not found"},
      {Error::of(ErrorKind::InvalidAudioEnsembleManifest, "t"), "Invalid audio frame ensemble manifest: t"},
      {Error::of(ErrorKind::TiledMissingFields), "Tiled strategy requires 'tile_size' and 'tile_overlap' fields"},
      {Error::of(ErrorKind::ExpectedModelManifest),
       "Expected model manifest ([model] section), found pipeline manifest"},
      {Error::of(ErrorKind::ExpectedPipelineManifest),
       "Expected pipeline manifest ([pipeline] section), found model manifest"},
      {Error::of(ErrorKind::ExpectedEnsembleManifest),
       "Expected audio frame ensemble manifest ([ensemble] section), found another manifest type"},
      {Error::of(ErrorKind::AudioDecode, "t"), "Failed to decode audio: t"},
      {Error::of(ErrorKind::AudioPreprocess, "t"), "Audio preprocessing error: t"},
      {Error::of(ErrorKind::AudioResample, "t"), "Failed to resample audio: t"},
      {Error::of(ErrorKind::NotAudioModel, "m", "letterbox"),
       "Model 'm' is not an audio model (preprocessing: letterbox). Use detect_audio() for audio models."},
      {Error::of(ErrorKind::IsAudioModel, "m", "mel_spectrogram"),
       "Model 'm' is an audio model (preprocessing: mel_spectrogram). Use detect() or classify() for vision models."},
      {Error::of(ErrorKind::NotAudioEventModel, "m", "softmax"),
       "Model 'm' is not a time-frequency audio event detector (postprocessing: softmax). Use detect_audio_events() "
       "only with audio event models."},
      {Error::of(ErrorKind::IsAudioEventModel, "m", "tf_event_peaks"),
       "Model 'm' is a time-frequency audio event detector (postprocessing: tf_event_peaks). Use "
       "detect_audio_events() instead of detect_audio()."},
      {Error::clip_frame_mismatch("m", 3, 17, 18446744073709551615ull),
       "Model 'm' clip 3 produced 17 time frames; expected fixed model shape 18446744073709551615"},
      {Error::audio_too_long("m", 12.34567f, 10.0f),
       "Model 'm' rejects 12.346s audio; maximum supported duration is 10.000s"},
      {Error::of(ErrorKind::ImageDecode, "t"), "Failed to decode image: t"},
      {Error::invalid_stride(10, 4294967295u, 3),
       "Invalid stride: stride (10) must be >= width (4294967295) * bytes_per_pixel (3)"},
      {Error::of(ErrorKind::ImageNotFound, "a.jpg"), "Image file not found: a.jpg"},
      {Error::of(ErrorKind::NvjpegUnavailable, "t"), "nvjpeg runtime unavailable: t"},
      {Error::of(ErrorKind::Other, "x"), "x"},
      {Error::trt_rejected(TrtWarmupRejection(TrtWarmupRejection::Kind::CpuBuild)),
       "TensorRT warm-up is unavailable in the CPU build"},
      {Error::of(ErrorKind::Ort, "t"), "ONNX Runtime error: t"},
      {Error::of(ErrorKind::Io, "t"), "IO error: t"},
      {Error::of(ErrorKind::Toml, "t"), "TOML parse error: t"},
      {Error::of(ErrorKind::Json, "t"), "JSON error: t"},
      {Error::of(ErrorKind::Interrupted), "Interrupted by a signal"},
  };
  // Asserted, not just expected: with a row too few or too many, the index comparisons in the loop
  // would mislead.
  ASSERT_EQ(std::size(cases), kErrorKindCount);
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(error_kind_name(cases[i].error.kind()));
    // Kinds count up from zero, so EngineAlreadyCreated must be 0 and EngineFreed 1. Together with
    // the size check this proves that no kind is missing or listed twice.
    EXPECT_EQ(static_cast<std::size_t>(cases[i].error.kind()), i) << "cases follow the declared order";
    EXPECT_EQ(cases[i].error.message(), cases[i].expected);
  }
}

TEST(ErrorMessages, WarmupRejectionsRenderCodeAndMessage) {
  using Kind = TrtWarmupRejection::Kind;
  // The loop passes the detail "d" for all five kinds. Three texts end in it, while CpuBuild and
  // Disabled have fixed sentences that must leave it out.
  const struct {
    Kind kind;
    const char* code;
    const char* message;
  } cases[] = {
      {Kind::HardwareUnsupported, "hardware_unsupported_sm", "hardware does not support TensorRT warm-up: d"},
      {Kind::RuntimeMissing, "trt_runtime_missing", "TensorRT runtime is unavailable for warm-up: d"},
      {Kind::CpuBuild, "cpu_build", "TensorRT warm-up is unavailable in the CPU build"},
      {Kind::NotEligible, "trt_not_eligible", "model is not eligible for TensorRT warm-up: d"},
      {Kind::Disabled, "trt_disabled", "TensorRT warm-up is disabled"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    TrtWarmupRejection rejection(c.kind, "d");
    EXPECT_EQ(rejection.code(), c.code);
    EXPECT_EQ(rejection.message(), c.message);
    Error error = Error::trt_rejected(rejection);
    EXPECT_EQ(error.message(), c.message) << "no prefix on a rejected warm-up";
    // The rejection stays reachable from the error, since the message text does not carry its
    // code.
    ASSERT_TRUE(error.rejection().has_value());
  }
}

TEST(ErrorMessages, PlaceholdersAreFilledLiterally) {
  // The braces in the argument have to survive as text. A second pass over the finished message
  // would take them for another placeholder.
  EXPECT_EQ(Error::of(ErrorKind::Other, "{} stays").message(), "{} stays");
  // The float nearest to 0.0005 lies slightly above it, so three decimals round up to 0.001 and
  // not down to 0.000. 1e9 is exact as a float and must be written out in digits, without an
  // exponent.
  EXPECT_EQ(Error::audio_too_long("m", 0.0005f, 1e9f).message(),
            "Model 'm' rejects 0.001s audio; maximum supported duration is 1000000000.000s");
}

}  // namespace
}  // namespace zembrel
