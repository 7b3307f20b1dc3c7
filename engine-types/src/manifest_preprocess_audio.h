// The audio half of [preprocessing], for manifest_preprocess.cpp.
#pragma once

#include <string>
#include <string_view>

#include "zembrel/types/error.h"
#include "zembrel/types/manifest_preprocess.h"

namespace zembrel {

// A message template filled with one quoted value.
inline std::string quoted(std::string_view templ, std::string_view value) { return Error::render(templ, {value}); }

namespace manifest_audio {

// The settings of each audio method, checked in order; the first failure is returned.
Result<PreprocessMethod> validate_mel_spectrogram(const RawPreprocessing& raw);
Result<PreprocessMethod> validate_raw_audio(const RawPreprocessing& raw);
Result<PreprocessMethod> validate_pcen_spectrogram(const RawPreprocessing& raw);

// "MelSpectrogram { sample_rate: 16000, ... }"; empty for an image method.
std::string audio_preprocess_debug_text(const PreprocessMethod& method);

}  // namespace manifest_audio
}  // namespace zembrel
