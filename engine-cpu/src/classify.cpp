/*
 * Classifies images and crops with a vision model, singly or stacked into batches. A single image
 * is checked, preprocessed, run under the session lock and decoded. Crop lists are first planned
 * into chunks; each chunk is then prepared without the lock and run, its outcomes appended in crop
 * order. The chunk carries tensors, errors and time spent from one step to the next, so the order
 * plan, prepare, run has to be kept. A stacked chunk that fails is run again crop by crop, so one
 * bad crop doesn't cost its neighbours their results.
 */
#include "zembrel/cpu/classify.h"

#include <algorithm>
#include <chrono>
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
  // validate_vision_classifier lets through just sigmoid and softmax, so whatever isn't sigmoid
  // here is softmax.
  if (handle.manifest().postprocess.kind() == PostprocessKind::Sigmoid)
    return postprocess::try_sigmoid_classify(logits, handle.labels(), top_k);
  return postprocess::try_softmax(logits, handle.labels(), top_k);
}

// Output 0 as float values; the error when the run gave nothing.
Result<std::vector<float>> first_output(const std::vector<ort::OutputTensor>& outputs) {
  if (outputs.empty()) return ort_error("classifier session returned no outputs");
  return outputs[0].to_floats();
}

// `start` may lie before the call: callers holding a tensor made earlier pass the current time
// minus its preparation time, so the reported time covers that work but not the wait in between.
Result<ClassifyResult> classify_from(const ModelHandle& handle, const ImageSource& source,
                                     std::optional<std::uint32_t> top_k, Clock::time_point start) {
  // Comes first so that an unsuitable model fails before a session is pinned or the image is read.
  ZEMBREL_TRY(validate_vision_classifier(handle.manifest()));
  ZEMBREL_ASSIGN(const std::shared_ptr<SessionSlot> slot, handle.pin_session());
  const PreprocessConfig config = preprocess_config_from_manifest(handle.manifest());
  // The tensor is obtained before the session is locked, so image work doesn't hold up other users
  // of the session.
  ZEMBREL_ASSIGN(const preprocess::PreprocessResult prepared, tensor_of(source, config));
  const ort::InputTensor input =
      ort::InputTensor::of(prepared.tensor, std::vector<std::int64_t>(prepared.shape.begin(), prepared.shape.end()));

  // Declared outside the block so that the classes outlive the lock, which is released before the
  // result is put together.
  std::vector<Classification> classes;
  {
    const SessionSlot::Locked session = slot->lock();
    ZEMBREL_ASSIGN(const std::vector<ort::OutputTensor> outputs, session->run(std::span(&input, 1)));
    ZEMBREL_ASSIGN(const std::vector<float> values, first_output(outputs));
    std::vector<std::int64_t> shape = outputs[0].shape();
    // A rank-1 output is treated as a single row: [1000] becomes [1, 1000], the form the decoders
    // are given on the batch path too.
    if (shape.size() == 1) shape.insert(shape.begin(), 1);
    if (shape.size() != 2)
      return ort_error("Unexpected classifier output rank " + std::to_string(outputs[0].shape().size()) +
                       "; expected 1 or 2. Softmax models must produce rank-2 output (engine rejects rank > 2 at "
                       "load time).");
    ZEMBREL_ASSIGN(classes, decode_logits(handle, FloatTensorView{values, shape}, top_k));
  }
  return ClassifyResult{std::move(classes), prepared.meta.orig_width, prepared.meta.orig_height, elapsed_ms(start)};
}

