// The audio lookup and dispatch of detect_audio: an identifier resolves to the model that
// serves it, and each recording goes to that model's runner.
#pragma once

#include <optional>
#include <string>
#include <variant>

#include "zembrel/cpu/detect_audio.h"
#include "zembrel/cpu/engine.h"
#include "zembrel/types/result.h"
#include "zembrel/types/types.h"

namespace zembrel {

// What the audio lookup returns. Audio frame ensembles join as a further alternative.
struct AudioModelHandle {
  std::variant<ModelHandle> value;
};

// The identifier guard, the registries, then the model directory: "manifest.toml" loads a
// single model; a directory holding both manifest kinds is refused; one holding neither is
// ManifestNotFound naming its "manifest.toml".
Result<AudioModelHandle> get_or_load_audio_model(const Engine& engine, const std::string& id);

// One recording through the runner of the handle's kind.
Result<AudioDetectResult> detect_audio_model(const AudioModelHandle& handle, const AudioInput& input,
                                             const AudioDetectOptions& options);

// The analysis window and stride a result reports: the request's overrides, else the model's
// sliding-window settings, else 1.0 s and 0.3 s.
struct AudioWindowReport {
  float window_s = 0.0f;
  float stride_s = 0.0f;
};
AudioWindowReport reported_audio_window(const AudioModelHandle& handle, const AudioDetectOptions& options);

// The request's own argument rule: stride_s, then segment_duration_s, when given, finite and
// above 0. The text of the first broken rule, none when both hold.
std::optional<std::string> audio_override_problem(const AudioDetectOptions& options);

}  // namespace zembrel
