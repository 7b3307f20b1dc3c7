// The [embedding] and [crop] tables of a model manifest.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "zembrel/types/embedding_metric.h"
#include "zembrel/types/model_type.h"
#include "zembrel/types/result.h"
#include "zembrel/types/toml_read.h"

namespace zembrel {

// [embedding] as read.
struct RawEmbedding {
  std::optional<std::string> version;
  std::optional<std::uint64_t> dim;
  std::optional<std::string> metric;
};

enum class CropWindowMode : std::uint8_t { RoundClamp, TruncateExtent };

// "round_clamp", "truncate_extent".
std::string_view crop_window_mode_text(CropWindowMode mode) noexcept;

// [crop] as read.
struct RawCrop {
  std::optional<std::string> window;
  std::optional<std::uint32_t> expand_pixels;
  std::optional<std::uint32_t> batch_size;
};

inline constexpr std::uint32_t kMaxCropBatchSize = 64;

// Validated [crop]; the defaults are what consumers use when a model has no [crop].
struct CropConfig {
  std::uint32_t expand_pixels = 0;
  std::uint32_t batch_size = 1;
  CropWindowMode window = CropWindowMode::RoundClamp;

  bool operator==(const CropConfig&) const = default;
};

// The embedding fields an image encoder keeps.
struct EmbeddingSettings {
  std::string version;
  std::optional<std::uint64_t> dim;
  EmbeddingMetric metric = EmbeddingMetric::Cosine;
};

// The facts of the rest of the manifest that the image encoder rules look at.
struct ImageEncoderFacts {
  bool normalization_none = false;  // [preprocessing] normalization = "none"
  bool layout_nhwc = false;         // [preprocessing] layout = "nhwc"
  bool has_onnx_sha256 = false;     // [model] onnx_sha256 given
  bool normalize = true;            // the "embedding" postprocessing normalize flag
};

// Typed reading of the optional [embedding] table of `root` (dim must be a u64 integer); Toml on failure.
Result<std::optional<RawEmbedding>> read_raw_embedding(const TomlTable& root);

// Typed reading of the optional [crop] table of `root` (expand_pixels, batch_size u32); Toml on failure.
Result<std::optional<RawCrop>> read_raw_crop(const TomlTable& root);

// The image encoder rules, in order; call only for an image method with "embedding" postprocessing.
// InvalidManifest on failure.
Result<EmbeddingSettings> validate_image_encoder(const std::optional<RawEmbedding>& raw, const ImageEncoderFacts& facts);

// The [crop] settings, then the image-classifier requirement; nullopt without a [crop] table.
// InvalidManifest on failure, naming `model_id`.
Result<std::optional<CropConfig>> validate_crop(const std::optional<RawCrop>& raw, ModelType model_type,
                                                std::string_view model_id);

}  // namespace zembrel