// The crops of one chunk, each preprocessed and stacked along the first axis.
Result<CropStack> stack_crops(std::span<const ImageSource> crops, const PreprocessConfig& config) {
  std::vector<preprocess::PreprocessResult> prepared;
  prepared.reserve(crops.size());
  for (const ImageSource& crop : crops) {
    // The first crop that can't be prepared fails the whole stack; run_chunk then gives each crop
    // its own try.
    ZEMBREL_ASSIGN(preprocess::PreprocessResult one, tensor_of(crop, config));
    prepared.push_back(std::move(one));
  }

  // front() needs at least one crop. plan_crop_chunks marks a chunk as stacked only when it holds
  // two or more.
  const auto& first_shape = prepared.front().shape;
  for (const preprocess::PreprocessResult& one : prepared)
    if (one.shape != first_shape)
      return ort_error("classifier batch concatenate: incompatible shapes " + shape_text(first_shape) + " and " +
                       shape_text(one.shape));
  const std::size_t per_crop = prepared.front().tensor.size();
  std::size_t total = 0;
  // Guards the size passed to reserve. Eight crops of 3 x 224 x 224 = 150528 values come to
  // 1204224.
  if (__builtin_mul_overflow(per_crop, crops.size(), &total))
    return ort_error("classifier batch concatenate: " + std::to_string(crops.size()) + " tensors of " +
                     std::to_string(per_crop) + " values overflow");
  CropStack stack;
  // Appended rather than zero-filled first: the stack is written once.
  stack.values.reserve(total);
  for (std::size_t i = 0; i < prepared.size(); ++i) {
    // Tensors, widths and heights are appended in the same order, because run_stack pairs output
    // row r with widths[r] and heights[r].
    stack.values.insert(stack.values.end(), prepared[i].tensor.begin(), prepared[i].tensor.end());
    stack.widths.push_back(prepared[i].meta.orig_width);
    stack.heights.push_back(prepared[i].meta.orig_height);
  }
  stack.shape.assign(first_shape.begin(), first_shape.end());
  // The crop count replaces the leading dimension: eight crops of [1, 3, 224, 224] give [8, 3,
  // 224, 224].
  stack.shape[0] = static_cast<std::int64_t>(crops.size());
  return stack;
}

// A stacked chunk run once, every row decoded. Any failure fails the whole chunk, which the
// caller then retries crop by crop.
Result<std::vector<ClassifyResult>> run_stack(const ModelHandle& handle, const CropStack& stack,
                                              std::optional<std::uint32_t> top_k, Clock::time_point start) {
  ZEMBREL_ASSIGN(const std::shared_ptr<SessionSlot> slot, handle.pin_session());
  const ort::InputTensor input = ort::InputTensor::of(stack.values, stack.shape);

  // stack_crops records one width per crop, so this is the number of crops in the stack.
  const std::size_t k = stack.widths.size();
  std::vector<ClassifyResult> results;
  results.reserve(k);
  const SessionSlot::Locked session = slot->lock();
  ZEMBREL_ASSIGN(const std::vector<ort::OutputTensor> outputs, session->run(std::span(&input, 1)));
  ZEMBREL_ASSIGN(const std::vector<float> values, first_output(outputs));
  const std::vector<std::int64_t>& out_shape = outputs[0].shape();
  if (out_shape.size() != 2)
    return ort_error("classifier batch output of shape " + shape_text(out_shape) + " is not two-dimensional");
  // The sign is tested before the cast, as a negative dimension would turn into a huge unsigned
  // number.
  if (out_shape[0] < 0 || static_cast<std::uint64_t>(out_shape[0]) != k)
    return Error::of(ErrorKind::OutputShapeMismatch, handle.manifest().id,
                     "classifier batch output " + shape_text(out_shape) + " for " + std::to_string(k) + " inputs",
                     handle.manifest().postprocess.name());
  // Preparation and run time are shared out evenly, so 80 ms for 8 crops reports 10 ms each. It is
  // read before the decoding loop, which therefore isn't counted.
  const float per_image_ms = elapsed_ms(start) / static_cast<float>(k);
  // A negative or inconsistent class count leaves no room for k rows.
  const std::size_t classes = out_shape[1] > 0 ? static_cast<std::size_t>(out_shape[1]) : 0;
  // The zero test must stay first, since it guards the divisions. For k = 8 and 1000 classes, 8000
  // values pass; 8500 still divide to 8 but leave a remainder of 500 and are refused. This check
  // is what keeps each subspan below within bounds.
  if (classes == 0 || values.size() / classes != k || values.size() % classes != 0)
    return ort_error("classifier batch output " + shape_text(out_shape) + " does not match its " +
                     std::to_string(values.size()) + " values");
  const std::int64_t row_shape[2] = {1, out_shape[1]};
  for (std::size_t r = 0; r < k; ++r) {
    // Each row is viewed in place as a [1, classes] tensor. With 1000 classes, row 2 covers values
    // 2000 to 2999.
    const FloatTensorView row{std::span(values).subspan(r * classes, classes), row_shape};
    ZEMBREL_ASSIGN(std::vector<Classification> decoded, decode_logits(handle, row, top_k));
    results.push_back(ClassifyResult{std::move(decoded), stack.widths[r], stack.heights[r], per_image_ms});
  }
  return results;
}

}  // namespace

