// The plain records the runners return and the inputs of the per-image and
// per-recording calls. Value types: they own their strings and lists.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "zembrel/types/embedding_metric.h"
#include "zembrel/types/model_type.h"

namespace zembrel {

// ---- Inputs ----

// Channel order of in-memory pixels: RGB and BGR 3 bytes per pixel, RGBA and BGRA 4.
enum class PixelFormat : std::uint8_t { Rgb, Rgba, Bgra, Bgr };

// The input of one per-image call.
struct ImageInput {
  // A JPEG or PNG file; the Python interface builds only this form.
  struct Path {
    std::filesystem::path path;
    friend bool operator==(const Path&, const Path&) = default;
  };
  // An encoded JPEG or PNG image in memory.
  struct Bytes {
    std::vector<std::uint8_t> data;
    friend bool operator==(const Bytes&, const Bytes&) = default;
  };
  // Pixels in memory.
  struct Raw {
    std::vector<std::uint8_t> data;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    // Bytes from the start of one row to the start of the next.
    std::uint32_t stride = 0;
    PixelFormat format = PixelFormat::Rgb;
    friend bool operator==(const Raw&, const Raw&) = default;
  };

  std::variant<Path, Bytes, Raw> form;
  friend bool operator==(const ImageInput&, const ImageInput&) = default;
};

// The input of one per-recording call.
struct AudioInput {
  // A WAV file; the Python interface builds only this form.
  struct Path {
    std::filesystem::path path;
    friend bool operator==(const Path&, const Path&) = default;
  };
  // Mono samples; the decoder checks that they are finite and the rate is above 0.
  struct Samples {
    std::vector<float> samples;
    std::uint32_t sample_rate = 0;
    friend bool operator==(const Samples&, const Samples&) = default;
  };

