// The engine of the process: registries, the loading lock and the session template.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "zembrel/cpu/ort.h"
#include "zembrel/types/engine_config.h"
#include "zembrel/types/manifest.h"
#include "zembrel/types/model_type.h"
#include "zembrel/types/pipeline_manifest.h"
#include "zembrel/types/result.h"
#include "zembrel/types/types.h"

namespace zembrel {

using LivenessFlag = std::shared_ptr<std::atomic<bool>>;
struct EngineInner;

// A handle's liveness: ModelUnloaded when its entry was replaced or its engine dropped (the
// flag is read first, so a handle that outlives its engine reads "unloaded"); EngineFreed
// when the engine is gone while the entry still reads alive.
Result<void> check_handle_live(const LivenessFlag& alive, const std::weak_ptr<EngineInner>& engine);
// The settings of a handle's engine; nothing once it is gone.
std::optional<EngineConfig> engine_config_of(const std::weak_ptr<EngineInner>& engine);
using Labels = std::vector<std::string>;

// One session and the mutex that lets it run one inference at a time; the session is reached
// only through lock().
class SessionSlot {
 public:
  explicit SessionSlot(ort::Session session) : session_(std::move(session)) {}

  // The session, its mutex held for this object's scope.
  class Locked {
   public:
    ort::Session& operator*() const noexcept { return *session_; }
    ort::Session* operator->() const noexcept { return session_; }

   private:
    friend class SessionSlot;
    Locked(std::mutex& mutex, ort::Session& session) : lock_(mutex), session_(&session) {}
    std::unique_lock<std::mutex> lock_;
    ort::Session* session_;
  };

  Locked lock() { return Locked(mutex_, session_); }

 private:
  std::mutex mutex_;
  ort::Session session_;
};

struct EngineInner {
  EngineConfig config;
  Device device;
  std::mutex session_builder_mutex;
  ort::SessionOptions session_builder;

  EngineInner(EngineConfig config_in, Device device_in, ort::SessionOptions builder)
      : config(std::move(config_in)), device(device_in), session_builder(std::move(builder)) {}
};

// A registry entry of a loaded model.
struct LoadedModel {
  std::shared_ptr<SessionSlot> session;
  std::shared_ptr<const ModelManifest> manifest;
  std::shared_ptr<const Labels> labels;
  LivenessFlag alive;
};

struct AudioEnsembleRuntime;
class AudioEnsembleHandle;

// A registry entry of a loaded audio frame ensemble.
struct LoadedAudioEnsemble {
  std::filesystem::path manifest_path;
  std::shared_ptr<const AudioEnsembleRuntime> runtime;
  LivenessFlag alive;
  // Wall-clock milliseconds of the load or the latest lookup; nothing reads it.
  std::shared_ptr<std::atomic<std::uint64_t>> last_used_ms;
};

// The caller's cheap-to-copy handle on a loaded model.
class ModelHandle {
 public:
  ModelHandle(std::string model_id, std::weak_ptr<EngineInner> engine, const LoadedModel& entry)
      : model_id_(std::move(model_id)), engine_(std::move(engine)), entry_(entry) {}

  const std::string& model_id() const noexcept { return model_id_; }
  const ModelManifest& manifest() const noexcept { return *entry_.manifest; }
  const Labels& labels() const noexcept { return *entry_.labels; }
  ModelType model_type() const noexcept;
  bool alive() const noexcept { return entry_.alive->load(std::memory_order_acquire); }

  // The settings of the engine that loaded the model; nothing once it is gone.
  std::optional<EngineConfig> engine_config() const { return engine_config_of(engine_); }

  // check_handle_live on this handle.
  Result<void> check_live() const { return check_handle_live(entry_.alive, engine_); }
  Result<std::shared_ptr<SessionSlot>> pin_session() const;

 private:
  std::string model_id_;
  std::weak_ptr<EngineInner> engine_;
  LoadedModel entry_;
};

struct ModelHandles {
  std::vector<ModelHandle> found;
  std::vector<std::string> missing;
};

class Engine {
 public:
  // Fails with EngineAlreadyCreated while another engine exists, or Ort when
  // ONNX Runtime cannot give a session template.
  static Result<std::unique_ptr<Engine>> create(EngineConfig config);
  ~Engine();
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  const EngineConfig& config() const noexcept { return inner_->config; }
  const std::filesystem::path& model_dir() const noexcept { return inner_->config.model_dir; }
  Device device() const noexcept { return inner_->device; }
  const std::shared_ptr<EngineInner>& inner() const noexcept { return inner_; }

  // A copy of the session template, taken under its mutex.
  Result<ort::SessionOptions> session_options() const;

  std::optional<ModelHandle> get_model_handle(const std::string& id) const;
  ModelHandles get_model_handles(const std::vector<std::string>& ids) const;
  // Lazy loading: a live entry, else a load under the loading lock.
  Result<ModelHandle> get_or_load_model(const std::string& id) const;

  // Registers under the manifest's own identifier, replacing an entry of that name; pipelines
  // are read by pipeline::load_named_pipeline.
  void register_pipeline_manifest(PipelineManifest manifest) const;
  Result<PipelineManifest> get_pipeline(const std::string& id) const;

  std::vector<ModelInfo> list_available_models() const;
  Result<void> ensure_model_known_for_trt(const std::string& id) const;
  // Always an error: the identifier's failure, or the CPU build's refusal.
  Result<void> trt_warmup(const std::string& id) const;

  // True when a live audio frame ensemble is registered under `id`.
  bool has_audio_ensemble(const std::string& id) const;

  // Audio frame ensembles (audio_ensemble.cpp), registered under the identifier they were
  // requested by: a live entry, else a load of <model_dir>/<id>/ensemble.toml under the loading lock.
  std::optional<AudioEnsembleHandle> get_audio_ensemble_handle(const std::string& id) const;
  Result<AudioEnsembleHandle> get_or_load_audio_ensemble(const std::string& id) const;
  // A session for one ensemble model, from the template with every graph optimisation.
  Result<ort::Session> load_ensemble_session(std::span<const std::uint8_t> model) const;

 private:
  explicit Engine(std::shared_ptr<EngineInner> inner) : inner_(std::move(inner)) {}
  Result<ModelHandle> load_model_by_id(const std::string& id) const;
  // Under the loading lock only.
  Result<AudioEnsembleHandle> load_audio_ensemble_by_id(const std::string& id) const;
  ModelHandle handle_for(const std::string& id, const LoadedModel& entry) const {
    return ModelHandle(id, inner_, entry);
  }

  std::shared_ptr<EngineInner> inner_;
  mutable std::shared_mutex models_mutex_;
  mutable std::unordered_map<std::string, LoadedModel> models_;
  mutable std::mutex pipelines_mutex_;
  mutable std::unordered_map<std::string, PipelineManifest> pipelines_;
  mutable std::shared_mutex audio_ensembles_mutex_;
  mutable std::unordered_map<std::string, LoadedAudioEnsemble> audio_ensembles_;
  mutable std::mutex loading_lock_;
};

// True while an engine exists or is being built.
bool engine_exists() noexcept;

}  // namespace zembrel
