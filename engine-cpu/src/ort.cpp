/*
 * Loads the ONNX Runtime shared library at run time and puts a Result-returning layer over its C
 * API for options, sessions and tensors. ensure_runtime loads the library, creates the
 * process-wide environment and publishes both through g_runtime; api(), env() and check() read
 * that pointer without a null test, so a successful ensure_runtime must come first.
 * SessionOptions::make_template and Session::from_bytes make that call themselves. A Session reads
 * its input and output metadata on creation, and run uses the stored names to feed values and to
 * request outputs. Failures travel as an OrtStatus, which check turns into an engine error and
 * releases.
 */
#include "zembrel/cpu/ort.h"

#include <dlfcn.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <climits>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <optional>
#include <mutex>
#include <string_view>
#include <thread>
#include <vector>

#include "zembrel/cpu/ort_allocator.h"
#include "zembrel/types/engine_config.h"
#include "zembrel/types/log.h"
#include "zembrel/types/text_file.h"

namespace zembrel::ort {
namespace {

#if defined(__APPLE__)
constexpr const char* kDefaultLibrary = "libonnxruntime.dylib";
#elif defined(_WIN32)
constexpr const char* kDefaultLibrary = "onnxruntime.dll";
#else
constexpr const char* kDefaultLibrary = "libonnxruntime.so";
#endif

// Filled in by load_runtime before it is published, then read without a lock through a pointer to
// const. append_cpu may be null, because the library need not export that symbol.
struct Runtime {
  const OrtApi* api;
  OrtEnv* env;
  OrtAppendCpuProviderFn append_cpu;
  OrtMemoryInfo* cpu_memory;
};

// Serialises loading; readers of g_runtime do not take it.
std::mutex g_load_mutex;
// Null until a load has succeeded. The release store in ensure_runtime pairs with the acquire
// loads, so a thread that sees the pointer also sees the fields behind it.
std::atomic<const Runtime*> g_runtime{nullptr};

OrtLoggingLevel ort_logging_level(OrtLogLevel level) {
  switch (level) {
    case OrtLogLevel::Verbose: return ORT_LOGGING_LEVEL_VERBOSE;
    case OrtLogLevel::Info: return ORT_LOGGING_LEVEL_INFO;
    case OrtLogLevel::Warning: return ORT_LOGGING_LEVEL_WARNING;
    case OrtLogLevel::Error: return ORT_LOGGING_LEVEL_ERROR;
    case OrtLogLevel::Fatal: return ORT_LOGGING_LEVEL_FATAL;
  }
  // Reached when the value matches none of the cases above.
  return ORT_LOGGING_LEVEL_WARNING;
}

constexpr std::string_view kOrtLogTarget = "zembrel_engine::onnxruntime";

// The engine's scale is shorter: verbose becomes Debug, and error and fatal both become Error.
LogLevel engine_log_level(OrtLoggingLevel severity) {
  switch (severity) {
    case ORT_LOGGING_LEVEL_VERBOSE: return LogLevel::Debug;
    case ORT_LOGGING_LEVEL_INFO: return LogLevel::Info;
    case ORT_LOGGING_LEVEL_WARNING: return LogLevel::Warn;
    case ORT_LOGGING_LEVEL_ERROR:
    case ORT_LOGGING_LEVEL_FATAL: return LogLevel::Error;
  }
  return LogLevel::Error;
}

// The environment's logging function: ONNX Runtime's messages become engine log events (and so
// reach Python's logging through the log bridge) instead of coloured lines on stderr. It may run
// on any of ONNX Runtime's threads; it takes no engine lock.
void forward_ort_log(void* /*param*/, OrtLoggingLevel severity, const char* category, const char* /*log_id*/,
                     const char* code_location, const char* message) noexcept {
  // The level is tested before the fields are built, so a disabled message costs no string work.
  const LogLevel level = engine_log_level(severity);
  if (!log_enabled(kOrtLogTarget, level)) return;
  // The function is noexcept, so an exception that left it would end the process. Null strings
  // from the library are replaced by empty text before they reach the log helpers.
  try {
    log_event(kOrtLogTarget, level,
              {log_message(message ? message : ""), log_field("category", category ? category : ""),
               log_field("location", code_location ? code_location : "")});
  } catch (...) {
    // Rendering the fields failed to allocate: the message is dropped, ONNX Runtime goes on.
  }
}

// The status's message; the status is released.
std::string take_status_text(const OrtApi& api, OrtStatus* status) {
  // The message belongs to the status, so it is copied before the status is released.
  std::string text = api.GetErrorMessage(status);
  api.ReleaseStatus(status);
  return text;
}

// dlerror returns null when no error is pending, and a std::string must not be built from null.
// Reading the error also clears it, so it is fetched once.
std::string dl_error_text() {
  const char* text = dlerror();
  return text ? text : "unknown dynamic loader error";
}

// The C API takes a signed int: 3000000000 becomes 2147483647 here, where a plain cast would give
// a negative count.
int saturating_int(std::uint32_t value) { return value > INT_MAX ? INT_MAX : static_cast<int>(value); }

// The one place the process-wide environment is created: its log goes through
// forward_ort_log, its shared thread pools are intra-op of the given size and inter-op on the
// calling thread. Nothing is kept on failure.
OrtStatus* create_env(const OrtApi& api, OrtLoggingLevel level, const ThreadPoolSettings& pool, OrtEnv** env) {
  OrtThreadingOptions* raw = nullptr;
  if (OrtStatus* status = api.CreateThreadingOptions(&raw)) return status;
  // Frees the options on each way out. On the last return the environment is created first and the
  // destructor runs afterwards, so the options are still alive during the call.
  struct Release {
    const OrtApi& api;
    OrtThreadingOptions* options;
    ~Release() { api.ReleaseThreadingOptions(options); }
  } release{api, raw};
  // A request for 0 becomes 1, because ONNX Runtime reads 0 as a wish for its own default size.
  const int intra = saturating_int(std::max<std::uint32_t>(pool.intra_threads, 1));
  if (OrtStatus* status = api.SetGlobalIntraOpNumThreads(raw, intra)) return status;
  if (OrtStatus* status = api.SetGlobalInterOpNumThreads(raw, 1)) return status;
  if (OrtStatus* status = api.SetGlobalSpinControl(raw, pool.allow_spinning ? 1 : 0)) return status;
  return api.CreateEnvWithCustomLoggerAndGlobalThreadPools(&forward_ort_log, nullptr, level, "zembrel_engine", raw,
                                                        env);
}

// The most threads the kernel runs at once (each takes a process id too); nothing when unknown.
std::optional<std::uint64_t> kernel_thread_limit() {
  // Keeps the smaller of the values that could be read: 126000 and 32768 give 32768. A file that
  // is absent or unreadable leaves the limit as it was, so without /proc the result is empty.
  std::optional<std::uint64_t> limit;
  for (const char* path : {"/proc/sys/kernel/threads-max", "/proc/sys/kernel/pid_max"}) {
    std::ifstream file(path);
    std::uint64_t value = 0;
    if (file >> value && value > 0) limit = limit ? std::min(*limit, value) : value;
  }
  return limit;
}

// ONNX Runtime waits forever when a thread of its pool fails to start part-way through the
// pool: the threads are first started here, all alive at once, so that a shortage (threads,
// address space) fails cleanly instead.
Result<void> probe_threads(std::uint32_t count) {
  // Refuses an impossible count before a thread is started: with a limit of 32768, a count of
  // 40000 ends here.
  if (const std::optional<std::uint64_t> limit = kernel_thread_limit(); limit && count > *limit)
    return ort_error("cannot start the " + std::to_string(count) + " threads of the intra-op thread pool: the system " +
                     "runs at most " + std::to_string(*limit) + " threads");
  // The threads capture the mutex, the condition variable and the flag by reference, so these must
  // outlive them; the joins below make sure of that.
  std::mutex mutex;
  std::condition_variable released;
  bool go = false;
  std::vector<std::thread> threads;
  std::string failure;
  try {
    threads.reserve(count);
    // A thread that cannot be started throws out of emplace_back. The catch notes the reason and
    // goes on, so that the threads already running are still released and joined; destroying a
    // joinable std::thread would end the process.
    for (std::uint32_t i = 0; i < count; ++i)
      threads.emplace_back([&] {
        // Waiting here keeps the early threads alive while later ones start, so the probe tests
        // the whole count at once and not one thread after another.
        std::unique_lock lock(mutex);
        released.wait(lock, [&] { return go; });
      });
  } catch (const std::exception& error) {
    failure = error.what();
  }
  {
    // The flag is set under the mutex so that a thread between testing it and going to sleep
    // cannot miss the wake-up.
    std::lock_guard lock(mutex);
    go = true;
  }
  released.notify_all();
  for (std::thread& thread : threads) thread.join();
  if (failure.empty()) return Ok{};
  return ort_error("cannot start the " + std::to_string(count) + " threads of the intra-op thread pool (" +
                   std::to_string(threads.size()) + " started): " + failure);
}

// Opens the library and creates the environment; on failure nothing is kept.
Result<Runtime*> load_runtime(const ThreadPoolSettings& pool) {
  // The pool's size counts the thread that runs the session.
  if (pool.intra_threads > 1) ZEMBREL_TRY(probe_threads(pool.intra_threads - 1));
  const std::string path = library_path();
  // RTLD_NOW resolves the library's symbols here, so an unresolved one fails the load instead of a
  // later call. RTLD_LOCAL keeps its symbols out of the lookup of other libraries.
  void* library = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (library == nullptr) return ort_error("failed to load the ONNX Runtime library '" + path + "': " + dl_error_text());
  // For failures before an environment exists. The text is complete before dlclose runs, which
  // matters because the version string it may quote lives in the library being closed.
  auto fail = [&](std::string text) -> Result<Runtime*> {
    dlclose(library);
    return ort_error(text);
  };
  auto get_api_base = reinterpret_cast<OrtGetApiBaseFn>(dlsym(library, "OrtGetApiBase"));
  if (get_api_base == nullptr) return fail("'" + path + "' is not an ONNX Runtime library: " + dl_error_text());
  const OrtApiBase* base = get_api_base();
  if (base == nullptr || base->GetApi == nullptr) return fail("'" + path + "' returned no OrtApiBase");
  // GetApi returns null when the library does not support the requested API version; the version
  // text below then helps to tell which library was picked up.
  const OrtApi* api = base->GetApi(kApiVersion);
  if (api == nullptr) {
    const char* version = base->GetVersionString ? base->GetVersionString() : nullptr;
    return fail("ONNX Runtime library '" + path + "' (version " + (version ? version : "unknown") +
                ") does not provide C API version " + std::to_string(kApiVersion) + "; 1.24 or later is required");
  }
  OrtEnv* env = nullptr;
  // check() cannot be used while loading, since it reads the API through g_runtime, which is not
  // set yet; the local api is passed instead.
  if (OrtStatus* status = create_env(*api, ort_logging_level(ort_log_level()), pool, &env))
    return fail(take_status_text(*api, status));
  // The environment is process-global by design; keep the library loaded under it.
  auto fail_with_env = [&](OrtStatus* status) -> Result<Runtime*> {
    std::string text = take_status_text(*api, status);
    api->ReleaseEnv(env);
    return ort_error(text);
  };
  // Registered before the runtime is published, so that sessions set to use environment allocators
  // find it there.
  if (OrtStatus* status = register_session_allocator(*api, env)) return fail_with_env(status);
  // Describes plain CPU memory; Session::run passes it when it wraps the caller's input buffers.
  OrtMemoryInfo* cpu_memory = nullptr;
  if (OrtStatus* status = api->CreateCpuMemoryInfo(OrtArenaAllocator, OrtMemTypeDefault, &cpu_memory))
    return fail_with_env(status);
  auto append_cpu =
      reinterpret_cast<OrtAppendCpuProviderFn>(dlsym(library, "OrtSessionOptionsAppendExecutionProvider_CPU"));
  // Kept for the process: the environment must outlive every engine.
  return new Runtime{api, env, append_cpu, cpu_memory};
}

// Dereferences without a test, so ensure_runtime must have succeeded before this is called.
const Runtime& runtime() noexcept { return *g_runtime.load(std::memory_order_acquire); }

// Bytes per element, with 0 for types not listed, such as strings. Session::run fetches a data
// pointer only when this is above 0.
std::size_t element_size(ONNXTensorElementDataType type) {
  switch (type) {
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT:
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_INT32: return 4;
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_INT64:
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_DOUBLE: return 8;
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT16:
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_INT16:
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_UINT16: return 2;
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_UINT8:
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_INT8:
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_BOOL: return 1;
    default: return 0;
  }
}

// Element type and dimensions of a tensor's type and shape.
Result<void> read_tensor_shape(const OrtTensorTypeAndShapeInfo* tensor, ONNXTensorElementDataType& element_type,
                               std::vector<std::int64_t>& shape) {
  ZEMBREL_TRY(check(api().GetTensorElementType(tensor, &element_type)));
  // The rank is asked for first because GetDimensions fills a buffer the caller has sized. A
  // scalar has rank 0 and ends with an empty shape.
  std::size_t rank = 0;
  ZEMBREL_TRY(check(api().GetDimensionsCount(tensor, &rank)));
  shape.resize(rank);
  return check(api().GetDimensions(tensor, shape.data(), rank));
}

// Takes ownership of raw_info at once, so the early returns below free it too.
Result<TensorMeta> read_type_info(OrtTypeInfo* raw_info, std::string name) {
  TypeInfoPtr info(raw_info);
  TensorMeta meta;
  meta.name = std::move(name);
  ONNXType onnx_type = ONNX_TYPE_UNKNOWN;
  ZEMBREL_TRY(check(api().GetOnnxTypeFromTypeInfo(info.get(), &onnx_type)));
  // Sequences, maps and other non-tensor values are no error here: they come back with is_tensor
  // cleared and without a shape, and the caller decides.
  if (onnx_type != ONNX_TYPE_TENSOR) {
    meta.is_tensor = false;
    return meta;
  }
  // A view into info, not an object of its own: it must not be released and is valid only while
  // info lives.
  const OrtTensorTypeAndShapeInfo* tensor = nullptr;
  ZEMBREL_TRY(check(api().CastTypeInfoToTensorInfo(info.get(), &tensor)));
  ZEMBREL_TRY(read_tensor_shape(tensor, meta.element_type, meta.shape));
  return meta;
}

using NameFn = OrtStatus* (*)(const OrtSession*, std::size_t, OrtAllocator*, char**);
using TypeFn = OrtStatus* (*)(const OrtSession*, std::size_t, OrtTypeInfo**);

// Inputs and outputs share this loop; the two function pointers select which of the session's
// lists is read. The result keeps the model's order, on which positional feeding in Session::run
// depends.
Result<std::vector<TensorMeta>> read_io(const OrtSession* session, std::size_t count, NameFn name_of, TypeFn type_of) {
  OrtAllocator* allocator = nullptr;
  ZEMBREL_TRY(check(api().GetAllocatorWithDefaultOptions(&allocator)));
  std::vector<TensorMeta> metas;
  metas.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    char* raw_name = nullptr;
    ZEMBREL_TRY(check(name_of(session, i, allocator, &raw_name)));
    // The name is copied so that the original can go straight back to the allocator it came from.
    std::string name(raw_name);
    ZEMBREL_TRY(check(api().AllocatorFree(allocator, raw_name)));
    OrtTypeInfo* info = nullptr;
    ZEMBREL_TRY(check(type_of(session, i, &info)));
    ZEMBREL_ASSIGN(TensorMeta meta, read_type_info(info, std::move(name)));
    metas.push_back(std::move(meta));
  }
  return metas;
}

}  // namespace

