// Image classification: one image per session run, or the crops of one image in batched runs.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "zembrel/core/image.h"
#include "zembrel/cpu/engine.h"
#include "zembrel/cpu/preprocess.h"
#include "zembrel/types/manifest.h"
#include "zembrel/types/result.h"
#include "zembrel/types/types.h"

namespace zembrel::classify {

inline constexpr std::string_view kLogTarget = "zembrel_engine::classify";

// An image preprocessing method with softmax or sigmoid postprocessing; IsAudioModel or IsDetector otherwise.
Result<void> validate_vision_classifier(const ModelManifest& manifest);

// The best classes of one image; top_k absent means 1.
Result<ClassifyResult> classify(const ModelHandle& handle, const ImageInput& image, std::optional<std::uint32_t> top_k);

// classify() of every input, in input order, the next tensors made on `threads` workers while
// the model runs. The inputs must outlive the batch.
OrderedBatch<ClassifyResult> classify_each(const ModelHandle& handle, std::span<const ImageInput> inputs,
                                           std::optional<std::uint32_t> top_k, std::uint32_t threads);

// One outcome per crop, in crop order. Crops are stacked into runs of up to `batch_size` (0 and 1
// mean one crop per run) unless the model's input has a fixed batch of one; a failed batched run
// is retried crop by crop, so only the crops that fail alone carry an error. The outer error is
// for a model that cannot classify at all.
Result<std::vector<Result<ClassifyResult>>> classify_batch(const ModelHandle& handle, std::span<const ImageInput> crops,
                                                           std::optional<std::uint32_t> top_k,
                                                           std::uint32_t batch_size);
// classify_batch over windows of pixels in memory, read in place.
Result<std::vector<Result<ClassifyResult>>> classify_views(const ModelHandle& handle, std::span<const RgbView> crops,
                                                           std::optional<std::uint32_t> top_k,
                                                           std::uint32_t batch_size);

// classify_views in three steps, so that the crops' tensors can be made on other threads:
// plan_crop_chunks splits the crops into the chunks classify_views runs (its error is the one
// for a model that cannot classify at all), prepare_crop_chunk makes one chunk's tensors, and
// classify_prepared_views runs every chunk with them. The outcomes are those of classify_views.
struct CropStack {
  LargeBuffer<float> values;
  std::vector<std::int64_t> shape;
  std::vector<std::uint32_t> widths;
  std::vector<std::uint32_t> heights;
};
struct CropChunk {
  std::size_t begin = 0;
  std::size_t count = 0;
  bool stacked = false;  // one run for the chunk, else one run per crop
  Result<CropStack> stack{CropStack{}};
  std::vector<PreparedTensor> singles;
  std::chrono::steady_clock::duration spent{};
};
Result<std::vector<CropChunk>> plan_crop_chunks(const ModelHandle& handle, std::size_t crop_count,
                                                std::uint32_t batch_size);
// Never throws: a failure is kept in the chunk.
void prepare_crop_chunk(const PreprocessConfig& config, std::span<const RgbView> crops, CropChunk& chunk) noexcept;
std::vector<Result<ClassifyResult>> classify_prepared_views(const ModelHandle& handle, std::span<const RgbView> crops,
                                                            std::span<CropChunk> chunks,
                                                            std::optional<std::uint32_t> top_k);

}  // namespace zembrel::classify
