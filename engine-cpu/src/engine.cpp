#include "zembrel/cpu/engine.h"

#include "zembrel/types/log.h"

namespace zembrel {
namespace {

std::atomic<bool> g_engine_exists{false};

constexpr std::string_view kEngineTarget = "zembrel_engine::engine";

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

}  // namespace

bool engine_exists() noexcept { return g_engine_exists.load(std::memory_order_acquire); }

Result<std::unique_ptr<Engine>> Engine::create(EngineConfig config) {
  if (g_engine_exists.exchange(true, std::memory_order_acq_rel)) return Error::of(ErrorKind::EngineAlreadyCreated);
  const Device device = resolve_device(config.device);
  auto builder = ort::SessionOptions::make_template(config.intra_threads, config.inter_threads);
  if (!builder) {
    g_engine_exists.store(false, std::memory_order_release);
    return std::move(builder).error();
  }
  auto inner = std::make_shared<EngineInner>(std::move(config), device, std::move(*builder));
  return std::unique_ptr<Engine>(new Engine(std::move(inner)));
}

Engine::~Engine() {
  {
    std::unique_lock lock(models_mutex_);
    for (auto& [id, entry] : models_) entry.alive->store(false, std::memory_order_release);
    models_.clear();
  }
  {
    std::unique_lock lock(audio_ensembles_mutex_);
    for (auto& [id, entry] : audio_ensembles_) entry.alive->store(false, std::memory_order_release);
    audio_ensembles_.clear();
  }
  // Surviving handles must still reach the inner state and report "unloaded",
  // never "freed": keep one reference for the rest of the process.
  new std::shared_ptr<EngineInner>(inner_);
  g_engine_exists.store(false, std::memory_order_release);
}

Result<ort::SessionOptions> Engine::session_options() const {
  std::lock_guard lock(inner_->session_builder_mutex);
  return inner_->session_builder.clone();
}

}  // namespace zembrel
