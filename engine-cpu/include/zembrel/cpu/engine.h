// The engine of the process: registries, the loading lock and the session template.
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <unordered_map>

#include "zembrel/cpu/ort.h"
#include "zembrel/types/engine_config.h"
#include "zembrel/types/result.h"

namespace zembrel {

using LivenessFlag = std::shared_ptr<std::atomic<bool>>;

// A registry entry of a loaded model.
struct LoadedModel {
  LivenessFlag alive;
};

// A registry entry of a loaded audio frame ensemble.
struct LoadedAudioEnsemble {
  LivenessFlag alive;
};

struct EngineInner {
  EngineConfig config;
  Device device;
  std::mutex session_builder_mutex;
  ort::SessionOptions session_builder;

  EngineInner(EngineConfig config_in, Device device_in, ort::SessionOptions builder)
      : config(std::move(config_in)), device(device_in), session_builder(std::move(builder)) {}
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

 private:
  explicit Engine(std::shared_ptr<EngineInner> inner) : inner_(std::move(inner)) {}

  std::shared_ptr<EngineInner> inner_;
  mutable std::shared_mutex models_mutex_;
  std::unordered_map<std::string, LoadedModel> models_;
  mutable std::shared_mutex audio_ensembles_mutex_;
  std::unordered_map<std::string, LoadedAudioEnsemble> audio_ensembles_;
  mutable std::mutex loading_lock_;
};

// True while an engine exists or is being built; exposed for tests.
bool engine_exists() noexcept;

}  // namespace zembrel
