// Audio frame ensembles in the engine: handles, the loaded runtime with one session per model,
// the load-time checks of every session's tensors, and the audio lookup's results.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "zembrel/core/audio_ensemble.h"
#include "zembrel/cpu/detect_audio.h"
#include "zembrel/cpu/engine.h"
#include "zembrel/cpu/ort.h"
#include "zembrel/types/audio_ensemble.h"
#include "zembrel/types/result.h"

namespace zembrel {

// One loaded model of an ensemble and the position of the output the manifest names.
struct MemberSession {
  std::unique_ptr<SessionSlot> session;
  std::size_t output_index = 0;
};

// Everything a loaded ensemble runs with; immutable once built, shared by entry and handles.
struct AudioEnsembleRuntime {
  std::shared_ptr<const AudioEnsembleManifest> manifest;
  AudioEnsembleAssets assets;
  std::vector<MemberSession> members;
  std::optional<MemberSession> auxiliary;
};

// A caller's cheap-to-copy handle on a loaded ensemble.
class AudioEnsembleHandle {
 public:
  AudioEnsembleHandle(std::string id, std::weak_ptr<EngineInner> engine, LivenessFlag alive,
                      std::shared_ptr<const AudioEnsembleRuntime> runtime)
      : id_(std::move(id)), engine_(std::move(engine)), alive_(std::move(alive)), runtime_(std::move(runtime)) {}

  const std::string& id() const noexcept { return id_; }
  const AudioEnsembleRuntime& runtime() const noexcept { return *runtime_; }
  const AudioEnsembleManifest& manifest() const noexcept { return *runtime_->manifest; }
  bool alive() const noexcept { return alive_->load(std::memory_order_acquire); }
  // check_handle_live on this handle.
  Result<void> check_live() const { return check_handle_live(alive_, engine_); }
  // The engine's settings, nullopt once it is gone.
  std::optional<EngineConfig> engine_config() const { return engine_config_of(engine_); }

 private:
  std::string id_;
  std::weak_ptr<EngineInner> engine_;
  LivenessFlag alive_;
  std::shared_ptr<const AudioEnsembleRuntime> runtime_;
};

// Opens the model file once (regular files only), checks its size before anything is read and its
// digest over the bytes read; those bytes are the ones the session is built from.
Result<std::vector<std::uint8_t>> verify_model_asset(const std::filesystem::path& path, const std::string& sha256,
                                                     std::uint64_t size_bytes, const std::string& id);

// A fixed dimension, or -1 where any size passes.
using ExpectedDims = std::vector<std::int64_t>;

Result<void> validate_tensor_shape(const ort::TensorMeta& meta, const std::string& id, const ExpectedDims& expected,
                                   std::string_view role);

// The first input must be named `input_name` with shape [?, 1, rows, columns]; the first output
// named `output_name` must be [?, frames, classes]. Returns that output's position.
Result<std::size_t> validate_session(const ort::Session& session, const std::string& id,
                                     const std::string& input_name, const std::string& output_name, std::size_t rows,
                                     std::size_t columns, std::size_t frames, std::size_t classes);

// One batch of n windows, viewed as an [n, 1, rows, columns] tensor over `values`, through the
// member's session (locked for the run and the copy): the values of its selected output.
Result<std::vector<float>> run_session(const MemberSession& member, std::span<const float> values, std::size_t n,
                                       std::size_t rows, std::size_t columns);

// One recording through an audio frame ensemble. Overrides of the schedule are refused and the
// threshold checked before the clock starts and the recording is decoded.
Result<AudioDetectResult> detect_audio(const AudioEnsembleHandle& handle, const AudioInput& input,
                                       const AudioDetectOptions& options);

enum class LoadModelOutcome : std::uint8_t { Loaded, WarmupRefusedForEnsemble };

// PyEngine.load_model: the model or ensemble `id` through the audio lookup, loaded when absent
// (it stays loaded whatever follows); with `trt_warmup` an ensemble is refused and any other
// model must finish a TensorRT warm-up in the ready state, which this engine never reaches.
Result<LoadModelOutcome> load_model(const Engine& engine, const std::string& id, bool trt_warmup);

}  // namespace zembrel
