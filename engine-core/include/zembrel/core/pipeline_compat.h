// Which kinds of model may fill the detector and classifier slots of a pipeline.
#pragma once

#include <optional>

#include "zembrel/types/model_type.h"
#include "zembrel/types/result.h"

namespace zembrel::pipeline_compat {

// Absent means no model in that slot. IncompatiblePipeline names both kinds and the reason;
// two empty slots are EmptyPipeline.
Result<void> validate_pipeline_compat(std::optional<ModelType> detector_kind, std::optional<ModelType> classifier_kind);

}  // namespace zembrel::pipeline_compat