// Without a configured path the bare file name is used, which leaves the search to the dynamic
// loader.
std::string library_path() { return ort_dylib_path().value_or(kDefaultLibrary); }

// The pool settings count only in the call that performs the load; once a runtime exists, later
// calls return Ok and their settings have no effect. After a failed load the pointer is still
// null, so the next call tries again.
Result<void> ensure_runtime(const ThreadPoolSettings& pool) {
  if (g_runtime.load(std::memory_order_acquire) != nullptr) return Ok{};
  std::lock_guard lock(g_load_mutex);
  // Another thread may have finished loading while this one waited for the lock; without the
  // second test a second environment would be created.
  if (g_runtime.load(std::memory_order_acquire) != nullptr) return Ok{};
  ZEMBREL_ASSIGN(Runtime * loaded, load_runtime(pool));
  g_runtime.store(loaded, std::memory_order_release);
  return Ok{};
}

bool runtime_loaded() noexcept { return g_runtime.load(std::memory_order_acquire) != nullptr; }

const OrtApi& api() noexcept { return *runtime().api; }
const OrtEnv* env() noexcept { return runtime().env; }

// ONNX Runtime reports success as a null status. Any other status is consumed: its text goes into
// the error and it is released, so the caller must not use it again.
Result<void> check(OrtStatus* status) {
  if (status == nullptr) return Ok{};
  return ort_error(take_status_text(api(), status));
}

