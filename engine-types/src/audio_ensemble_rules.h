// The validation rules of "ensemble.toml", run in their fixed order after the typed read.
#pragma once

#include "zembrel/types/audio_ensemble.h"

namespace zembrel {

// The first rule the manifest breaks, as InvalidAudioEnsembleManifest or PathTraversal.
Result<void> validate_audio_ensemble(const AudioEnsembleManifest& manifest);

}  // namespace zembrel
