// Object detection on one image with one loaded detector.
#pragma once

#include <chrono>
#include <span>
#include <string>
#include <vector>

#include "zembrel/core/postprocess.h"
#include "zembrel/cpu/engine.h"
#include "zembrel/types/result.h"
#include "zembrel/types/types.h"

namespace zembrel {

// IsAudioModel for audio preprocessing, IsClassifier for softmax, sigmoid and multi_label.
Result<void> validate_vision_detector(const ModelManifest& manifest);

// Decodes the outputs of one single-shot run with the manifest's decoder.
Result<std::vector<Detection>> dispatch_postprocess(std::span<const ort::OutputTensor> outputs,
                                                    std::span<const std::string> labels,
                                                    const DetectOptions& options, const PreprocessMeta& meta,
                                                    std::uint32_t tensor_width, std::uint32_t tensor_height,
                                                    const ModelManifest& manifest);

Result<DetectResult> detect(const ModelHandle& handle, const ImageInput& input, const DetectOptions& options);

// The debug rendering of a decoder's settings ("KolvaneV5a { iou_threshold: 0.45 }").
std::string postprocess_debug_text(const PostprocessMethod& method);

// Milliseconds since `start`, summed in single precision as whole seconds plus nanoseconds.
float elapsed_ms(std::chrono::steady_clock::time_point start);

}  // namespace zembrel
