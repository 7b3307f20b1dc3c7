#include "zembrel/cpu/audio_model.h"

#include <cmath>
#include <filesystem>
#include <system_error>

#include "zembrel/core/catalog.h"

namespace zembrel {
namespace {

template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};

// Whether `path` exists; a failure other than absence (a permission error) is Io.
Result<bool> file_exists(const std::filesystem::path& path) {
  std::error_code ec;
  const std::filesystem::file_status status = std::filesystem::status(path, ec);
  if (ec && ec != std::errc::no_such_file_or_directory && ec != std::errc::not_a_directory)
    return io_error(ec.message() + " (os error " + std::to_string(ec.value()) + ")");
  return std::filesystem::exists(status);
}

bool positive_finite(std::optional<float> value) { return !value || (std::isfinite(*value) && *value > 0.0f); }

}  // namespace

Result<AudioModelHandle> get_or_load_audio_model(const Engine& engine, const std::string& id) {
  ZEMBREL_TRY(validate_model_id(id));
  // Loaded audio frame ensembles are looked up here, before single models.
  if (auto handle = engine.get_model_handle(id)) return AudioModelHandle{*std::move(handle)};
  const std::filesystem::path directory = engine.model_dir() / id;
  ZEMBREL_ASSIGN(const bool has_manifest, file_exists(directory / "manifest.toml"));
  ZEMBREL_ASSIGN(const bool has_ensemble, file_exists(directory / "ensemble.toml"));
  if (has_manifest && has_ensemble)
    return Error::of(ErrorKind::InvalidAudioEnsembleManifest,
                     "model directory '" + directory.string() + "' contains both manifest.toml and ensemble.toml");
  if (has_manifest) {
    ZEMBREL_ASSIGN(ModelHandle handle, engine.get_or_load_model(id));
    return AudioModelHandle{std::move(handle)};
  }
  // A directory with only "ensemble.toml" loads an audio frame ensemble here once they are
  // served; until then it is no model.
  return Error::of(ErrorKind::ManifestNotFound, (directory / "manifest.toml").string());
}

Result<AudioDetectResult> detect_audio_model(const AudioModelHandle& handle, const AudioInput& input,
                                             const AudioDetectOptions& options) {
  return std::visit(Overloaded{[&](const ModelHandle& single) { return detect_audio(single, input, options); }},
                    handle.value);
}

AudioWindowReport reported_audio_window(const AudioModelHandle& handle, const AudioDetectOptions& options) {
  const AudioWindowReport model = std::visit(Overloaded{[](const ModelHandle& single) {
                                               const auto* sliding = single.manifest()
                                                                         .strategy.get_if<InferenceStrategy::SlidingWindow>();
                                               if (sliding == nullptr) return AudioWindowReport{kFallbackWindowS, kFallbackStrideS};
                                               return AudioWindowReport{sliding->segment_duration_s, sliding->segment_stride_s};
                                             }},
                                             handle.value);
  return AudioWindowReport{options.segment_duration_s.value_or(model.window_s), options.stride_s.value_or(model.stride_s)};
}

std::optional<std::string> audio_override_problem(const AudioDetectOptions& options) {
  if (!positive_finite(options.stride_s)) return "stride_s must be a finite positive number";
  if (!positive_finite(options.segment_duration_s)) return "segment_duration_s must be a finite positive number";
  return std::nullopt;
}

}  // namespace zembrel