  std::variant<Path, Samples> form;
  friend bool operator==(const AudioInput&, const AudioInput&) = default;
};

// ---- Image results ----

// x_min, y_min, x_max, y_max; normalised to [0, 1] from the image's top left
// corner unless the field holding it says otherwise.
struct BBox {
  float x_min = 0.0f;
  float y_min = 0.0f;
  float x_max = 0.0f;
  float y_max = 0.0f;
  friend bool operator==(const BBox&, const BBox&) = default;
};

struct Detection {
  std::string label;
  std::uint32_t label_id = 0;
  float confidence = 0.0f;
  BBox bbox;
  // The same box in source-image pixels, from the decoders that compute it;
  // the pipeline crops from it. Not carried to Python.
  std::optional<BBox> pixel_bbox;
  friend bool operator==(const Detection&, const Detection&) = default;
};

struct DetectResult {
  std::vector<Detection> detections;
  std::uint32_t image_width = 0;
  std::uint32_t image_height = 0;
  float processing_time_ms = 0.0f;
  friend bool operator==(const DetectResult&, const DetectResult&) = default;
};

struct Classification {
  std::string label;
  std::uint32_t label_id = 0;
  float confidence = 0.0f;
  friend bool operator==(const Classification&, const Classification&) = default;
};

struct ClassifyResult {
  std::vector<Classification> classifications;
  std::uint32_t image_width = 0;
  std::uint32_t image_height = 0;
  float processing_time_ms = 0.0f;
  friend bool operator==(const ClassifyResult&, const ClassifyResult&) = default;
};

struct EmbedResult {
  std::vector<float> vector;
  std::uint64_t dim = 0;
  bool normalized = false;
  EmbeddingMetric metric = EmbeddingMetric::Cosine;
  std::string model_id;
  std::string embedding_version;
  std::string model_hash;
  std::uint32_t image_width = 0;
  std::uint32_t image_height = 0;
  float processing_time_ms = 0.0f;
  friend bool operator==(const EmbedResult&, const EmbedResult&) = default;
};

// ---- Pipeline results ----

enum class PipelineCoordinateSource : std::uint8_t { DetectorPixels, NormalizedBbox };
enum class PipelineFailureStage : std::uint8_t { Crop, Classifier };
enum class PipelineFailureCode : std::uint8_t {
  CropInvalidBbox,
  CropCoordsUnavailable,
  CropDegenerate,
  CropPreprocess,
  ClassifierInference,
  ClassifierEmpty,
  ClassifierUnavailable,
};

// "detector_pixels", "normalized_bbox".
std::string_view pipeline_coordinate_source_text(PipelineCoordinateSource source) noexcept;
// "crop", "classifier".
std::string_view pipeline_failure_stage_text(PipelineFailureStage stage) noexcept;
// "crop_invalid_bbox", ... "classifier_unavailable".
std::string_view pipeline_failure_code_text(PipelineFailureCode code) noexcept;

struct PipelineCropRegion {
  // The crop rectangle divided by the image size.
  BBox bbox;
  std::uint32_t width_px = 0;
  std::uint32_t height_px = 0;
  PipelineCoordinateSource coordinate_source = PipelineCoordinateSource::NormalizedBbox;
  friend bool operator==(const PipelineCropRegion&, const PipelineCropRegion&) = default;
};

struct PipelineFailure {
  PipelineFailureStage stage = PipelineFailureStage::Crop;
  PipelineFailureCode code = PipelineFailureCode::CropInvalidBbox;
  std::optional<std::string> model_id;
  std::string message;
  friend bool operator==(const PipelineFailure&, const PipelineFailure&) = default;
};

struct PipelineDetection {
  Detection detection;
  std::optional<Classification> classification;
  std::optional<PipelineCropRegion> crop;
  std::optional<PipelineFailure> failure;
  friend bool operator==(const PipelineDetection&, const PipelineDetection&) = default;
};

struct PipelineStageProvenance {
  std::string model_id;
  std::optional<std::string> model_version;
  std::optional<std::string> model_hash;
  friend bool operator==(const PipelineStageProvenance&, const PipelineStageProvenance&) = default;
};

struct PipelineProvenance {
  PipelineStageProvenance detector;
  // Absent when no classifier ran.
  std::optional<PipelineStageProvenance> classifier;
  friend bool operator==(const PipelineProvenance&, const PipelineProvenance&) = default;
};

struct PipelineResult {
  // The named pipeline's identifier, or "adhoc:{detector}+{classifier}".
  std::string pipeline_id;
  std::vector<PipelineDetection> detections;
  std::uint32_t image_width = 0;
  std::uint32_t image_height = 0;
  float processing_time_ms = 0.0f;
  PipelineProvenance stage_provenance;
  friend bool operator==(const PipelineResult&, const PipelineResult&) = default;
};

// ---- Audio results ----

struct AudioClass {
  std::uint32_t class_idx = 0;
  // Absent when the index has no label.
  std::optional<std::string> label;
  float probability = 0.0f;
  friend bool operator==(const AudioClass&, const AudioClass&) = default;
};

struct AudioSegment {
  float start_time_s = 0.0f;
  float end_time_s = 0.0f;
  float confidence = 0.0f;
  std::vector<AudioClass> classes;
  friend bool operator==(const AudioSegment&, const AudioSegment&) = default;
};

// Built alike by single audio models and by audio frame ensembles.
struct AudioDetectResult {
  std::vector<AudioSegment> segments;
  float duration_s = 0.0f;
  // The rate in Hz at which the recording was analysed.
  std::uint32_t sample_rate = 0;
  float processing_time_ms = 0.0f;
  friend bool operator==(const AudioDetectResult&, const AudioDetectResult&) = default;
};

// Segments merged for drawing audio visualisations.
struct AudioRange {
  std::optional<std::string> label;
  float start_time_s = 0.0f;
  float end_time_s = 0.0f;
  // The highest confidence merged into the range.
  float confidence = 0.0f;
  friend bool operator==(const AudioRange&, const AudioRange&) = default;
};

struct AudioEvent {
  float start_time_s = 0.0f;
  float end_time_s = 0.0f;
  float low_freq_hz = 0.0f;
  float high_freq_hz = 0.0f;
  float peak_time_s = 0.0f;
  float peak_freq_hz = 0.0f;
  float confidence = 0.0f;
  std::vector<AudioClass> classes;
  friend bool operator==(const AudioEvent&, const AudioEvent&) = default;
};

struct AudioEventResult {
  std::vector<AudioEvent> events;
  float duration_s = 0.0f;
  // The part of the recording covered by analysed clips.
  float analyzed_duration_s = 0.0f;
  std::uint32_t sample_rate = 0;
  float clip_duration_s = 0.0f;
  float clip_stride_s = 0.0f;
  float processing_time_ms = 0.0f;
  friend bool operator==(const AudioEventResult&, const AudioEventResult&) = default;
};

// ---- Catalog entry ----

struct ModelInfo {
  // The entry's directory name.
  std::string id;
  ModelType model_type = ModelType::Detector;
  // The manifest's default flag (`default` is a keyword).
  bool is_default = false;
  std::optional<std::string> version;
  std::optional<std::string> description;
  std::optional<std::string> onnx_sha256;
  std::optional<std::uint64_t> onnx_size_bytes;
  // Image encoders only.
  std::optional<std::string> embedding_version;
  std::optional<std::uint64_t> embedding_dim;
  // Present only for models whose postprocessing is embedding.
  std::optional<bool> normalized;
  std::optional<EmbeddingMetric> metric;
  friend bool operator==(const ModelInfo&, const ModelInfo&) = default;
};

}  // namespace zembrel
