/*
 * Lets callers use a standard model and an audio ensemble through one handle, whose value holds
 * either kind. The lookup tries the engine's loaded models first and then decides by which
 * manifest file the model's directory contains. Detection and window reporting visit the handle
 * and take the branch for its kind.
 */
#include "zembrel/cpu/audio_model.h"

#include <cmath>
#include <filesystem>

#include "zembrel/core/catalog.h"

namespace zembrel {
namespace {

// Joins several lambdas into one visitor, and overload resolution picks the one for the handle's
// kind. A kind without a matching lambda fails to compile.
template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};

// An absent value passes, as it means no override; zero, negative, infinite and NaN values fail.
bool positive_finite(std::optional<float> value) { return !value || (std::isfinite(*value) && *value > 0.0f); }

}  // namespace

Result<AudioModelHandle> get_or_load_audio_model(const Engine& engine, const std::string& id) {
  ZEMBREL_TRY(validate_model_id(id));
  // An id that is already loaded returns from here or the next line without touching the file
  // system.
  if (auto ensemble = engine.get_audio_ensemble_handle(id)) return AudioModelHandle{*std::move(ensemble)};
  if (auto handle = engine.get_model_handle(id)) return AudioModelHandle{*std::move(handle)};
  const std::filesystem::path directory = engine.model_dir() / id;
  ZEMBREL_ASSIGN(const bool has_manifest, manifest_file_exists(directory / "manifest.toml"));
  ZEMBREL_ASSIGN(const bool has_ensemble, manifest_file_exists(directory / "ensemble.toml"));
  // Two manifests are an error, so neither kind silently wins.
  if (has_manifest && has_ensemble) return ambiguous_model_directory(directory);
  if (has_manifest) {
    ZEMBREL_ASSIGN(ModelHandle handle, engine.get_or_load_model(id));
    return AudioModelHandle{std::move(handle)};
  }
  if (has_ensemble) {
    ZEMBREL_ASSIGN(AudioEnsembleHandle ensemble, engine.get_or_load_audio_ensemble(id));
    return AudioModelHandle{std::move(ensemble)};
  }
  return model_not_found(engine.model_dir(), id);
}

Result<AudioDetectResult> detect_audio_model(const AudioModelHandle& handle, const AudioInput& input,
                                             const AudioDetectOptions& options) {
  return std::visit(Overloaded{[&](const ModelHandle& single) { return detect_audio(single, input, options); },
                               [&](const AudioEnsembleHandle& ensemble) {
                                 return detect_audio(ensemble, input, options);
                               }},
                    handle.value);
}

AudioWindowReport reported_audio_window(const AudioModelHandle& handle, const AudioDetectOptions& options) {
  const AudioWindowReport model = std::visit(Overloaded{[](const ModelHandle& single) {
                                               const auto* sliding = single.manifest()
                                                                         .strategy.get_if<InferenceStrategy::SlidingWindow>();
                                               if (sliding == nullptr) return AudioWindowReport{kFallbackWindowS, kFallbackStrideS};
                                               return AudioWindowReport{sliding->segment_duration_s, sliding->segment_stride_s};
                                             },
                                             [](const AudioEnsembleHandle& ensemble) {
                                               // An ensemble reports one output frame as both
                                               // window and stride: 50 frames per second give 0.02
                                               // s for each.
                                               const float period = 1.0f / ensemble.manifest().frame_rate_hz;
                                               return AudioWindowReport{period, period};
                                             }},
                                             handle.value);
  // Each override replaces its own value only; a stride given alone keeps the model's window.
  return AudioWindowReport{options.segment_duration_s.value_or(model.window_s), options.stride_s.value_or(model.stride_s)};
}

// An empty result means both overrides are usable. With two bad values only the stride is
// reported.
std::optional<std::string> audio_override_problem(const AudioDetectOptions& options) {
  if (!positive_finite(options.stride_s)) return "stride_s must be a finite positive number";
  if (!positive_finite(options.segment_duration_s)) return "segment_duration_s must be a finite positive number";
  return std::nullopt;
}

}  // namespace zembrel
