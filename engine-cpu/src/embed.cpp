/*
 * Turns images into embedding vectors: preprocess, stack into a batch, run the encoder, split the
 * output into a row per image, then check and optionally normalise each row. infer_prepared is the
 * shared core; embed gives it one image, while embed_batch gives it chunks of up to kChunkSize
 * that PrepareAhead makes ready. embed_each tries embed_batch first and falls back to one image at
 * a time, so a bad input does not cost the others their results. Results keep the order of the
 * inputs throughout.
 */
#include "zembrel/cpu/embed.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>
#include <string>
#include <utility>

#include "zembrel/core/postprocess.h"
#include "zembrel/cpu/detect.h"
#include "zembrel/cpu/preprocess.h"
#include "zembrel/types/engine_config.h"
#include "zembrel/types/log.h"
#include "zembrel/types/interrupt.h"

namespace zembrel::postprocess {

namespace {

constexpr std::string_view kPlaceholderModel = "embedding";

}  // namespace

// Works in place. Non-finite values are refused even when no normalising is asked for, since the
// check comes first. Normalising [3, 4] finds a sum of 25 and a norm of 5, and leaves [0.6, 0.8].
Result<void> finalize_embedding(std::vector<float>& vector, bool normalize) {
  for (float value : vector)
    if (!std::isfinite(value)) return Error::of(ErrorKind::EmbeddingNonFinite, kPlaceholderModel);
  // Leaves before the norm is computed, so an empty or all-zero vector is accepted when
  // normalising is off.
  if (!normalize) return Ok{};
  float sum = 0.0f;
  for (float value : vector) sum += value * value;
  // Squares of very large finite values overflow single precision; the direction is kept by
  // scaling to the largest magnitude first, or every element would be divided by infinity.
  if (std::isinf(sum)) {
    float largest = 0.0f;
    for (float value : vector) largest = std::max(largest, std::fabs(value));
    // `largest` cannot be zero here, as the sum was infinite. For [3e20, 4e20] the squares pass
    // the float maximum of about 3.4e38; scaled to [0.75, 1] they sum to 1.5625, the norm is 1.25
    // and the result is [0.6, 0.8].
    for (float& value : vector) value /= largest;
    sum = 0.0f;
    for (float value : vector) sum += value * value;
  }
  const float norm = std::sqrt(sum);
  // A vector of zeros has no direction, and dividing by a norm close to zero would only magnify
  // rounding noise, so both are errors.
  if (vector.empty() || norm < 1e-12f) return Error::of(ErrorKind::EmbeddingZeroNorm, kPlaceholderModel);
  for (float& value : vector) value /= norm;
  return Ok{};
}

}  // namespace zembrel::postprocess

