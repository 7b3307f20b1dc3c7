// The validated model manifest ("manifest.toml") and its loader.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "zembrel/types/catalog_meta.h"
#include "zembrel/types/embedding_metric.h"
#include "zembrel/types/labels.h"
#include "zembrel/types/manifest_embedding.h"
#include "zembrel/types/manifest_inference.h"
#include "zembrel/types/manifest_postprocess.h"
#include "zembrel/types/manifest_preprocess.h"
#include "zembrel/types/model_type.h"
#include "zembrel/types/result.h"

namespace zembrel {

enum class ModelSubtype : std::uint8_t { Standard, Overhead };

// "standard", "overhead".
std::string_view model_subtype_text(ModelSubtype subtype) noexcept;

// Built once per load, never changed afterwards, shared read-only. Every default is filled in.
struct ModelManifest {
  // [model]
  std::string id;
  std::string format;
  // Relative to the manifest's directory, as written.
  std::string file;
  std::optional<std::string> file_fp16;
  std::optional<std::string> onnx_sha256;
  std::optional<std::uint64_t> onnx_size_bytes;
  std::optional<std::string> version;
  std::optional<std::string> description;
  bool is_default = false;
  ModelSubtype subtype = ModelSubtype::Standard;
  CatalogMetadata catalog;
  std::optional<ProvenanceRecord> provenance;
  std::optional<DriftReference> drift_reference;

  // [preprocessing]: the image settings are all present for an image method, all absent for audio.
  PreprocessMethod preprocess;
  std::optional<SizePair> input_size;
  std::optional<Layout> layout;
  std::optional<Normalization> normalization;
  std::optional<ChannelOrder> channel_order;
  // Absent when not given; consumers then use bilinear.
  std::optional<Interpolation> interpolation;
  std::optional<float> pad_value;
  std::optional<ResizeCropConfig> resize_crop;

  // [inference]
  InferenceStrategy strategy;
  Precision precision = Precision::Fp32;
  std::optional<TrtConfig> trt;

  // [postprocessing]; confidence_threshold exactly as written, for every method.
  PostprocessMethod postprocess;
  std::optional<float> confidence_threshold;

  // [labels]: both present or both absent.
  std::optional<std::string> labels_file;
  std::optional<LabelFormat> label_format;

  // [embedding], image encoders only.
  std::optional<std::string> embedding_version;
  std::optional<std::uint64_t> embedding_dim;
  std::optional<EmbeddingMetric> embedding_metric;

  // [crop], image classifiers only.
  std::optional<CropConfig> crop;
};

// Reads and validates one "manifest.toml"; the first failing rule decides the error. Nothing is
// cached: every call reads the file anew. File names inside are returned as written.
Result<ModelManifest> load_manifest(const std::filesystem::path& path);

// The path rule for a file name taken from a manifest: absolute paths, a leading backslash and
// ".." components are refused with PathTraversal. `label` names the file ("model file").
Result<void> reject_unsafe_path(std::string_view path, std::string_view label);

class TomlDocument;
// One warning (target "zembrel_engine_types::manifest") naming every key of a manifest that no
// reader asked for: unknown keys are ignored, but a misspelt one should not pass unseen.
void warn_unread_keys(const TomlDocument& document, const std::filesystem::path& path);

// The blank test for an optional text: absent passes, a present value is returned untrimmed unless
// it is blank, which fails with "{label} must not be empty or whitespace" as `failure_kind`.
Result<std::optional<std::string>> validate_opt_nonblank(const std::optional<std::string>& value,
                                                         std::string_view label,
                                                         DetailErrorKind failure_kind = ErrorKind::InvalidManifest);

}  // namespace zembrel
