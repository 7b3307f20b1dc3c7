/*
 * Turns the [inference] section of a manifest into a strategy, a precision and TensorRT settings,
 * and rejects combinations that break its rules. read_raw_inference gathers the keys, and for the
 * nested trt table read_trt already fills in defaults. The validate functions then weigh that data
 * against facts from other sections, such as the preprocessing method or the input size.
 * validate_tiled_geometry needs the strategy that validate_strategy built, so it has to run after
 * it. warn_on_legacy_trt_contradiction works on the TOML tables directly and only logs.
 */
#include "zembrel/types/manifest_inference.h"

#include <cmath>
#include <limits>

#include "zembrel/types/log.h"
#include "zembrel/types/text.h"
#include "zembrel/types/toml_read.h"

namespace zembrel {
namespace {

constexpr std::string_view kLogTarget = "zembrel_engine_types::manifest";

std::string quoted(std::string_view templ, std::string_view value) { return Error::render(templ, {value}); }

// Reads one shape profile: a table from input name to a list of dimensions, such as images = [1,
// 3, 640, 640]. An absent key gives an empty optional, while an empty table gives a profile with
// no entries, which validate_trt_config counts as set. Sizes and signs are checked there, not
// here.
Result<std::optional<TrtProfile>> read_profile(const TomlTable& table, std::string_view key) {
  std::optional<TomlValue> value = table.get(key);
  if (!value) return std::optional<TrtProfile>();
  ZEMBREL_ASSIGN(TomlTable inputs, read_table(*value));
  TrtProfile profile;
  for (const auto& [name, dims_value] : inputs.entries()) {
    ZEMBREL_ASSIGN(std::vector<TomlValue> elements, read_array(dims_value));
    std::vector<std::int64_t> dims;
    dims.reserve(elements.size());
    for (const TomlValue& element : elements) {
      ZEMBREL_ASSIGN(std::int64_t dim, read_i64(element));
      dims.push_back(dim);
    }
    profile.emplace(name, std::move(dims));
  }
  return std::optional<TrtProfile>(std::move(profile));
}

// Keys that have a default are read into temporaries, and the default is applied once the reads
// are done. mode gets no default, so later code can tell an unset mode from a chosen one. The
// three profiles stay optional for the same reason.
Result<TrtConfig> read_trt(const TomlTable& table) {
  TrtConfig trt;
  ZEMBREL_ASSIGN(std::optional<bool> enabled, opt_bool(table, "enabled"));
  ZEMBREL_ASSIGN(trt.mode, opt_enum<TrtMode>(table, "mode", {"off", "on_demand", "always"}));
  ZEMBREL_ASSIGN(std::optional<TrtPrecision> precision,
                 opt_enum<TrtPrecision>(table, "precision", {"fp32", "fp16", "int8"}));
  ZEMBREL_ASSIGN(std::optional<std::uint8_t> level, opt_u8(table, "builder_optimization_level"));
  ZEMBREL_ASSIGN(std::optional<bool> hw_compatible, opt_bool(table, "engine_hw_compatible"));
  ZEMBREL_ASSIGN(std::optional<bool> cuda_tf32, opt_bool(table, "cuda_tf32"));
  ZEMBREL_ASSIGN(trt.profile_min, read_profile(table, "profile_min"));
  ZEMBREL_ASSIGN(trt.profile_opt, read_profile(table, "profile_opt"));
  ZEMBREL_ASSIGN(trt.profile_max, read_profile(table, "profile_max"));
  // From here a missing key and one written with its default value look the same. That is why
  // warn_on_legacy_trt_contradiction goes back to the TOML tables to see whether enabled was
  // given.
  trt.enabled = enabled.value_or(true);
  trt.precision = precision.value_or(TrtPrecision::Fp16);
  trt.builder_optimization_level = level.value_or(3);
  trt.engine_hw_compatible = hw_compatible.value_or(false);
  trt.cuda_tf32 = cuda_tf32.value_or(true);
  return trt;
}

// Half away from zero; the product is formed in f32 as the window rule states. Returns nothing
// when the rounded count does not fit in 64 bits.
std::optional<std::int64_t> rounded_sample_count(float samples) {
  const float rounded = std::round(samples);
  // 2^63 is exact in f32, but the largest int64, 2^63 - 1, is not, so the upper bound must be
  // strict. Casting a float outside this range to int64 is undefined behaviour. Both comparisons
  // are false for NaN, so the negated test sends it to nullopt too.
  constexpr float kTwoTo63 = 9223372036854775808.0f;
  if (!(rounded >= -kTwoTo63 && rounded < kTwoTo63)) return std::nullopt;
  return static_cast<std::int64_t>(rounded);
}

// Compares the declared window with duration × sample_rate. With 0.5 s at 48000 Hz the count is
// 24000, so window_samples of 23999 to 24001 pass and 24002 fails. A finite duration can still
// give an infinite product, which leaves count empty and ends in the error.
Result<void> validate_window_samples(const PreprocessMethod::RawAudio& audio, float duration) {
  const float product = duration * static_cast<float>(audio.sample_rate);
  const std::optional<std::int64_t> count = rounded_sample_count(product);
  // Widened to signed 64 bits so that the two differences below can go negative; an unsigned
  // 32-bit subtraction would wrap.
  const auto window = static_cast<std::int64_t>(audio.window_samples);
  // Counts beyond 64 bits are shown as the float they came from; they never match a u32 window.
  if (count && *count - window <= 1 && window - *count <= 1) return Ok{};
  const std::string count_text = count ? std::to_string(*count) : float_text(std::round(product));
  return invalid_manifest("window_samples (" + std::to_string(audio.window_samples) +
                          ") does not match segment_duration_s × sample_rate (" + float_text(duration) + " × " +
                          std::to_string(audio.sample_rate) + " = " + count_text +
                          "); allowed tolerance is ±1 sample");
}

std::string profile_dims(std::int64_t min, std::int64_t opt, std::int64_t max) {
  return "min=" + std::to_string(min) + ", opt=" + std::to_string(opt) + ", max=" + std::to_string(max);
}

// Walks both maps in step, which works because they iterate in key order: equal key sets give the
// same name at each position. The size test comes first so that ib cannot run past the end of b.
bool same_keys(const TrtProfile& a, const TrtProfile& b) {
  if (a.size() != b.size()) return false;
  for (auto ia = a.begin(), ib = b.begin(); ia != a.end(); ++ia, ++ib)
    if (ia->first != ib->first) return false;
  return true;
}

}  // namespace

std::string_view precision_text(Precision value) noexcept {
  switch (value) {
    case Precision::Fp32: return "fp32";
    case Precision::Fp16: return "fp16";
    case Precision::Int8: return "int8";
  }
  return "fp32";
}

std::string_view trt_mode_text(TrtMode value) noexcept {
  switch (value) {
    case TrtMode::Off: return "off";
    case TrtMode::OnDemand: return "on_demand";
    case TrtMode::Always: return "always";
  }
  return "off";
}

// Gives the enumerator's spelling for log output, while trt_mode_text gives the manifest spelling
// that is also used for matching.
std::string_view trt_mode_debug_name(TrtMode value) noexcept {
  switch (value) {
    case TrtMode::Off: return "Off";
    case TrtMode::OnDemand: return "OnDemand";
    case TrtMode::Always: return "Always";
  }
  return "Off";
}

std::string_view trt_precision_text(TrtPrecision value) noexcept {
  switch (value) {
    case TrtPrecision::Fp32: return "fp32";
    case TrtPrecision::Fp16: return "fp16";
    case TrtPrecision::Int8: return "int8";
  }
  return "fp16";
}

// strategy is the one required key. Which others are needed depends on its value, so
// validate_strategy decides that.
Result<RawInference> read_raw_inference(const TomlTable& table) {
  RawInference raw;
  ZEMBREL_ASSIGN(raw.strategy, req_string(table, "strategy"));
  ZEMBREL_ASSIGN(raw.precision, opt_string(table, "precision"));
  ZEMBREL_ASSIGN(raw.tile_size, opt_u32_pair(table, "tile_size"));
  ZEMBREL_ASSIGN(raw.tile_overlap, opt_u32(table, "tile_overlap"));
  ZEMBREL_ASSIGN(raw.segment_duration_s, opt_f32(table, "segment_duration_s"));
  ZEMBREL_ASSIGN(raw.segment_stride_s, opt_f32(table, "segment_stride_s"));
  ZEMBREL_ASSIGN(raw.batch_size, opt_u64(table, "batch_size"));
  ZEMBREL_ASSIGN(std::optional<TomlTable> trt, opt_table(table, "trt"));
  if (trt) {
    ZEMBREL_ASSIGN(TrtConfig config, read_trt(*trt));
    raw.trt = std::move(config);
  }
  return raw;
}

// Uses the raw fields that the named strategy calls for and ignores the rest, so a tile_size
// beside 'single' is no error. For 'tiled' it checks presence, and validate_tiled_geometry checks
// the numbers.
Result<InferenceStrategy> validate_strategy(const RawInference& raw, const PreprocessMethod& preprocess) {
  InferenceStrategy strategy;
  if (raw.strategy == "tiled") {
    if (!raw.tile_size || !raw.tile_overlap) return Error::of(ErrorKind::TiledMissingFields);
    strategy.value = InferenceStrategy::Tiled{*raw.tile_size, *raw.tile_overlap};
  } else if (raw.strategy == "sliding_window") {
    if (!raw.segment_duration_s) return invalid_manifest("sliding_window requires 'segment_duration_s' field");
    if (!raw.segment_stride_s) return invalid_manifest("sliding_window requires 'segment_stride_s' field");
    const float duration = *raw.segment_duration_s;
    const float stride = *raw.segment_stride_s;
    if (!(std::isfinite(duration) && duration > 0.0f))
      return invalid_manifest("segment_duration_s must be finite and > 0");
    if (!(std::isfinite(stride) && stride > 0.0f)) return invalid_manifest("segment_stride_s must be finite and > 0");
    if (const auto* audio = preprocess.get_if<PreprocessMethod::RawAudio>())
      ZEMBREL_TRY(validate_window_samples(*audio, duration));
    strategy.value = InferenceStrategy::SlidingWindow{duration, stride};
  } else if (raw.strategy == "single") {
    strategy.value = InferenceStrategy::Single{};
  } else {
    return invalid_manifest(quoted("Unknown inference strategy: '{}'", raw.strategy));
  }
  // Runs after the strategy is built, so an audio manifest with 'tiled' but no tile fields gets
  // the tiled error and not this one. validate_tf_event_peaks counts on this rule having held.
  if (preprocess.is_audio() && !strategy.get_if<InferenceStrategy::SlidingWindow>())
    return invalid_manifest("audio preprocessing requires inference strategy 'sliding_window'");
  return strategy;
}

// An absent precision means Fp32. The limits below apply to format 'onnx' alone: int8 is refused,
// and fp16 needs its own model file. For another format the parsed value is returned as it is.
Result<Precision> validate_precision(const RawInference& raw, std::string_view format, bool has_file_fp16) {
  Precision precision = Precision::Fp32;
  if (raw.precision) {
    if (*raw.precision == "fp32") precision = Precision::Fp32;
    else if (*raw.precision == "fp16") precision = Precision::Fp16;
    else if (*raw.precision == "int8") precision = Precision::Int8;
    else
      return invalid_manifest(
          quoted("Unknown precision: '{}' (expected 'fp32', 'fp16', or 'int8')", *raw.precision));
  }
  if (format == "onnx") {
    if (precision == Precision::Int8)
      return invalid_manifest("precision = 'int8' is only supported for tflite (mobile) models, not onnx");
    if (precision == Precision::Fp16 && !has_file_fp16)
      return invalid_manifest("precision = 'fp16' requires [model] file_fp16 to be set");
  }
  return precision;
}

// A missing trt table is valid. The optimization level is checked even when no profile is set, and
// the profiles are all or nothing.
Result<void> validate_trt_config(const std::optional<TrtConfig>& trt) {
  if (!trt) return Ok{};
  if (trt->builder_optimization_level < 1 || trt->builder_optimization_level > 5)
    return invalid_manifest("inference.trt.builder_optimization_level must be in 1..=5, got " +
                            std::to_string(trt->builder_optimization_level));
  const bool any = trt->profile_min || trt->profile_opt || trt->profile_max;
  const bool all = trt->profile_min && trt->profile_opt && trt->profile_max;
  if (!any) return Ok{};
  if (!all)
    return invalid_manifest("inference.trt profiles must set profile_min, profile_opt, and profile_max together");
  const TrtProfile& min = *trt->profile_min;
  const TrtProfile& opt = *trt->profile_opt;
  const TrtProfile& max = *trt->profile_max;
  // Guarantees that the at() calls in the loop find each name; at() throws when a key is absent.
  if (!same_keys(min, opt) || !same_keys(min, max))
    return invalid_manifest("inference.trt profile_min/profile_opt/profile_max must have identical input keys");
  // std::map orders the names byte-wise, as the rules visit them.
  for (const auto& [name, min_dims] : min) {
    const std::vector<std::int64_t>& opt_dims = opt.at(name);
    const std::vector<std::int64_t>& max_dims = max.at(name);
    const std::string input = "inference.trt profile for input '" + name + "'";
    if (min_dims.empty()) return invalid_manifest(input + " must have non-empty dimensions");
    // Ranks must agree before the loop below, which indexes all three vectors up to the length of
    // min_dims.
    if (opt_dims.size() != min_dims.size() || max_dims.size() != min_dims.size())
      return invalid_manifest(input + " must use equal ranks: min=" + std::to_string(min_dims.size()) +
                              ", opt=" + std::to_string(opt_dims.size()) + ", max=" + std::to_string(max_dims.size()));
    for (std::size_t j = 0; j < min_dims.size(); ++j) {
      const std::int64_t lo = min_dims[j], mid = opt_dims[j], hi = max_dims[j];
      const std::string dimension = input + " dimension " + std::to_string(j);
      if (lo < 1 || mid < 1 || hi < 1)
        return invalid_manifest(dimension + " must be positive: " + profile_dims(lo, mid, hi));
      // For example, min 1, opt 4, max 8 passes, and so does 640 for all three, which describes a
      // fixed dimension. min 4, opt 1, max 8 fails.
      if (!(lo <= mid && mid <= hi))
        return invalid_manifest(dimension + " must satisfy min <= opt <= max: " + profile_dims(lo, mid, hi));
    }
  }
  return Ok{};
}

Result<void> validate_tiled_geometry(const InferenceStrategy& strategy, const std::optional<SizePair>& input_size,
                                     bool is_heatmap_peaks) {
  const auto* tiled = strategy.get_if<InferenceStrategy::Tiled>();
  if (!tiled) return Ok{};
  const SizePair& tile = tiled->tile_size;
  if (tile[0] == 0 || tile[1] == 0)
    return invalid_manifest("tile_size dimensions must be > 0, got " + pair_text(tile[0], tile[1]));
  // The overlap must stay below the shorter side so that tile minus overlap is at least 1 on both
  // axes. A 640 × 512 tile allows an overlap of 511 but not 512.
  const std::uint32_t smaller = std::min(tile[0], tile[1]);
  if (tiled->tile_overlap >= smaller)
    return invalid_manifest("tile_overlap (" + std::to_string(tiled->tile_overlap) + ") must be < min(tile_size) (" +
                            std::to_string(smaller) + ")");
  if (is_heatmap_peaks && (!input_size || *input_size != tile)) {
    const std::string input_text =
        input_size ? "Some(" + pair_text((*input_size)[0], (*input_size)[1]) + ")" : std::string("None");
    return invalid_manifest("tiled + heatmap_peaks requires tile_size == input_size, got tile_size=" +
                            pair_text(tile[0], tile[1]) + " input_size=" + input_text);
  }
  return Ok{};
}

void warn_trt_mode_enabled_contradiction(TrtMode mode, bool enabled) {
  ZEMBREL_WARN(kLogTarget, log_message("inference.trt.mode contradicts legacy inference.trt.enabled; using mode"),
               log_display("mode", std::string(trt_mode_debug_name(mode))), log_field("enabled", enabled));
}

// Logs when mode and enabled are both written and disagree. Missing tables, missing keys and
// unknown mode text end it silently, since there is then no pair to compare.
void warn_on_legacy_trt_contradiction(const TomlTable& root) {
  const std::optional<TomlTable> inference = root.find_table("inference");
  if (!inference) return;
  const std::optional<TomlTable> trt = inference->find_table("trt");
  if (!trt) return;
  const std::optional<std::string_view> mode_text = trt->find_string("mode");
  const std::optional<bool> enabled = trt->find_bool("enabled");
  if (!mode_text || !enabled) return;
  std::optional<TrtMode> mode;
  for (TrtMode candidate : {TrtMode::Off, TrtMode::OnDemand, TrtMode::Always})
    if (trt_mode_text(candidate) == *mode_text) mode = candidate;
  if (!mode) return;
  const bool mode_off = *mode == TrtMode::Off;
  // Equal flags mean conflict: 'off' with enabled = true compares true with true, and 'always'
  // with enabled = false compares false with false. 'on_demand' with enabled = true differs and
  // logs nothing.
  if (mode_off == *enabled) warn_trt_mode_enabled_contradiction(*mode, *enabled);
}

}  // namespace zembrel