// Builds options meant to be cloned. If this call is the one that loads the runtime, intra_threads
// also fixes the size of the shared pool, and share_cpus turns off spinning in it.
Result<SessionOptions> SessionOptions::make_template(std::uint32_t intra_threads, std::uint32_t inter_threads,
                                                     bool share_cpus) {
  ZEMBREL_TRY(ensure_runtime(ThreadPoolSettings{intra_threads, !share_cpus}));
  OrtSessionOptions* raw = nullptr;
  ZEMBREL_TRY(check(api().CreateSessionOptions(&raw)));
  // The wrapper owns the options from here on, so a failing step below frees them; raw stays
  // usable as a borrowed pointer.
  SessionOptions options{SessionOptionsPtr(raw)};
  ZEMBREL_TRY(options.set_optimization_level(ORT_ENABLE_ALL));
  // With more than one thread the session runs on the environment's shared pool, whose size was
  // set when the runtime was loaded; a different count here does not resize it.
  ZEMBREL_TRY(check(api().SetIntraOpNumThreads(raw, saturating_int(intra_threads))));
  // A session of its own threads would start them at every load.
  if (intra_threads > 1) ZEMBREL_TRY(check(api().DisablePerSessionThreads(raw)));
  ZEMBREL_TRY(check(api().SetInterOpNumThreads(raw, saturating_int(inter_threads))));
  ZEMBREL_TRY(check(api().DisableCpuMemArena(raw)));
  // Activations then come from the environment's allocator, which keeps large blocks for reuse.
  ZEMBREL_TRY(check(api().AddSessionConfigEntry(raw, "session.use_env_allocators", "1")));
  if (share_cpus) ZEMBREL_TRY(check(api().AddSessionConfigEntry(raw, "session.intra_op.allow_spinning", "0")));
  // The CPU provider is always there; registering it explicitly may fail harmlessly.
  if (auto append_cpu = runtime().append_cpu) (void)check(append_cpu(raw, 0));
  return options;
}

