#include "zembrel/cpu/classify.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <string>

#include "zembrel/core/postprocess_classify.h"
#include "zembrel/core/preprocess.h"
#include "zembrel/cpu/detect.h"
#include "zembrel/cpu/preprocess.h"
#include "zembrel/types/log.h"

namespace zembrel::classify {
namespace {

using Clock = std::chrono::steady_clock;

Result<std::vector<Classification>> decode_logits(const ModelHandle& handle, FloatTensorView logits,
                                                  std::optional<std::uint32_t> top_k) {
  if (handle.manifest().postprocess.kind() == PostprocessKind::Sigmoid)
    return postprocess::try_sigmoid_classify(logits, handle.labels(), top_k);
  return postprocess::try_softmax(logits, handle.labels(), top_k);
}

// Output 0 as float values; the error when the run gave nothing.
Result<std::vector<float>> first_output(const std::vector<ort::OutputTensor>& outputs) {
  if (outputs.empty()) return ort_error("classifier session returned no outputs");
  return outputs[0].to_floats();
}

Result<ClassifyResult> classify_from(const ModelHandle& handle, const ImageSource& source,
                                     std::optional<std::uint32_t> top_k, Clock::time_point start) {
  ZEMBREL_TRY(validate_vision_classifier(handle.manifest()));
  ZEMBREL_ASSIGN(const std::shared_ptr<SessionSlot> slot, handle.pin_session());
  const PreprocessConfig config = preprocess_config_from_manifest(handle.manifest());
  ZEMBREL_ASSIGN(const preprocess::PreprocessResult prepared, tensor_of(source, config));
  const ort::InputTensor input =
      ort::InputTensor::of(prepared.tensor, std::vector<std::int64_t>(prepared.shape.begin(), prepared.shape.end()));

  std::vector<Classification> classes;
  {
    const SessionSlot::Locked session = slot->lock();
    ZEMBREL_ASSIGN(const std::vector<ort::OutputTensor> outputs, session->run(std::span(&input, 1)));
    ZEMBREL_ASSIGN(const std::vector<float> values, first_output(outputs));
    std::vector<std::int64_t> shape = outputs[0].shape();
    if (shape.size() == 1) shape.insert(shape.begin(), 1);
    if (shape.size() != 2)
      return ort_error("Unexpected classifier output rank " + std::to_string(outputs[0].shape().size()) +
                       "; expected 1 or 2. Softmax models must produce rank-2 output (engine rejects rank > 2 at "
                       "load time).");
    ZEMBREL_ASSIGN(classes, decode_logits(handle, FloatTensorView{values, shape}, top_k));
  }
  return ClassifyResult{std::move(classes), prepared.meta.orig_width, prepared.meta.orig_height, elapsed_ms(start)};
}

// The crops of one chunk stacked along the first axis and run once; every row decoded. Any
// failure fails the whole chunk, which the caller then retries crop by crop.
Result<std::vector<ClassifyResult>> classify_chunk(const ModelHandle& handle, std::span<const ImageSource> crops,
                                                   std::optional<std::uint32_t> top_k) {
  const auto start = Clock::now();
  ZEMBREL_ASSIGN(const std::shared_ptr<SessionSlot> slot, handle.pin_session());
  const PreprocessConfig config = preprocess_config_from_manifest(handle.manifest());
  std::vector<preprocess::PreprocessResult> prepared;
  prepared.reserve(crops.size());
  for (const ImageSource& crop : crops) {
    ZEMBREL_ASSIGN(preprocess::PreprocessResult one, tensor_of(crop, config));
    prepared.push_back(std::move(one));
  }

  const auto& first_shape = prepared.front().shape;
  for (const preprocess::PreprocessResult& one : prepared)
    if (one.shape != first_shape)
      return ort_error("classifier batch concatenate: incompatible shapes " + shape_text(first_shape) + " and " +
                       shape_text(one.shape));
  const std::size_t per_crop = prepared.front().tensor.size();
  std::size_t total = 0;
  if (__builtin_mul_overflow(per_crop, crops.size(), &total))
    return ort_error("classifier batch concatenate: " + std::to_string(crops.size()) + " tensors of " +
                     std::to_string(per_crop) + " values overflow");
  std::vector<float> stacked(total);
  for (std::size_t i = 0; i < prepared.size(); ++i)
    std::memcpy(stacked.data() + i * per_crop, prepared[i].tensor.data(), per_crop * sizeof(float));
  std::vector<std::int64_t> shape(first_shape.begin(), first_shape.end());
  shape[0] = static_cast<std::int64_t>(crops.size());
  const ort::InputTensor input = ort::InputTensor::of(stacked, std::move(shape));

  const std::size_t k = crops.size();
  std::vector<ClassifyResult> results;
  results.reserve(k);
  const SessionSlot::Locked session = slot->lock();
  ZEMBREL_ASSIGN(const std::vector<ort::OutputTensor> outputs, session->run(std::span(&input, 1)));
  ZEMBREL_ASSIGN(const std::vector<float> values, first_output(outputs));
  const std::vector<std::int64_t>& out_shape = outputs[0].shape();
  if (out_shape.size() != 2)
    return ort_error("classifier batch output of shape " + shape_text(out_shape) + " is not two-dimensional");
  if (out_shape[0] < 0 || static_cast<std::uint64_t>(out_shape[0]) != k)
    return Error::of(ErrorKind::OutputShapeMismatch, handle.manifest().id,
                     "classifier batch output " + shape_text(out_shape) + " for " + std::to_string(k) + " inputs",
                     handle.manifest().postprocess.name());
  const float per_image_ms = elapsed_ms(start) / static_cast<float>(k);
  // A negative or inconsistent class count leaves no room for k rows.
  const std::size_t classes = out_shape[1] > 0 ? static_cast<std::size_t>(out_shape[1]) : 0;
  if (classes == 0 || values.size() / classes != k || values.size() % classes != 0)
    return ort_error("classifier batch output " + shape_text(out_shape) + " does not match its " +
                     std::to_string(values.size()) + " values");
  const std::int64_t row_shape[2] = {1, out_shape[1]};
  for (std::size_t r = 0; r < k; ++r) {
    const FloatTensorView row{std::span(values).subspan(r * classes, classes), row_shape};
    ZEMBREL_ASSIGN(std::vector<Classification> decoded, decode_logits(handle, row, top_k));
    results.push_back(ClassifyResult{std::move(decoded), prepared[r].meta.orig_width, prepared[r].meta.orig_height,
                                     per_image_ms});
  }
  return results;
}

}  // namespace

Result<void> validate_vision_classifier(const ModelManifest& manifest) {
  if (manifest.preprocess.is_audio())
    return Error::of(ErrorKind::IsAudioModel, manifest.id, manifest.preprocess.name());
  const PostprocessKind kind = manifest.postprocess.kind();
  if (kind != PostprocessKind::Softmax && kind != PostprocessKind::Sigmoid)
    return Error::of(ErrorKind::IsDetector, manifest.id, manifest.postprocess.name());
  return Ok{};
}

Result<ClassifyResult> classify(const ModelHandle& handle, const ImageInput& image, std::optional<std::uint32_t> top_k) {
  return classify_from(handle, ImageSource{&image, nullptr, nullptr}, top_k, Clock::now());
}

OrderedBatch<ClassifyResult> classify_each(const ModelHandle& handle, std::span<const ImageInput> inputs,
                                           std::optional<std::uint32_t> top_k, std::uint32_t threads) {
  // A model that cannot classify fails every image before reading it, as classify() does.
  if (!validate_vision_classifier(handle.manifest()))
    return OrderedBatch<ClassifyResult>::serial(
        [handle, inputs, top_k](std::size_t i) { return classify(handle, inputs[i], top_k); });
  const PreprocessConfig config = preprocess_config_from_manifest(handle.manifest());
  return OrderedBatch<ClassifyResult>::prepared<PreparedTensor>(
      inputs.size(), threads, ahead_depth(threads),
      [inputs, config](std::size_t i) { return prepare_tensor(inputs[i], config); },
      [handle, inputs, top_k](std::size_t i, PreparedTensor prepared) {
        return classify_from(handle, ImageSource{&inputs[i], nullptr, &prepared}, top_k,
                             Clock::now() - prepared.spent);
      });
}

namespace {

Result<std::vector<Result<ClassifyResult>>> classify_sources(const ModelHandle& handle,
                                                             std::span<const ImageSource> crops,
                                                             std::optional<std::uint32_t> top_k,
                                                             std::uint32_t batch_size) {
  const ModelManifest& manifest = handle.manifest();
  ZEMBREL_TRY(validate_vision_classifier(manifest));
  ZEMBREL_ASSIGN(const std::shared_ptr<SessionSlot> slot, handle.pin_session());
  std::vector<Result<ClassifyResult>> outcomes;
  if (crops.empty()) return outcomes;

  bool fixed_batch_of_one = false;
  {
    const SessionSlot::Locked session = slot->lock();
    const std::vector<ort::TensorMeta>& inputs = session->inputs();
    if (inputs.empty()) return invalid_manifest("image classifier '" + manifest.id + "' has no ONNX inputs");
    // A dynamic first dimension (-1) can take a stacked batch.
    fixed_batch_of_one = inputs[0].is_tensor && !inputs[0].shape.empty() && inputs[0].shape[0] == 1;
  }

  const std::size_t chunk_size = batch_size <= 1 ? 1 : batch_size;
  outcomes.reserve(crops.size());
  auto one_by_one = [&](std::span<const ImageSource> chunk) {
    for (const ImageSource& crop : chunk) outcomes.push_back(classify_from(handle, crop, top_k, Clock::now()));
  };
  for (std::size_t begin = 0; begin < crops.size(); begin += chunk_size) {
    const std::span<const ImageSource> chunk = crops.subspan(begin, std::min(chunk_size, crops.size() - begin));
    if (fixed_batch_of_one || chunk.size() == 1) {
      one_by_one(chunk);
      continue;
    }
    Result<std::vector<ClassifyResult>> batched = classify_chunk(handle, chunk, top_k);
    if (batched) {
      for (ClassifyResult& result : *batched) outcomes.push_back(std::move(result));
      continue;
    }
    ZEMBREL_WARN(kLogTarget, log_message("classifier batch failed; retrying per crop"),
                 log_field("model_id", manifest.id), log_field("batch_len", chunk.size()),
                 log_field("error", batched.error().message()));
    one_by_one(chunk);
  }
  return outcomes;
}

}  // namespace

Result<std::vector<Result<ClassifyResult>>> classify_batch(const ModelHandle& handle, std::span<const ImageInput> crops,
                                                           std::optional<std::uint32_t> top_k,
                                                           std::uint32_t batch_size) {
  std::vector<ImageSource> sources;
  sources.reserve(crops.size());
  for (const ImageInput& crop : crops) sources.push_back(ImageSource{&crop, nullptr, nullptr});
  return classify_sources(handle, sources, top_k, batch_size);
}

Result<std::vector<Result<ClassifyResult>>> classify_views(const ModelHandle& handle, std::span<const RgbView> crops,
                                                           std::optional<std::uint32_t> top_k,
                                                           std::uint32_t batch_size) {
  std::vector<ImageSource> sources;
  sources.reserve(crops.size());
  for (const RgbView& crop : crops) sources.push_back(ImageSource{nullptr, &crop, nullptr});
  return classify_sources(handle, sources, top_k, batch_size);
}

}  // namespace zembrel::classify
