// One image into the float tensor of an image model, with the geometry the decoders map back through.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "zembrel/core/image.h"
#include "zembrel/types/preprocess_meta.h"
#include "zembrel/types/result.h"
#include "zembrel/types/types.h"

namespace zembrel::preprocess {

struct PreprocessResult {
  // Batch of one, contiguous in the order of `shape`.
  LargeBuffer<float> tensor;
  // [1, 3, H, W] for nchw, [1, H, W, 3] for nhwc.
  std::array<std::int64_t, 4> shape{};
  PreprocessMeta meta;
};

// Decodes the input, then preprocess_rgb. Pure: safe to run on several threads at once.
Result<PreprocessResult> preprocess(const ImageInput& input, const PreprocessConfig& config);

// The steps after decoding, for callers that hold decoded pixels already: a whole image or a
// window of one, read in place.
Result<PreprocessResult> preprocess_rgb(const RgbView& image, const PreprocessConfig& config);

}  // namespace zembrel::preprocess