// The clone is an object of its own, so changing its optimization level leaves the template as it
// was.
Result<SessionOptions> SessionOptions::clone() const {
  OrtSessionOptions* raw = nullptr;
  ZEMBREL_TRY(check(api().CloneSessionOptions(options_.get(), &raw)));
  return SessionOptions{SessionOptionsPtr(raw)};
}

Result<void> SessionOptions::set_optimization_level(GraphOptimizationLevel level) {
  return check(api().SetSessionGraphOptimizationLevel(options_.get(), level));
}

// Borrows the values without copying them: the caller's buffer must stay alive and unchanged until
// the run that uses it has returned. The size is kept in bytes, so 6 floats give 24.
InputTensor InputTensor::of(std::span<const float> values, std::vector<std::int64_t> shape) {
  return {ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT, values.data(), values.size_bytes(), std::move(shape)};
}

InputTensor InputTensor::of(std::span<const std::int64_t> values, std::vector<std::int64_t> shape) {
  return {ONNX_TENSOR_ELEMENT_DATA_TYPE_INT64, values.data(), values.size_bytes(), std::move(shape)};
}

// A view into memory owned by this tensor, valid only as long as the tensor. Another element type
// gives an empty span, not a conversion; to_floats converts.
std::span<const float> OutputTensor::floats() const noexcept {
  if (element_type_ != ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT) return {};
  return {static_cast<const float*>(data_), count_};
}

