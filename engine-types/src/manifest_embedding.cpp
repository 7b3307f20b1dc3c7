/*
 * Reads the optional [embedding] and [crop] sections of a model manifest and checks them in two
 * stages. The read functions copy keys into raw structs whose fields stay empty when a key is
 * absent, and leave judging the values to the validate functions. Those apply defaults, ranges and
 * rules that depend on the rest of the manifest, and return finished settings or an
 * invalid_manifest error. A missing section reads as an empty optional, which validate_crop
 * accepts and validate_image_encoder refuses.
 */
#include "zembrel/types/manifest_embedding.h"

namespace zembrel {

std::string_view crop_window_mode_text(CropWindowMode mode) noexcept {
  switch (mode) {
    case CropWindowMode::RoundClamp: return "round_clamp";
    case CropWindowMode::TruncateExtent: return "truncate_extent";
  }
  return "round_clamp";
}

Result<std::optional<RawEmbedding>> read_raw_embedding(const TomlTable& root) {
  ZEMBREL_ASSIGN(std::optional<TomlTable> table, opt_table(root, "embedding"));
  if (!table) return std::optional<RawEmbedding>();
  RawEmbedding raw;
  ZEMBREL_ASSIGN(raw.version, opt_string(*table, "version"));
  ZEMBREL_ASSIGN(raw.dim, opt_u64(*table, "dim"));
  ZEMBREL_ASSIGN(raw.metric, opt_string(*table, "metric"));
  return std::optional<RawEmbedding>(std::move(raw));
}

Result<std::optional<RawCrop>> read_raw_crop(const TomlTable& root) {
  ZEMBREL_ASSIGN(std::optional<TomlTable> table, opt_table(root, "crop"));
  if (!table) return std::optional<RawCrop>();
  RawCrop raw;
  ZEMBREL_ASSIGN(raw.window, opt_string(*table, "window"));
  ZEMBREL_ASSIGN(raw.expand_pixels, opt_u32(*table, "expand_pixels"));
  ZEMBREL_ASSIGN(raw.batch_size, opt_u32(*table, "batch_size"));
  return std::optional<RawCrop>(std::move(raw));
}

// The first failed check is returned, so a manifest with several problems reports one at a time.
// The preprocessing facts are tested before raw is looked at.
Result<EmbeddingSettings> validate_image_encoder(const std::optional<RawEmbedding>& raw,
                                                 const ImageEncoderFacts& facts) {
  if (facts.normalization_none) {
    return invalid_manifest(
        "image encoders require preprocessing normalization 'unit' or 'imagenet'; normalization = 'none' is not "
        "supported");
  }
  if (facts.layout_nhwc) {
    return invalid_manifest("image encoders require preprocessing layout = 'nchw'; layout = 'nhwc' is not supported");
  }
  if (!raw) return invalid_manifest("image encoders require an [embedding] section with version");
  if (!raw->version || raw->version->empty()) return invalid_manifest("image encoders require [embedding] version");
  if (!facts.has_onnx_sha256) return invalid_manifest("image encoders require [model] onnx_sha256");
  // An absent dim is accepted and passed on empty; an explicit 0 is refused.
  if (raw->dim && *raw->dim == 0) return invalid_manifest("[embedding] dim must be > 0 when set");
  // The default follows facts.normalize: true gives Cosine, false gives Dot. An explicit metric
  // replaces it either way.
  EmbeddingMetric metric = facts.normalize ? EmbeddingMetric::Cosine : EmbeddingMetric::Dot;
  if (raw->metric) {
    std::optional<EmbeddingMetric> given = embedding_metric_from_text(*raw->metric);
    if (!given) {
      return invalid_manifest("Unknown embedding metric: '" + *raw->metric +
                              "' (expected 'cosine', 'l2', or 'dot')");
    }
    metric = *given;
  }
  return EmbeddingSettings{*raw->version, raw->dim, metric};
}

Result<std::optional<CropConfig>> validate_crop(const std::optional<RawCrop>& raw, ModelType model_type,
                                                std::string_view model_id) {
  if (!raw) return std::optional<CropConfig>();
  CropConfig crop;
  // Without a window key, crop.window keeps the default that CropConfig gives it.
  if (raw->window) {
    if (*raw->window == "round_clamp") {
      crop.window = CropWindowMode::RoundClamp;
    } else if (*raw->window == "truncate_extent") {
      crop.window = CropWindowMode::TruncateExtent;
    } else {
      return invalid_manifest("Unknown crop window: '" + *raw->window +
                              "' (expected 'round_clamp' or 'truncate_extent')");
    }
  }
  // An absent key becomes 1, while an explicit 0 is kept and fails the range check.
  crop.batch_size = raw->batch_size.value_or(1);
  if (crop.batch_size < 1 || crop.batch_size > kMaxCropBatchSize) {
    return invalid_manifest("[crop] batch_size must be in 1..=" + std::to_string(kMaxCropBatchSize) + ", got " +
                            std::to_string(crop.batch_size));
  }
  crop.expand_pixels = raw->expand_pixels.value_or(0);
  // Tested last, so a bad window or batch_size on another model type is reported before this rule.
  // A manifest without [crop] has already returned, whatever its model type.
  if (model_type != ModelType::Classifier) {
    return invalid_manifest("[crop] is only valid on image classifiers; model '" + std::string(model_id) +
                            "' is not an image classifier");
  }
  return std::optional<CropConfig>(crop);
}

}  // namespace zembrel
