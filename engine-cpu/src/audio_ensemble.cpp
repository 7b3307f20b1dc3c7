/*
 * Loads audio ensembles described by a manifest and runs detection with them. Loading checks each
 * model file's size and hash, builds a session from the checked bytes and compares its tensors
 * with the manifest; only when every model has passed is the runtime entered in a registry behind
 * a reader-writer lock. A detection settles its threshold, wraps the runtime's sessions in
 * callbacks and hands them to detect_audio_ensemble, with run_session doing the model calls.
 * Handles are built with the registry entry's alive flag, which is cleared when another load
 * replaces that entry.
 */
#include "zembrel/cpu/audio_ensemble.h"

#include <chrono>
#include <cmath>

#include "zembrel/core/asset_file.h"
#include "zembrel/core/catalog.h"
#include "zembrel/core/hash.h"
#include "zembrel/cpu/audio_model.h"
#include "zembrel/cpu/detect.h"
#include "zembrel/cpu/output_shape.h"
#include "zembrel/cpu/preprocess.h"

namespace zembrel {
namespace {

constexpr std::string_view kEnsembleMethod = "audio_frame_ensemble";

Error ensemble_error(std::string_view text) { return Error::of(ErrorKind::InvalidAudioEnsembleManifest, text); }

// A system clock set before its epoch gives 0, since a negative count cast to unsigned would
// become a huge time.
std::uint64_t wall_clock_ms() {
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since_epoch).count();
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

// Clamps before the cast: a value above INT64_MAX could otherwise turn negative, and dims_match
// would then accept any size for that dimension.
std::int64_t as_dim(std::uint64_t value) {
  return static_cast<std::int64_t>(std::min<std::uint64_t>(value, static_cast<std::uint64_t>(INT64_MAX)));
}

Error tensor_mismatch(const std::string& id, const std::string& shape, std::string_view method) {
  return Error::of(ErrorKind::OutputShapeMismatch, id, shape, method);
}

// The ranks must be equal, and a negative size on either side matches anything. Expected {-1, 1,
// 64, 100} accepts {-1, 1, 64, -1} but refuses {8, 1, 64, 99}.
bool dims_match(const std::vector<std::int64_t>& dims, const ExpectedDims& expected) {
  if (dims.size() != expected.size()) return false;
  for (std::size_t i = 0; i < dims.size(); ++i)
    if (expected[i] >= 0 && dims[i] >= 0 && dims[i] != expected[i]) return false;
  return true;
}

// The files and tensor names of one model, member or auxiliary.
struct ModelSpec {
  // The strings are borrowed from the manifest entry given to spec_of, so a spec must not outlive
  // that entry.
  const std::string& id;
  const std::string& file;
  const std::string& sha256;
  std::uint64_t size_bytes;
  const std::string& input_name;
  const std::string& output_name;
};

template <class Model>
ModelSpec spec_of(const Model& model) {
  return {model.id, model.file, model.sha256, model.size_bytes, model.input_name, model.output_name};
}

}  // namespace

// Returns the very bytes that were hashed, so the session is built from checked content and not
// from a second read of the path.
Result<std::vector<std::uint8_t>> verify_model_asset(const std::filesystem::path& path, const std::string& sha256,
                                                     std::uint64_t size_bytes, const std::string& id) {
  ZEMBREL_ASSIGN(AssetFile file, AssetFile::open(path, "audio ensemble model '" + id + "'"));
  // Compared before reading, so a file of the wrong size is refused without being loaded or
  // hashed.
  if (file.size() != size_bytes)
    return ensemble_error("member '" + id + "' size mismatch: expected " + std::to_string(size_bytes) + ", actual " +
                          std::to_string(file.size()));
  ZEMBREL_ASSIGN(std::vector<std::uint8_t> bytes, file.read_all(size_bytes));
  const std::string actual = sha256_hex(bytes);
  // This is an exact text comparison: the manifest's digest has to be spelled the way sha256_hex
  // writes it, letter case included.
  if (actual != sha256) return Error::of(ErrorKind::HashMismatch, id, sha256, actual);
  return bytes;
}

// Checks kind, element type and shape in that order and reports the first mismatch; `role` only
// names the tensor in the message.
Result<void> validate_tensor_shape(const ort::TensorMeta& meta, const std::string& id, const ExpectedDims& expected,
                                   std::string_view role) {
  const std::string named(role);
  if (!meta.is_tensor) return tensor_mismatch(id, named + " is not a tensor", kEnsembleMethod);
  if (meta.element_type != ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT)
    return tensor_mismatch(id, named + " dtype is " + std::string(ort::element_type_name(meta.element_type)) +
                                   ", expected Float32",
                           kEnsembleMethod);
  if (!dims_match(meta.shape, expected))
    return tensor_mismatch(id, named + " shape " + signed_dims_text(meta.shape),
                           std::string(kEnsembleMethod) + " expected " + dimension_text(expected));
  return Ok{};
}

// Returns the output's position in session.outputs(), which run_session later uses to pick that
// output from a run's results. The input must be the session's first, while the output is searched
// for by name and may stand anywhere.
Result<std::size_t> validate_session(const ort::Session& session, const std::string& id,
                                     const std::string& input_name, const std::string& output_name, std::size_t rows,
                                     std::size_t columns, std::size_t frames, std::size_t classes) {
  if (session.inputs().empty()) return tensor_mismatch(id, "no inputs", kEnsembleMethod);
  const ort::TensorMeta& input = session.inputs().front();
  if (input.name != input_name)
    return ensemble_error("member '" + id + "' input name '" + input.name + "' does not match manifest '" +
                          input_name + "'");
  // The batch dimension stays open because run_session takes the number of windows, `n`, from its
  // caller.
  ZEMBREL_TRY(validate_tensor_shape(input, id, {-1, 1, as_dim(rows), as_dim(columns)}, "input"));
  const auto& outputs = session.outputs();
  auto output = std::find_if(outputs.begin(), outputs.end(),
                             [&](const ort::TensorMeta& meta) { return meta.name == output_name; });
  if (output == outputs.end())
    return ensemble_error("member '" + id + "' has no output named '" + output_name + "'");
  ZEMBREL_TRY(validate_tensor_shape(*output, id, {-1, as_dim(frames), as_dim(classes)}, "output"));
  return static_cast<std::size_t>(output - outputs.begin());
}

// Keeps the engine's session options and sets only the graph optimization level on top of them.
Result<ort::Session> Engine::load_ensemble_session(std::span<const std::uint8_t> model) const {
  ZEMBREL_ASSIGN(ort::SessionOptions options, session_options());
  ZEMBREL_TRY(options.set_optimization_level(ORT_ENABLE_ALL));
  return ort::Session::from_bytes(options, model);
}

// A shared lock is enough although the time of use is written: that is an atomic behind a pointer,
// and the map itself does not change.
std::optional<AudioEnsembleHandle> Engine::get_audio_ensemble_handle(const std::string& id) const {
  std::shared_lock lock(audio_ensembles_mutex_);
  auto it = audio_ensembles_.find(id);
  // An entry whose flag has been cleared counts as not loaded, so get_or_load_audio_ensemble goes
  // on to load it again.
  if (it == audio_ensembles_.end() || !it->second.alive->load(std::memory_order_acquire)) return std::nullopt;
  it->second.last_used_ms->store(wall_clock_ms(), std::memory_order_relaxed);
  return AudioEnsembleHandle(id, inner_, it->second.alive, it->second.runtime);
}

Result<AudioEnsembleHandle> Engine::get_or_load_audio_ensemble(const std::string& id) const {
  if (auto handle = get_audio_ensemble_handle(id)) return *std::move(handle);
  std::lock_guard loading(loading_lock_);
  // Another thread may have loaded this id while this one waited for the lock. Without the second
  // look the ensemble would be loaded twice, and the later load would clear the alive flag behind
  // handles already given out.
  if (auto handle = get_audio_ensemble_handle(id)) return *std::move(handle);
  return load_audio_ensemble_by_id(id);
}

namespace {

// Verify, build and check one model's session, in that order.
Result<MemberSession> load_member(const Engine& engine, const std::filesystem::path& base, const ModelSpec& spec,
                                  const CachedSpectrogramConfig& frontend, std::uint64_t frames,
                                  std::uint64_t classes) {
  ZEMBREL_ASSIGN(std::vector<std::uint8_t> bytes,
                 verify_model_asset(base / spec.file, spec.sha256, spec.size_bytes, spec.id));
  ZEMBREL_ASSIGN(ort::Session session, engine.load_ensemble_session(bytes));
  ZEMBREL_ASSIGN(std::size_t output_index,
                 validate_session(session, spec.id, spec.input_name, spec.output_name, frontend.filter_rows,
                                  frontend.window_columns, frames, classes));
  return MemberSession{std::make_unique<SessionSlot>(std::move(session)), output_index};
}

}  // namespace

// Builds everything from local values and touches the registry last, so a failure at any step
// leaves the registered ensembles as they were.
Result<AudioEnsembleHandle> Engine::load_audio_ensemble_by_id(const std::string& id) const {
  // Has to come first, because the id becomes a directory name in the path below.
  ZEMBREL_TRY(validate_model_id(id));
  const std::filesystem::path manifest_path = model_dir() / id / "ensemble.toml";
  const std::filesystem::path base = ensemble_base_dir(manifest_path);
  ZEMBREL_ASSIGN(AudioEnsembleManifest manifest, load_audio_ensemble_manifest(manifest_path));
  // Both registries are keyed by the requested identifier.
  if (get_model_handle(id))
    return ensemble_error("audio ensemble id '" + id + "' is already loaded as a standard model");
  ZEMBREL_ASSIGN(AudioEnsembleAssets assets, AudioEnsembleAssets::load(manifest_path, manifest));

  std::vector<MemberSession> members;
  for (const AudioEnsembleMember& member : manifest.members) {
    ZEMBREL_ASSIGN(MemberSession session, load_member(*this, base, spec_of(member), manifest.frontend,
                                                      manifest.frames_per_window, manifest.class_count));
    // Sessions keep the manifest's member order; sessions_of looks them up by that index.
    members.push_back(std::move(session));
  }
  std::optional<MemberSession> auxiliary_session;
  if (const auto& auxiliary = manifest.auxiliary) {
    // The auxiliary model has its own frontend, frame count and class count, so its tensors are
    // checked against those and not the members' values.
    ZEMBREL_ASSIGN(auxiliary_session, load_member(*this, base, spec_of(*auxiliary), auxiliary->frontend,
                                                  auxiliary->frames_per_window, auxiliary->class_count));
  }
  // The manifest is moved away only here, after the last model spec that borrows its strings has
  // been used.
  auto runtime = std::make_shared<const AudioEnsembleRuntime>(
      AudioEnsembleRuntime{std::make_shared<const AudioEnsembleManifest>(std::move(manifest)), std::move(assets),
                           std::move(members), std::move(auxiliary_session)});

  LoadedAudioEnsemble entry{manifest_path, std::move(runtime), std::make_shared<std::atomic<bool>>(true),
                            std::make_shared<std::atomic<std::uint64_t>>(wall_clock_ms())};
  {
    // Taken after the slow loading is done, so lookups of other ensembles are held up only for the
    // map update.
    std::unique_lock lock(audio_ensembles_mutex_);
    auto [it, inserted] = audio_ensembles_.try_emplace(id, entry);
    if (!inserted) {
      // The flag must be cleared before the assignment, which puts the new entry's flag in its
      // place; in the opposite order the new ensemble would be marked dead.
      it->second.alive->store(false, std::memory_order_seq_cst);
      it->second = entry;
    }
  }
  return AudioEnsembleHandle(id, inner_, entry.alive, entry.runtime);
}

// Runs `n` windows as one batch of shape [n, 1, rows, columns]. The values must fill it exactly: n
// = 2, rows = 64 and columns = 100 need 12800 of them.
Result<std::vector<float>> run_session(const MemberSession& member, std::span<const float> values, std::size_t n,
                                       std::size_t rows, std::size_t columns) {
  std::size_t expected = 0;
  // An overflowing product counts as a mismatch; a wrapped one might happen to equal the number of
  // values.
  if (__builtin_mul_overflow(n, rows, &expected) || __builtin_mul_overflow(expected, columns, &expected) ||
      expected != values.size())
    return ort_error("audio ensemble input reshape failed: " + std::to_string(values.size()) +
                     " values do not fill shape [" + std::to_string(n) + ", 1, " + std::to_string(rows) + ", " +
                     std::to_string(columns) + "]");
  const ort::InputTensor input = ort::InputTensor::of(
      values, {static_cast<std::int64_t>(n), 1, static_cast<std::int64_t>(rows), static_cast<std::int64_t>(columns)});
  // Held until the return. Each member has its own slot, so different members can run at the same
  // time.
  const SessionSlot::Locked session = member.session->lock();
  ZEMBREL_ASSIGN(std::vector<ort::OutputTensor> outputs, session->run(std::span(&input, 1)));
  if (member.output_index >= outputs.size()) return ort_error("audio ensemble output is missing from the run");
  const ort::OutputTensor& output = outputs[member.output_index];
  if (output.element_type() != ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT)
    return ort_error("audio ensemble output is " + std::string(ort::element_type_name(output.element_type())) +
                     ", expected Float32");
  const std::span<const float> floats = output.floats();
  // Copied out because the span views a tensor in `outputs`, which is destroyed on return.
  return std::vector<float>(floats.begin(), floats.end());
}

namespace {

Result<float> resolve_threshold(const AudioEnsembleManifest& manifest, const AudioDetectOptions& options) {
  const float threshold = options.threshold.value_or(manifest.confidence_threshold);
  // The manifest's default passes through the same check as a caller's value. NaN needs the
  // isfinite test, since both range comparisons are false for it.
  if (!std::isfinite(threshold) || threshold < 0.0f || threshold > 1.0f)
    return ensemble_error("confidence threshold must be finite and in [0,1]");
  return threshold;
}

// The callbacks hold `runtime` by reference, so it must outlive the returned sessions.
EnsembleSessions sessions_of(const AudioEnsembleRuntime& runtime, std::uint32_t cpus, std::uint32_t workers) {
  EnsembleSessions sessions;
  // The spectrogram runs alone: on every CPU the process may use.
  sessions.parallel = every_cpu(cpus);
  // The members on the batch workers beside the calling thread, each on its session's intra-op threads.
  sessions.members = parallel_for(workers);
  sessions.member = [&runtime](std::size_t index, std::span<const float> values, std::size_t n, std::size_t rows,
                               std::size_t columns) -> Result<std::vector<float>> {
    if (index >= runtime.members.size())
      return ensemble_error("main member index " + std::to_string(index) + " is out of range");
    return run_session(runtime.members[index], values, n, rows, columns);
  };
  // The callback is set only when there is an auxiliary model, so its dereference never meets an
  // empty optional.
  if (runtime.auxiliary) {
    sessions.auxiliary = [&runtime](std::span<const float> values, std::size_t n, std::size_t rows,
                                    std::size_t columns) {
      return run_session(*runtime.auxiliary, values, n, rows, columns);
    };
  }
  return sessions;
}

}  // namespace

Result<AudioDetectResult> detect_audio(const AudioEnsembleHandle& handle, const AudioInput& input,
                                       const AudioDetectOptions& options) {
  ZEMBREL_TRY(handle.check_live());
  // Giving either override is refused, even with a value equal to the manifest's schedule.
  if (options.segment_duration_s || options.stride_s)
    return ensemble_error("audio frame ensembles have a fixed manifest-defined schedule; segment_duration_s and "
                          "stride_s overrides are not supported");
  const AudioEnsembleRuntime& runtime = handle.runtime();
  ZEMBREL_ASSIGN(float threshold, resolve_threshold(*runtime.manifest, options));
  const auto start = std::chrono::steady_clock::now();
  // Without a config both counts are 0, which means no workers: the calling thread does all the
  // work. With 8 CPUs, every_cpu gives the spectrogram 7 workers beside the caller.
  const std::optional<EngineConfig> config = handle.engine_config();
  ZEMBREL_ASSIGN(AudioDetectResult result,
                 detect_audio_ensemble(*runtime.manifest, runtime.assets, input, threshold,
                                       sessions_of(runtime, config ? config->cpus : 0,
                                                   config ? config->decode_workers : 0)));
  result.processing_time_ms = elapsed_ms(start);
  return result;
}

// The model is loaded before warm-up is considered, so it stays loaded when an ensemble's warm-up
// is refused or a standard model's warm-up fails.
Result<LoadModelOutcome> load_model(const Engine& engine, const std::string& id, bool trt_warmup) {
  ZEMBREL_ASSIGN(AudioModelHandle handle, get_or_load_audio_model(engine, id));
  if (!trt_warmup) return LoadModelOutcome::Loaded;
  if (std::holds_alternative<AudioEnsembleHandle>(handle.value)) return LoadModelOutcome::WarmupRefusedForEnsemble;
  ZEMBREL_TRY(engine.trt_warmup(id));
  // A warm-up that came back at all has not reached the ready state in this engine.
  return Error::of(ErrorKind::Other,
                   "TensorRT warm-up did not become ready (unsupported): warm-up returned no terminal detail");
}

}  // namespace zembrel