// The raw 16-bit patterns; half_to_float turns one into a number.
std::span<const std::uint16_t> OutputTensor::halves() const noexcept {
  if (element_type_ != ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT16) return {};
  return {static_cast<const std::uint16_t*>(data_), count_};
}

// Returns a copy, so the result may outlive the tensor. Float16 is widened element by element, and
// types other than the two float ones give an error.
Result<std::vector<float>> OutputTensor::to_floats() const {
  if (element_type_ == ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT) {
    auto values = floats();
    return std::vector<float>(values.begin(), values.end());
  }
  if (element_type_ == ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT16) {
    std::vector<float> widened;
    widened.reserve(count_);
    for (std::uint16_t half : halves()) widened.push_back(half_to_float(half));
    return widened;
  }
  return ort_error("output tensor has element type " + std::to_string(static_cast<int>(element_type_)) +
                   "; expected float32 or float16");
}

Result<Session> Session::from_bytes(const SessionOptions& options, std::span<const std::uint8_t> model) {
  // Does nothing when a runtime is already loaded, as it is after make_template; otherwise it
  // loads one with the default pool settings.
  ZEMBREL_TRY(ensure_runtime());
  OrtSession* raw = nullptr;
  ZEMBREL_TRY(check(api().CreateSessionFromArray(env(), model.data(), model.size(), options.get(), &raw)));
  Session session{SessionPtr(raw)};
  // Done before the session is handed out, because run depends on the stored input and output
  // names.
  ZEMBREL_TRY(session.read_metadata());
  return session;
}

