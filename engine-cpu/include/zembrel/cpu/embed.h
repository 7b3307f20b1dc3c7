// Image embedding: images prepared ahead on workers, eight to a run of the encoder.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "zembrel/core/preprocess.h"
#include "zembrel/cpu/engine.h"
#include "zembrel/cpu/ort.h"
#include "zembrel/types/manifest.h"
#include "zembrel/types/result.h"
#include "zembrel/types/types.h"

namespace zembrel::postprocess {

// Refuses NaN and infinity, then, when `normalize`, scales to unit length in place (a norm below
// 1e-12 is refused). Errors name the placeholder model "embedding".
Result<void> finalize_embedding(std::vector<float>& vector, bool normalize);

}  // namespace zembrel::postprocess

namespace zembrel::embed {

using Clock = std::chrono::steady_clock;

// Images per encoder run, and the most images prepared ahead of the one the encoder waits for.
inline constexpr std::size_t kChunkSize = 8;
// An image preprocessing method with embedding postprocessing; IsAudioModel or NotImageEncoder otherwise.
Result<void> validate_image_encoder(const ModelManifest& manifest);

// One result per image, in input order, or one error for the whole list: that of the first
// image, in input order, that fails. The next images are prepared on workers while the encoder
// runs; the worker setting counts the calling thread, and workers never take CPUs the encoder's
// intra-op threads may need.
Result<std::vector<EmbedResult>> embed_batch(const ModelHandle& handle, std::span<const ImageInput> images);
// One image on the calling thread.
Result<EmbedResult> embed(const ModelHandle& handle, const ImageInput& image);

// Where embed_each reports a batch whose results do not line up with its images: beside the
// batch methods' own skips.
inline constexpr std::string_view kBatchLogTarget = "zembrel_engine::python";

// One outcome per image, in order: embed_batch's results when it gives one per image; otherwise
// (its error, or a count that does not line up, which is logged) each image embedded alone, so
// that one bad image costs only its own result.
std::vector<Result<EmbedResult>> embed_each(const ModelHandle& handle, std::span<const ImageInput> images);

// Runs the encoder on prepared images; `start` is the instant processing times are measured from.
Result<std::vector<EmbedResult>> infer_prepared(const ModelHandle& handle,
                                                std::span<const preprocess::PreprocessResult> prepared,
                                                Clock::time_point start);

// The encoder's output as `n` rows; float16 is widened exactly.
Result<std::vector<std::vector<float>>> extract_embedding_rows(const ort::OutputTensor& output,
                                                               const ModelManifest& manifest, std::size_t n);

// finalize_embedding with its errors naming the manifest's model.
Result<void> finalize_embedding_for_model(std::vector<float>& vector, bool normalize, const ModelManifest& manifest);

}  // namespace zembrel::embed
