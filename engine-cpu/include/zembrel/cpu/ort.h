// ONNX Runtime, loaded at run time: the process-wide runtime, RAII handles,
// session options and sessions.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "zembrel/cpu/ort_api.h"
#include "zembrel/types/result.h"

namespace zembrel::ort {

inline constexpr std::uint32_t kApiVersion = 24;

// The one intra-op thread pool of the process, which every session runs on: made with the
// environment, so loading a model starts no thread. Its size counts the calling thread.
struct ThreadPoolSettings {
  std::uint32_t intra_threads = 1;
  // Off while other threads (batch workers) share the CPUs: idle pool threads then sleep.
  bool allow_spinning = true;
};

// Loads the library named by ORT_DYLIB_PATH (or the platform's default name) and
// creates the environment with its thread pool, once per process: a later call keeps the
// pool the first one made. A failure keeps nothing, so a later call tries again. Thread-safe.
Result<void> ensure_runtime(const ThreadPoolSettings& pool = {});
// Only valid after ensure_runtime() succeeded.
const OrtApi& api() noexcept;
const OrtEnv* env() noexcept;

// The library file that ensure_runtime() opens.
std::string library_path();

// Turns a status into an error and releases it; nullptr is success.
Result<void> check(OrtStatus* status);

// Whether this process has loaded the runtime (and so started its thread pool).
bool runtime_loaded() noexcept;

template <class T, void (*OrtApi::*Release)(T*)>
struct OrtRelease {
  void operator()(T* p) const noexcept { (api().*Release)(p); }
};
using ValuePtr = std::unique_ptr<OrtValue, OrtRelease<OrtValue, &OrtApi::ReleaseValue>>;
using SessionPtr = std::unique_ptr<OrtSession, OrtRelease<OrtSession, &OrtApi::ReleaseSession>>;
using SessionOptionsPtr =
    std::unique_ptr<OrtSessionOptions, OrtRelease<OrtSessionOptions, &OrtApi::ReleaseSessionOptions>>;
using TypeInfoPtr = std::unique_ptr<OrtTypeInfo, OrtRelease<OrtTypeInfo, &OrtApi::ReleaseTypeInfo>>;
using TensorInfoPtr = std::unique_ptr<OrtTensorTypeAndShapeInfo,
                                      OrtRelease<OrtTensorTypeAndShapeInfo, &OrtApi::ReleaseTensorTypeAndShapeInfo>>;

class SessionOptions {
 public:
  // The engine's template: optimisation level all, the given thread counts, the
  // CPU provider without its arena. Sessions of more than one intra-op thread run on the
  // process's pool (made here by the first template, of `intra_threads`); one thread runs
  // on the caller alone.
  // With `share_cpus`, intra-op threads sleep instead of spinning between parallel sections,
  // leaving the CPUs to the threads that prepare images meanwhile.
  static Result<SessionOptions> make_template(std::uint32_t intra_threads, std::uint32_t inter_threads,
                                              bool share_cpus = false);
  Result<SessionOptions> clone() const;
  Result<void> set_optimization_level(GraphOptimizationLevel level);
  const OrtSessionOptions* get() const noexcept { return options_.get(); }

 private:
  explicit SessionOptions(SessionOptionsPtr options) : options_(std::move(options)) {}
  SessionOptionsPtr options_;
};

// Name, element type and shape (-1 for a dynamic dimension) of a model input or output.
struct TensorMeta {
  std::string name;
  bool is_tensor = true;
  ONNXTensorElementDataType element_type = ONNX_TENSOR_ELEMENT_DATA_TYPE_UNDEFINED;
  std::vector<std::int64_t> shape;
};

// A tensor over caller memory; the memory must outlive the run.
struct InputTensor {
  ONNXTensorElementDataType element_type;
  const void* data;
  std::size_t bytes;
  std::vector<std::int64_t> shape;

  static InputTensor of(std::span<const float> values, std::vector<std::int64_t> shape);
  static InputTensor of(std::span<const std::int64_t> values, std::vector<std::int64_t> shape);
};

// One output of a run, owning its ORT value.
class OutputTensor {
 public:
  ONNXTensorElementDataType element_type() const noexcept { return element_type_; }
  const std::vector<std::int64_t>& shape() const noexcept { return shape_; }
  std::size_t element_count() const noexcept { return count_; }
  // Empty unless the element type matches.
  std::span<const float> floats() const noexcept;
  std::span<const std::uint16_t> halves() const noexcept;
  // float32 as is, float16 widened exactly; other types are an error.
  Result<std::vector<float>> to_floats() const;

 private:
  friend class Session;
  ValuePtr value_;
  ONNXTensorElementDataType element_type_ = ONNX_TENSOR_ELEMENT_DATA_TYPE_UNDEFINED;
  std::vector<std::int64_t> shape_;
  std::size_t count_ = 0;
  const void* data_ = nullptr;
};

class Session {
 public:
  static Result<Session> from_bytes(const SessionOptions& options, std::span<const std::uint8_t> model);
  static Result<Session> from_file(const SessionOptions& options, const std::filesystem::path& model);

  const std::vector<TensorMeta>& inputs() const noexcept { return inputs_; }
  const std::vector<TensorMeta>& outputs() const noexcept { return outputs_; }

  // Inputs by position (the session's input order); every output, in order.
  Result<std::vector<OutputTensor>> run(std::span<const InputTensor> inputs);
  // Inputs by name.
  Result<std::vector<OutputTensor>> run(std::span<const std::string> input_names,
                                        std::span<const InputTensor> inputs);

 private:
  explicit Session(SessionPtr session) : session_(std::move(session)) {}
  Result<void> read_metadata();

  SessionPtr session_;
  std::vector<TensorMeta> inputs_;
  std::vector<TensorMeta> outputs_;
};

// "Float32", "Int64", ...: an element type as diagnostics name it.
std::string_view element_type_name(ONNXTensorElementDataType type) noexcept;
// "Tensor { ty: Int64, dimensions: [1, -1] }": kind, element type and shape of a value.
std::string type_description(ONNXTensorElementDataType type, std::span<const std::int64_t> dims);

// IEEE half to single precision, exact.
float half_to_float(std::uint16_t half) noexcept;

}  // namespace zembrel::ort