Result<Session> Session::from_file(const SessionOptions& options, const std::filesystem::path& model) {
  // The bytes are freed when this function returns, so the session must not be set up to use the
  // model buffer in place.
  ZEMBREL_ASSIGN(std::vector<std::uint8_t> bytes, read_file_bytes(model));
  return from_bytes(options, bytes);
}

Result<void> Session::read_metadata() {
  std::size_t input_count = 0, output_count = 0;
  ZEMBREL_TRY(check(api().SessionGetInputCount(session_.get(), &input_count)));
  ZEMBREL_TRY(check(api().SessionGetOutputCount(session_.get(), &output_count)));
  ZEMBREL_ASSIGN(inputs_, read_io(session_.get(), input_count, api().SessionGetInputName, api().SessionGetInputTypeInfo));
  ZEMBREL_ASSIGN(outputs_,
                 read_io(session_.get(), output_count, api().SessionGetOutputName, api().SessionGetOutputTypeInfo));
  return Ok{};
}

// Matches inputs to names by position. Fewer inputs than the model declares are let through: 2
// given to a model with 3 take the first two names, and ONNX Runtime judges whether the third may
// be missing.
Result<std::vector<OutputTensor>> Session::run(std::span<const InputTensor> inputs) {
  if (inputs.size() > inputs_.size())
    return ort_error("model takes " + std::to_string(inputs_.size()) + " inputs; " + std::to_string(inputs.size()) +
                     " given");
  std::vector<std::string> names;
  for (std::size_t i = 0; i < inputs.size(); ++i) names.push_back(inputs_[i].name);
  return run(names, inputs);
}

Result<std::vector<OutputTensor>> Session::run(std::span<const std::string> input_names,
                                               std::span<const InputTensor> inputs) {
  if (input_names.size() != inputs.size())
    return ort_error(std::to_string(input_names.size()) + " input names given for " + std::to_string(inputs.size()) +
                     " inputs");
  // Owns the input values, so they are released on each return path; value_ptrs holds the same
  // pointers in the flat form the C call needs.
  std::vector<ValuePtr> values;
  std::vector<const OrtValue*> value_ptrs;
  std::vector<const char*> in_names;
  for (std::size_t i = 0; i < inputs.size(); ++i) {
    const InputTensor& input = inputs[i];
    OrtValue* raw = nullptr;
    // The value wraps the caller's memory and copies nothing. The const_cast is there because the
    // C API takes a mutable pointer even for data that serves as input.
    ZEMBREL_TRY(check(api().CreateTensorWithDataAsOrtValue(runtime().cpu_memory, const_cast<void*>(input.data),
                                                           input.bytes, input.shape.data(), input.shape.size(),
                                                           input.element_type, &raw)));
    values.emplace_back(raw);
    value_ptrs.push_back(raw);
    in_names.push_back(input_names[i].c_str());
  }
  // Requests the model's outputs in declared order, so the result's index matches outputs_. The
  // pointers refer to strings held by the session.
  std::vector<const char*> out_names;
  for (const TensorMeta& meta : outputs_) out_names.push_back(meta.name.c_str());
  // A null entry asks ONNX Runtime to allocate that output itself.
  std::vector<OrtValue*> raw_outputs(outputs_.size(), nullptr);
  OrtStatus* status = api().Run(session_.get(), nullptr, in_names.data(), value_ptrs.data(), value_ptrs.size(),
                                out_names.data(), out_names.size(), raw_outputs.data());
  // Ownership is taken before the status is checked, so that values written by a run that then
  // failed are still released.
  std::vector<OutputTensor> outputs(raw_outputs.size());
  for (std::size_t i = 0; i < raw_outputs.size(); ++i) outputs[i].value_.reset(raw_outputs[i]);
  ZEMBREL_TRY(check(status));
  for (OutputTensor& output : outputs) {
    int is_tensor = 0;
    ZEMBREL_TRY(check(api().IsTensor(output.value_.get(), &is_tensor)));
    // A non-tensor output keeps its place in the result, without shape or data, so the positions
    // of the others do not shift.
    if (!is_tensor) continue;
    OrtTensorTypeAndShapeInfo* raw_info = nullptr;
    ZEMBREL_TRY(check(api().GetTensorTypeAndShape(output.value_.get(), &raw_info)));
    TensorInfoPtr info(raw_info);
    ZEMBREL_TRY(read_tensor_shape(info.get(), output.element_type_, output.shape_));
    ZEMBREL_TRY(check(api().GetTensorShapeElementCount(info.get(), &output.count_)));
    void* data = nullptr;
    // String tensors have no flat array of elements, and an empty tensor has nothing to read; in
    // both cases the data pointer stays null.
    if (element_size(output.element_type_) > 0 && output.count_ > 0)
      ZEMBREL_TRY(check(api().GetTensorMutableData(output.value_.get(), &data)));
    output.data_ = data;
  }
  return outputs;
}