// An audio model may use softmax or sigmoid as well, so the test on the postprocessing kind alone
// would let it through.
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
  // The first function makes tensors ahead of their turn and the second runs them. Both copy what
  // they need except the images, which they reach through a span, so the caller's inputs must
  // outlive the returned batch.
  return OrderedBatch<ClassifyResult>::prepared<PreparedTensor>(
      inputs.size(), threads, ahead_depth(threads),
      [inputs, config](std::size_t i) { return prepare_tensor(inputs[i], config); },
      [handle, inputs, top_k](std::size_t i, PreparedTensor prepared) {
        // Moving the start back by the preparation time leaves out queueing: a tensor that took 12
        // ms and then waited 40 ms adds 12 ms.
        return classify_from(handle, ImageSource{&inputs[i], nullptr, &prepared}, top_k,
                             Clock::now() - prepared.spent);
      });
}

Result<std::vector<CropChunk>> plan_crop_chunks(const ModelHandle& handle, std::size_t crop_count,
                                                std::uint32_t batch_size) {
  const ModelManifest& manifest = handle.manifest();
  ZEMBREL_TRY(validate_vision_classifier(manifest));
  ZEMBREL_ASSIGN(const std::shared_ptr<SessionSlot> slot, handle.pin_session());
  std::vector<CropChunk> chunks;
  // Placed after the model and handle checks, so an unsuitable model is an error even when there
  // are no crops.
  if (crop_count == 0) return chunks;

  bool fixed_batch_of_one = false;
  {
    // Locked just long enough to read the input description; the chunks are laid out after the
    // release.
    const SessionSlot::Locked session = slot->lock();
    const std::vector<ort::TensorMeta>& inputs = session->inputs();
    if (inputs.empty()) return invalid_manifest("image classifier '" + manifest.id + "' has no ONNX inputs");
    // A dynamic first dimension (-1) can take a stacked batch.
    fixed_batch_of_one = inputs[0].is_tensor && !inputs[0].shape.empty() && inputs[0].shape[0] == 1;
  }

  // A batch size of 0 counts as 1, which also keeps the loop below moving forward.
  const std::size_t chunk_size = batch_size <= 1 ? 1 : batch_size;
  for (std::size_t begin = 0; begin < crop_count; begin += chunk_size) {
    CropChunk& chunk = chunks.emplace_back();
    chunk.begin = begin;
    // The last chunk takes what is left: 10 crops in batches of 4 give counts 4, 4 and 2.
    chunk.count = std::min(chunk_size, crop_count - begin);
    // A lone leftover crop takes the single path. With a batch dimension fixed at 1 the chunks
    // keep their size, but their crops are run one by one.
    chunk.stacked = !fixed_batch_of_one && chunk.count > 1;
  }
  return chunks;
}

