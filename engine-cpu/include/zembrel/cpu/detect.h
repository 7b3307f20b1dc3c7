// Object detection on one image with one loaded detector.
#pragma once

#include <chrono>
#include <span>
#include <string>
#include <vector>

#include "zembrel/core/postprocess.h"
#include "zembrel/core/image.h"
#include "zembrel/cpu/engine.h"
#include "zembrel/cpu/preprocess.h"
#include "zembrel/types/manifest.h"
#include "zembrel/types/preprocess_meta.h"
#include "zembrel/types/result.h"
#include "zembrel/types/types.h"

namespace zembrel {

// The image preprocessing settings of a loaded model, for every image runner: the manifest's
// image settings copied, interpolation defaulting to bilinear. Callers have refused audio models
// before, so the image fields are present.
PreprocessConfig preprocess_config_from_manifest(const ModelManifest& manifest);

// IsAudioModel for audio preprocessing, IsClassifier for softmax, sigmoid and multi_label.
Result<void> validate_vision_detector(const ModelManifest& manifest);

// The threshold a model's decoder applies without a request threshold: the manifest's
// confidence_threshold where the method reads it (every box decoder), else the decoder's own
// default (0.2 yolo_e2e and rtdetr_topk, 0.1 kolvane_v5a, soft_score_threshold, peak_threshold).
// postprocess::resolve_confidence_threshold then lets the request's threshold win and checks it.
float default_confidence_threshold(const ModelManifest& manifest);

// Decodes the outputs of one single-shot run with the manifest's decoder.
Result<std::vector<Detection>> dispatch_postprocess(std::span<const ort::OutputTensor> outputs,
                                                    std::span<const std::string> labels,
                                                    const DetectOptions& options, const PreprocessMeta& meta,
                                                    std::uint32_t tensor_width, std::uint32_t tensor_height,
                                                    const ModelManifest& manifest);

Result<DetectResult> detect(const ModelHandle& handle, const ImageInput& input, const DetectOptions& options);

// detect() on pixels decoded already, timed from `start`; `prepared`, when given, is the
// single-shot tensor already made from them for this model.
Result<DetectResult> detect_pixels(const ModelHandle& handle, const RgbView& pixels, const DetectOptions& options,
                                   std::chrono::steady_clock::time_point start, PreparedTensor* prepared = nullptr);

// Whether detect() of this model and these options makes one single-shot tensor per image,
// which can then be made ahead.
bool detects_single_shot(const ModelManifest& manifest, const DetectOptions& options);

// detect() of every input, in input order, the next single-shot tensors made on `threads`
// workers while the model runs. The inputs must outlive the batch.
OrderedBatch<DetectResult> detect_each(const ModelHandle& handle, std::span<const ImageInput> inputs,
                                       const DetectOptions& options, std::uint32_t threads);

// The debug rendering of a decoder's settings ("KolvaneV5a { iou_threshold: 0.45 }").
std::string postprocess_debug_text(const PostprocessMethod& method);

// Milliseconds since `start`, summed in single precision as whole seconds plus nanoseconds.
float elapsed_ms(std::chrono::steady_clock::time_point start);

}  // namespace zembrel