std::string_view element_type_name(ONNXTensorElementDataType type) noexcept {
  switch (type) {
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT: return "Float32";
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT16: return "Float16";
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_DOUBLE: return "Float64";
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_INT8: return "Int8";
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_INT16: return "Int16";
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_INT32: return "Int32";
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_INT64: return "Int64";
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_UINT8: return "Uint8";
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_UINT16: return "Uint16";
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_BOOL: return "Bool";
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_STRING: return "String";
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_UINT32: return "Uint32";
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_UINT64: return "Uint64";
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_COMPLEX64: return "Complex64";
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_COMPLEX128: return "Complex128";
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_BFLOAT16: return "Bfloat16";
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT8E4M3FN: return "Float8E4M3FN";
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT8E4M3FNUZ: return "Float8E4M3FNUZ";
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT8E5M2: return "Float8E5M2";
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT8E5M2FNUZ: return "Float8E5M2FNUZ";
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_UINT4: return "Uint4";
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_INT4: return "Int4";
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_UNDEFINED: return "Undefined";
    default: return "Unknown";
  }
}

// For a float tensor with dims 1, -1, 6 this gives "Tensor { ty: Float32, dimensions: [1, -1, 6]
// }"; dynamic dimensions keep their negative number.
std::string type_description(ONNXTensorElementDataType type, std::span<const std::int64_t> dims) {
  std::string text = "Tensor { ty: ";
  text += element_type_name(type);
  text += ", dimensions: [";
  for (std::size_t i = 0; i < dims.size(); ++i) {
    if (i > 0) text += ", ";
    text += std::to_string(dims[i]);
  }
  text += "] }";
  return text;
}

// A half has 1 sign bit, 5 exponent bits and 10 mantissa bits; a float has 1, 8 and 23. The
// conversion is exact, since each half value fits in a float.
float half_to_float(std::uint16_t half) noexcept {
  // Moves the sign from bit 15 to bit 31.
  const std::uint32_t sign = static_cast<std::uint32_t>(half & 0x8000u) << 16;
  std::uint32_t exponent = (half >> 10) & 0x1Fu;
  std::uint32_t mantissa = half & 0x3FFu;
  std::uint32_t bits = 0;
  if (exponent == 0x1F) {
    // Infinity and NaN: the float exponent is all ones, and the mantissa is kept so that a NaN
    // stays a NaN.
    bits = sign | 0x7F800000u | (mantissa << 13);
  } else if (exponent != 0) {
    // The exponent bias changes from 15 to 127, hence 112. For 0x3C00 the exponent 15 becomes 127,
    // which is 1.0.
    bits = sign | ((exponent + 112) << 23) | (mantissa << 13);
  } else if (mantissa != 0) {
    // Subnormal half: normalise into a single-precision normal.
    exponent = 113;
    // Shifts until the leading one reaches bit 10, lowering the exponent by one each time; it ends
    // because the mantissa is not zero. 0x0001 takes 10 shifts, so 113 drops to 103, which is 2 to
    // the power -24.
    while ((mantissa & 0x400u) == 0) {
      mantissa <<= 1;
      --exponent;
    }
    // The leading one is implicit in a float, so it is masked off.
    bits = sign | (exponent << 23) | ((mantissa & 0x3FFu) << 13);
  } else {
    // Zero keeps its sign: 0x8000 becomes -0.0.
    bits = sign;
  }
  return std::bit_cast<float>(bits);
}

}  // namespace zembrel::ort
