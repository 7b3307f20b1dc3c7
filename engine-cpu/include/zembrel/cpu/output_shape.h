// Load-time check that a session's outputs fit what the manifest's decoder expects.
#pragma once

#include <cstddef>
#include <span>

#include "zembrel/cpu/ort.h"
#include "zembrel/types/manifest.h"
#include "zembrel/types/result.h"

namespace zembrel {

Result<void> validate_output_shape(std::span<const ort::TensorMeta> inputs, std::span<const ort::TensorMeta> outputs,
                                   const ModelManifest& manifest, std::size_t label_count);

// "[-1, 1, 64, 128]": every dimension as the signed number ONNX Runtime reports.
std::string signed_dims_text(std::span<const std::int64_t> dims);

// "[1, ?, 6]": dynamic dimensions as "?".
std::string dimension_text(std::span<const std::int64_t> dims);

}  // namespace zembrel
