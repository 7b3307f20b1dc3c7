// The [inference] and [inference.trt] tables of "manifest.toml" and their rules.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "zembrel/types/manifest_preprocess.h"
#include "zembrel/types/result.h"

namespace zembrel {

class TomlTable;

enum class Precision : std::uint8_t { Fp32, Fp16, Int8 };
enum class TrtMode : std::uint8_t { Off, OnDemand, Always };
enum class TrtPrecision : std::uint8_t { Fp32, Fp16, Int8 };

// "fp32", "on_demand", ...
std::string_view precision_text(Precision value) noexcept;
std::string_view trt_mode_text(TrtMode value) noexcept;
std::string_view trt_precision_text(TrtPrecision value) noexcept;
// The variant name shown in the legacy warning ("OnDemand").
std::string_view trt_mode_debug_name(TrtMode value) noexcept;

struct InferenceStrategy {
  struct Single {
    bool operator==(const Single&) const = default;
  };
  struct Tiled {
    SizePair tile_size{};
    std::uint32_t tile_overlap = 0;
    bool operator==(const Tiled&) const = default;
  };
  struct SlidingWindow {
    float segment_duration_s = 0.0f;
    float segment_stride_s = 0.0f;
    bool operator==(const SlidingWindow&) const = default;
  };

  std::variant<Single, Tiled, SlidingWindow> value;

  template <class T>
  const T* get_if() const noexcept {
    return std::get_if<T>(&value);
  }
  bool operator==(const InferenceStrategy&) const = default;
};

// Input name to dimensions, ordered by name.
using TrtProfile = std::map<std::string, std::vector<std::int64_t>>;

// [inference.trt] as read, defaults filled in.
struct TrtConfig {
  bool enabled = true;
  std::optional<TrtMode> mode;
  TrtPrecision precision = TrtPrecision::Fp16;
  std::uint8_t builder_optimization_level = 3;
  bool engine_hw_compatible = false;
  bool cuda_tf32 = true;
  std::optional<TrtProfile> profile_min;
  std::optional<TrtProfile> profile_opt;
  std::optional<TrtProfile> profile_max;

  // The mode when set; otherwise off exactly when the legacy switch is off.
  bool effective_mode_is_off() const noexcept {
    return mode ? *mode == TrtMode::Off : !enabled;
  }
  bool operator==(const TrtConfig&) const = default;
};

// [inference] as read.
struct RawInference {
  std::string strategy;
  std::optional<std::string> precision;
  std::optional<SizePair> tile_size;
  std::optional<std::uint32_t> tile_overlap;
  std::optional<float> segment_duration_s;
  std::optional<float> segment_stride_s;
  std::optional<std::uint64_t> batch_size;
  std::optional<TrtConfig> trt;
};

Result<RawInference> read_raw_inference(const TomlTable& table);

// The strategy with its settings; the raw_audio window tolerance and the audio-needs-sliding-window
// rule close it.
Result<InferenceStrategy> validate_strategy(const RawInference& raw, const PreprocessMethod& preprocess);
// `format` is the [model] format; `has_file_fp16` whether [model] file_fp16 is given.
Result<Precision> validate_precision(const RawInference& raw, std::string_view format, bool has_file_fp16);
// Absent passes; otherwise the optimisation level and the three profiles.
Result<void> validate_trt_config(const std::optional<TrtConfig>& trt);
// Tile geometry against the input size; `is_heatmap_peaks` adds the tile == input rule.
Result<void> validate_tiled_geometry(const InferenceStrategy& strategy, const std::optional<SizePair>& input_size,
                                     bool is_heatmap_peaks);

// Emits the warning for a mode that contradicts the legacy enabled switch.
void warn_trt_mode_enabled_contradiction(TrtMode mode, bool enabled);
// Looks at the untyped document root and warns when [inference.trt] holds a contradicting
// mode and enabled pair.
void warn_on_legacy_trt_contradiction(const TomlTable& root);

}  // namespace zembrel