namespace zembrel::embed {

namespace {

Error shape_mismatch(const ModelManifest& manifest, const std::string& shape) {
  return Error::of(ErrorKind::OutputShapeMismatch, manifest.id, shape, manifest.postprocess.name());
}

std::string output_description(const ort::OutputTensor& output) {
  return ort::type_description(output.element_type(), output.shape());
}

// The inputs of one run stacked along the batch axis; a single input is used in place. The tensor
// points into `storage`, whose buffer survives moves of the struct.
struct BatchInput {
  LargeBuffer<float> storage;
  ort::InputTensor tensor;
};

// `prepared` must not be empty, because the first image sets the shape that the others have to
// match. For a single image the tensor is made from `prepared` itself, which must then outlive the
// batch.
Result<BatchInput> concatenate(std::span<const preprocess::PreprocessResult> prepared) {
  const auto& first_shape = prepared.front().shape;
  const std::size_t per_image = prepared.front().tensor.size();
  for (std::size_t i = 1; i < prepared.size(); ++i) {
    if (prepared[i].shape != first_shape || prepared[i].tensor.size() != per_image)
      return ort_error("concatenate encoder batch: image " + std::to_string(i) + " has shape " +
                       shape_text(prepared[i].shape) + ", expected " + shape_text(first_shape));
  }
  const std::size_t n = prepared.size();
  // Dividing the maximum tests for overflow without causing it, and the zero test guards that
  // division.
  if (per_image != 0 && n > std::numeric_limits<std::size_t>::max() / per_image)
    return ort_error("concatenate encoder batch: " + std::to_string(n) + " images of " + std::to_string(per_image) +
                     " values overflow");
  std::vector<std::int64_t> shape(first_shape.begin(), first_shape.end());
  // Only the batch axis grows: three images of shape 1 x 3 x 224 x 224 become 3 x 3 x 224 x 224.
  shape[0] *= static_cast<std::int64_t>(n);

  BatchInput batch;
  if (n == 1) {
    batch.tensor = ort::InputTensor::of(prepared.front().tensor, std::move(shape));
    return batch;
  }
  batch.storage.reserve(n * per_image);
  for (const auto& image : prepared) batch.storage.insert(batch.storage.end(), image.tensor.begin(), image.tensor.end());
  // Made after the last insert, because growing the buffer could move it and leave the tensor
  // pointing at freed memory.
  batch.tensor = ort::InputTensor::of(batch.storage, std::move(shape));
  return batch;
}

}  // namespace

Result<void> validate_image_encoder(const ModelManifest& manifest) {
  // Asked before the postprocess kind, since an audio model that ends in an embedding would pass
  // the second check.
  if (manifest.preprocess.is_audio())
    return Error::of(ErrorKind::IsAudioModel, manifest.id, manifest.preprocess.name());
  if (manifest.postprocess.kind() != PostprocessKind::Embedding)
    return Error::of(ErrorKind::NotImageEncoder, manifest.id, manifest.postprocess.name());
  return Ok{};
}

Result<std::vector<EmbedResult>> embed_batch(const ModelHandle& handle, std::span<const ImageInput> images) {
  // An empty request succeeds before the model is looked at, so it gives an empty list even for a
  // model that is no image encoder.
  if (images.empty()) return std::vector<EmbedResult>{};
  ZEMBREL_TRY(validate_image_encoder(handle.manifest()));
  // Must be declared before `ahead`, whose callback refers to it: on an early return `ahead` is
  // destroyed first.
  const PreprocessConfig config = preprocess_config_from_manifest(handle.manifest());
  // One start time serves all chunks, so the elapsed time of a later chunk counts from the
  // beginning of the call and includes preprocessing.
  const Clock::time_point start = Clock::now();

  // The setting counts the calling thread; workers never outnumber the CPUs the model leaves.
  const std::optional<EngineConfig> engine_config = handle.engine_config();
  const std::uint32_t spare = engine_config ? engine_config->decode_workers : 0;
  // If encoder_decode_workers() gives 4 and the setting is 2, min(3, 2) = 2 helper threads are
  // used. Without an engine config `spare` is 0 and so is the count. The call must return at least
  // 1, or the unsigned subtraction wraps.
  const std::uint32_t threads = std::min(encoder_decode_workers() - 1, spare);
  // Beside the encoder's short runs the calling thread prepares images too.
  PrepareAhead<preprocess::PreprocessResult> ahead(
      images.size(), threads, kChunkSize, WhileWaiting::PrepareLater, [&](std::size_t i) { return preprocess::preprocess(images[i], config); },
      "encoder preprocess worker panicked");

  std::vector<EmbedResult> results;
  results.reserve(images.size());
  std::vector<preprocess::PreprocessResult> prepared;
  for (std::size_t offset = 0; offset < images.size(); offset += kChunkSize) {
    // The last chunk may be short: were kChunkSize 4, ten images would run as 4, 4 and 2.
    const std::size_t end = std::min(offset + kChunkSize, images.size());
    // Asked once per chunk. An error here, in preparing an image or in the run ends the whole
    // call, and finished chunks are dropped with it.
    ZEMBREL_TRY(interrupt::check());
    prepared.clear();
    // Taken in index order whichever thread prepared them, which keeps results in line with
    // inputs.
    for (std::size_t i = offset; i < end; ++i) {
      ZEMBREL_ASSIGN(preprocess::PreprocessResult one, ahead.take(i));
      prepared.push_back(std::move(one));
    }
    ZEMBREL_ASSIGN(auto chunk_results, infer_prepared(handle, prepared, start));
    for (EmbedResult& result : chunk_results) results.push_back(std::move(result));
  }
  return results;
}

Result<EmbedResult> embed(const ModelHandle& handle, const ImageInput& image) {
  const Clock::time_point start = Clock::now();
  ZEMBREL_TRY(validate_image_encoder(handle.manifest()));
  const PreprocessConfig config = preprocess_config_from_manifest(handle.manifest());
  ZEMBREL_ASSIGN(preprocess::PreprocessResult prepared, preprocess::preprocess(image, config));
  ZEMBREL_ASSIGN(std::vector<EmbedResult> results, infer_prepared(handle, std::span(&prepared, 1), start));
  if (results.empty()) return ort_error("embed: inference returned no result");
  return std::move(results.front());
}

// Gives one entry per input, in order, whichever path is taken. When the batch fails as a whole,
// each image is run alone, so the error stays with the input that caused it.
std::vector<Result<EmbedResult>> embed_each(const ModelHandle& handle, std::span<const ImageInput> images) {
  std::vector<Result<EmbedResult>> results;
  results.reserve(images.size());
  auto batch = embed_batch(handle, images);
  if (batch && batch->size() == images.size()) {
    for (EmbedResult& result : *batch) results.emplace_back(std::move(result));
    return results;
  }
  if (batch)
    ZEMBREL_WARN(kBatchLogTarget, log_message("embed_batch returned an unaligned result count; retrying per input"),
                 log_field("expected", images.size()), log_field("returned", batch->size()));
  // An interrupted batch is not retried: once the call is interrupted every check fails, so
  // every input gets the interruption, which ends the call.
  for (const ImageInput& image : images) {
    if (auto stop = interrupt::check(); !stop) {
      results.emplace_back(stop.error());
      continue;
    }
    results.push_back(embed(handle, image));
  }
  return results;
}

Result<std::vector<EmbedResult>> infer_prepared(const ModelHandle& handle,
                                                std::span<const preprocess::PreprocessResult> prepared,
                                                Clock::time_point start) {
  const std::size_t n = prepared.size();
  if (n == 0) return std::vector<EmbedResult>{};
  // The shared pointer keeps the session alive to the end of the call, even if the model is
  // replaced meanwhile.
  ZEMBREL_ASSIGN(std::shared_ptr<SessionSlot> slot, handle.pin_session());
  const ModelManifest& manifest = handle.manifest();

  // Copied out in a block of its own, so the lock is gone before the recursion or the run below
  // locks the same slot again.
  std::optional<ort::TensorMeta> first_input;
  {
    const SessionSlot::Locked session = slot->lock();
    if (!session->inputs().empty()) first_input = session->inputs().front();
  }
  if (!first_input) return invalid_manifest("image encoder '" + manifest.id + "' has no ONNX inputs");
  if (!first_input->is_tensor)
    return invalid_manifest("image encoder '" + manifest.id + "' requires a tensor input, got non-tensor value");

  // A model that declares a batch of exactly one sees each image alone.
  if (n > 1 && !first_input->shape.empty() && first_input->shape.front() == 1) {
    std::vector<EmbedResult> results;
    results.reserve(n);
    for (std::size_t i = 0; i < n; ++i) {
      // A span of one makes n equal to 1, so the recursion goes a single level deep. All calls
      // pass on the same start time.
      ZEMBREL_ASSIGN(auto one, infer_prepared(handle, prepared.subspan(i, 1), start));
      for (EmbedResult& result : one) results.push_back(std::move(result));
    }
    return results;
  }

  ZEMBREL_ASSIGN(BatchInput batch, concatenate(prepared));
  std::vector<std::vector<float>> rows;
  {
    const SessionSlot::Locked session = slot->lock();
    ZEMBREL_ASSIGN(std::vector<ort::OutputTensor> outputs, session->run(std::span(&batch.tensor, 1)));
    if (outputs.size() != 1) return shape_mismatch(manifest, std::to_string(outputs.size()) + " outputs");
    // The rows are extracted inside the block because `outputs` ends with it, ahead of the lock,
    // as it was declared later.
    ZEMBREL_ASSIGN(rows, extract_embedding_rows(outputs.front(), manifest, n));
  }

  // The loop below dereferences these three optionals without a test, so a manifest that lacks one
  // must be turned away first.
  if (!manifest.embedding_metric) return invalid_manifest("image encoders require [embedding] metric");
  if (!manifest.embedding_version) return invalid_manifest("image encoders require [embedding] version");
  if (!manifest.onnx_sha256) return invalid_manifest("image encoders require [model] onnx_sha256");

  const float elapsed_s = std::chrono::duration<float>(Clock::now() - start).count();
  // Time since `start` shared out evenly: 80 ms for 4 images is reported as 20 ms on each.
  const float processing_time_ms = elapsed_s * 1000.0f / static_cast<float>(n);
  const auto* settings = manifest.postprocess.get_if<PostprocessMethod::Embedding>();
  const bool normalize = settings != nullptr && settings->normalize;

  std::vector<EmbedResult> results;
  results.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    std::vector<float>& row = rows[i];
    // Compared only when the manifest states a dimension; otherwise the model's own width is
    // accepted.
    if (manifest.embedding_dim && row.size() != *manifest.embedding_dim)
      return shape_mismatch(manifest, "runtime embedding dim " + std::to_string(row.size()) + " != manifest dim " +
                                          std::to_string(*manifest.embedding_dim));
    ZEMBREL_TRY(finalize_embedding_for_model(row, normalize, manifest));
    EmbedResult result;
    // Read before the next line moves the row away.
    result.dim = row.size();
    result.vector = std::move(row);
    result.normalized = normalize;
    result.metric = *manifest.embedding_metric;
    result.model_id = manifest.id;
    result.embedding_version = *manifest.embedding_version;
    result.model_hash = *manifest.onnx_sha256;
    result.image_width = prepared[i].meta.orig_width;
    result.image_height = prepared[i].meta.orig_height;
    result.processing_time_ms = processing_time_ms;
    results.push_back(std::move(result));
  }
  return results;
}