namespace {

// A chunk whose preparation threw: a stacked one fails and is retried crop by crop, single crops
// are made again at their run.
void mark_panicked(CropChunk& chunk) noexcept {
  chunk.stack = ort_error("crop preparation worker panicked");
  chunk.singles.clear();
}

// The chunk's tensors from `mine`, its own crops.
void prepare_chunk(const PreprocessConfig& config, std::span<const ImageSource> mine, CropChunk& chunk) noexcept {
  const auto start = Clock::now();
  try {
    // An ordinary failure isn't thrown but kept in the chunk: as the stack's error here, or with
    // its own crop in the single branch. It comes to light when run_chunk uses the chunk.
    if (chunk.stacked) {
      chunk.stack = stack_crops(mine, config);
    } else {
      chunk.singles.reserve(mine.size());
      for (const ImageSource& crop : mine) {
        // Single crops are timed one by one because each gets its own result; a stacked chunk uses
        // the total in chunk.spent.
        const auto crop_start = Clock::now();
        PreparedTensor& one = chunk.singles.emplace_back(PreparedTensor{tensor_of(crop, config)});
        one.spent = Clock::now() - crop_start;
      }
    }
  } catch (...) {
    mark_panicked(chunk);
  }
  chunk.spent = Clock::now() - start;
}

// The outcomes of one prepared chunk appended in crop order.
void run_chunk(const ModelHandle& handle, std::span<const ImageSource> crops, CropChunk& chunk,
               std::optional<std::uint32_t> top_k, std::vector<Result<ClassifyResult>>& outcomes) {
  // `crops` must be the same list, in the same order, that the chunk was planned and prepared
  // from. Each path below appends one outcome per crop, so callers can match outcomes to crops by
  // position.
  const std::span<const ImageSource> mine = crops.subspan(chunk.begin, chunk.count);
  if (!chunk.stacked) {
    for (std::size_t i = 0; i < mine.size(); ++i) {
      // The list is empty when preparation threw. A null pointer then goes along and the tensor is
      // made from the image during the run.
      PreparedTensor* prepared = i < chunk.singles.size() ? &chunk.singles[i] : nullptr;
      const ImageSource source{mine[i].input, mine[i].pixels, prepared};
      outcomes.push_back(
          classify_from(handle, source, top_k, Clock::now() - (prepared ? prepared->spent : Clock::duration{})));
    }
    return;
  }
  // A stack that couldn't be prepared never reaches the session; its error is carried into the
  // same warning and retry as a failed run.
  Result<std::vector<ClassifyResult>> batched =
      chunk.stack ? run_stack(handle, *chunk.stack, top_k, Clock::now() - chunk.spent)
                  : Result<std::vector<ClassifyResult>>(chunk.stack.error());
  if (batched) {
    for (ClassifyResult& result : *batched) outcomes.push_back(std::move(result));
    return;
  }
  ZEMBREL_WARN(kLogTarget, log_message("classifier batch failed; retrying per crop"),
               log_field("model_id", handle.manifest().id), log_field("batch_len", chunk.count),
               log_field("error", batched.error().message()));
  // These sources carry no prepared tensor, so each crop is preprocessed again. The clock starts
  // anew too, which keeps the failed batch's time out of the results.
  for (const ImageSource& crop : mine) outcomes.push_back(classify_from(handle, crop, top_k, Clock::now()));
}

Result<std::vector<Result<ClassifyResult>>> classify_sources(const ModelHandle& handle,
                                                             std::span<const ImageSource> crops,
                                                             std::optional<std::uint32_t> top_k,
                                                             std::uint32_t batch_size) {
  // A planning error fails the whole call. From here on, failures are reported in the outcome of
  // the crop they belong to.
  ZEMBREL_ASSIGN(std::vector<CropChunk> chunks, plan_crop_chunks(handle, crops.size(), batch_size));
  const PreprocessConfig config = preprocess_config_from_manifest(handle.manifest());
  std::vector<Result<ClassifyResult>> outcomes;
  outcomes.reserve(crops.size());
  // Each chunk is made just before its run, so only one chunk's tensors are held at a time.
  for (CropChunk& chunk : chunks) {
    prepare_chunk(config, crops.subspan(chunk.begin, chunk.count), chunk);
    run_chunk(handle, crops, chunk, top_k, outcomes);
    // Frees the tensors of the finished chunk, which would otherwise stay in the vector until the
    // function returns.
    chunk = CropChunk{};
  }
  return outcomes;
}

std::vector<ImageSource> view_sources(std::span<const RgbView> crops) {
  std::vector<ImageSource> sources;
  sources.reserve(crops.size());
  // The loop variable is a reference, so the stored address is that of the caller's element. The
  // sources are valid only while that array lives.
  for (const RgbView& crop : crops) sources.push_back(ImageSource{nullptr, &crop, nullptr});
  return sources;
}

}  // namespace

void prepare_crop_chunk(const PreprocessConfig& config, std::span<const RgbView> crops, CropChunk& chunk) noexcept {
  // Building the source list allocates outside prepare_chunk's own handler, and an exception
  // leaving a noexcept function would end the program.
  try {
    prepare_chunk(config, view_sources(crops.subspan(chunk.begin, chunk.count)), chunk);
  } catch (...) {
    mark_panicked(chunk);
  }
}

std::vector<Result<ClassifyResult>> classify_prepared_views(const ModelHandle& handle, std::span<const RgbView> crops,
                                                            std::span<CropChunk> chunks,
                                                            std::optional<std::uint32_t> top_k) {
  // Covers the whole list and not one chunk's share, because run_chunk applies chunk.begin itself.
  const std::vector<ImageSource> sources = view_sources(crops);
  std::vector<Result<ClassifyResult>> outcomes;
  outcomes.reserve(crops.size());
  // The chunks belong to the caller and must already be prepared; unlike classify_sources, this
  // loop doesn't reset them afterwards.
  for (CropChunk& chunk : chunks) run_chunk(handle, sources, chunk, top_k, outcomes);
  return outcomes;
}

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
  return classify_sources(handle, view_sources(crops), top_k, batch_size);
}

}  // namespace zembrel::classify
