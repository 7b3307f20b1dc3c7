/*
 * Manages the single engine that may exist at a time and the models it loads. Engine::create
 * claims a process-wide flag that the destructor gives back. Models are read from the model
 * directory, checked against their manifest and kept in a map of shared entries. An entry's
 * liveness flag is cleared when the entry is replaced or the engine goes, which is how handles
 * learn that they are stale. get_or_load_model takes loading_lock_ before models_mutex_, so
 * lookups of other models go on during a load.
 */
#include "zembrel/cpu/engine.h"


#include "zembrel/core/block_cache.h"
#include "zembrel/core/catalog.h"
#include "zembrel/core/hash.h"
#include "zembrel/cpu/output_shape.h"
#include "zembrel/types/labels.h"
#include "zembrel/types/text_file.h"
#include "zembrel/types/log.h"

namespace zembrel {
namespace {

// Set by the claim in Engine::create and cleared by the destructor or by a failed set-up.
std::atomic<bool> g_engine_exists{false};

constexpr std::string_view kEngineTarget = "zembrel_engine::engine";

// Returns the CPU whatever is asked for. A CUDA request is only warned about, so a configuration
// written for a GPU still starts.
Device resolve_device(const Device& requested) {
  if (requested.is_cuda()) {
    const std::string index = std::to_string(requested.cuda_index());
    ZEMBREL_WARN(kEngineTarget,
                 log_message("zembrel-engine-cpu flavor cannot use CUDA; coercing Device::Cuda(" + index +
                             ") to Device::Cpu. Install / link the zembrel-engine-gpu flavor for CUDA inference."),
                 log_field("requested_cuda_device", requested.cuda_index()));
  }
  return Device::cpu();
}

bool is_image_encoder(const ModelManifest& manifest) {
  return manifest.preprocess.is_image() && manifest.postprocess.kind() == PostprocessKind::Embedding;
}

}  // namespace

bool engine_exists() noexcept { return g_engine_exists.load(std::memory_order_acquire); }

ModelType ModelHandle::model_type() const noexcept {
  const ModelManifest& m = *entry_.manifest;
  return derive_model_type(m.preprocess, m.postprocess, m.subtype);
}

std::optional<EngineConfig> engine_config_of(const std::weak_ptr<EngineInner>& engine) {
  // The locked pointer keeps the engine's state alive while its config is copied; an empty result
  // means the engine is gone.
  if (const std::shared_ptr<EngineInner> inner = engine.lock()) return inner->config;
  return std::nullopt;
}

// The flag first: dropping the engine clears every flag before its inner state goes.
Result<void> check_handle_live(const LivenessFlag& alive, const std::weak_ptr<EngineInner>& engine) {
  // The acquire pairs with the release stores in the destructor and in load_model_by_id.
  if (!alive->load(std::memory_order_acquire)) return Error::of(ErrorKind::ModelUnloaded);
  if (engine.expired()) return Error::of(ErrorKind::EngineFreed);
  return Ok{};
}

Result<std::shared_ptr<SessionSlot>> ModelHandle::pin_session() const {
  // Checked at the moment of pinning. Afterwards the shared pointer keeps the session usable even
  // if its entry is replaced.
  ZEMBREL_TRY(check_live());
  return entry_.session;
}

namespace {

// The engine still starts (models may appear later), but an empty catalog should not be a mystery.
void warn_on_unusable_model_dir(const std::filesystem::path& model_dir) {
  std::error_code ec;
  // The overload with an error code reports problems without throwing. A missing path may set `ec`
  // as well, so the type decides between "does not exist" and "cannot be read".
  const std::filesystem::file_status status = std::filesystem::status(model_dir, ec);
  if (status.type() == std::filesystem::file_type::directory) return;
  const char* problem = status.type() == std::filesystem::file_type::not_found ? "does not exist" : "is not a directory";
  if (ec && status.type() != std::filesystem::file_type::not_found) problem = "cannot be read";
  ZEMBREL_WARN(kEngineTarget, log_message("model directory " + model_dir.string() + " " + problem +
                                          "; no model can be listed or loaded from it"));
}

}  // namespace

Result<std::unique_ptr<Engine>> Engine::create(EngineConfig config) {
  // Tests and claims in one atomic step, so of two threads calling at once just one goes on.
  if (g_engine_exists.exchange(true, std::memory_order_acq_rel)) return Error::of(ErrorKind::EngineAlreadyCreated);
  const Device device = resolve_device(config.device);
  warn_on_unusable_model_dir(config.model_dir);
  auto builder =
      ort::SessionOptions::make_template(config.intra_threads, config.inter_threads, config.decode_workers > 0);
  if (!builder) {
    // Without giving the claim back, no engine could be created after this failure.
    g_engine_exists.store(false, std::memory_order_release);
    return std::move(builder).error();
  }
  // Moves `config` away, so everything read from it has to come earlier.
  auto inner = std::make_shared<EngineInner>(std::move(config), device, std::move(*builder));
  return std::unique_ptr<Engine>(new Engine(std::move(inner)));
}

Engine::~Engine() {
  {
    std::unique_lock lock(models_mutex_);
    // Handles can outlive the engine, so the flags are lowered before the entries go. The three
    // maps are emptied one after another, and no two of their locks are held together.
    for (auto& [id, entry] : models_) entry.alive->store(false, std::memory_order_release);
    models_.clear();
  }
  {
    std::lock_guard lock(pipelines_mutex_);
    pipelines_.clear();
  }
  {
    std::unique_lock lock(audio_ensembles_mutex_);
    for (auto& [id, entry] : audio_ensembles_) entry.alive->store(false, std::memory_order_release);
    audio_ensembles_.clear();
  }
  // The blocks kept for later runs are of no use without the engine.
  process_block_cache().release_free();
  // Cleared after the maps and the block cache, so no new engine starts while they are being
  // emptied.
  g_engine_exists.store(false, std::memory_order_release);
}

Result<ort::SessionOptions> Engine::session_options() const {
  std::lock_guard lock(inner_->session_builder_mutex);
  // Each load gets its own clone, so the optimization level set for one model does not change the
  // template.
  return inner_->session_builder.clone();
}

std::optional<ModelHandle> Engine::get_model_handle(const std::string& id) const {
  std::shared_lock lock(models_mutex_);
  auto it = models_.find(id);
  if (it == models_.end() || !it->second.alive->load(std::memory_order_acquire)) return std::nullopt;
  return handle_for(id, it->second);
}

ModelHandles Engine::get_model_handles(const std::vector<std::string>& ids) const {
  ModelHandles handles;
  // One lock covers all ids, so the answer is a single snapshot of the map. An id given twice is
  // reported twice.
  std::shared_lock lock(models_mutex_);
  for (const std::string& id : ids) {
    auto it = models_.find(id);
    if (it == models_.end() || !it->second.alive->load(std::memory_order_acquire))
      handles.missing.push_back(id);
    else
      handles.found.push_back(handle_for(id, it->second));
  }
  return handles;
}

// The first lookup avoids the loading lock for models already there. The second finds a model that
// another thread loaded while this one waited. Loads run one at a time, even for different ids.
Result<ModelHandle> Engine::get_or_load_model(const std::string& id) const {
  if (auto handle = get_model_handle(id)) return *std::move(handle);
  std::lock_guard loading(loading_lock_);
  if (auto handle = get_model_handle(id)) return *std::move(handle);
  return load_model_by_id(id);
}

Result<ModelHandle> Engine::load_model_by_id(const std::string& id) const {
  // The id becomes a directory name below, so it is validated before it is joined to a path.
  ZEMBREL_TRY(validate_model_id(id));
  const std::filesystem::path directory = model_dir() / id;
  Result<ModelManifest> loaded = load_manifest(directory / "manifest.toml");
  // A missing manifest means the model is unknown; other manifest errors are passed on as they
  // are.
  if (!loaded && loaded.error().kind() == ErrorKind::ManifestNotFound) return model_not_found(model_dir(), id);
  ZEMBREL_ASSIGN(ModelManifest manifest, std::move(loaded));
  if (has_audio_ensemble(id))
    return Error::of(ErrorKind::InvalidAudioEnsembleManifest,
                     "model id '" + id + "' is already loaded as an audio frame ensemble");
  if (manifest.format != "onnx") return Error::of(ErrorKind::UnsupportedModelFormat, manifest.format);

  const bool fp16 = manifest.precision == Precision::Fp16;
  const std::filesystem::path model_path = directory / (fp16 ? *manifest.file_fp16 : manifest.file);
  // Hashed and handed to ONNX Runtime from the same bytes: the file is opened once.
  ZEMBREL_ASSIGN(std::vector<std::uint8_t> model_bytes, read_file_bytes(model_path));
  const bool encoder = is_image_encoder(manifest);
  // Image encoders must match the hash in their manifest, and the comparison comes before a
  // session is made from the bytes. Other models are not compared here.
  if (encoder) {
    if (!manifest.onnx_sha256) return invalid_manifest("image encoders require [model] onnx_sha256");
    const std::string actual = sha256_hex(model_bytes);
    if (actual != *manifest.onnx_sha256)
      return Error::of(ErrorKind::HashMismatch, manifest.id, *manifest.onnx_sha256, actual);
  }

  Labels labels;
  if (manifest.labels_file) {
    ZEMBREL_ASSIGN(labels, load_labels(directory / *manifest.labels_file, manifest.label_format.value_or(LabelFormat::OnePerLine)));
  }

  ZEMBREL_ASSIGN(ort::SessionOptions options, session_options());
  // The extended level leaves out the layout optimizations that the full level adds, so fp16
  // encoders run without them.
  ZEMBREL_TRY(options.set_optimization_level(encoder && fp16 ? ORT_ENABLE_EXTENDED : ORT_ENABLE_ALL));
  ZEMBREL_ASSIGN(ort::Session session, ort::Session::from_bytes(options, model_bytes));
  // The last step that can return an error comes before the map is touched, so a refused model
  // leaves an earlier entry with this id in use.
  ZEMBREL_TRY(validate_output_shape(session.inputs(), session.outputs(), manifest, labels.size()));

  LoadedModel entry{std::make_shared<SessionSlot>(std::move(session)),
                    std::make_shared<const ModelManifest>(std::move(manifest)),
                    std::make_shared<const Labels>(std::move(labels)), std::make_shared<std::atomic<bool>>(true)};
  {
    std::unique_lock lock(models_mutex_);
    auto [it, inserted] = models_.try_emplace(id, entry);
    if (!inserted) {
      // The old entry's flag is lowered before the entry is overwritten, so its handles report
      // ModelUnloaded. The new entry has a flag of its own, and runs that pinned the old session
      // can finish.
      it->second.alive->store(false, std::memory_order_release);
      it->second = entry;
    }
  }
  return handle_for(id, entry);
}

void Engine::register_pipeline_manifest(PipelineManifest manifest) const {
  // Copied because the call below moves both the key and the manifest that holds the id.
  // Registering an id again replaces its manifest.
  std::string id = manifest.id;
  std::lock_guard lock(pipelines_mutex_);
  pipelines_.insert_or_assign(std::move(id), std::move(manifest));
}

Result<PipelineManifest> Engine::get_pipeline(const std::string& id) const {
  std::lock_guard lock(pipelines_mutex_);
  auto it = pipelines_.find(id);
  if (it == pipelines_.end()) return Error::of(ErrorKind::PipelineNotFound, id);
  // Returned as a copy, so the caller needs no lock to read it.
  return it->second;
}

std::vector<ModelInfo> Engine::list_available_models() const { return zembrel::list_available_models(model_dir()); }

Result<void> Engine::ensure_model_known_for_trt(const std::string& id) const {
  ZEMBREL_TRY(validate_model_id(id));
  // A model already loaded is known without scanning the directory.
  if (get_model_handle(id)) return Ok{};
  for (const ModelInfo& info : list_available_models())
    if (info.id == id) return Ok{};
  return model_not_found(model_dir(), id);
}

Result<void> Engine::trt_warmup(const std::string& id) const {
  // An unknown id gets its own error first; a known one is always rejected as CpuBuild, so this
  // call never succeeds.
  ZEMBREL_TRY(ensure_model_known_for_trt(id));
  return Error::trt_rejected(TrtWarmupRejection(TrtWarmupRejection::Kind::CpuBuild));
}

bool Engine::has_audio_ensemble(const std::string& id) const {
  std::shared_lock lock(audio_ensembles_mutex_);
  auto it = audio_ensembles_.find(id);
  return it != audio_ensembles_.end() && it->second.alive->load(std::memory_order_acquire);
}

}  // namespace zembrel
