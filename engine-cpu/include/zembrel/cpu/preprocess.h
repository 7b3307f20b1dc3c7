// The image preprocessing settings of a loaded model, for every image runner.
#pragma once

#include "zembrel/types/manifest.h"
#include "zembrel/types/preprocess_meta.h"

namespace zembrel {

// Copies the manifest's image settings; interpolation defaults to bilinear. Callers
// have refused audio models before, so the image fields are present.
PreprocessConfig preprocess_config_from_manifest(const ModelManifest& manifest);

}  // namespace zembrel