// Accepts [n, dim], or a plain [dim] when there is one image. Any other rank, a row count other
// than n or an element type other than float or float16 is a shape mismatch.
Result<std::vector<std::vector<float>>> extract_embedding_rows(const ort::OutputTensor& output,
                                                               const ModelManifest& manifest, std::size_t n) {
  const ONNXTensorElementDataType type = output.element_type();
  if (type != ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT && type != ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT16)
    return shape_mismatch(manifest, "non-float embedding output dtype " + output_description(output));
  const std::vector<std::int64_t>& shape = output.shape();
  const std::string count = std::to_string(n);

  if (shape.size() == 1) {
    if (n != 1) return shape_mismatch(manifest, "rank-1 output for a batch of " + count + "; expected [" + count + ", dim]");
    ZEMBREL_ASSIGN(std::vector<float> values, output.to_floats());
    std::vector<std::vector<float>> rows;
    rows.push_back(std::move(values));
    return rows;
  }
  if (shape.size() != 2) return shape_mismatch(manifest, "rank " + std::to_string(shape.size()));

  const Error wrong_rows = shape_mismatch(manifest, shape_text(shape) + " for a batch of " + count);
  // The sign is tested before the cast, which would turn a negative size into a huge one.
  if (shape[0] < 0 || static_cast<std::uint64_t>(shape[0]) != n || shape[1] < 1) return wrong_rows;
  const auto columns = static_cast<std::size_t>(shape[1]);
  ZEMBREL_ASSIGN(std::vector<float> values, output.to_floats());
  // The division comes first so that n * columns cannot overflow. With 12 values and n = 3, more
  // than 4 columns fail at once, and fewer than 4 fail the exact comparison. n must not be 0,
  // which infer_prepared rules out by returning early.
  if (columns > values.size() / n || values.size() != n * columns) return wrong_rows;

  std::vector<std::vector<float>> rows;
  rows.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    // Rows lie one after another, so with 4 columns row 2 covers values 8 to 11.
    const auto begin = values.begin() + static_cast<std::ptrdiff_t>(i * columns);
    rows.emplace_back(begin, begin + static_cast<std::ptrdiff_t>(columns));
  }
  return rows;
}

Result<void> finalize_embedding_for_model(std::vector<float>& vector, bool normalize, const ModelManifest& manifest) {
  auto finalized = postprocess::finalize_embedding(vector, normalize);
  if (finalized) return Ok{};
  // The kind is passed on with the manifest's model named in place of the placeholder.
  const ErrorKind kind = finalized.error().kind();
  if (kind == ErrorKind::EmbeddingNonFinite) return Error::of(ErrorKind::EmbeddingNonFinite, manifest.id);
  if (kind == ErrorKind::EmbeddingZeroNorm) return Error::of(ErrorKind::EmbeddingZeroNorm, manifest.id);
  return std::move(finalized).error();
}

}  // namespace zembrel::embed
